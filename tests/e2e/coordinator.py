"""A conformance coordinator for the end-to-end tests.

An independent WebSocket stack (python3-websockets) and Ed25519 verifier (python3-nacl) on
127.0.0.1, port 0. Tests drive it from their own thread: accept connections, read the agent's
frames, send any frame at any time, ping, send binary or malformed frames, close, drop, reset,
stay silent or stop reading, or write raw frames that break the protocol. Every frame is recorded with a timestamp. "/healthz" is served on
the same port with a configurable status.

Run standalone (python3 coordinator.py) it registers every node and prints each frame as a
JSON line.
"""
import asyncio
import base64
import json
import os
import queue
import socket
import struct
import sys
import threading
import time

import nacl.exceptions
import nacl.signing
import websockets
import websockets.server


def raw_frame(first_byte, payload=b"", length=None):
    """The bytes of one server frame (unmasked): `first_byte` holds FIN, RSV and the opcode;
    `length` is the payload length announced in the header (default: len(payload))."""
    n = len(payload) if length is None else length
    if n < 126:
        header = struct.pack("!BB", first_byte, n)
    elif n < 1 << 16:
        header = struct.pack("!BBH", first_byte, 126, n)
    else:
        header = struct.pack("!BBQ", first_byte, 127, n)
    return header + payload


# Frames a WebSocket client must fail the connection on, written raw on the socket.
HOSTILE_FRAMES = {
    # A text message one byte over the agent's 64 MiB limit: the header alone says so.
    "oversized frame": raw_frame(0x81, b"{", length=64 * 1024 * 1024 + 1),
    "invalid UTF-8 text frame": raw_frame(0x81, b'{"type":"\xff"}'),
    "reserved opcode": raw_frame(0x83, b"x"),
    "reserved control opcode": raw_frame(0x8B),
    "reserved bit without extension": raw_frame(0xC1, b"{}"),
    "Close with a reason that is not UTF-8": raw_frame(0x88, b"\x03\xe8\xff"),
    "fragmented Ping": raw_frame(0x09, b"p"),
}


class Frame:
    def __init__(self, t, kind, data):
        self.t = t  # time.monotonic() at arrival
        self.kind = kind  # "text", "binary", "closed"
        self.data = data

    def json(self):
        return json.loads(self.data)

    def __repr__(self):
        return f"Frame({self.kind}, {self.data!r:.200})"


class Connection:
    """One accepted WebSocket connection, used from the test's thread."""

    def __init__(self, coordinator, ws):
        self.coordinator = coordinator
        self.ws = ws
        self.path = ws.path
        self.frames = queue.Queue()
        self.log = []  # every frame received, in order
        self.sent = []  # (t, data) of every frame sent
        self.closed = threading.Event()
        # False: frames only go to `log`, not to the `frames` queue (benchmarks that count
        # frames without waking a reader thread for each one).
        self.queue_frames = True
        self._reading = asyncio.Event()
        self._reading.set()

    def _run(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self.coordinator.loop).result(timeout)

    # Reading ---------------------------------------------------------------------------
    def recv(self, timeout=10):
        """The next frame from the agent; raises queue.Empty on time-out."""
        return self.frames.get(timeout=timeout)

    def recv_json(self, timeout=10, skip=("heartbeat",)):
        """The next text frame as JSON, skipping the message types in `skip`."""
        deadline = time.monotonic() + timeout
        while True:
            frame = self.recv(max(0.01, deadline - time.monotonic()))
            if frame.kind != "text":
                raise AssertionError(f"expected a text frame, got {frame!r}")
            msg = frame.json()
            if msg.get("type") not in skip:
                return msg

    def recv_until(self, predicate, timeout=10):
        """Text messages until one satisfies `predicate`; returns (that one, those before)."""
        deadline = time.monotonic() + timeout
        before = []
        while True:
            frame = self.recv(max(0.01, deadline - time.monotonic()))
            if frame.kind != "text":
                continue
            msg = frame.json()
            if predicate(msg):
                return msg, before
            before.append(msg)

    def expect_silence(self, seconds, skip=("heartbeat",)):
        """Asserts that no frame other than `skip` types arrives for `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                frame = self.recv(left)
            except queue.Empty:
                return
            if frame.kind == "text" and frame.json().get("type") in skip:
                continue
            raise AssertionError(f"unexpected frame {frame!r}")

    def pause_reading(self):
        self.coordinator.loop.call_soon_threadsafe(self._reading.clear)

    def resume_reading(self):
        self.coordinator.loop.call_soon_threadsafe(self._reading.set)

    # Writing ---------------------------------------------------------------------------
    def send(self, message):
        """Sends a text frame: a dict is written as JSON, a str as it is."""
        data = json.dumps(message) if isinstance(message, dict) else message
        self.sent.append((time.monotonic(), data))
        self._run(self.ws.send(data))

    def send_binary(self, data):
        self._run(self.ws.send(bytes(data)))

    def send_raw(self, data):
        """Writes bytes on the socket as they are, past the WebSocket protocol."""
        self.coordinator.loop.call_soon_threadsafe(self.ws.transport.write, bytes(data))

    def ping(self, data=b"p"):
        """Sends a Ping and waits for the agent's Pong."""
        async def go():
            waiter = await self.ws.ping(data)
            await asyncio.wait_for(waiter, 10)
        self._run(go(), timeout=15)

    def close(self, code=1000, reason=""):
        self._run(self.ws.close(code, reason), timeout=15)

    def drop(self):
        """Ends the connection without a Close frame."""
        self.coordinator.loop.call_soon_threadsafe(self.ws.transport.abort)

    def reset(self):
        """Ends the connection with a TCP RST."""
        def go():
            sock = self.ws.transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.ws.transport.abort()
        self.coordinator.loop.call_soon_threadsafe(go)

    def wait_closed(self, timeout=10):
        return self.closed.wait(timeout)

    # Handshake -------------------------------------------------------------------------
    def handshake(self, nonce=None, registered=True, node_name="node-1", reason="no"):
        """Reads hello, sends a challenge, reads register and checks its signature, then answers.

        Returns (hello, register)."""
        hello = self.recv_json()
        assert hello["type"] == "hello", hello
        raw = os.urandom(32)
        if nonce is None:
            nonce = base64.b64encode(raw).decode()
        self.send({"type": "challenge", "nonce": nonce})
        register = self.recv_json()
        assert register["type"] == "register", register
        verify_signature(hello["node_id"], base64.b64decode(nonce), register["signature"])
        if registered:
            self.send({"type": "registered", "node_name": node_name})
        else:
            self.send({"type": "registration_rejected", "reason": reason})
        return hello, register


def verify_signature(node_id, message, signature_b64):
    """Raises AssertionError unless `signature_b64` is the node's Ed25519 signature of `message`."""
    key = nacl.signing.VerifyKey(base64.b64decode(node_id, validate=True))
    sig = base64.b64decode(signature_b64, validate=True)
    assert len(sig) == 64, len(sig)
    try:
        key.verify(message, sig)
    except nacl.exceptions.BadSignatureError as e:
        raise AssertionError("bad signature") from e


class Coordinator:
    """The server: start() it, then take connections with accept()."""

    def __init__(self, healthz_status=200, healthz_delay=0.0, ssl_context=None):
        self.ssl_context = ssl_context  # an ssl.SSLContext makes it a "wss" server
        self.healthz_status = healthz_status
        self.healthz_delay = healthz_delay
        self.healthz_requests = []  # monotonic times of "/healthz" requests
        self.connections = queue.Queue()
        self.accepted = []
        self.attempts = []  # monotonic time of every TCP connection (upgrade or not)
        self.loop = None
        self.port = None
        self._thread = None
        self._server = None
        self._stop = None

    def start(self):
        ready = threading.Event()

        def run():
            self.loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self.loop)
            self._stop = asyncio.Event()
            self.loop.run_until_complete(self._serve(ready))
            self.loop.close()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("coordinator did not start")
        return self

    def stop(self):
        if self.loop is not None and self._stop is not None:
            self.loop.call_soon_threadsafe(self._stop.set)
            self._thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        scheme = "wss" if self.ssl_context is not None else "ws"
        return f"{scheme}://127.0.0.1:{self.port}/node/ws"

    def accept(self, timeout=30):
        """The next WebSocket connection from the agent; raises queue.Empty on time-out.

        Generous: an agent started under Wine on a busy two-core machine once took more than 15 s.
        """
        return self.connections.get(timeout=timeout)

    async def _process_request(self, path, headers):
        self.attempts.append(time.monotonic())
        if path == "/healthz":
            self.healthz_requests.append(time.monotonic())
            if self.healthz_delay:
                await asyncio.sleep(self.healthz_delay)
            return (self.healthz_status, [("Content-Type", "text/plain")], b"ok\n")
        return None

    async def _handler(self, ws, path=None):
        conn = Connection(self, ws)
        self.accepted.append(conn)
        self.connections.put(conn)
        try:
            while True:
                await conn._reading.wait()
                try:
                    data = await ws.recv()
                except websockets.ConnectionClosed:
                    break
                kind = "text" if isinstance(data, str) else "binary"
                frame = Frame(time.monotonic(), kind, data)
                conn.log.append(frame)
                if conn.queue_frames:
                    conn.frames.put(frame)
        finally:
            conn.frames.put(Frame(time.monotonic(), "closed", None))
            conn.closed.set()

    async def _serve(self, ready):
        async with websockets.serve(self._handler, "127.0.0.1", 0, process_request=self._process_request,
                                    ping_interval=None, max_size=None, compression=None,
                                    max_queue=1, ssl=self.ssl_context) as server:
            self._server = server
            self.port = server.sockets[0].getsockname()[1]
            ready.set()
            await self._stop.wait()


def main():
    coordinator = Coordinator().start()
    print(json.dumps({"event": "listening", "port": coordinator.port, "url": coordinator.url}), flush=True)
    while True:
        conn = coordinator.accept(timeout=None)
        try:
            hello, register = conn.handshake()
            print(json.dumps({"event": "registered", "hello": hello}), flush=True)
            while True:
                frame = conn.recv(timeout=None)
                print(json.dumps({"t": frame.t, "kind": frame.kind, "data": frame.data}), flush=True)
                if frame.kind == "closed":
                    break
        except Exception as e:  # noqa: BLE001 - report and take the next connection
            print(json.dumps({"event": "error", "error": str(e)}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
