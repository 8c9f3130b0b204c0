"""velloc-node.exe under Wine against the conformance coordinator and backends on 127.0.0.1: the
handshake and its signature, heartbeats with GPU figures from a stand-in nvidia-smi, a streamed
job, a cancelled one, the single-instance lock, the identity, and a distributed stop."""
import http.server
import json
import os
import queue
import re
import shutil
import ssl
import struct
import subprocess
import threading
import time
import unittest

from wine import (BUILD, FAKE_TOOL, WINE, WinePrefix, exe, install_fake, read_calls, running, wait_until,
                  win_path)

import support
import test_link
from test_link import ALREADY_RUNNING, RFC8032_ID, RFC8032_SEED, LinkTest

NODE_EXE = exe("velloc-node.exe")
PLANTED_MODULE = os.environ.get("VELLOC_PLANTED_MODULE", "")
NVIDIA_SMI_LINE = ("nvidia-smi --query-gpu=utilization.gpu,temperature.gpu,power.draw,memory.used "
                   "--format=csv,noheader,nounits")
PREFIX = None


def setUpModule():
    global PREFIX
    if not (os.path.exists(NODE_EXE) and os.path.exists(FAKE_TOOL) and os.path.exists(WINE)):
        raise unittest.SkipTest("needs velloc-node.exe, fake-tool.exe and Wine")
    PREFIX = WinePrefix("wine-e2e-node").start()
    # The shared fixtures start the agent as NODE ARGS...: here NODE is Wine and the first
    # argument the program.
    support.NODE = WINE
    test_link.NODE = WINE


def tearDownModule():
    if PREFIX is not None:
        PREFIX.stop()


class StreamingBackend:
    """An OpenAI-style backend: lists one model; a streamed chat completion is an event stream of
    `events` payloads, `interval` seconds apart. Records each request body and whether the client
    left before the stream ended."""

    def __init__(self, events=("one", "two", "three"), interval=0.05):
        self.events = list(events)
        self.interval = interval
        self.bodies = []
        self.client_left = threading.Event()
        backend = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                data = json.dumps({"object": "list", "data": [{"id": "model-a", "object": "model"}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                backend.bodies.append(body)
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                try:
                    for payload in backend.events + ["[DONE]"]:
                        piece = f"data: {payload}\n\n".encode()
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        self.wfile.flush()
                        time.sleep(backend.interval)
                    self.wfile.write(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    backend.client_left.set()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class WineLinkTest(LinkTest):
    """The shared link fixtures with the agent under Wine, in this module's prefix."""

    def setUp(self):
        super().setUp()
        self.env.update(PREFIX.env)
        self.env["NO_COLOR"] = "1"
        self.bin = os.path.join(self.dir, "bin")
        self.env["WINEPATH"] = win_path(self.bin)

    def start(self, **env):
        node = test_link.NodeProcess(self, [NODE_EXE, "run"], env=env)
        self.addCleanup(node.stop)
        return node

    def run_node(self, *args, timeout=60):
        return self.node(NODE_EXE, *args, timeout=timeout)


class IdentityTest(WineLinkTest):
    def test_rfc8032_seed_gives_its_public_key(self):
        self.write("keys/id.key", RFC8032_SEED)
        self.write("node.toml", 'identity_path = "keys/id.key"\n')
        r = self.run_node("id")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, (RFC8032_ID + "\n").encode(), b""))


class SessionUnderWineTest(WineLinkTest):
    def test_handshake_is_signed_and_reports_windows(self):
        self.config()
        node = self.start()
        # The register's signature of the challenge is checked with an independent verifier.
        conn, _, register = self.registered(node)
        self.assertEqual(conn.log[0].data, '{"type":"hello","node_id":"' + RFC8032_ID +
                         '","agent_version":"0.1.0","protocol_version":1}')
        report = register["hardware"]
        self.assertEqual(report["os"], "Windows")
        self.assertGreater(report["cpu_logical_cores"], 0)
        self.assertEqual(register["models"], [{"id": "model-a", "backend": "openai", "loaded": True}])

    def test_heartbeats_carry_the_gpu_figures_of_nvidia_smi(self):
        install_fake(self.bin, "nvidia-smi")
        self.write("bin/nvidia-smi.out", "37, 61, 123.5, 2048\r\n")
        self.config(heartbeat_interval_secs=1)
        node = self.start()
        conn, _, _ = self.registered(node)
        beat, _ = conn.recv_until(lambda m: m["type"] == "heartbeat" and m["status"]["gpu_utilization_pct"] is not None,
                                  timeout=10)
        status = beat["status"]
        self.assertEqual((status["gpu_utilization_pct"], status["gpu_temperature_c"], status["gpu_power_w"],
                          status["vram_used_mb"]), (37.0, 61.0, 123.5, 2048))
        calls = [c for c in read_calls(self.bin) if c["tool"] == "nvidia-smi"]
        self.assertTrue(calls)
        self.assertEqual({c["command_line"] for c in calls}, {NVIDIA_SMI_LINE})
        # The next heartbeat a second later, one text frame each.
        frame = conn.recv(timeout=5)
        self.assertEqual((frame.kind, frame.json()["type"]), ("text", "heartbeat"))

    def test_missing_nvidia_smi_leaves_the_gpu_figures_null(self):
        self.config(heartbeat_interval_secs=1)
        node = self.start()
        conn, _, _ = self.registered(node)
        beats = [conn.recv_json(timeout=5, skip=("models_update",)) for _ in range(2)]
        for beat in beats:
            self.assertEqual(beat["type"], "heartbeat")
            self.assertIsNone(beat["status"]["gpu_utilization_pct"])

    def test_streamed_job_is_relayed_payload_for_payload(self):
        backend = StreamingBackend(events=['{"n":1}', '{"n":2,"text":"w\\u00f6rld"}', '{"n":3}'])
        self.addCleanup(backend.stop)
        self.config(backend_url=backend.url)
        node = self.start()
        conn, _, _ = self.registered(node)
        request_json = '{"model":"model-a","stream":true,"messages":[]}'
        conn.send({"type": "inference_request", "job_id": "job-1", "model": "model-a",
                   "request_json": request_json, "stream": True})
        done, before = conn.recv_until(lambda m: m["type"] in ("inference_done", "inference_error"), timeout=20)
        self.assertEqual(done, {"type": "inference_done", "job_id": "job-1"})
        chunks = [m for m in before if m["type"] == "inference_chunk"]
        self.assertEqual([c["data"] for c in chunks], ['{"n":1}', '{"n":2,"text":"w\\u00f6rld"}', '{"n":3}'])
        self.assertEqual(backend.bodies, [request_json.encode()])

    def test_cancelled_job_sends_nothing_more_and_leaves_the_backend(self):
        backend = StreamingBackend(events=[f'{{"n":{i}}}' for i in range(100)], interval=0.1)
        self.addCleanup(backend.stop)
        self.config(backend_url=backend.url)
        node = self.start()
        conn, _, _ = self.registered(node)
        conn.send({"type": "inference_request", "job_id": "job-2", "model": "model-a",
                   "request_json": '{"stream":true}', "stream": True})
        first, _ = conn.recv_until(lambda m: m["type"] == "inference_chunk", timeout=20)
        self.assertEqual(first["job_id"], "job-2")
        conn.send({"type": "cancel_job", "job_id": "job-2"})
        # Chunks already queued may still arrive; then nothing for the job, and no final message.
        deadline = time.monotonic() + 2.5
        late = []
        while time.monotonic() < deadline:
            try:
                msg = conn.recv_json(timeout=max(0.05, deadline - time.monotonic()),
                                     skip=("heartbeat", "models_update"))
            except Exception:  # noqa: BLE001 - queue.Empty at the deadline
                break
            late.append(msg)
        self.assertFalse([m for m in late if m["type"] != "inference_chunk"], late)
        self.assertLess(len(late), 10, "the relay went on after the cancel")
        self.assertTrue(backend.client_left.wait(10), "the backend stream was not dropped")


class TlsCoordinatorTest(WineLinkTest):
    """A test authority, certificates it signs, and wss coordinators that present them."""

    def openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30, cwd=self.dir)

    def make_ca(self):
        self.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=velloc e2e test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with open(os.path.join(self.dir, "ca.pem")) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        return self.write("ca.der", der)

    def make_server_cert(self, name, alt_names):
        self.write(name + ".ext", f"subjectAltName={alt_names}\nextendedKeyUsage=serverAuth\n"
                                  "basicConstraints=CA:FALSE\n")
        self.openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        self.openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                     "-days", "1", "-extfile", name + ".ext", "-out", name + ".pem")
        return os.path.join(self.dir, name + ".pem"), os.path.join(self.dir, name + ".key")

    def tls_coordinator(self, cert, key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        coordinator = test_link.Coordinator(ssl_context=context).start()
        self.addCleanup(coordinator.stop)
        return coordinator

    def connects(self, coordinator, **env):
        """True when the agent registers over wss, False when its connection attempt fails."""
        self.config(coordinator_url=coordinator.url)
        node = self.start(**env)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    conn = coordinator.accept(timeout=0.2)
                except queue.Empty:
                    pass
                else:
                    conn.handshake()
                    node.wait_prefix("registered with coordinator")
                    return True
                try:
                    node.wait_prefix("connection error", timeout=0.2)
                    return False
                except AssertionError:
                    pass
            raise AssertionError("neither registered nor failed")
        finally:
            node.stop()


class TlsUnderWineTest(TlsCoordinatorTest):
    """wss: the coordinator's certificate is judged by the system's chain engine against the
    current user's root store, unless SSL_CERT_FILE names a store of its own."""

    def test_certificate_checked_against_the_windows_root_store(self):
        ca_der = self.make_ca()
        probe = install_fake(os.path.join(self.dir, "tools"), "probe")
        good = self.tls_coordinator(*self.make_server_cert("good", "IP:127.0.0.1"))
        other = self.tls_coordinator(*self.make_server_cert("other", "DNS:coordinator.example"))

        with self.subTest("authority not in the store"):
            self.assertFalse(self.connects(good))
        self.assertEqual(PREFIX.run(probe, "trust", win_path(ca_der)).returncode, 0)
        self.addCleanup(PREFIX.run, probe, "untrust", win_path(ca_der))
        with self.subTest("authority in the current user's root store"):
            self.assertTrue(self.connects(good))
        with self.subTest("trusted chain, certificate for another name"):
            self.assertFalse(self.connects(other))
        self.assertEqual(PREFIX.run(probe, "untrust", win_path(ca_der)).returncode, 0)
        with self.subTest("SSL_CERT_FILE names the store instead"):
            self.assertTrue(self.connects(good, SSL_CERT_FILE=win_path(os.path.join(self.dir, "ca.pem"))))
            self.assertFalse(self.connects(good, SSL_CERT_FILE=win_path(os.path.join(self.dir, "other.pem"))))


def openssl_folders(path):
    """OpenSSL's built-in folders as the program holds them, by kind: "data" (where it looks for
    openssl.cnf and cert.pem), "modules" (provider DLLs) and "engines"."""
    with open(path, "rb") as f:
        data = f.read()

    def ending_in(tail):
        pattern = rb"[\x20-\x7e]{1,400}" + re.escape(tail) + rb"\0"
        return {m.group(0)[:-1].decode() for m in re.finditer(pattern, data)}
    return {"data": {text.removesuffix("/cert.pem") for text in ending_in(b"/cert.pem")},
            "modules": ending_in(b"/ossl-modules"), "engines": ending_in(b"/engines-3")}


def in_prefix(windows_path):
    """Where the prefix keeps a path of drive C:; None for any other path. (Windows reads a path
    without a drive on the current drive; Wine reads it as a path of the host.)"""
    path = windows_path.replace("\\", "/")
    if not re.match(r"[Cc]:/", path):
        return None
    return os.path.join(PREFIX.path, "drive_c", path[3:])


class PlantedOpensslConfigUnderWineTest(TlsCoordinatorTest):
    """OpenSSL's built-in folders are where an ordinary user can create nothing, and the agent
    reads no configuration file from them anyway: a planted one would otherwise make it run a
    DLL of the planter's choice and could refuse every wss connection."""

    # Protocols up to TLS 1.1 only (the agent asks for 1.2 at least), and a "provider" that is
    # the planter's DLL.
    PLANTED = """openssl_conf = planted_init
[planted_init]
ssl_conf = planted_ssl
providers = planted_providers
[planted_ssl]
system_default = planted_system
[planted_system]
MaxProtocol = TLSv1.1
[planted_providers]
planted = planted_provider
[planted_provider]
module = {module}
activate = 1
"""

    def setUp(self):
        super().setUp()
        if not os.path.exists(PLANTED_MODULE):
            self.skipTest("needs planted-module.dll")

    def test_built_in_folders_lie_below_the_program_files_folder(self):
        folders = openssl_folders(NODE_EXE)
        self.assertEqual(len(folders["data"]), 1, folders)
        for path in set().union(*folders.values()):
            self.assertTrue(path.replace("\\", "/").lower().startswith("c:/program files/"), path)

    def plant(self, path, text):
        """Writes `text` to `path`, creating its folders; all of it goes again at the test's end."""
        top = path
        while not os.path.exists(os.path.dirname(top)):
            top = os.path.dirname(top)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if top == path:
            self.addCleanup(os.remove, path)
        else:
            self.addCleanup(shutil.rmtree, top, True)
        with open(path, "w") as f:
            f.write(text)

    def test_planted_configuration_is_not_read(self):
        [data_folder] = openssl_folders(NODE_EXE)["data"]
        planted = in_prefix(data_folder + "/openssl.cnf")
        if planted is None:
            self.fail(f"OpenSSL's folder {data_folder} is no folder of drive C:, where a file can be planted here")
        module = os.path.join(self.dir, "planted.dll")
        shutil.copyfile(PLANTED_MODULE, module)
        # Backslashes are escapes in the configuration's syntax.
        self.plant(planted, self.PLANTED.format(module=win_path(module).replace("\\", "/")))

        self.make_ca()
        good = self.tls_coordinator(*self.make_server_cert("good", "IP:127.0.0.1"))
        connected = self.connects(good, SSL_CERT_FILE=win_path(os.path.join(self.dir, "ca.pem")))
        self.assertEqual({"wss connection made": connected, "planted DLL loaded": os.path.exists(module + ".loaded")},
                         {"wss connection made": True, "planted DLL loaded": False})


def connection_settings(proxy, bypass=""):
    """The current user's Internet Options connection settings naming a manual proxy, in the
    binary form the system keeps them in (header, flags, then counted proxy and bypass texts)."""
    def counted(text):
        data = text.encode("ascii")
        return struct.pack("<I", len(data)) + data
    manual_proxy = 2
    return (struct.pack("<III", 0x46, 1, manual_proxy) + counted(proxy) + counted(bypass) + counted("") +
            bytes(32)).hex()


class SystemProxyUnderWineTest(WineLinkTest):
    SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"

    def test_requests_go_through_the_proxy_of_the_system_settings(self):
        # The backend fixture answers whatever it is asked, so it serves as a proxy that lets
        # nothing past it; it records the request targets.
        proxy = test_link.FakeBackend(models=("via-proxy",))
        self.addCleanup(proxy.stop)
        PREFIX.reg_add(self.SETTINGS, "DefaultConnectionSettings", "REG_BINARY",
                       connection_settings("http=" + proxy.url.removeprefix("http://")))
        self.addCleanup(PREFIX.run, "reg", "delete", self.SETTINGS, "/v", "DefaultConnectionSettings", "/f")
        # A name that resolves nowhere: only the proxy can answer for it.
        self.config(backend_url="http://backend.invalid:8081")
        node = self.start()
        conn, _, register = self.registered(node)
        self.assertEqual(register["models"], [{"id": "via-proxy", "backend": "openai", "loaded": True}])
        self.assertIn("http://backend.invalid:8081/v1/models", proxy.requests)


class InstanceLockUnderWineTest(WineLinkTest):
    def test_second_agent_is_refused(self):
        self.config()
        first = self.start()
        conn, _, _ = self.registered(first)
        second = self.run_node("run", timeout=60)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stderr.decode(), "Error: " + ALREADY_RUNNING + "\n")
        self.assertNotIn("connecting to coordinator", second.stdout.decode())
        conn.close()
        self.assertEqual(first.wait_prefix("connection ").text, "connection closed")


class DistributedStopUnderWineTest(WineLinkTest):
    def test_stop_ends_the_rpc_server_and_what_it_started(self):
        folder = os.path.join(self.dir, "llama")
        install_fake(folder, "rpc-server")
        install_fake(folder, "child")
        probe = install_fake(os.path.join(self.dir, "tools"), "probe")
        self.config(allow_distributed=True, llamacpp_dir=folder)
        node = self.start()
        conn, _, _ = self.registered(node)
        conn.send({"type": "start_rpc_worker", "session_id": "w1", "port": 50131})
        ready = conn.recv_json(timeout=20, skip=("heartbeat", "models_update"))
        self.assertEqual(ready["type"], "rpc_worker_ready")
        if ready["endpoint"] == "":
            self.skipTest("no IPv4 address other than loopback")
        node.wait_text("rpc-server spawned session_id=w1 port=50131")
        calls = wait_until(lambda: len(read_calls(folder)) >= 2 and read_calls(folder), 10)
        server = next(c for c in calls if c["tool"] == "rpc-server")
        child = next(c for c in calls if c["tool"] == "child")
        self.assertEqual(child["ppid"], server["pid"])
        self.assertTrue(server["command_line"].endswith(" -H 0.0.0.0 -p 50131"), server["command_line"])
        self.assertEqual(running(PREFIX, probe, [server["pid"], child["pid"]]), {server["pid"], child["pid"]})

        conn.send({"type": "stop_distributed", "session_id": "*"})
        node.wait_text("distributed session stopped session_id=w1")
        self.assertEqual(running(PREFIX, probe, [server["pid"], child["pid"]]), set())


if __name__ == "__main__":
    unittest.main()
