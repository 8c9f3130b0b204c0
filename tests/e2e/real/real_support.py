"""Fixtures for the tests of the real agent against llama.cpp's own llama-server and RPC server
(built by scripts/build-llamacpp) and a tiny random-weight chat model (scripts/make-tiny-model),
all on 127.0.0.1.

VELLOC_LLAMACPP_DIR names the folder holding llama-server and ggml-rpc-server, VELLOC_TINY_MODEL
the model file. Every process a test starts is ended by its id at the end of the test, the agent's
descendants included."""
import http.client
import http.server
import json
import os
import signal
import socket
import subprocess
import threading
import time

from support import process_gone, wait_until
from test_link import LinkTest, NodeProcess

LLAMACPP_DIR = os.environ.get("VELLOC_LLAMACPP_DIR", "")
TINY_MODEL = os.environ.get("VELLOC_TINY_MODEL", "")
LLAMA_SERVER = os.path.join(LLAMACPP_DIR, "llama-server")
RPC_SERVER = os.path.join(LLAMACPP_DIR, "ggml-rpc-server")
SKIP = ("heartbeat", "models_update")
EXITED_DURING_LOAD = "llama-server exited during load (check VRAM headroom / model path)"


def available():
    """Why the real programs cannot be used, or None when they can."""
    for path in (LLAMA_SERVER, RPC_SERVER):
        if not os.access(path, os.X_OK):
            return f"no {path} (set VELLOC_LLAMACPP_DIR; scripts/build-llamacpp builds it)"
    if not os.path.isfile(TINY_MODEL):
        return f"no model {TINY_MODEL!r} (set VELLOC_TINY_MODEL; scripts/make-tiny-model writes it)"
    return None


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def identity(pid):
    """(pid, start time): a process id alone may be reused once its process is gone."""
    fields = stat_fields(pid)
    return (pid, fields[19]) if fields else None


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode() for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def descendants(pid):
    """The live descendants of `pid`, found by parent links, as {pid: command line}."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = stat_fields(name)
            if fields:
                children.setdefault(int(fields[1]), []).append(int(name))
    found, todo = {}, [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            if not process_gone(child):
                found[child] = cmdline(child)
                todo.append(child)
    return found


def connected_to(pid, port):
    """True when process `pid` holds an established TCP connection to 127.0.0.1:port."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open(f"/proc/{pid}/net/tcp") as f:
            rows = [line.split() for line in f.readlines()[1:]]
    except OSError:
        return False
    peer = f"0100007F:{port:04X}"
    return any(row[2] == peer and row[3] == "01" and row[9] in inodes for row in rows)


def kill_quietly(process):
    """Kills the process of an `identity`, unless it is gone (and its id perhaps reused)."""
    if identity(process[0]) != process:
        return
    try:
        os.kill(process[0], signal.SIGKILL)
    except ProcessLookupError:
        pass


def http_json(method, port, path, body=None, timeout=30):
    """(status, parsed body) of one request to 127.0.0.1:port."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, json.loads(data) if data else None
    finally:
        conn.close()


def sse_payloads(body):
    """The data payloads of an event stream, cut independently of the agent: events end at a
    blank line, only lines starting with "data:" count, payloads are trimmed, "[DONE]" ends it."""
    text = body.decode("utf-8", "replace").replace("\r\n", "\n")
    payloads = []
    for event in text.split("\n\n")[:-1]:
        for line in event.split("\n"):
            if not line.startswith("data:"):
                continue
            payload = line[5:].strip()
            if payload == "[DONE]":
                return payloads
            if payload:
                payloads.append(payload)
    return payloads


class LlamaServer:
    """llama.cpp's llama-server on 127.0.0.1 with the tiny model, started by the test."""

    def __init__(self, alias, port=None, args=()):
        self.alias = alias
        self.port = port or free_port()
        self.log = open(os.devnull, "wb")
        self.proc = subprocess.Popen(
            [LLAMA_SERVER, "-m", TINY_MODEL, "--host", "127.0.0.1", "--port", str(self.port),
             "--alias", alias, "-t", "2", "--parallel", "1", *args],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        self.url = f"http://127.0.0.1:{self.port}"

    def wait_ready(self, timeout=60):
        def healthy():
            if self.proc.poll() is not None:
                raise AssertionError(f"llama-server ended with {self.proc.returncode}")
            try:
                return http_json("GET", self.port, "/health", timeout=2)[0] == 200
            except OSError:
                return False
        if not wait_until(healthy, timeout):
            raise AssertionError(f"llama-server not healthy within {timeout} s")
        return self

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.log.close()


class RecordingProxy:
    """An HTTP relay between the agent and a backend that records, per request, what the agent
    sent and exactly the body bytes the backend answered with. Streams piece by piece, so an
    event stream reaches the agent as the backend writes it."""

    def __init__(self, upstream_port):
        self.exchanges = []
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def relay(self):
                length = int(self.headers.get("Content-Length") or 0)
                request = self.rfile.read(length) if length else None
                record = {"method": self.command, "path": self.path, "request": request, "body": b""}
                proxy.exchanges.append(record)
                upstream = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=120)
                try:
                    headers = {k: v for k, v in self.headers.items()
                               if k.lower() in ("content-type", "accept")}
                    upstream.request(self.command, self.path, body=request, headers=headers)
                    resp = upstream.getresponse()
                    record["status"] = resp.status
                    record["content_type"] = resp.getheader("Content-Type", "")
                    self.send_response(resp.status)
                    for key, value in resp.getheaders():
                        if key.lower() not in ("transfer-encoding", "content-length", "connection", "keep-alive"):
                            self.send_header(key, value)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    while True:
                        piece = resp.read1(65536)
                        if not piece:
                            break
                        record["body"] += piece
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        self.wfile.flush()
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                except OSError:
                    self.close_connection = True
                finally:
                    upstream.close()

            do_GET = relay
            do_POST = relay

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def posts(self):
        return [e for e in self.exchanges if e["method"] == "POST"]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class RealTest(LinkTest):
    """LinkTest with the real programs: skips when they are missing, drains the agent's standard
    error (its llama.cpp children write there; an unread pipe would stall them) and fails on a
    sanitizer report found there, and ends the agent's descendants by id after the test."""

    def setUp(self):
        why = available()
        if why:
            self.skipTest(why)
        super().setUp()
        # The servers the agent starts inherit its environment. By default llama-server runs a
        # spinning thread per core, which on a busy machine makes each token take a second.
        self.env["LLAMA_ARG_THREADS"] = "2"

    def config(self, coordinator_url=None, **extra):
        # A job is uncounted only after its final message is queued, so with one slot the next
        # job, sent on that message, can find the node still full.
        extra.setdefault("max_concurrent_jobs", 4)
        super().config(coordinator_url, **extra)

    def start(self, **env):
        node = NodeProcess(self, ["run"], env=env)
        reports = []
        drain = threading.Thread(target=self._drain, args=(node.proc.stderr, reports), daemon=True)
        drain.start()
        known = set()

        def remember():
            known.update(filter(None, map(identity, descendants(node.proc.pid))))

        def end():
            # Record the descendants while the agent still runs, so that none is missed, and end
            # them before the agent's pipes are closed: they hold the pipes' writing ends, and
            # closing a pipe that a reader thread still waits on blocks.
            remember()
            if node.proc.poll() is None:
                node.proc.kill()
            for process in known:
                kill_quietly(process)
            node.stop()
            drain.join(10)
            self.assertEqual(reports, [], "sanitizer reports on the agent's standard error")
        self.addCleanup(end)
        node.children = lambda: descendants(node.proc.pid)
        node.remember = remember
        return node

    @staticmethod
    def _drain(pipe, reports):
        """Reads the pipe to its end, keeping the lines of a sanitizer's report (the agent's own:
        the llama.cpp programs are not instrumented)."""
        try:
            for raw in pipe:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if "Sanitizer" in line or ": runtime error: " in line:
                    reports.append(line)
        except (OSError, ValueError):
            pass

    def llama_server(self, alias, **kw):
        server = LlamaServer(alias, **kw)
        self.addCleanup(server.stop)
        return server.wait_ready()

    def inference(self, conn, job_id, model, request, stream, timeout=60, endpoint=None):
        """Sends one inference request; returns (chunk payloads, final message)."""
        message = {"type": "inference_request", "job_id": job_id, "model": model,
                   "request_json": request if isinstance(request, str) else json.dumps(request),
                   "stream": stream}
        if endpoint is not None:
            message["endpoint"] = endpoint
        conn.send(message)
        chunks = []
        while True:
            msg = conn.recv_json(timeout=timeout, skip=SKIP)
            self.assertEqual(msg.get("job_id"), job_id, msg)
            if msg["type"] == "inference_chunk":
                chunks.append(msg["data"])
            else:
                return chunks, msg
