"""Live streams against a running `auralith serve`: the CPU the service
spends on N concurrent raw streams beyond its own, and on one Ogg Opus
listener, and the time from a sample's capture to its arrival at a live
client, raw and Opus.

usage: stream_probe.py PID PORT STREAMS SECONDS

CPU is read from /proc/PID/stat (user + system) over SECONDS with no stream,
then over SECONDS with STREAMS streams open (each read on a thread of its
own and thrown away), then over SECONDS with one Opus stream open. A
sample's capture time is its time by the service's sample clock:
Auralith-Start-Time plus its distance from Auralith-Start; an Opus page's
last sample is at its granule position less the pre-skip (48 kHz).
Prints one JSON object."""
import json
import os
import socket
import sys
import threading
import time
from datetime import datetime

pid, port, streams, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
ticks = os.sysconf("SC_CLK_TCK")


def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def open_stream(fmt="raw"):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /stream?format={fmt} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    head, rest = head.split(b"\r\n\r\n", 1)
    fields = dict(line.split(": ", 1) for line in head.decode().split("\r\n")[1:])
    return s, fields, rest


def rate_and_bytes():
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET /status HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        data = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            data += d
    status = json.loads(data.split(b"\r\n\r\n", 1)[1])
    per_sample = 4 if status["sample_format"] == "f32" else 2
    return status["sample_rate"] * status["channels"], per_sample


def measure_cpu():
    c0, t0 = cpu_seconds(), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds() - c0) / (time.monotonic() - t0) * 100.0


stop = threading.Event()
received = []


def drain(s, rest):
    n = len(rest)
    while not stop.is_set():
        d = s.recv(1 << 16)
        if not d:
            break
        n += len(d)
    received.append(n)
    s.close()


samples_per_second, sample_bytes = rate_and_bytes()
idle = measure_cpu()
threads = []
for _ in range(streams):
    s, _, rest = open_stream()
    t = threading.Thread(target=drain, args=(s, rest))
    t.start()
    threads.append(t)
loaded = measure_cpu()
stop.set()
for t in threads:
    t.join()
raw_received = list(received)


# One Opus listener: its cost, its bytes, and when each page's last sample
# arrives against when it was captured.
def opus_listener(s, fields, rest, out):
    import struct
    start_time = datetime.fromisoformat(fields["Auralith-Start-Time"].replace("Z", "+00:00")).timestamp()
    buf, n, pre_skip = rest, len(rest), None
    while not stop.is_set():
        d = s.recv(1 << 16)
        if not d:
            break
        now = time.time()
        n += len(d)
        buf += d
        while len(buf) >= 27 and buf[:4] == b"OggS":
            segs = buf[26]
            if len(buf) < 27 + segs or len(buf) < 27 + segs + sum(buf[27:27 + segs]):
                break
            size = 27 + segs + sum(buf[27:27 + segs])
            granule = struct.unpack("<q", buf[6:14])[0]
            if pre_skip is None:
                pre_skip = struct.unpack("<H", buf[27 + segs + 10:27 + segs + 12])[0]
            elif granule > pre_skip:
                out["lat"].append((now - (start_time + (granule - pre_skip) / 48000.0)) * 1000.0)
            buf = buf[size:]
    out["bytes"] = n
    s.close()


stop.clear()
opus = {"lat": [], "bytes": 0}
s, fields, rest = open_stream("opus")
t = threading.Thread(target=opus_listener, args=(s, fields, rest, opus))
t.start()
opus_loaded = measure_cpu()
stop.set()
t.join()
opus["lat"].sort()

# Latency: one more stream alone, every arrival timed against the capture
# time of the newest sample it completes.
s, fields, rest = open_stream()
start = int(fields["Auralith-Start"])
start_time = datetime.fromisoformat(fields["Auralith-Start-Time"].replace("Z", "+00:00")).timestamp()
got = len(rest)
lat = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    d = s.recv(1 << 16)
    if not d:
        break
    now = time.time()
    got += len(d)
    captured = start_time + (got // sample_bytes) / samples_per_second
    lat.append((now - captured) * 1000.0)
s.close()
lat.sort()


def pct(p, lat=lat):
    return round(lat[min(len(lat) - 1, int(p / 100.0 * len(lat)))], 1) if lat else None


print(json.dumps({
    "streams": streams,
    "cpu_pct_idle": round(idle, 2),
    "cpu_pct_streams": round(loaded, 2),
    "cpu_pct_added": round(loaded - idle, 2),
    "stream_mib_per_s": round(sum(raw_received) / seconds / (1 << 20) / max(streams, 1), 2),
    "cpu_pct_opus": round(opus_loaded, 2),
    "cpu_pct_opus_added": round(opus_loaded - idle, 2),
    "opus_kbit_per_s": round(opus["bytes"] * 8 / seconds / 1000, 1),
    "opus_latency_ms_p50": pct(50, opus["lat"]),
    "opus_latency_ms_max": round(opus["lat"][-1], 1) if opus["lat"] else None,
    "latency_ms_p50": pct(50),
    "latency_ms_p99": pct(99),
    "latency_ms_max": round(lat[-1], 1) if lat else None,
    "arrivals": len(lat),
}))
