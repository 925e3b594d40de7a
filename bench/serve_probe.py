"""Runs `auralith serve` on a pseudo terminal and measures what a user would
notice: time until the dashboard first appears, resident memory after a while,
and CPU use over the whole run. Prints one JSON object.

usage: serve_probe.py BINARY WORKDIR ALSA_CONFIG SECONDS [serve options...]
"""
import fcntl
import json
import os
import pty
import select
import signal
import socket
import struct
import sys
import termios
import time

binary, workdir, alsa_config, seconds = sys.argv[1:5]
seconds = float(seconds)
extra = sys.argv[5:]

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]

args = [binary, "serve", "--listen", f"127.0.0.1:{port}"] + extra
env = {
    "TERM": "xterm",
    "HOME": workdir,
    "PATH": "/usr/bin:/bin",
    "ALSA_CONFIG_PATH": alsa_config,
}

start = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    os.chdir(workdir)
    os.execve(binary, args, env)

clk = os.sysconf("SC_CLK_TCK")
page = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / clk


def rss_mib():
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * page / (1 << 20)


screen = b""


def pump(timeout):
    global screen
    ready, _, _ = select.select([fd], [], [], timeout)
    if ready:
        try:
            data = os.read(fd, 65536)
        except OSError:
            data = b""
        # Only the recent tail is needed to spot the header.
        screen = (screen + data)[-4096:]


first_frame = None
while first_frame is None:
    pump(0.01)
    if b"q/Esc" in screen:  # the header; blanks may be drawn as cursor moves
        first_frame = time.monotonic() - start
    if time.monotonic() - start > 60:
        os.kill(pid, signal.SIGKILL)
        sys.exit("no dashboard within 60 s")

shown = time.monotonic()
cpu_at_first_frame = cpu_seconds()
rss_10s = None
while time.monotonic() - shown < seconds:
    pump(0.2)
    if rss_10s is None and time.monotonic() - shown >= min(10.0, seconds):
        rss_10s = rss_mib()
cpu = cpu_seconds() - cpu_at_first_frame
elapsed = time.monotonic() - shown

os.write(fd, b"q")
deadline = time.monotonic() + 120
status = None
while time.monotonic() < deadline:
    pump(0.1)
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
else:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)

print(json.dumps({
    "first_frame_ms": round(first_frame * 1000, 1),
    "rss_mib_after_10s": round(rss_10s, 1),
    "cpu_percent_of_one_core": round(100 * cpu / elapsed, 2),
    "exit_status": status,
}))
