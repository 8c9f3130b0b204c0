"""The coordinator link of the real agent: handshake, session loop and reconnection, against the
conformance coordinator and a small fake backend, all on 127.0.0.1."""
import asyncio
import base64
import http.server
import json
import os
import queue
import re
import socket
import ssl
import subprocess
import threading
import time
import unittest

from coordinator import HOSTILE_FRAMES, Coordinator, verify_signature
from support import NODE, SandboxTest

RFC8032_SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
RFC8032_ID = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
ALREADY_RUNNING = ("another Tavrix node is already running on this machine "
                   "(close it from the tray or Task Manager, then try again)")
LOG_PREFIX = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(INFO|WARN|ERROR|DEBUG|TRACE) ([a-z_:]+): (.*)$")
WS = "velloc_node::ws_client"


def refused_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LogLine:
    def __init__(self, t, raw):
        self.t = t
        self.raw = raw
        m = LOG_PREFIX.match(raw)
        self.level, self.target, self.text = (m.group(1), m.group(2), m.group(3)) if m else (None, None, raw)

    def __repr__(self):
        return f"LogLine({self.raw!r})"


class NodeProcess:
    """The agent running `run` in the background; its standard output read line by line."""

    def __init__(self, test, args=(), env=None):
        full_env = dict(test.env)
        full_env.update(env or {})
        self.proc = subprocess.Popen([NODE, *args], cwd=test.dir, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.seen = []
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(LogLine(time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
        self.lines.put(None)

    def wait_for(self, predicate, timeout=20):
        """The next log line that satisfies `predicate` (given the line's text after the target)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no matching log line within {timeout} s; seen {self.seen[-8:]}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"agent ended ({self.proc.poll()}); seen {self.seen[-8:]}")
            self.seen.append(line)
            if predicate(line.text):
                return line

    def wait_text(self, text, timeout=20):
        return self.wait_for(lambda t: t == text, timeout)

    def wait_prefix(self, prefix, timeout=20):
        return self.wait_for(lambda t: t.startswith(prefix), timeout)

    def drain(self):
        """Every line that has arrived so far."""
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.seen
            if line is None:
                return self.seen
            self.seen.append(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self._thread.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class FakeBackend:
    """An OpenAI-compatible backend that lists one model and records every request path."""

    def __init__(self, models=("model-a",)):
        self.requests = []
        self.models = list(models)
        self.delay = 0.0  # seconds before each answer
        backend = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                backend.requests.append(self.path)
                time.sleep(backend.delay)
                body = json.dumps({"object": "list", "data": [{"id": m, "object": "model"} for m in backend.models]})
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class LinkTest(SandboxTest):
    """A coordinator and a backend per test, and helpers to run the agent against them."""

    def setUp(self):
        super().setUp()
        self.coordinator = Coordinator().start()
        self.addCleanup(self.coordinator.stop)
        self.backend = FakeBackend()
        self.addCleanup(self.backend.stop)
        self.write("node.key", RFC8032_SEED)

    def config(self, coordinator_url=None, **extra):
        settings = {
            "coordinator_url": coordinator_url or self.coordinator.url,
            "backend_url": self.backend.url,
            "backend_kind": "openai",
            "identity_path": "node.key",
            "benchmark_on_connect": False,
            "heartbeat_interval_secs": 3600,
            "models_refresh_secs": 3600,
        }
        settings.update(extra)
        lines = []
        for key, value in settings.items():
            if value is None:
                continue
            lines.append(f"{key} = {json.dumps(value)}")
        self.write("node.toml", "\n".join(lines) + "\n")

    def start(self, **env):
        node = NodeProcess(self, ["run"], env=env)
        self.addCleanup(node.stop)
        return node

    def registered(self, node, **handshake):
        """Accepts the agent's connection and registers it; returns (connection, hello, register)."""
        conn = self.coordinator.accept()
        hello, register = conn.handshake(**handshake)
        node.wait_prefix("registered with coordinator")
        return conn, hello, register


class HandshakeTest(LinkTest):
    def test_hello_bytes(self):
        cases = [
            ("no token", None, ""),
            ("token", "tok-\"1\"", ',"enroll_token":"tok-\\"1\\""'),
            ("empty token", "", ',"enroll_token":""'),
        ]
        for name, token, tail in cases:
            with self.subTest(name):
                self.config(enroll_token=token)
                node = self.start()
                conn = self.coordinator.accept()
                frame = conn.recv()
                self.assertEqual(frame.kind, "text")
                self.assertEqual(frame.data, '{"type":"hello","node_id":"' + RFC8032_ID +
                                 '","agent_version":"0.1.0","protocol_version":1' + tail + '}')
                self.assertEqual(conn.path, "/node/ws")
                node.stop()

    def test_register_carries_a_verified_signature_the_report_and_the_models(self):
        self.config()
        node = self.start()
        conn, hello, register = self.registered(node, node_name="n-7")
        self.assertEqual(list(register), ["type", "signature", "hardware", "models"])
        self.assertEqual(len(register["signature"]), 88)
        self.assertEqual(register["models"], [{"id": "model-a", "backend": "openai", "loaded": True}])
        self.assertIn("hostname", register["hardware"])
        self.assertIn("registered with coordinator node_name=n-7", [l.text for l in node.seen])
        node.stop()
        # The key the coordinator verified with is the one `id` prints.
        r = self.node("id")
        self.assertEqual(r.stdout.decode().strip(), hello["node_id"])
        self.assertEqual(hello["node_id"], RFC8032_ID)

    def test_nonce_forms(self):
        raw = bytes(range(1, 33))
        cases = [
            ("canonical", base64.b64encode(raw).decode(), raw),
            ("empty", "", b""),
            ("url-safe", base64.urlsafe_b64encode(b"\xfb\xff\xfe" * 3).decode(), None),
            ("unpadded", base64.b64encode(b"ab").decode().rstrip("="), None),
            ("line break", base64.b64encode(raw[:12]).decode() + "\n" + base64.b64encode(raw[12:]).decode(), None),
            ("non-zero trailing bits", "AB==", None),
        ]
        self.config()
        for name, nonce, signed in cases:
            with self.subTest(name):
                node = self.start()
                conn = self.coordinator.accept()
                conn.recv_json()  # hello
                before = len(self.backend.requests)
                conn.send({"type": "challenge", "nonce": nonce})
                if signed is not None:
                    register = conn.recv_json()
                    self.assertEqual(register["type"], "register")
                    verify_signature(RFC8032_ID, signed, register["signature"])
                    self.assertEqual(self.backend.requests[before:], ["/v1/models"])
                    conn.send({"type": "registered", "node_name": "n"})
                    node.wait_prefix("registered with coordinator")
                    conn.close()
                    node.wait_text("connection closed")
                else:
                    line = node.wait_prefix("connection error")
                    self.assertEqual(line.text, "connection error error=decoding challenge nonce")
                    self.assertEqual(conn.recv().kind, "closed")
                    self.assertEqual(self.backend.requests[before:], [])
                node.stop()

    def test_handshake_failures(self):
        def registered_first(conn):
            conn.send({"type": "registered", "node_name": "early"})

        def challenge_then(second):
            def go(conn):
                conn.send({"type": "challenge", "nonce": ""})
                self.assertEqual(conn.recv_json()["type"], "register")
                second(conn)
            return go

        cases = [
            ("registered first", registered_first,
             'expected challenge, got Registered { node_name: "early" }'),
            ("unparseable challenge", lambda c: c.send("{not json"), "parsing coordinator message"),
            ("unknown type", lambda c: c.send({"type": "bogus"}), "parsing coordinator message"),
            ("close during handshake", lambda c: c.close(), "connection closed during handshake"),
            ("drop during handshake", lambda c: c.drop(), "connection closed during handshake"),
            ("reset during handshake", lambda c: c.reset(), "websocket read during handshake"),
            ("rejected", challenge_then(lambda c: c.send({"type": "registration_rejected", "reason": "no \"room\""})),
             'registration rejected: no "room"'),
            ("second challenge", challenge_then(lambda c: c.send({"type": "challenge", "nonce": "QQ=="})),
             'expected registration result, got Challenge { nonce: "QQ==" }'),
            ("request instead of result",
             challenge_then(lambda c: c.send({"type": "cancel_job", "job_id": "j"})),
             'expected registration result, got CancelJob { job_id: "j" }'),
        ]
        self.config()
        for name, act, error in cases:
            with self.subTest(name):
                node = self.start()
                conn = self.coordinator.accept()
                self.assertEqual(conn.recv_json()["type"], "hello")
                act(conn)
                line = node.wait_prefix("connection error")
                self.assertEqual(line.text, "connection error error=" + error)
                self.assertTrue(conn.wait_closed())
                # Whatever the failure, the agent sends no Close frame.
                self.assertIsNone(conn.ws.close_rcvd)
                node.stop()

    def test_close_while_the_models_are_listed_ends_the_handshake_as_closed(self):
        # The Close arrives before the register is written; the register must not turn it into
        # a send error.
        self.backend.delay = 0.5
        self.config()
        node = self.start()
        conn = self.coordinator.accept()
        conn.recv_json()
        conn.send({"type": "challenge", "nonce": ""})
        conn.close()
        line = node.wait_prefix("connection error")
        self.assertEqual(line.text, "connection error error=connection closed during handshake")
        self.assertEqual(self.backend.requests, ["/v1/models"])
        node.stop()

    def test_non_text_frames_are_skipped_during_the_handshake(self):
        self.config()
        node = self.start()
        conn = self.coordinator.accept()
        conn.recv_json()
        conn.send_binary(b'{"type":"registered","node_name":"bin"}')
        conn.ping()
        conn.send({"type": "challenge", "nonce": ""})
        self.assertEqual(conn.recv_json()["type"], "register")
        conn.send_binary(b"\x00")
        conn.ping()
        conn.send({"type": "registered", "node_name": "after-binary"})
        node.wait_text("registered with coordinator node_name=after-binary")

    def test_connect_failures(self):
        cases = [
            ("refused", f"ws://127.0.0.1:{refused_port()}/node/ws"),
            ("http scheme", f"http://127.0.0.1:{self.coordinator.port}/node/ws"),
            ("not a url", "not a url"),
            ("upgrade refused", f"ws://127.0.0.1:{self.coordinator.port}/healthz"),
        ]
        for name, url in cases:
            with self.subTest(name):
                self.config(coordinator_url=url)
                node = self.start()
                node.wait_text(f"connecting to coordinator url={url}")
                line = node.wait_prefix("connection error")
                self.assertEqual(line.text, "connection error error=websocket connect failed")
                node.stop()

    def test_backend_down_registers_with_no_models(self):
        self.config(backend_url=f"http://127.0.0.1:{refused_port()}")
        node = self.start()
        conn, _, register = self.registered(node)
        self.assertEqual(register["models"], [])
        warn = [l for l in node.seen if l.text.startswith("backend unavailable at registration")]
        self.assertEqual(len(warn), 1, node.seen)
        self.assertEqual(warn[0].level, "WARN")
        self.assertRegex(warn[0].text, r"^backend unavailable at registration; registering with no models "
                                       r"error=GET http://127\.0\.0\.1:\d+/v1/models$")


class SessionTest(LinkTest):
    def test_malformed_frames_after_registration_are_skipped(self):
        self.config(max_concurrent_jobs=0)
        node = self.start()
        conn, _, _ = self.registered(node)
        request = {"type": "inference_request", "job_id": "j1", "model": "m", "request_json": "{}", "stream": False}
        cases = [
            ("bad json", "{\"type\":", "unparseable coordinator message error="),
            ("unknown type", json.dumps({"type": "reboot"}), "unparseable coordinator message error="),
            ("deep nesting", "[" * 128 + "]" * 128, "unparseable coordinator message error="),
            ("wrong types", json.dumps({"type": "cancel_job", "job_id": 5}), "unparseable coordinator message error="),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                conn.send(text)
                line = node.wait_prefix("unparseable coordinator message")
                self.assertEqual(line.level, "WARN")
                self.assertTrue(line.text.startswith(expected), line.text)
        # A binary frame is ignored even when it holds a valid request; the same text is acted on.
        conn.send_binary(json.dumps(request).encode())
        conn.send(json.dumps(request))
        refusal = conn.recv_json(skip=("heartbeat", "models_update"))
        self.assertEqual(refusal, {"type": "inference_error", "job_id": "j1", "message": "node at capacity"})
        conn.expect_silence(0.5, skip=("heartbeat", "models_update"))
        texts = [l.text for l in node.drain()]
        self.assertEqual(sum(t.startswith("unparseable coordinator message") for t in texts), 4, texts)
        self.assertEqual(sum(t.startswith("rejecting job: at capacity") for t in texts), 1, texts)
        self.assertFalse(any(t.startswith("connection") for t in texts), texts)

    def test_close_after_registration_is_a_clean_end(self):
        self.config()
        node = self.start()
        conn, _, _ = self.registered(node)
        conn.ping()
        conn.close(4000, "bye")
        line = node.wait_prefix("connection ")
        self.assertEqual(line.text, "connection closed")
        self.assertEqual(line.level, "INFO")
        self.assertEqual(node.wait_prefix("reconnecting after delay").text, "reconnecting after delay seconds=1")
        self.assertIsNone(conn.ws.close_rcvd)
        # The agent comes back after the delay and registers again.
        conn2, _, _ = self.registered(node)
        # Dropped once the first heartbeat is in: a drop under a send in progress is a send error.
        self.assertEqual(conn2.recv_json(skip=())["type"], "heartbeat")
        conn2.drop()
        self.assertEqual(node.wait_prefix("connection ").text, "connection closed")
        self.assertEqual(node.wait_prefix("reconnecting after delay").text, "reconnecting after delay seconds=2")

    def test_heartbeats_go_out_one_text_frame_each(self):
        self.config(heartbeat_interval_secs=1)
        node = self.start()
        conn, _, _ = self.registered(node)
        frames = [conn.recv(timeout=5), conn.recv(timeout=5)]
        for frame in frames:
            self.assertEqual(frame.kind, "text")
            message = frame.json()
            self.assertEqual(message["type"], "heartbeat")
            self.assertEqual(message["status"]["active_jobs"], 0)
            self.assertIsNone(message["status"]["available_ram_mb"])
        self.assertGreater(frames[1].t - frames[0].t, 0.8)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class HostileFrameTest(LinkTest):
    """Frames that break the protocol end the connection; the agent never answers with a Close."""

    def test_protocol_faults_drop_the_connection_without_a_close_frame(self):
        self.config()
        for name, frame in HOSTILE_FRAMES.items():
            with self.subTest(name):
                node = self.start()
                try:
                    conn, _, _ = self.registered(node)
                    conn.send_raw(frame)
                    # The drop ends the read, or a send that the session loop picked first.
                    self.assertIn(node.wait_prefix("connection ").text,
                                  ("connection error error=websocket read",
                                   "connection error error=sending to coordinator"))
                    self.assertTrue(conn.wait_closed())
                    self.assertIsNone(conn.ws.close_rcvd)
                    self.assertEqual(conn.ws.close_code, 1006)
                finally:
                    node.stop()

    def test_ping_before_a_fault_is_still_answered(self):
        # The frames before the fault pass the layer that refuses Close frames.
        self.config()
        node = self.start()
        conn, _, _ = self.registered(node)
        conn.ping(b"x" * 125)
        conn.send("not json")
        node.wait_prefix("unparseable coordinator message")
        conn.send_raw(HOSTILE_FRAMES["reserved opcode"])
        self.assertTrue(conn.wait_closed())
        self.assertIsNone(conn.ws.close_rcvd)

    @unittest.skipIf(os.environ.get("VELLOC_BUILD_DIR", "").rstrip("/").endswith(("asan", "tsan")),
                     "sanitizer allocators hold freed memory")
    def test_a_large_message_leaves_no_large_buffer_behind(self):
        self.config()
        node = self.start()
        conn, _, _ = self.registered(node)
        conn.ping()
        before = rss_kib(node.proc.pid)
        conn.send("x" * (48 * 1024 * 1024))
        node.wait_prefix("unparseable coordinator message", timeout=30)
        conn.ping()
        after = rss_kib(node.proc.pid)
        self.assertLess(after - before, 8 * 1024, (before, after))


class BackPressureTest(LinkTest):
    """A coordinator that stops reading: the agent holds its jobs back instead of growing."""

    EVENTS = 1500
    PAD = 60000  # about 90 MB of events per job, far above the queue's 16 MiB mark

    def stamped_backend(self):
        exe = os.path.join(os.path.dirname(NODE), "tests", "e2e", "fake-backend")
        proc = subprocess.Popen([exe, "--stamped-sse", "--events", str(self.EVENTS), "--pad", str(self.PAD)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        return f"http://127.0.0.1:{int(proc.stdout.readline())}"

    @unittest.skipIf(os.environ.get("VELLOC_BUILD_DIR", "").rstrip("/").endswith(("asan", "tsan")),
                     "sanitizer allocators hold freed memory")
    def test_stalled_coordinator_keeps_memory_bounded_and_loses_nothing(self):
        self.config(backend_url=self.stamped_backend(), max_concurrent_jobs=4, heartbeat_interval_secs=1)
        node = self.start()
        conn, _, _ = self.registered(node)
        conn.ping()
        baseline = rss_kib(node.proc.pid)
        conn.pause_reading()
        jobs = ["bp-1", "bp-2"]
        for job_id in jobs:
            conn.send({"type": "inference_request", "job_id": job_id, "model": "bench-model",
                       "request_json": json.dumps({"model": "bench-model", "stream": True}), "stream": True})
        peak = 0
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            peak = max(peak, rss_kib(node.proc.pid))
            time.sleep(0.05)
        # The queue's high-water mark plus a few MiB of buffers, whatever the streams' size.
        self.assertLess(peak - baseline, 32 * 1024, (baseline, peak))
        conn.resume_reading()

        seqs = {job_id: [] for job_id in jobs}
        done = set()
        heartbeats = 0
        while done != set(jobs):
            message = conn.recv_json(timeout=60, skip=())
            if message["type"] == "heartbeat":
                heartbeats += 1
            elif message["type"] == "inference_chunk":
                seqs[message["job_id"]].append(json.loads(message["data"])["seq"])
            elif message["type"] == "inference_done":
                done.add(message["job_id"])
            else:
                self.fail(f"unexpected message {message!r}")
        for job_id in jobs:
            self.assertEqual(seqs[job_id], list(range(self.EVENTS)), job_id)
        # Heartbeats were queued while the coordinator read nothing (one a second).
        self.assertGreaterEqual(heartbeats, 3)


    def test_pings_while_sends_wait_for_the_socket_are_answered_in_the_stream(self):
        # The agent's frames wait for a full socket while the Pongs are written: each Pong must
        # reach the wire whole, between frames, and no frame may be lost or reordered.
        self.config(backend_url=self.stamped_backend(), max_concurrent_jobs=4)
        node = self.start()
        conn, _, _ = self.registered(node)
        conn.pause_reading()
        conn.send({"type": "inference_request", "job_id": "pp-1", "model": "bench-model",
                   "request_json": json.dumps({"model": "bench-model", "stream": True}), "stream": True})
        time.sleep(1)  # the agent's socket fills up
        pongs = [conn._run(conn.ws.ping(b"ping-%d" % i)) for i in range(3)]
        time.sleep(0.2)
        conn.resume_reading()
        seqs = []
        while True:
            message = conn.recv_json(timeout=60)
            if message["type"] == "inference_done":
                break
            self.assertEqual(message["type"], "inference_chunk", message)
            seqs.append(json.loads(message["data"])["seq"])
        self.assertEqual(seqs, list(range(self.EVENTS)))
        for pong in pongs:
            conn._run(asyncio.wait_for(pong, 10), timeout=15)


class InstanceLockTest(LinkTest):
    def test_second_agent_is_refused(self):
        self.config()
        first = self.start()
        conn, _, _ = self.registered(first)
        second = self.node("run", timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stderr.decode(), "Error: " + ALREADY_RUNNING + "\n")
        out = second.stdout.decode()
        self.assertNotIn("node identity ready", out)
        self.assertNotIn("hardware report ready", out)
        self.assertNotIn("connecting to coordinator", out)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "node.lock")))
        # The first agent is undisturbed.
        conn.close()
        self.assertEqual(first.wait_prefix("connection ").text, "connection closed")

    def test_lock_lies_next_to_a_configured_key_in_a_new_folder(self):
        self.write("keys/deep/id.key", RFC8032_SEED)
        self.config(identity_path="keys/deep/id.key")
        node = self.start()
        node.wait_prefix("connecting to coordinator")
        self.assertTrue(os.path.exists(os.path.join(self.dir, "keys/deep/node.lock")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "node.lock")))
        node.stop()
        self.config(identity_path="fresh/sub/id.key")
        node = self.start()
        node.wait_prefix("node identity ready")
        self.assertTrue(os.path.exists(os.path.join(self.dir, "fresh/sub/node.lock")))

    def test_unopenable_lock_file_gives_the_same_message(self):
        os.makedirs(os.path.join(self.dir, "node.lock"))
        self.config()
        r = self.node("run", timeout=30)
        self.assertEqual((r.returncode, r.stderr.decode()), (1, "Error: " + ALREADY_RUNNING + "\n"))

    def test_start_up_log(self):
        self.config()
        node = self.start()
        ready = node.wait_prefix("node identity ready")
        self.assertEqual(ready.text, "node identity ready node_id=" + RFC8032_ID)
        self.assertEqual(ready.target, WS)
        report = node.wait_prefix("hardware report ready")
        self.assertRegex(report.text, r"^hardware report ready cpu=.* cores=\d+ ram_mb=\d+ os=Linux .*$")
        node.wait_text(f"connecting to coordinator url={self.coordinator.url}")


class TlsTest(LinkTest):
    """wss: the agent verifies the coordinator's certificate against the trust store it is given."""

    def make_cert(self, name, alt_names):
        key = os.path.join(self.dir, name + ".key")
        cert = os.path.join(self.dir, name + ".pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=" + name,
                        "-addext", "subjectAltName=" + alt_names], check=True, capture_output=True, timeout=30)
        return cert, key

    def tls_coordinator(self, cert, key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        coordinator = Coordinator(ssl_context=context).start()
        self.addCleanup(coordinator.stop)
        return coordinator

    def test_wss(self):
        good = self.make_cert("good", "IP:127.0.0.1")
        other = self.make_cert("other", "DNS:coordinator.example")
        cases = [
            ("trusted, matching address", good, good[0], True),
            ("trusted, other name", other, other[0], False),
            ("untrusted", good, other[0], False),
        ]
        for name, served, trusted, ok in cases:
            with self.subTest(name):
                coordinator = self.tls_coordinator(*served)
                self.config(coordinator_url=coordinator.url)
                node = self.start(SSL_CERT_FILE=trusted)
                if ok:
                    conn = coordinator.accept()
                    conn.handshake()
                    node.wait_prefix("registered with coordinator")
                    conn.close()
                    self.assertEqual(node.wait_prefix("connection ").text, "connection closed")
                else:
                    line = node.wait_prefix("connection error")
                    self.assertEqual(line.text, "connection error error=websocket connect failed")
                    self.assertTrue(coordinator.connections.empty())
                node.stop()


class BackoffTest(LinkTest):
    def test_refused_connections_back_off(self):
        url = f"ws://127.0.0.1:{refused_port()}/node/ws"
        self.config(coordinator_url=url)
        node = self.start()
        starts = []
        for expected in (1, 2, 4):
            starts.append(node.wait_text(f"connecting to coordinator url={url}").t)
            self.assertEqual(node.wait_prefix("connection error").text, "connection error error=websocket connect failed")
            self.assertEqual(node.wait_prefix("reconnecting after delay").text,
                             f"reconnecting after delay seconds={expected}")
        starts.append(node.wait_text(f"connecting to coordinator url={url}", timeout=10).t)
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        for gap, expected in zip(gaps, (1, 2, 4)):
            self.assertGreaterEqual(gap, expected - 0.05, gaps)
            self.assertLess(gap, expected + 0.9, gaps)


@unittest.skipUnless(os.environ.get("VELLOC_SLOW_TESTS"), "slow: set VELLOC_SLOW_TESTS=1")
class SlowLinkTest(LinkTest):
    """Tests that need real seconds beyond the fixed time-outs (CTest label slow)."""

    def test_long_session_resets_the_back_off(self):
        self.config()
        node = self.start()
        # Two quick failures raise the delay to 4 s.
        for expected in (1, 2):
            conn = self.coordinator.accept()
            conn.handshake(registered=False, reason="later")
            self.assertEqual(node.wait_prefix("connection error").text, "connection error error=registration rejected: later")
            self.assertEqual(node.wait_prefix("reconnecting after delay").text, f"reconnecting after delay seconds={expected}")
        conn, _, _ = self.registered(node)
        time.sleep(30.5)
        conn.close()
        self.assertEqual(node.wait_prefix("connection ").text, "connection closed")
        self.assertEqual(node.wait_prefix("reconnecting after delay").text, "reconnecting after delay seconds=1")

    def test_server_that_never_upgrades_times_out_the_connect(self):
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen(4)
            url = f"ws://127.0.0.1:{server.getsockname()[1]}/node/ws"
            self.config(coordinator_url=url)
            node = self.start()
            started = node.wait_text(f"connecting to coordinator url={url}").t
            server.settimeout(10)
            accepted, _ = server.accept()  # the upgrade request is never answered
            with accepted:
                line = node.wait_prefix("connection error", timeout=25)
                self.assertEqual(line.text, "connection error error=connect timeout")
                self.assertGreater(line.t - started, 14.5)
                self.assertLess(line.t - started, 17)

    def test_silent_coordinator_times_out_the_handshake(self):
        self.config()
        node = self.start()
        conn = self.coordinator.accept()
        t0 = conn.recv().t
        line = node.wait_prefix("connection error", timeout=25)
        self.assertEqual(line.text, "connection error error=handshake timeout")
        self.assertGreater(line.t - t0, 14.5)
        self.assertLess(line.t - t0, 17)
        # After register too; a Ping in between starts the wait again.
        conn = self.coordinator.accept(timeout=10)
        conn.recv_json()
        conn.send({"type": "challenge", "nonce": ""})
        conn.recv_json()
        time.sleep(10)
        conn.ping()
        t1 = time.monotonic()
        line = node.wait_prefix("connection error", timeout=25)
        self.assertEqual(line.text, "connection error error=handshake timeout")
        self.assertGreater(line.t - t1, 14.0)


if __name__ == "__main__":
    unittest.main()
