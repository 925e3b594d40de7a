"""Runs `auralith serve --headless` and `arecord` side by side on the same
fake device, and measures what each costs the machine: CPU time over the
first stretch after start and over a steady stretch after it, and the
wake-ups (voluntary and involuntary context switches, summed over every
thread) over the steady stretch. Prints one JSON object.

Both programs run at once, so a machine that other work slows down slows
both alike: the ratio between them is the figure to read.

usage: recorder_cost_probe.py BINARY WORKDIR ALSA_CONFIG ARECORD_FORMAT RATE CHANNELS
                              FIRST_SECONDS WARMUP_SECONDS STEADY_SECONDS RING_MINUTES
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

(binary, workdir, alsa_config, arecord_format, rate, channels,
 first, warmup, steady, ring_minutes) = sys.argv[1:11]
first, warmup, steady = float(first), float(warmup), float(steady)

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]

env = {"HOME": workdir, "PATH": "/usr/bin:/bin", "ALSA_CONFIG_PATH": alsa_config}
serve_dir = os.path.join(workdir, "serve")
os.makedirs(serve_dir, exist_ok=True)
# arecord writes where a recorder's file would go on a small board: tmpfs.
shm = "/dev/shm" if os.path.isdir("/dev/shm") else workdir
record_path = os.path.join(shm, f"recorder-cost-{os.getpid()}.wav")

devnull = subprocess.DEVNULL
serve = subprocess.Popen([binary, "serve", "--headless", "--listen", f"127.0.0.1:{port}",
                          "--ring-minutes", ring_minutes],
                         cwd=serve_dir, env=env, stdin=devnull, stdout=devnull, stderr=devnull)
arecord = subprocess.Popen(["arecord", "-q", "-D", "default", "-f", arecord_format, "-r", rate,
                            "-c", channels, "-t", "wav", record_path],
                           cwd=workdir, env=env, stdin=devnull, stdout=devnull, stderr=devnull)
start = time.monotonic()
procs = {"auralith": serve, "arecord": arecord}


def threads(pid):
    """Per thread: name, CPU nanoseconds (schedstat) and context switches."""
    out = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            with open(f"{base}/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue  # the thread ended between the listing and the read
        switches = (int(fields["voluntary_ctxt_switches"]) +
                    int(fields["nonvoluntary_ctxt_switches"]))
        out[tid] = (fields["Name"].strip(), cpu_ns, switches)
    return out


clk = os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """The whole process's CPU seconds, threads that ended included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / clk


def snapshot():
    return {name: {"threads": threads(p.pid), "cpu": process_cpu(p.pid), "at": time.monotonic()}
            for name, p in procs.items()}


def sleep_until(t):
    while True:
        left = t - time.monotonic()
        if left <= 0:
            return
        for name, p in procs.items():
            if p.poll() is not None:
                sys.exit(f"{name} ended early with status {p.returncode}")
        time.sleep(min(left, 0.5))


def between(a, b):
    """CPU seconds (schedstat, per thread, threads alive at both ends), the
    process's own tick-counted CPU, switches per second and the thread split."""
    seconds = b["at"] - a["at"]
    cpu_ns = switches = 0
    split = {}
    for tid, (name, ns, sw) in b["threads"].items():
        ns0, sw0 = (a["threads"][tid][1:] if tid in a["threads"] else (0, 0))
        cpu_ns += ns - ns0
        switches += sw - sw0
        entry = split.setdefault(name, [0.0, 0.0])
        entry[0] += (ns - ns0) / 1e9
        entry[1] += (sw - sw0) / seconds
    return {
        "seconds": round(seconds, 2),
        "cpu_s": round(cpu_ns / 1e9, 4),
        "cpu_ticks_s": round(b["cpu"] - a["cpu"], 2),
        "wakeups_per_s": round(switches / seconds, 1),
        "threads": {k: [round(v[0], 4), round(v[1], 1)] for k, v in sorted(split.items())},
    }


try:
    # The first stretch counts from the start: every thread's counters
    # begin at zero.
    at_start = {name: {"threads": {}, "cpu": 0.0, "at": start} for name in procs}
    sleep_until(start + first)
    at_first = snapshot()
    sleep_until(start + first + warmup)
    at_warm = snapshot()
    sleep_until(start + first + warmup + steady)
    at_end = snapshot()
finally:
    # The measurement is over: the ring is not saved (a 60-minute ring at
    # high rates would take longer to write than the run took).
    for p in procs.values():
        if p.poll() is None:
            p.kill()
        p.wait()
    try:
        os.unlink(record_path)
    except OSError:
        pass

result = {}
for name in procs:
    result[name] = {
        "first": between(at_start[name], at_first[name]),
        "steady": between(at_warm[name], at_end[name]),
    }
print(json.dumps(result))
