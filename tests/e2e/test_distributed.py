"""Distributed orders to the real agent: an RPC worker started from a configured llama.cpp folder
holding a fake rpc-server, reported to the conformance coordinator and stopped again (its whole
tree), or ended with the agent; refused orders; all on 127.0.0.1."""
import json
import os
import re
import signal
import stat
import time
import unittest

from support import process_gone, wait_until
from test_link import LinkTest

# Records its pid, arguments and standard streams, and starts a helper of its own in a session
# (and so a process group) of its own, as a server may; then sleeps.
FAKE_RPC_SERVER = """#!/usr/bin/python3
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
helper = os.fork()
if helper == 0:
    os.setsid()
    time.sleep(30)
    os._exit(0)
started = {"pid": os.getpid(), "helper": helper, "argv": sys.argv[1:],
           "streams": [os.readlink(f"/proc/self/fd/{fd}") for fd in (0, 1, 2)]}
with open(os.path.join(here, "rpc-server.tmp"), "w") as f:
    json.dump(started, f)
os.rename(os.path.join(here, "rpc-server.tmp"), os.path.join(here, "rpc-server.started"))
time.sleep(30)
"""

def parent_and_state(pid):
    """(parent id, state letter) of `pid`, or None once no process has that id."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return None
    return int(fields[1]), fields[0]


class DistributedTest(LinkTest):
    def fake_llamacpp(self):
        folder = os.path.join(self.dir, "llama")
        path = self.write(os.path.join("llama", "rpc-server"), FAKE_RPC_SERVER)
        os.chmod(path, stat.S_IRWXU)
        return folder

    def test_rpc_worker_is_reported_and_stopped(self):
        folder = self.fake_llamacpp()
        self.config(allow_distributed=True, llamacpp_dir=folder)
        node = self.start()
        conn, _, _ = self.registered(node)
        conn.send(json.dumps({"type": "start_rpc_worker", "session_id": "e2e-session", "port": 50123}))
        ready = conn.recv_json(skip=("heartbeat", "models_update"))
        self.assertEqual(ready["type"], "rpc_worker_ready")
        self.assertEqual(ready["session_id"], "e2e-session")
        if ready["endpoint"] == "":
            # A machine with only a loopback address has no LAN address to offer.
            node.wait_text('cannot start rpc worker session_id=e2e-session why="no LAN address"')
            self.skipTest("no IPv4 address other than loopback")
        self.assertRegex(ready["endpoint"], r"^\d+\.\d+\.\d+\.\d+:50123$")
        self.assertFalse(ready["endpoint"].startswith("127."))
        node.wait_text("rpc-server spawned session_id=e2e-session port=50123")
        started = self.started(folder)
        self.assertEqual(started["argv"], ["-H", "0.0.0.0", "-p", "50123"])
        self.assertFalse(process_gone(started["pid"]))
        self.assertFalse(process_gone(started["helper"]))
        # The agent's own standard input, passed on; its output is a pipe here (as when piped
        # into tee), which would end the server at a write once the reader is gone.
        self.assertEqual(started["streams"], [os.readlink(f"/proc/{node.proc.pid}/fd/0"), "/dev/null", "/dev/null"])

        conn.send(json.dumps({"type": "stop_distributed", "session_id": "*"}))
        line = node.wait_text("distributed session stopped session_id=e2e-session")
        self.assertEqual((line.level, line.target), ("INFO", "velloc_node::distributed"))
        self.assertTrue(process_gone(started["pid"]))
        # The whole tree, also what left the server's process group.
        self.assertTrue(wait_until(lambda: process_gone(started["helper"]), 5))
        # A second stop finds nothing and the session goes on.
        conn.send(json.dumps({"type": "stop_distributed", "session_id": "e2e-session"}))
        conn.expect_silence(0.5, skip=("heartbeat", "models_update"))
        self.assertFalse(any(l.text.startswith("distributed session stopped") and l is not line
                             for l in node.drain()))

    def started(self, folder):
        path = os.path.join(folder, "rpc-server.started")
        self.assertTrue(wait_until(lambda: os.path.exists(path), 10), "the rpc-server never started")
        with open(path) as f:
            return json.load(f)

    def spawned_worker(self, session_id, port):
        """An agent with a fake llama.cpp, registered, that has spawned an RPC worker; returns
        (agent, connection, what the worker recorded)."""
        folder = self.fake_llamacpp()
        self.config(allow_distributed=True, llamacpp_dir=folder)
        node = self.start()
        conn, _, _ = self.registered(node)
        conn.send(json.dumps({"type": "start_rpc_worker", "session_id": session_id, "port": port}))
        node.wait_text(f"rpc-server spawned session_id={session_id} port={port}")
        return node, conn, self.started(folder)

    def test_a_worker_started_in_one_session_is_stopped_from_the_next(self):
        node, conn, started = self.spawned_worker("carried", 50127)
        conn.close(4000, "bye")
        self.assertEqual(node.wait_prefix("connection ").text, "connection closed")

        conn2, _, _ = self.registered(node)
        conn2.send(json.dumps({"type": "stop_distributed", "session_id": "carried"}))
        node.wait_text("distributed session stopped session_id=carried")
        self.assertTrue(process_gone(started["pid"]))
        self.assertTrue(wait_until(lambda: process_gone(started["helper"]), 5))

    def test_a_worker_that_ended_keeps_its_id_until_the_stop_when_sigchld_came_ignored(self):
        folder = self.fake_llamacpp()
        self.config(allow_distributed=True, llamacpp_dir=folder)
        # An ignored SIGCHLD survives exec, as a shell or service manager may hand it on; the
        # system would then release each ended child at once and hand its id to anybody.
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        try:
            node = self.start()
        finally:
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        conn, _, _ = self.registered(node)
        conn.send(json.dumps({"type": "start_rpc_worker", "session_id": "ended", "port": 50128}))
        ready = conn.recv_json(skip=("heartbeat", "models_update"))
        if ready["endpoint"] == "":
            node.wait_text('cannot start rpc worker session_id=ended why="no LAN address"')
            self.skipTest("no IPv4 address other than loopback")
        started = self.started(folder)
        self.addCleanup(self.kill_quietly, started["helper"])
        # Reported live, then gone: nothing looks at it again before the stop.
        os.kill(started["pid"], signal.SIGKILL)
        self.assertTrue(wait_until(lambda: (parent_and_state(started["pid"]) or (0, "X"))[1] in "ZX", 5))
        self.assertEqual(parent_and_state(started["pid"]), (node.proc.pid, "Z"),
                         "the ended worker's id was not kept for the stop")
        conn.send(json.dumps({"type": "stop_distributed", "session_id": "ended"}))
        node.wait_text("distributed session stopped session_id=ended")
        # Released by the stop (its id may have gone to another process since).
        self.assertNotEqual(parent_and_state(started["pid"]), (node.proc.pid, "Z"))

    @staticmethod
    def kill_quietly(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def test_rpc_worker_ends_when_the_agent_is_killed(self):
        node, _, started = self.spawned_worker("orphan", 50126)
        self.assertFalse(process_gone(started["pid"]))
        # Killed, the agent can stop nothing: its server must not serve on without an owner.
        node.proc.kill()
        node.proc.wait(10)
        self.assertTrue(wait_until(lambda: process_gone(started["pid"]), 5),
                        "the rpc-server outlived the agent")
        # Its own helper is its own affair (the system adopts it); end it here.
        try:
            os.kill(started["helper"], 9)
        except ProcessLookupError:
            pass

    def test_serve_with_an_argument_outside_the_allow_list_is_refused(self):
        folder = self.fake_llamacpp()
        self.config(allow_distributed=True, llamacpp_dir=folder)
        node = self.start()
        conn, _, _ = self.registered(node)
        conn.send(json.dumps({"type": "start_distributed_serve", "session_id": "s", "model_path": self.dir,
                              "model_id": "big", "rpc_endpoints": [], "port": 50127,
                              "extra_args": ["-c", "4096", "--host", "0.0.0.0"]}))
        self.assertEqual(conn.recv_json(skip=("heartbeat", "models_update")),
                         {"type": "distributed_ready", "session_id": "s", "model": "big", "ok": False,
                          "detail": "extra argument not allowed: --host", "worker_pings_ms": []})
        node.wait_text("distributed serve failed session_id=s why=extra argument not allowed: --host")

    def test_disabled_orders_are_refused(self):
        folder = self.fake_llamacpp()
        self.config(allow_distributed=False, llamacpp_dir=folder)
        node = self.start()
        conn, _, _ = self.registered(node)
        conn.send(json.dumps({"type": "start_rpc_worker", "session_id": "w", "port": 50124}))
        self.assertEqual(conn.recv_json(skip=("heartbeat", "models_update")),
                         {"type": "rpc_worker_ready", "session_id": "w", "endpoint": ""})
        conn.send(json.dumps({"type": "start_distributed_serve", "session_id": "s", "model_path": self.dir,
                              "model_id": "big", "rpc_endpoints": [], "port": 50125, "extra_args": []}))
        self.assertEqual(conn.recv_json(skip=("heartbeat", "models_update")),
                         {"type": "distributed_ready", "session_id": "s", "model": "big", "ok": False,
                          "detail": "distributed disabled in config", "worker_pings_ms": []})
        node.wait_text('cannot start rpc worker session_id=w why="distributed disabled in config"')
        node.wait_text("distributed serve failed session_id=s why=distributed disabled in config")
        self.assertFalse(os.path.exists(os.path.join(folder, "rpc-server.started")))


if __name__ == "__main__":
    unittest.main()
