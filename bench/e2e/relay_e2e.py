#!/usr/bin/python3
"""The job relay end to end: fake backend -> relay -> coordinator, all on 127.0.0.1, with the
release binaries on pinned cores.

Three relays take the same streams in one invocation: velloc-node; the floor relay, a minimal
one-thread epoll relay in C++ (one read per ready socket, one write per frame, no allocation:
the least this machine can do); and a Python asyncio relay (what a peer agent written in Python
costs). For each mode (flood: the backend writes as fast as the reader takes; paced: a fixed
aggregate rate, one event per TCP segment) and each job count, per relay: chunks per second;
CPU microseconds, context switches, system calls and heap allocations per relayed chunk; and
the p50/p99 latency the relay adds to a direct HTTP reader of the same streams. Each figure is
given as min/median/max over the rounds, with the ratios of velloc to the floor and to the
Python relay. Then, for velloc alone: idle RSS and CPU of a registered agent, RSS while the
coordinator stops reading and after it drops the session, the ceilings of the two
coordinators, and the same streams through the conformance coordinator. Prints tables and one
JSON line of every figure. Not part of CI: it takes minutes and its figures depend on the
machine.

    /usr/bin/python3 bench/e2e/relay_e2e.py --node PATH --backend PATH --floor PATH \\
        --alloc-count PATH [--quick] [...]
"""
import argparse
import base64
import gc
import json
import math
import os
import shutil
import signal
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source folders free of caches
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import alloc_sites  # noqa: E402
from coordinator import Coordinator  # noqa: E402
from raw_coordinator import RawCoordinator  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
MODEL = "bench-model"
RELAYS = ("velloc", "floor", "python")
METHOD = """How the figures are taken:
  chunks/s       inference_chunk frames received / (last receive - first job sent)
  CPU us         run time of the relay's threads (/proc/PID/task/*/schedstat) per chunk
  switches       voluntary + involuntary context switches of those threads per chunk
  syscalls       perf stat -e raw_syscalls:sys_enter attached to the relay for the run
                 ("-" when perf cannot count here)
  allocs         malloc/calloc/realloc/aligned calls per chunk, counted by alloc_count.so
                 preloaded into the relay (Python's small-object allocator serves most Python
                 objects without malloc, so its figure is a floor of what it allocates);
                 --alloc-trace N adds velloc's allocation sites per run kind, from the stacks
                 of about one allocation in N (bench/e2e/alloc_sites.py)
  +p50, +p99     the relay's latency percentile (backend stamp just before the write ->
                 coordinator recv) minus the direct reader's in the same round (an epoll loop
                 in this script that reads the same streams and stamps each recv, as the
                 coordinator's reader thread does); the floor's figure is what the least relay
                 adds, and on a busy machine the p99s are mostly scheduling delays
Each cell is min/median/max over the rounds; the relays run in turn, in a rotated order per
round, right after the direct reader of the same streams. Threads that end during a run drop
out of the CPU and switch counts, and perf does not follow threads started after it attached;
the relays here keep their threads."""


# Process figures ---------------------------------------------------------------------------

def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def hwm_kib(pid):
    return status_kib(pid, "VmHWM")


def cpu_secs(pid):
    """utime + stime of the process in seconds, ended threads included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def thread_counters(pid):
    """(run time in ns, context switches) summed over the live threads of `pid`."""
    run_ns = switches = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run_ns += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended between the listing and the read
    return run_ns, switches


def allocation_file(path):
    """The bytes of the file alloc_count.so keeps (per-thread counts, and the stack table in its
    trace mode), or None."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    return sorted_values[max(0, math.ceil(q * len(sorted_values)) - 1)]


def mib(kib):
    return round(kib / 1024.0, 2)


def pinned(command, cpus):
    return ["taskset", "-c", cpus, *command] if cpus else list(command)


def end_process(proc):
    """Ends a process this script started, by its id."""
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def perf_counts_syscalls():
    if shutil.which("perf") is None:
        return False
    probe = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "--", "true"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return probe.returncode == 0 and b"raw_syscalls:sys_enter" in probe.stderr and b"<not supported>" not in probe.stderr


class Perf:
    """A perf stat or perf record attached to a process, started with its events disabled and
    switched on by start() and off by stop() through its control FIFOs, so that neither its
    start-up nor its exit falls inside the measured stretch."""

    def __init__(self, folder, name, tool_args):
        self.ctl = os.path.join(folder, f"{name}.ctl")
        self.ack = os.path.join(folder, f"{name}.ack")
        self.tool_args = tool_args
        self.proc = None
        self.ctl_fd = self.ack_fd = None

    def start(self):
        os.mkfifo(self.ctl)
        os.mkfifo(self.ack)
        self.ack_fd = os.open(self.ack, os.O_RDONLY | os.O_NONBLOCK)
        self.proc = subprocess.Popen(["perf", *self.tool_args, "--control", f"fifo:{self.ctl},{self.ack}", "-D", "-1"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while self.ctl_fd is None:
            try:
                self.ctl_fd = os.open(self.ctl, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # ENXIO until perf has opened its end
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"perf {self.tool_args[0]} did not open its control FIFO")
                time.sleep(0.005)
        self._command(b"enable")
        return self

    def _command(self, word):
        os.write(self.ctl_fd, word + b"\n")
        got = b""
        deadline = time.monotonic() + 10
        while b"ack" not in got:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise RuntimeError(f"perf {self.tool_args[0]} did not acknowledge {word.decode()}")
            select.select([self.ack_fd], [], [], left)
            more = os.read(self.ack_fd, 64)
            if not more:
                time.sleep(0.001)  # perf has not opened its end yet
            got += more

    def stop(self):
        try:
            self._command(b"disable")
        finally:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(30)
            os.close(self.ctl_fd)
            os.close(self.ack_fd)
            for path in (self.ctl, self.ack):
                os.unlink(path)


class SyscallCount:
    """System calls of every thread of a process between start() and stop(), by perf stat."""

    def __init__(self, pid, folder, serial):
        self.out = os.path.join(folder, f"perf-{serial}.out")
        self.perf = Perf(folder, f"perf-{serial}", ["stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid),
                                                    "-o", self.out])

    def start(self):
        self.perf.start()
        return self

    def stop(self):
        self.perf.stop()
        with open(self.out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter":
                    return int(fields[0]) if fields[0].isdigit() else 0
        raise RuntimeError(f"no syscall count in {self.out}")


def top_symbols(data, limit):
    """The `limit` symbols with the most samples in a perf record file, as report lines."""
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso,symbol",
                             "--percent-limit", "0.3"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    lines = []
    for line in report.stdout.splitlines():
        words = line.split()
        if not words or line.startswith("#"):
            continue
        while words and words[-1] == "-":
            words.pop()
        lines.append(" ".join(words)[:160])  # template symbols run to kilobytes
    return lines[:limit]


# The relays --------------------------------------------------------------------------------

class Relay:
    """One relay process, pinned, with the allocation counter preloaded, connected to the
    benchmark's coordinator."""

    def __init__(self, bench, name):
        self.bench = bench
        self.args = bench.args
        self.name = name
        self.proc = None
        self.conn = None
        self.log_path = os.path.join(bench.dir, f"{name}.log")
        self.log_file = None
        self.alloc_file = os.path.join(bench.dir, f"{name}.allocs")

    def command(self):
        ports = [str(self.bench.coordinator.port), str(self.bench.backend_port)]
        if self.name == "floor":
            return [self.args.floor, *ports]
        return [sys.executable, "-B", os.path.join(HERE, "py_relay.py"), *ports]

    def start(self):
        command = self.command()
        if self.args.alloc_count:
            # Through env(1) so that taskset, which runs first, does not take the preload itself.
            trace = [f"ALLOC_COUNT_TRACE={self.args.alloc_trace}"] if self.args.alloc_trace and self.name == "velloc" else []
            command = ["env", f"LD_PRELOAD={self.args.alloc_count}", f"ALLOC_COUNT_FILE={self.alloc_file}", *trace,
                       *command]
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(pinned(command, self.args.relay_cpus), cwd=self.bench.dir, env=self.bench.env,
                                     stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT)
        self.conn = self.register()

    def register(self):
        conn = self.bench.coordinator.accept(timeout=30)
        conn.queue_frames = False
        return conn

    def counters(self):
        run_ns, switches = thread_counters(self.proc.pid)
        data = allocation_file(self.alloc_file)
        stacks = alloc_sites.snapshot(data)[0] if data is not None and self.args.alloc_trace else {}
        return {"run_ns": run_ns, "switches": switches, "allocs": None if data is None else alloc_sites.counts(data),
                "stacks": stacks}

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def stop(self):
        end_process(self.proc)
        if self.log_file is not None:
            self.log_file.close()


class Velloc(Relay):
    def command(self):
        return [self.args.node, "run"]

    def start(self):
        with open(os.path.join(self.bench.dir, "node.key"), "wb") as f:
            f.write(os.urandom(32))
        settings = {
            "coordinator_url": self.bench.coordinator.url,
            "backend_url": f"http://127.0.0.1:{self.bench.backend_port}",
            "backend_kind": "openai",
            "identity_path": "node.key",
            "benchmark_on_connect": False,
            "max_concurrent_jobs": 10000,
        }
        with open(os.path.join(self.bench.dir, "node.toml"), "w") as f:
            f.write("".join(f"{k} = {json.dumps(v)}\n" for k, v in settings.items()))
        super().start()

    def register(self):
        registered = self.log_count("registered with coordinator") if os.path.exists(self.log_path) else 0
        conn = self.bench.coordinator.accept(timeout=30)
        conn.handshake()
        self.wait_log("registered with coordinator", registered + 1, 15)
        conn.queue_frames = False
        return conn

    def log_count(self, text):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace").count(text)

    def wait_log(self, text, count, timeout):
        deadline = time.monotonic() + timeout
        while self.log_count(text) < count:
            if time.monotonic() > deadline:
                raise RuntimeError(f"agent did not log {text!r} {count} times within {timeout} s")
            if self.proc.poll() is not None:
                raise RuntimeError(f"agent ended with {self.proc.returncode}; see {self.log_path}")
            time.sleep(0.05)


# The rig -----------------------------------------------------------------------------------

class Bench:
    def __init__(self, args, coordinator_class, relay_names):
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
        self.relays = {name: (Velloc if name == "velloc" else Relay)(self, name) for name in relay_names}
        self.run_number = 0
        self.perf_runs = 0
        self.alloc_stacks = {}  # (mode, jobs) -> [stacks sampled in velloc's runs, chunks]

    @property
    def velloc(self):
        return self.relays["velloc"]

    def start(self):
        self.backend = subprocess.Popen(pinned([self.args.backend, "--stamped-sse"], self.args.backend_cpus),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.backend_port = int(self.backend.stdout.readline())
        self.coordinator = self.coordinator_class().start()
        for relay in self.relays.values():
            relay.start()

    def stop(self):
        for relay in self.relays.values():
            relay.stop()
        end_process(self.backend)
        if self.backend is not None:
            self.backend.stdout.close()
        if self.coordinator is not None:
            self.coordinator.stop()
        if self.args.keep:
            print(f"sandbox kept in {self.dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, True)

    def request_json(self, events, interval_us):
        return json.dumps({"model": MODEL, "stream": True, "messages": [{"role": "user", "content": "bench"}],
                           "bench_events": events, "bench_interval_us": interval_us, "bench_pad": self.args.pad})

    def send_jobs(self, conn, concurrency, events, interval_us):
        self.run_number += 1
        prefix = f"r{self.run_number}-"
        body = self.request_json(events, interval_us)
        for k in range(concurrency):
            conn.send({"type": "inference_request", "job_id": f"{prefix}{k}", "model": MODEL,
                       "request_json": body, "stream": True})
        return prefix

    # Relay -------------------------------------------------------------------------------

    def relay(self, relay, concurrency, events, interval_us, run_kind=None):
        conn = relay.conn
        start_index = len(conn.log)
        counter = None
        if self.args.syscalls:
            self.perf_runs += 1
            counter = SyscallCount(relay.proc.pid, self.dir, self.perf_runs).start()
        before = relay.counters()
        t_start = time.monotonic()
        self.send_jobs(conn, concurrency, events, interval_us)
        ended = 0
        scan = start_index
        deadline = t_start + self.args.run_timeout + events * interval_us / 1e6
        while ended < concurrency:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{relay.name} run c={concurrency}: {ended} of {concurrency} jobs ended in time")
            if relay.proc.poll() is not None:
                raise RuntimeError(f"{relay.name} ended with {relay.proc.returncode}; see {relay.log_path}")
            log = conn.log
            end = len(log)
            for frame in log[scan:end]:
                if frame.kind == "text" and ('"inference_done"' in frame.data or '"inference_error"' in frame.data):
                    ended += 1
            scan = end
            time.sleep(0.02)
        after = relay.counters()
        syscalls = counter.stop() if counter is not None else None
        samples = []
        errors = 0
        for frame in conn.log[start_index:scan]:
            if frame.kind != "text":
                continue
            msg = json.loads(frame.data)
            kind = msg.get("type")
            if kind == "inference_chunk":
                samples.append((msg["job_id"], frame.t, msg["data"]))
            elif kind == "inference_error":
                errors += 1
        del conn.log[start_index:scan]  # a full run keeps millions of frames otherwise
        out = summarise(samples, t_start, concurrency, events, errors)
        n = max(1, out["chunks"])
        per_chunk = lambda v, digits=2: None if v is None else round(v / n, digits)  # noqa: E731
        out["cpu_us"] = per_chunk((after["run_ns"] - before["run_ns"]) / 1000.0)
        out["switches"] = per_chunk(after["switches"] - before["switches"])
        out["syscalls"] = per_chunk(syscalls)
        out["allocs"] = None if before["allocs"] is None else per_chunk(after["allocs"] - before["allocs"])
        if run_kind is not None and after["stacks"]:
            into = self.alloc_stacks.setdefault(run_kind, [{}, 0])
            alloc_sites.add_into(into[0], alloc_sites.difference(after["stacks"], before["stacks"]))
            into[1] += out["chunks"]
        return out

    def alloc_site_report(self):
        """Per run kind, the allocation sites sampled in velloc (symbolised while it runs)."""
        data = allocation_file(self.velloc.alloc_file)
        every = alloc_sites.snapshot(data)[1] if data is not None else 0
        if not self.alloc_stacks or every == 0:
            return None
        symbols = alloc_sites.Symbols(self.velloc.proc.pid)
        return {f"{mode} {jobs}": alloc_sites.report(stacks, every, chunks, symbols)
                for (mode, jobs), (stacks, chunks) in sorted(self.alloc_stacks.items())}

    def profile(self, what):
        """Top symbols of velloc (timer sampling, kernel included) over one run, `what` being
        "MODE,JOBS"."""
        mode, jobs = what.split(",")
        (_, events, interval), = [m for m in modes(int(jobs), self.args) if m[0] == mode]
        data = os.path.join(self.dir, "profile.data")
        perf = Perf(self.dir, "profile", ["record", "-e", "cpu-clock", "-F", "999", "-p",
                                           str(self.velloc.proc.pid), "-o", data]).start()
        run = self.relay(self.velloc, int(jobs), events, interval)
        perf.stop()
        return {"mode": mode, "jobs": int(jobs), "chunks": run["chunks"], "cpu_us": run["cpu_us"],
                "top": top_symbols(data, 30)}

    # Direct ------------------------------------------------------------------------------

    def direct(self, concurrency, events, interval_us):
        t_start = time.monotonic()
        results = read_direct(self.backend_port, self.request_json(events, interval_us), concurrency,
                              self.args.run_timeout + events * interval_us / 1e6)
        samples = [(k, t, payload) for k, events_of in enumerate(results) for t, payload in events_of]
        return summarise(samples, t_start, concurrency, events, 0)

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
        pid = self.velloc.proc.pid
        frames_before = len(self.velloc.conn.log)
        c0, t0 = cpu_secs(pid), time.monotonic()
        peak = rss_kib(pid)
        while time.monotonic() - t0 < seconds:
            time.sleep(min(1.0, max(0.0, seconds - (time.monotonic() - t0))))
            peak = max(peak, rss_kib(pid))
        c1, t1 = cpu_secs(pid), time.monotonic()
        return {"seconds": round(t1 - t0, 1), "rss_mib": mib(rss_kib(pid)), "rss_peak_mib": mib(peak),
                "cpu_pct": round(100.0 * (c1 - c0) / (t1 - t0), 4), "cpu_secs": round(c1 - c0, 3),
                "cpu_resolution_pct": round(100.0 / CLK_TCK / (t1 - t0), 4),
                "frames_sent": len(self.velloc.conn.log) - frames_before}

    def stalled_reader(self, concurrency, events, hold_secs):
        """RSS while the coordinator reads nothing and `concurrency` jobs stream, then after it drops
        the connection."""
        pid = self.velloc.proc.pid
        settle_before = rss_kib(pid)
        completed_before = self.velloc.log_count("job complete")
        log_start = len(self.velloc.conn.log)
        self.velloc.conn.pause_reading()
        t0 = time.monotonic()
        self.send_jobs(self.velloc.conn, concurrency, events, 0)
        peak = settle_before
        curve = []
        # The jobs keep relaying into the session's queue while its writer is blocked; hold until
        # every stream has ended at the backend (each job logs its completion) or time runs out.
        while time.monotonic() - t0 < hold_secs:
            rss = rss_kib(pid)
            peak = max(peak, rss)
            curve.append((round(time.monotonic() - t0, 2), mib(rss)))
            if self.velloc.log_count("job complete") - completed_before >= concurrency:
                break
            time.sleep(0.25)
        streams_done = self.velloc.log_count("job complete") - completed_before
        stalled_rss = rss_kib(pid)
        received_while_stalled = sum(1 for f in self.velloc.conn.log[log_start:]
                                     if f.kind == "text" and '"inference_chunk"' in f.data)
        old = self.velloc.conn
        old.drop()
        old.resume_reading()
        t_drop = time.monotonic()
        self.velloc.conn = self.velloc.register()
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


class DirectStream:
    """One plain HTTP reader of the backend's event stream: de-chunks what arrives and keeps the
    (receive time, payload) of every event."""

    def __init__(self):
        self.buf = b""
        self.head_done = False
        self.body = b""  # de-chunked, not yet cut into events
        self.events = []

    def feed(self, data, t):
        """Takes the bytes of one recv() at time `t`; True once the stream has ended."""
        self.buf += data
        if not self.head_done:
            if b"\r\n\r\n" not in self.buf:
                return False
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(f"backend answered {head[:40]!r}")
            self.head_done = True
        done = False
        while True:
            line_end = self.buf.find(b"\r\n")
            if line_end < 0:
                break
            size = int(self.buf[:line_end], 16)
            if size == 0:
                done = True
                break
            if len(self.buf) < line_end + 2 + size + 2:
                break
            self.body += self.buf[line_end + 2:line_end + 2 + size]
            self.buf = self.buf[line_end + 2 + size + 2:]
        while True:
            cut = self.body.find(b"\n\n")
            if cut < 0:
                break
            event, self.body = self.body[:cut], self.body[cut + 2:]
            payload = event[len(b"data: "):].decode()
            if payload == "[DONE]":
                return True
            self.events.append((t, payload))
        return done


def read_direct(port, body, concurrency, timeout):
    """`concurrency` plain HTTP readers of the backend's stream at once; per reader the (receive
    time, payload) of every event. One epoll loop of non-blocking sockets that stamps each recv,
    as the coordinator's reader thread stamps its own (asyncio streams cost several times more per
    read, and would make the direct side the slower one)."""
    data = body.encode()
    request = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(data)}\r\nAccept: text/event-stream\r\n\r\n").encode() + data
    poller = select.epoll()
    streams = {}
    order = []
    try:
        for _ in range(concurrency):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(request)
            sock.setblocking(False)
            streams[sock.fileno()] = (sock, DirectStream())
            order.append(streams[sock.fileno()][1])
            poller.register(sock.fileno(), select.EPOLLIN)
        deadline = time.monotonic() + timeout
        while streams:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"direct readers: {len(streams)} of {concurrency} streams did not end in time")
            for fd, _ in poller.poll(min(left, 1.0)):
                sock, stream = streams[fd]
                try:
                    more = sock.recv(1 << 16)
                except BlockingIOError:
                    continue
                if not more or stream.feed(more, time.monotonic()):
                    poller.unregister(fd)
                    sock.close()
                    del streams[fd]
    finally:
        for sock, _ in streams.values():
            sock.close()
        poller.close()
    return [stream.events for stream in order]


def summarise(samples, t_start, concurrency, events, errors):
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
            "max_us": us(latencies[-1] if latencies else None)}


# Rounds ------------------------------------------------------------------------------------

def modes(concurrency, args):
    """(mode, events per job, interval between a job's events in us) of the runs at one job count."""
    flood_events = max(1, args.flood_events // concurrency)
    paced_events = max(1, int(args.paced_secs * args.paced_rate / concurrency))
    paced_interval = int(1e6 * concurrency / args.paced_rate)
    return (("flood", flood_events, 0), ("paced", paced_events, paced_interval))


def run_rounds(bench, levels, args, rounds, direct=True):
    """Every run of every round: dicts with round, mode, jobs, path (a relay or "direct") and the
    run's figures. A relay's added latency is taken against the direct run just before it."""
    runs = []
    names = list(bench.relays)
    for r in range(rounds):
        for c in levels:
            for mode, events, interval in modes(c, args):
                quiet_heap()
                base = None
                if direct:
                    base = bench.direct(c, events, interval)
                    runs.append({"round": r, "mode": mode, "jobs": c, "path": "direct", **base})
                for name in names[r % len(names):] + names[:r % len(names)]:
                    run = bench.relay(bench.relays[name], c, events, interval, run_kind=(mode, c))
                    if base is not None:
                        run["added_p50_us"] = difference(run["p50_us"], base["p50_us"])
                        run["added_p99_us"] = difference(run["p99_us"], base["p99_us"])
                    runs.append({"round": r, "mode": mode, "jobs": c, "path": name, **run})
                print(f"done: {bench.coordinator_class.__name__} round {r + 1}/{rounds} {mode} c={c}",
                      file=sys.stderr, flush=True)
    return runs


def quiet_heap():
    """Collects now, between runs: with the collector off (see main) no collection pauses the
    coordinator's reader or the direct reader in the middle of a run."""
    gc.collect()
    gc.freeze()


def difference(a, b):
    return None if a is None or b is None else round(a - b, 1)


def ratio(a, b):
    return None if not a or not b else round(a / b, 2)


def spread(values):
    values = sorted(v for v in values if v is not None)
    return [values[0], statistics.median(values), values[-1]] if values else None


# (key, column title); the latency columns hold the direct reader's own percentiles in its rows.
COLUMNS = (("chunks_per_s", "chunks/s"), ("cpu_us", "CPU us/chunk"), ("switches", "switches/chunk"),
           ("syscalls", "syscalls/chunk"), ("allocs", "allocs/chunk"), ("added_p50_us", "+p50 us"),
           ("added_p99_us", "+p99 us"))
RATIO_KEYS = ("chunks_per_s", "cpu_us", "switches", "syscalls", "allocs")


def summarise_runs(runs):
    """Per mode, job count and path: every column as [min, median, max] over the rounds, the
    rounds' failures, and the ratios of velloc to each reference relay."""
    table = {}
    for run in runs:
        table.setdefault((run["mode"], run["jobs"]), {}).setdefault(run["path"], []).append(run)
    rows = []
    for (mode, jobs), paths in table.items():
        row = {"mode": mode, "jobs": jobs, "paths": {}, "ratios": {}}
        for path, path_runs in paths.items():
            cells = {key: spread(r.get(key) for r in path_runs) for key, _ in COLUMNS}
            if path == "direct":
                cells["added_p50_us"] = spread(r["p50_us"] for r in path_runs)
                cells["added_p99_us"] = spread(r["p99_us"] for r in path_runs)
            cells["faults"] = sum(r["missing"] + r["out_of_order"] + r["errors"] for r in path_runs)
            row["paths"][path] = cells
        if "velloc" in paths:
            for ref in ("floor", "python"):
                if ref not in paths:
                    continue
                mine, theirs = row["paths"]["velloc"], row["paths"][ref]
                out = {key: ratio(mine[key] and mine[key][1], theirs[key] and theirs[key][1]) for key in RATIO_KEYS}
                by_round = {r["round"]: r["chunks_per_s"] for r in paths[ref]}
                per_round = [ratio(r["chunks_per_s"], by_round.get(r["round"])) for r in paths["velloc"]]
                out["chunks_per_s_rounds"] = spread(per_round)
                row["ratios"][ref] = out
        rows.append(row)
    return rows


# Report ------------------------------------------------------------------------------------

def number(v):
    if v is None:
        return "-"
    a = abs(v)
    if a >= 10000:
        return f"{v / 1000:.0f}k"
    if a >= 1000:
        return f"{v / 1000:.1f}k"
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def triple(cell):
    return "-" if cell is None else "/".join(number(v) for v in cell)


def print_relays(rows, rounds):
    print()
    print(f"Relays: min/median/max over {rounds} round(s); +p50/+p99: relay minus the direct reader of the same round"
          " (direct rows: its own p50/p99;\nnot shown for floods, whose latency is the backlog of the slowest stage)")
    widths = (18, 16, 16, 16, 16, 17, 17)
    print(f"{'mode':<6}{'jobs':>5} {'path':<7}" + "".join(f"{title:>{w}}" for (_, title), w in zip(COLUMNS, widths))
          + f"{'faults':>7}")
    for row in rows:
        for path, cells in row["paths"].items():
            shown = [None if row["mode"] == "flood" and key.startswith("added_") else cells[key] for key, _ in COLUMNS]
            print(f"{row['mode']:<6}{row['jobs']:>5} {path:<7}"
                  + "".join(f"{triple(cell):>{w}}" for cell, w in zip(shown, widths))
                  + f"{cells['faults']:>7}")
    if not any(row["ratios"] for row in rows):
        return
    print()
    print("velloc / reference, ratio of the medians (chunks/s also min/median/max of the per-round ratios)")
    ratio_widths = (10, 16, 8, 10, 10, 8)
    head = "".join(f"{k:>{w}}" for k, w in zip(("chunks/s", "rounds", "CPU", "switches", "syscalls", "allocs"),
                                               ratio_widths))
    print(f"{'mode':<6}{'jobs':>5}  {'vs floor':<8}{head}  {'vs python':<9}{head}")
    for row in rows:
        line = f"{row['mode']:<6}{row['jobs']:>5}  "
        for ref, label in (("floor", 8), ("python", 9)):
            r = row["ratios"].get(ref)
            cells = ["-"] * 6 if r is None else [
                number(r["chunks_per_s"]), triple(r["chunks_per_s_rounds"]), number(r["cpu_us"]),
                number(r["switches"]), number(r["syscalls"]), number(r["allocs"])]
            line += f"{'':<{label}}" + "".join(f"{c:>{w}}" for c, w in zip(cells, ratio_widths)) + "  "
        print(line.rstrip())


def print_velloc(figures):
    print()
    print(f"velloc runs {figures['threads']['velloc']} threads on cores {figures['relay_cpus'] or '(unpinned)'}"
          if "velloc" in figures.get("threads", {}) else "")
    for name, key in (("raw reader", "raw_reader_ceiling"), ("conformance coordinator", "conformance_coordinator_ceiling")):
        c = figures.get(key)
        if c:
            print(f"Ceiling of the {name} (pre-encoded {c['frame_bytes']} B frames from one socket): "
                  f"{c['frames_per_s']} frames/s")
    ws = figures.get("conformance_streams")
    if ws:
        print("velloc through the conformance coordinator (websockets), one round:")
        for run in ws:
            print(f"  {run['mode']:<6}{run['jobs']:>5} jobs {run['chunks_per_s'] or 0:>9} chunks/s  p50 {run['p50_us']} us"
                  f"  p99 {run['p99_us']} us  faults {run['missing'] + run['out_of_order'] + run['errors']}")
    p = figures.get("profile")
    if p:
        print(f"\nProfile of velloc, {p['mode']} {p['jobs']} jobs ({p['chunks']} chunks, {p['cpu_us']} us CPU per chunk;"
              " cpu-clock samples, kernel included), top symbols:")
        for line in p["top"]:
            print("  " + line)
    sites = figures.get("alloc_sites")
    if sites:
        print("\nAllocation sites of velloc (sampled stacks; each site with its first callers):")
        for kind, lines in sites.items():
            print(f"{kind} jobs:")
            for line in lines:
                print(line)
    i = figures.get("idle")
    if i:
        print(f"\nIdle registered agent over {i['seconds']} s: RSS {i['rss_mib']} MiB (peak {i['rss_peak_mib']}), "
              f"CPU {i['cpu_pct']} % (resolution {i['cpu_resolution_pct']} %), {i['frames_sent']} frames sent")
    s = figures.get("stalled_reader")
    if s:
        print(f"\nCoordinator stops reading, {s['jobs']} jobs x {s['events_per_job']} events "
              f"(~{mib(s['relayed_bytes_approx'] / 1024)} MiB payload), {s['streams_done_while_stalled']} streams done:")
        print(f"  RSS before {s['rss_before_mib']} MiB, peak {s['rss_peak_mib']} MiB, "
              f"after drop {s['rss_after_drop_mib']} MiB, later {s['rss_after_drop_later_mib']} MiB "
              f"(reconnected in {s['reconnect_s']} s)")
        print(f"  {s['chunks_received_while_stalled']} chunks reached the reader before its pause took hold; "
              "the rest waited in the agent and the kernel's socket buffers")
    if "rss_end_mib" in figures:
        print(f"\nRSS at the end {figures['rss_end_mib']} MiB, high-water mark {figures['hwm_end_mib']} MiB")
    print(f"Load average {figures['loadavg_start']} -> {figures['loadavg_end']} on {figures['cpus']} CPUs")


def main():
    ap = argparse.ArgumentParser(description=__doc__.rsplit("\n\n", 1)[0], epilog=METHOD,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--node", required=True, help="the velloc-node binary")
    ap.add_argument("--backend", required=True, help="the fake-backend binary")
    ap.add_argument("--floor", help="the floor-relay binary (needed by the floor relay)")
    ap.add_argument("--alloc-count", help="alloc_count.so (without it no allocation counts)")
    ap.add_argument("--alloc-trace", type=int, default=0, metavar="N",
                    help="with --alloc-count: record the stack of about one allocation in N in velloc and report "
                         "the allocation sites per run kind (costs velloc time: its other figures are not sound)")
    ap.add_argument("--relays", default=",".join(RELAYS), help="comma-separated relays to run (velloc,floor,python)")
    ap.add_argument("--concurrency", default="1,10,100", help="comma-separated job counts")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of every run (quick: 2)")
    ap.add_argument("--flood-events", type=int, default=100000, help="events per flood run, split over the jobs")
    ap.add_argument("--paced-rate", type=int, default=5000, help="aggregate events/s of a paced run")
    ap.add_argument("--paced-secs", type=float, default=4.0, help="length of a paced run")
    ap.add_argument("--pad", type=int, default=160, help="padding bytes per payload (realistic chunk size)")
    ap.add_argument("--relay-cpus", default="1,2", help="cores of the relays (taskset -c list; '' for none)")
    ap.add_argument("--backend-cpus", default="3", help="cores of the fake backend")
    ap.add_argument("--bench-cpus", default="4", help="cores of this script (coordinator and direct reader)")
    ap.add_argument("--nice", type=int, default=0,
                    help="nice value of this script and of every process it starts (negative needs root): "
                         "steadier latencies on a busy machine")
    ap.add_argument("--no-syscalls", dest="syscalls", action="store_false", help="do not attach perf stat")
    ap.add_argument("--no-velloc-extras", dest="extras", action="store_false",
                    help="skip the idle, stalled-reader, ceiling and conformance-coordinator measurements")
    ap.add_argument("--profile", metavar="MODE,JOBS",
                    help="after the rounds, one more velloc run (e.g. paced,10) under perf record; prints the top symbols")
    ap.add_argument("--idle-secs", type=float, default=60.0, help="idle measurement period")
    ap.add_argument("--stall-jobs", type=int, default=10)
    ap.add_argument("--stall-events", type=int, default=20000, help="events per job while the reader stalls")
    ap.add_argument("--stall-secs", type=float, default=30.0, help="longest hold while the reader stalls")
    ap.add_argument("--settle", type=float, default=2.0, help="seconds between RSS samples after the drop")
    ap.add_argument("--run-timeout", type=float, default=120.0)
    ap.add_argument("--quick", action="store_true",
                    help="2 rounds, 5 s idle, 20000 flood events, 1 s paced runs: about two minutes")
    ap.add_argument("--keep", action="store_true", help="keep the sandbox folder (relay logs)")
    args = ap.parse_args()
    args.node = os.path.abspath(args.node)
    args.backend = os.path.abspath(args.backend)
    relay_names = [name for name in args.relays.split(",") if name]
    for name in relay_names:
        if name not in RELAYS:
            ap.error(f"unknown relay {name}")
    if "floor" in relay_names and not args.floor:
        ap.error("the floor relay needs --floor")
    if args.floor:
        args.floor = os.path.abspath(args.floor)
    if args.alloc_count:
        args.alloc_count = os.path.abspath(args.alloc_count)
    if args.quick:
        args.rounds = min(args.rounds, 2)
        args.idle_secs = min(args.idle_secs, 5.0)
        args.flood_events = min(args.flood_events, 20000)
        args.paced_secs = min(args.paced_secs, 1.0)
        args.stall_events = min(args.stall_events, 5000)
    if args.profile and shutil.which("perf") is None:
        ap.error("--profile needs perf")
    if args.syscalls and not perf_counts_syscalls():
        print("perf cannot count system calls here: no syscall figures", file=sys.stderr)
        args.syscalls = False
    allowed = os.sched_getaffinity(0)
    for option in ("relay_cpus", "backend_cpus", "bench_cpus"):
        cpus = getattr(args, option)
        if cpus and not parse_cpus(cpus) <= allowed:
            ap.error(f"--{option.replace('_', '-')} {cpus}: not all of these cores are available here "
                     f"({sorted(allowed)}); pass other cores, or '' for none")
    if args.bench_cpus:
        os.sched_setaffinity(0, parse_cpus(args.bench_cpus))
    gc.disable()  # collections happen between runs only (quiet_heap)
    if args.nice:
        os.setpriority(os.PRIO_PROCESS, 0, args.nice)  # inherited by every process started below
    levels = [int(x) for x in args.concurrency.split(",")]

    figures = {"bench": "relay_e2e", "pad": args.pad, "paced_rate": args.paced_rate, "rounds": args.rounds,
               "nice": args.nice,
               "relay_cpus": args.relay_cpus, "backend_cpus": args.backend_cpus, "bench_cpus": args.bench_cpus,
               "cpus": os.cpu_count(), "loadavg_start": [round(x, 2) for x in os.getloadavg()]}
    # The raw reader carries the main figures; the conformance coordinator's runs show what a
    # websockets-based coordinator makes of the same streams.
    bench = Bench(args, RawCoordinator, relay_names)
    velloc = "velloc" in relay_names
    try:
        bench.start()
        if velloc:
            figures["rss_registered_mib"] = mib(rss_kib(bench.velloc.proc.pid))
            if args.extras:
                figures["idle"] = bench.idle(args.idle_secs)
        for relay in bench.relays.values():  # warm-up: first connections, thread pools, allocator
            bench.relay(relay, 1, 1000, 0)
        figures["threads"] = {name: relay.threads() for name, relay in bench.relays.items()}
        runs = run_rounds(bench, levels, args, args.rounds)
        figures["threads_end"] = {name: relay.threads() for name, relay in bench.relays.items()}
        figures["runs"] = runs
        figures["relays"] = summarise_runs(runs)
        if velloc and args.alloc_trace:
            figures["alloc_sites"] = bench.alloc_site_report()
        if velloc and args.profile:
            figures["profile"] = bench.profile(args.profile)
        if velloc and args.extras:
            figures["raw_reader_ceiling"] = bench.coordinator_ceiling(max(1000, args.flood_events))
            figures["stalled_reader"] = bench.stalled_reader(args.stall_jobs, args.stall_events, args.stall_secs)
        if velloc:
            figures["rss_end_mib"] = mib(rss_kib(bench.velloc.proc.pid))
            figures["hwm_end_mib"] = mib(hwm_kib(bench.velloc.proc.pid))
    finally:
        bench.stop()
    if velloc and args.extras:
        bench = Bench(args, Coordinator, ["velloc"])
        try:
            bench.start()
            figures["conformance_streams"] = run_rounds(bench, levels, args, 1, direct=False)
            figures["conformance_coordinator_ceiling"] = bench.coordinator_ceiling(max(1000, args.flood_events))
        finally:
            bench.stop()
    figures["loadavg_end"] = [round(x, 2) for x in os.getloadavg()]
    print_relays(figures["relays"], args.rounds)
    print_velloc(figures)
    print(json.dumps(figures, separators=(",", ":")))
    faults = sum(run["missing"] + run["out_of_order"] + run["errors"]
                 for run in figures["runs"] + figures.get("conformance_streams", []))
    if faults:
        print(f"{faults} chunks missing or out of order, or jobs failed: the figures above are not sound",
              file=sys.stderr)
        return 1
    return 0


def parse_cpus(text):
    """The cores of a taskset -c list such as "1,2" or "4-6"."""
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


if __name__ == "__main__":
    sys.exit(main())
