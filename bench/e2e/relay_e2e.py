#!/usr/bin/python3
"""The job relay end to end: fake backend -> velloc-node -> conformance coordinator, all on
127.0.0.1, with the real release binaries.

Measures relayed chunks per second and backend-write-to-coordinator-receive latency for 1, 10
and 100 concurrent streamed jobs, the same streams read straight from the backend for the
relay/direct ratio, the ceiling of the Python coordinator itself, idle RSS and CPU of a
registered agent, and RSS while the coordinator stops reading and after it drops the session.
Prints a table and one JSON line of every figure. Not part of CI: it takes minutes and its
figures depend on the machine.

    /usr/bin/python3 bench/e2e/relay_e2e.py --node PATH --backend PATH [--quick] [...]
"""
import argparse
import asyncio
import base64
import json
import math
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source folders free of caches
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from coordinator import Coordinator  # noqa: E402
from raw_coordinator import RawCoordinator  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
MODEL = "bench-model"


# Process figures ---------------------------------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmHWM for {pid}")


def cpu_secs(pid):
    """utime + stime of the process in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


class CpuMeter:
    """CPU use of the agent, the backend and this process over one stretch of wall time."""

    def __init__(self, pids):
        self.pids = pids
        self.t0 = time.monotonic()
        self.c0 = {name: cpu_secs(pid) for name, pid in pids.items()}
        self.self0 = self_cpu()

    def percent(self):
        wall = time.monotonic() - self.t0
        out = {name: 100.0 * (cpu_secs(pid) - self.c0[name]) / wall for name, pid in self.pids.items()}
        out["bench"] = 100.0 * (self_cpu() - self.self0) / wall
        return out


def self_cpu():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    return sorted_values[max(0, math.ceil(q * len(sorted_values)) - 1)]


def mib(kib):
    return round(kib / 1024.0, 2)


# The processes -----------------------------------------------------------------------------

class Bench:
    def __init__(self, args, coordinator_class):
        self.args = args
        self.coordinator_class = coordinator_class
        self.dir = tempfile.mkdtemp(prefix="velloc-bench-")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.dir, "home"),
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "NO_COLOR": "1",
        }
        os.makedirs(self.env["HOME"])
        self.backend = None
        self.backend_port = None
        self.coordinator = None
        self.node = None
        self.node_log = os.path.join(self.dir, "node.log")
        self.conn = None
        self.run_number = 0

    def start(self):
        self.backend = subprocess.Popen([self.args.backend, "--stamped-sse"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.backend_port = int(self.backend.stdout.readline())
        self.coordinator = self.coordinator_class().start()
        with open(os.path.join(self.dir, "node.key"), "wb") as f:
            f.write(os.urandom(32))
        settings = {
            "coordinator_url": self.coordinator.url,
            "backend_url": f"http://127.0.0.1:{self.backend_port}",
            "backend_kind": "openai",
            "identity_path": "node.key",
            "benchmark_on_connect": False,
            "max_concurrent_jobs": 10000,
        }
        with open(os.path.join(self.dir, "node.toml"), "w") as f:
            f.write("".join(f"{k} = {json.dumps(v)}\n" for k, v in settings.items()))
        self.log_file = open(self.node_log, "wb")
        self.node = subprocess.Popen([self.args.node, "run"], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.log_file, stderr=subprocess.STDOUT)
        self.conn = self.register()

    def register(self):
        conn = self.coordinator.accept(timeout=30)
        conn.handshake()
        self.wait_log("registered with coordinator", 1, 15)
        conn.queue_frames = False
        return conn

    def log_count(self, text):
        with open(self.node_log, "rb") as f:
            return f.read().decode("utf-8", "replace").count(text)

    def wait_log(self, text, count, timeout):
        deadline = time.monotonic() + timeout
        while self.log_count(text) < count:
            if time.monotonic() > deadline:
                raise RuntimeError(f"agent did not log {text!r} {count} times within {timeout} s")
            if self.node.poll() is not None:
                raise RuntimeError(f"agent ended with {self.node.returncode}; see {self.node_log}")
            time.sleep(0.05)

    def stop(self):
        for proc in (self.node, self.backend):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
        if self.backend is not None:
            self.backend.stdout.close()
        if self.coordinator is not None:
            self.coordinator.stop()
        if getattr(self, "log_file", None):
            self.log_file.close()
        if self.args.keep:
            print(f"sandbox kept in {self.dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, True)

    def pids(self):
        return {"node": self.node.pid, "backend": self.backend.pid}

    def request_json(self, events, interval_us):
        return json.dumps({"model": MODEL, "stream": True, "messages": [{"role": "user", "content": "bench"}],
                           "bench_events": events, "bench_interval_us": interval_us, "bench_pad": self.args.pad})

    # Relay -------------------------------------------------------------------------------

    def send_jobs(self, concurrency, events, interval_us):
        self.run_number += 1
        prefix = f"r{self.run_number}-"
        body = self.request_json(events, interval_us)
        for k in range(concurrency):
            self.conn.send({"type": "inference_request", "job_id": f"{prefix}{k}", "model": MODEL,
                            "request_json": body, "stream": True})
        return prefix

    def relay(self, concurrency, events, interval_us):
        start_index = len(self.conn.log)
        meter = CpuMeter(self.pids())
        t_start = time.monotonic()
        self.send_jobs(concurrency, events, interval_us)
        ended = 0
        scan = start_index
        deadline = t_start + self.args.run_timeout + events * interval_us / 1e6
        while ended < concurrency:
            if time.monotonic() > deadline:
                raise RuntimeError(f"relay run c={concurrency}: {ended} of {concurrency} jobs ended in time")
            log = self.conn.log
            end = len(log)
            for frame in log[scan:end]:
                if frame.kind == "text" and ('"inference_done"' in frame.data or '"inference_error"' in frame.data):
                    ended += 1
            scan = end
            time.sleep(0.02)
        cpu = meter.percent()
        samples = []
        errors = 0
        for frame in self.conn.log[start_index:scan]:
            if frame.kind != "text":
                continue
            msg = json.loads(frame.data)
            kind = msg.get("type")
            if kind == "inference_chunk":
                samples.append((msg["job_id"], frame.t, msg["data"]))
            elif kind == "inference_error":
                errors += 1
        return summarise(samples, t_start, concurrency, events, errors, cpu)

    # Direct ------------------------------------------------------------------------------

    def direct(self, concurrency, events, interval_us):
        meter = CpuMeter(self.pids())
        t_start = time.monotonic()
        results = asyncio.run(read_direct(self.backend_port, self.request_json(events, interval_us), concurrency,
                                          self.args.run_timeout + events * interval_us / 1e6))
        cpu = meter.percent()
        samples = [(k, t, payload) for k, events_of in enumerate(results) for t, payload in events_of]
        return summarise(samples, t_start, concurrency, events, 0, cpu)

    # Coordinator ceiling -----------------------------------------------------------------

    def coordinator_ceiling(self, frames):
        """Frames per second the coordinator takes from one raw, pre-encoded WebSocket sender."""
        sample = json.dumps({"type": "inference_chunk", "job_id": "r0-0",
                             "data": json.dumps({"seq": 0, "t_ns": time.monotonic_ns(), "pad": "x" * self.args.pad},
                                                separators=(",", ":"))}, separators=(",", ":"))
        payload = sample.encode()
        mask = b"\x11\x22\x33\x44"
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        n = len(payload)
        if n < 126:
            head = bytes([0x81, 0x80 | n])
        elif n < 65536:
            head = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
        blob = (head + mask + masked) * frames
        sock = socket.create_connection(("127.0.0.1", self.coordinator.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall((f"GET /node/ws HTTP/1.1\r\nHost: 127.0.0.1:{self.coordinator.port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head_bytes = b""
        while b"\r\n\r\n" not in head_bytes:
            more = sock.recv(4096)
            if not more:
                raise RuntimeError("coordinator closed during the upgrade")
            head_bytes += more
        if not head_bytes.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"upgrade refused: {head_bytes[:80]!r}")
        conn = self.coordinator.accept(timeout=10)
        conn.queue_frames = False
        t_start = time.monotonic()
        sender = threading.Thread(target=sock.sendall, args=(blob,), daemon=True)
        sender.start()
        deadline = t_start + self.args.run_timeout
        while len(conn.log) < frames:
            if time.monotonic() > deadline:
                raise RuntimeError(f"coordinator took {len(conn.log)} of {frames} frames in time")
            time.sleep(0.02)
        elapsed = conn.log[frames - 1].t - t_start
        sender.join(10)
        sock.close()
        return {"frames": frames, "frame_bytes": n, "frames_per_s": round(frames / elapsed)}

    # Idle and memory ---------------------------------------------------------------------

    def idle(self, seconds):
        pid = self.node.pid
        frames_before = len(self.conn.log)
        c0, t0 = cpu_secs(pid), time.monotonic()
        peak = rss_kib(pid)
        while time.monotonic() - t0 < seconds:
            time.sleep(min(1.0, max(0.0, seconds - (time.monotonic() - t0))))
            peak = max(peak, rss_kib(pid))
        c1, t1 = cpu_secs(pid), time.monotonic()
        return {"seconds": round(t1 - t0, 1), "rss_mib": mib(rss_kib(pid)), "rss_peak_mib": mib(peak),
                "cpu_pct": round(100.0 * (c1 - c0) / (t1 - t0), 4), "cpu_secs": round(c1 - c0, 3),
                "cpu_resolution_pct": round(100.0 / CLK_TCK / (t1 - t0), 4),
                "frames_sent": len(self.conn.log) - frames_before}

    def stalled_reader(self, concurrency, events, hold_secs):
        """RSS while the coordinator reads nothing and `concurrency` jobs stream, then after it drops
        the connection."""
        pid = self.node.pid
        settle_before = rss_kib(pid)
        completed_before = self.log_count("job complete")
        log_start = len(self.conn.log)
        self.conn.pause_reading()
        t0 = time.monotonic()
        self.send_jobs(concurrency, events, 0)
        peak = settle_before
        curve = []
        # The jobs keep relaying into the session's queue while its writer is blocked; hold until
        # every stream has ended at the backend (each job logs its completion) or time runs out.
        while time.monotonic() - t0 < hold_secs:
            rss = rss_kib(pid)
            peak = max(peak, rss)
            curve.append((round(time.monotonic() - t0, 2), mib(rss)))
            if self.log_count("job complete") - completed_before >= concurrency:
                break
            time.sleep(0.25)
        streams_done = self.log_count("job complete") - completed_before
        stalled_rss = rss_kib(pid)
        received_while_stalled = sum(1 for f in self.conn.log[log_start:]
                                     if f.kind == "text" and '"inference_chunk"' in f.data)
        old = self.conn
        old.drop()
        old.resume_reading()
        t_drop = time.monotonic()
        self.conn = self.register()
        reconnect_s = time.monotonic() - t_drop
        time.sleep(self.args.settle)
        after = rss_kib(pid)
        time.sleep(self.args.settle)
        after_later = rss_kib(pid)
        return {"jobs": concurrency, "events_per_job": events, "pad": self.args.pad,
                "streams_done_while_stalled": streams_done,
                "relayed_bytes_approx": concurrency * events * (self.args.pad + 40),
                "rss_before_mib": mib(settle_before), "rss_peak_mib": mib(peak), "rss_stalled_mib": mib(stalled_rss),
                "rss_after_drop_mib": mib(after), "rss_after_drop_later_mib": mib(after_later),
                "hwm_mib": mib(hwm_kib(pid)), "reconnect_s": round(reconnect_s, 2),
                "chunks_received_while_stalled": received_while_stalled,
                "curve": curve[:: max(1, len(curve) // 20)]}


async def read_direct(port, body, concurrency, timeout):
    """`concurrency` plain HTTP readers of the backend's stream at once; per reader the
    (receive time, payload) of every event."""
    return await asyncio.wait_for(asyncio.gather(*(read_one(port, body) for _ in range(concurrency))), timeout)


async def read_one(port, body):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    data = body.encode()
    writer.write((f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(data)}\r\nAccept: text/event-stream\r\n\r\n").encode() + data)
    await writer.drain()
    buf = b""
    while b"\r\n\r\n" not in buf:
        more = await reader.read(65536)
        if not more:
            raise RuntimeError("backend closed before the response head")
        buf += more
    head, buf = buf.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"backend answered {head[:40]!r}")
    events = []
    body_text = b""  # de-chunked, not yet cut into events
    done = False
    while not done:
        t = time.monotonic()
        # Cut every complete chunk out of what has arrived.
        while True:
            line_end = buf.find(b"\r\n")
            if line_end < 0:
                break
            size = int(buf[:line_end], 16)
            if size == 0:
                done = True
                break
            if len(buf) < line_end + 2 + size + 2:
                break
            body_text += buf[line_end + 2:line_end + 2 + size]
            buf = buf[line_end + 2 + size + 2:]
        while True:
            cut = body_text.find(b"\n\n")
            if cut < 0:
                break
            event, body_text = body_text[:cut], body_text[cut + 2:]
            payload = event[len(b"data: "):].decode()
            if payload == "[DONE]":
                done = True
                break
            events.append((t, payload))
        if done:
            break
        more = await reader.read(65536)
        if not more:
            break
        buf += more
    writer.close()
    return events


def summarise(samples, t_start, concurrency, events, errors, cpu):
    """Rate and latency of one run from (stream, receive time, payload) samples."""
    latencies = []
    per_stream = {}
    out_of_order = 0
    last = t_start
    for stream, t, payload in samples:
        data = json.loads(payload)
        latencies.append(t * 1e9 - data["t_ns"])
        prev = per_stream.get(stream, -1)
        if data["seq"] != prev + 1:
            out_of_order += 1
        per_stream[stream] = data["seq"]
        last = max(last, t)
    latencies.sort()
    elapsed = last - t_start
    expected = concurrency * events
    us = lambda v: None if v is None else round(v / 1000.0, 1)  # noqa: E731
    return {"concurrency": concurrency, "events_per_stream": events, "chunks": len(samples),
            "missing": expected - len(samples), "out_of_order": out_of_order, "errors": errors,
            "seconds": round(elapsed, 3), "chunks_per_s": round(len(samples) / elapsed) if elapsed > 0 else None,
            "p50_us": us(percentile(latencies, 0.50)), "p99_us": us(percentile(latencies, 0.99)),
            "max_us": us(latencies[-1] if latencies else None),
            "cpu_pct": {k: round(v, 1) for k, v in cpu.items()}}


# Report ------------------------------------------------------------------------------------

def print_table(figures):
    print()
    print("Streamed jobs (flood: backend writes as fast as the reader takes; paced: fixed aggregate rate)")
    print(f"{'mode':<7}{'path':<9}{'jobs':>5}{'chunks':>9}{'chunks/s':>10}{'p50 us':>10}{'p99 us':>10}{'max us':>10}"
          f"{'node%':>7}{'py%':>6}{'be%':>6}{'miss':>6}")
    for row in figures["streams"]:
        for path in ("relay", "relay_ws", "direct"):
            r = row[path]
            print(f"{row['mode']:<7}{path:<9}{r['concurrency']:>5}{r['chunks']:>9}{r['chunks_per_s'] or 0:>10}"
                  f"{r['p50_us'] or 0:>10}{r['p99_us'] or 0:>10}{r['max_us'] or 0:>10}"
                  f"{r['cpu_pct']['node']:>7}{r['cpu_pct']['bench']:>6}{r['cpu_pct']['backend']:>6}"
                  f"{r['missing'] + r['out_of_order'] + r['errors']:>6}")
        print(f"{'':<7}{'ratio':<9}{'':>5}{'':>9}{row['rate_ratio']:>10}{row['p50_ratio']:>10}{row['p99_ratio']:>10}")
    print("relay: raw-socket reader; relay_ws: conformance coordinator (websockets); direct: HTTP reader of the"
          " backend;\nratio: relay / direct; node%, py%, be%: CPU of the agent, this script, the backend;"
          " miss: missing + out-of-order + errors")
    for name, key in (("raw reader", "raw_reader_ceiling"), ("conformance coordinator", "conformance_coordinator_ceiling")):
        c = figures[key]
        print(f"Ceiling of the {name} (pre-encoded {c['frame_bytes']} B frames from one socket): "
              f"{c['frames_per_s']} frames/s")
    i = figures["idle"]
    print(f"\nIdle registered agent over {i['seconds']} s: RSS {i['rss_mib']} MiB (peak {i['rss_peak_mib']}), "
          f"CPU {i['cpu_pct']} % (resolution {i['cpu_resolution_pct']} %), {i['frames_sent']} frames sent")
    s = figures["stalled_reader"]
    print(f"\nCoordinator stops reading, {s['jobs']} jobs x {s['events_per_job']} events "
          f"(~{mib(s['relayed_bytes_approx'] / 1024)} MiB payload), {s['streams_done_while_stalled']} streams done:")
    print(f"  RSS before {s['rss_before_mib']} MiB, peak {s['rss_peak_mib']} MiB, "
          f"after drop {s['rss_after_drop_mib']} MiB, later {s['rss_after_drop_later_mib']} MiB "
          f"(reconnected in {s['reconnect_s']} s)")
    print(f"  {s['chunks_received_while_stalled']} chunks reached the reader before its pause took hold; "
          "the rest waited in the agent and the kernel's socket buffers")
    print(f"\nRSS at the end {figures['rss_end_mib']} MiB, high-water mark {figures['hwm_end_mib']} MiB; "
          f"load average {figures['loadavg_start']} -> {figures['loadavg_end']} on {figures['cpus']} CPUs")


def run_streams(bench, levels, args, direct):
    rows = []
    for c in levels:
        flood_events = max(1, args.flood_events // c)
        paced_events = max(1, int(args.paced_secs * args.paced_rate / c))
        paced_interval = int(1e6 * c / args.paced_rate)
        for mode, events, interval in (("flood", flood_events, 0), ("paced", paced_events, paced_interval)):
            row = {"mode": mode, "interval_us": interval, "relay": bench.relay(c, events, interval)}
            if direct:
                row["direct"] = bench.direct(c, events, interval)
                row["rate_ratio"] = ratio(row["relay"]["chunks_per_s"], row["direct"]["chunks_per_s"])
                row["p50_ratio"] = ratio(row["relay"]["p50_us"], row["direct"]["p50_us"])
                row["p99_ratio"] = ratio(row["relay"]["p99_us"], row["direct"]["p99_us"])
            rows.append(row)
            print(f"done: {bench.coordinator_class.__name__} {mode} c={c}", file=sys.stderr, flush=True)
    return rows


def ratio(a, b):
    if not a or not b:
        return None
    return round(a / b, 2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--node", required=True, help="the velloc-node binary")
    ap.add_argument("--backend", required=True, help="the fake-backend binary")
    ap.add_argument("--concurrency", default="1,10,100", help="comma-separated job counts")
    ap.add_argument("--flood-events", type=int, default=100000, help="events per flood run, split over the jobs")
    ap.add_argument("--paced-rate", type=int, default=5000, help="aggregate events/s of a paced run")
    ap.add_argument("--paced-secs", type=float, default=4.0, help="length of a paced run")
    ap.add_argument("--pad", type=int, default=160, help="padding bytes per payload (realistic chunk size)")
    ap.add_argument("--idle-secs", type=float, default=60.0, help="idle measurement period")
    ap.add_argument("--stall-jobs", type=int, default=10)
    ap.add_argument("--stall-events", type=int, default=20000, help="events per job while the reader stalls")
    ap.add_argument("--stall-secs", type=float, default=30.0, help="longest hold while the reader stalls")
    ap.add_argument("--settle", type=float, default=2.0, help="seconds between RSS samples after the drop")
    ap.add_argument("--run-timeout", type=float, default=120.0)
    ap.add_argument("--quick", action="store_true", help="short idle and small runs, for a smoke test")
    ap.add_argument("--keep", action="store_true", help="keep the sandbox folder (agent log)")
    args = ap.parse_args()
    args.node = os.path.abspath(args.node)
    args.backend = os.path.abspath(args.backend)
    if args.quick:
        args.idle_secs = min(args.idle_secs, 5.0)
        args.flood_events = min(args.flood_events, 20000)
        args.paced_secs = min(args.paced_secs, 1.0)
        args.stall_events = min(args.stall_events, 5000)
    levels = [int(x) for x in args.concurrency.split(",")]

    figures = {"bench": "relay_e2e", "pad": args.pad, "paced_rate": args.paced_rate,
               "cpus": os.cpu_count(), "loadavg_start": [round(x, 2) for x in os.getloadavg()]}
    # The raw reader carries the main figures; the conformance coordinator's rows show what a
    # websockets-based coordinator makes of the same streams.
    bench = Bench(args, RawCoordinator)
    try:
        bench.start()
        figures["rss_registered_mib"] = mib(rss_kib(bench.node.pid))
        figures["idle"] = bench.idle(args.idle_secs)
        figures["streams"] = run_streams(bench, levels, args, direct=True)
        figures["raw_reader_ceiling"] = bench.coordinator_ceiling(max(1000, args.flood_events))
        figures["stalled_reader"] = bench.stalled_reader(args.stall_jobs, args.stall_events, args.stall_secs)
        figures["rss_end_mib"] = mib(rss_kib(bench.node.pid))
        figures["hwm_end_mib"] = mib(hwm_kib(bench.node.pid))
    finally:
        bench.stop()
    bench = Bench(args, Coordinator)
    try:
        bench.start()
        ws_rows = run_streams(bench, levels, args, direct=False)
        figures["conformance_coordinator_ceiling"] = bench.coordinator_ceiling(max(1000, args.flood_events))
    finally:
        bench.stop()
    for row, ws_row in zip(figures["streams"], ws_rows):
        row["relay_ws"] = ws_row["relay"]
    figures["loadavg_end"] = [round(x, 2) for x in os.getloadavg()]
    print_table(figures)
    print(json.dumps(figures, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
