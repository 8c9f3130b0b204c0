"""A minimal coordinator for the relay benchmark that reads WebSocket frames straight off a
blocking socket, so that the reader is not what limits the relay's measured rate.

The conformance coordinator (tests/e2e/coordinator.py, python3-websockets) takes a few ten
thousand frames per second at most, less than the agent relays. This one parses frames in a
tight loop on its own thread and stamps every frame with the time of the recv() that completed
it. It offers the subset of the conformance coordinator's interface that the benchmark uses:
start/stop, url, accept; per connection handshake, send, log, pause_reading/resume_reading, drop.
The reading and handshake methods are the conformance coordinator's own, so both check the
agent's registration the same way.
"""
import base64
import hashlib
import json
import queue
import socket
import struct
import threading
import time

from coordinator import Connection, Frame

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def unmask(payload, key):
    n = len(payload)
    if n == 0:
        return b""
    mask = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "little") ^ int.from_bytes(mask, "little")).to_bytes(n, "little")


def server_frame(opcode, data):
    n = len(data)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + data


class RawConnection:
    def __init__(self, sock, rest, path):
        self.sock = sock
        self.path = path
        self.log = []  # Frame per text/binary frame, and one "closed" at the end
        self.frames = queue.Queue()  # the same frames while queue_frames is set
        self.queue_frames = True
        self.closed = threading.Event()
        self._reading = threading.Event()
        self._reading.set()
        self._send_lock = threading.Lock()
        self._buf = bytearray(rest)
        self._fragments = None
        self._thread = threading.Thread(target=self._read_loop, daemon=True)
        self._thread.start()

    def _read_loop(self):
        try:
            while True:
                self._reading.wait()
                data = self.sock.recv(1 << 20)
                t = time.monotonic()
                if not data:
                    break
                self._buf += data
                if not self._parse(t):
                    break
        except OSError:
            pass
        finally:
            frame = Frame(time.monotonic(), "closed", None)
            self.log.append(frame)
            self.frames.put(frame)
            self.closed.set()

    def _parse(self, t):
        buf = self._buf
        at = 0
        end = len(buf)
        keep_going = True
        while end - at >= 2:
            b0, b1 = buf[at], buf[at + 1]
            n = b1 & 0x7F
            p = at + 2
            if n == 126:
                if end - p < 2:
                    break
                n = int.from_bytes(buf[p:p + 2], "big")
                p += 2
            elif n == 127:
                if end - p < 8:
                    break
                n = int.from_bytes(buf[p:p + 8], "big")
                p += 8
            masked = b1 & 0x80
            if masked:
                if end - p < 4:
                    break
                key = bytes(buf[p:p + 4])
                p += 4
            if end - p < n:
                break
            payload = bytes(buf[p:p + n])
            if masked:
                payload = unmask(payload, key)
            at = p + n
            opcode = b0 & 0x0F
            if opcode in (1, 2, 0):
                if opcode != 0:
                    self._fragments = (opcode, [payload])
                elif self._fragments is not None:
                    self._fragments[1].append(payload)
                if b0 & 0x80 and self._fragments is not None:
                    kind_code, parts = self._fragments
                    self._fragments = None
                    whole = b"".join(parts)
                    frame = Frame(t, "text", whole.decode("utf-8", "replace")) if kind_code == 1 \
                        else Frame(t, "binary", whole)
                    self.log.append(frame)
                    if self.queue_frames:
                        self.frames.put(frame)
            elif opcode == 9:
                self._send(server_frame(10, payload))
            elif opcode == 8:
                keep_going = False
                break
        del buf[:at]
        return keep_going

    def _send(self, data):
        with self._send_lock:
            self.sock.sendall(data)

    # The subset of the conformance coordinator's Connection ---------------------------------
    def recv(self, timeout=10):
        return self.frames.get(timeout=timeout)

    recv_json = Connection.recv_json
    handshake = Connection.handshake

    def send(self, message):
        data = json.dumps(message) if isinstance(message, dict) else message
        self._send(server_frame(1, data.encode()))

    def pause_reading(self):
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def drop(self):
        """Ends the connection without a Close frame."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class RawCoordinator:
    def __init__(self):
        self.listener = None
        self.port = None
        self.connections = queue.Queue()
        self._stopped = False

    def start(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept_loop, daemon=True).start()
        return self

    def stop(self):
        self._stopped = True
        try:
            self.listener.close()
        except OSError:
            pass

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/node/ws"

    def accept(self, timeout=15):
        return self.connections.get(timeout=timeout)

    def _accept_loop(self):
        while not self._stopped:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._upgrade, args=(sock,), daemon=True).start()

    def _upgrade(self, sock):
        sock.settimeout(10)
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                more = sock.recv(4096)
                if not more:
                    sock.close()
                    return
                data += more
            head, rest = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else ""
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            key = headers.get("sec-websocket-key")
            if key is None:
                # The agent's latency probe of the health page, or anything else: a plain answer.
                status = b"200 OK" if path == "/healthz" else b"404 Not Found"
                sock.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                             b"Connection: close\r\n\r\nok\n")
                sock.close()
                return
            accept = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest())
            sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            sock.settimeout(None)
        except OSError:
            sock.close()
            return
        self.connections.put(RawConnection(sock, rest, path))
