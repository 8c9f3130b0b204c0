"""Distributed orders to the real agent with llama.cpp's own programs: an RPC worker, a
distributed serve with and without workers, a port another server holds, model ids as the
server's alias, and the stops."""
import json
import os
import signal
import socket
import unittest

from real_support import (LLAMACPP_DIR, LLAMA_SERVER, RPC_SERVER, SKIP, TINY_MODEL,
                          RealTest, connected_to, free_port, http_json, port_open)
from support import process_gone, wait_until


def chat(alias, **extra):
    body = {"model": alias, "messages": [{"role": "user", "content": "Who keeps the light?"}],
            "max_tokens": 16, "temperature": 0, "cache_prompt": False}
    body.update(extra)
    return json.dumps(body)


def answer_text(chunks):
    """The generated text of a streamed chat answer, from its payloads."""
    text = ""
    for chunk in chunks:
        for choice in json.loads(chunk).get("choices", []):
            text += choice.get("delta", {}).get("content") or ""
    return text


class RealDistributedTest(RealTest):
    def setUp(self):
        super().setUp()
        self.config(allow_distributed=True, llamacpp_dir=LLAMACPP_DIR)

    def serve(self, conn, session_id, model_id, port, workers=()):
        conn.send({"type": "start_distributed_serve", "session_id": session_id, "model_path": TINY_MODEL,
                   "model_id": model_id, "rpc_endpoints": list(workers), "port": port, "extra_args": []})
        ready = conn.recv_json(timeout=120, skip=SKIP)
        self.assertEqual(ready["type"], "distributed_ready", ready)
        return ready

    def start_worker(self, node, conn, session_id, port):
        """Orders an RPC worker; returns its process id and the endpoint the agent reported."""
        conn.send({"type": "start_rpc_worker", "session_id": session_id, "port": port})
        ready = conn.recv_json(timeout=30, skip=SKIP)
        self.assertEqual((ready["type"], ready["session_id"]), ("rpc_worker_ready", session_id))
        if ready["endpoint"] == "":
            node.wait_text(f'cannot start rpc worker session_id={session_id} why="no LAN address"')
            self.skipTest("no IPv4 address other than loopback")
        node.wait_text(f"rpc-server spawned session_id={session_id} port={port}")
        (pid,) = self.children_running(node, RPC_SERVER, ["-H", "0.0.0.0", "-p", str(port)])
        return pid, ready["endpoint"]

    def children_running(self, node, program, args):
        found = [pid for pid, argv in node.children().items()
                 if argv and os.path.exists(argv[0]) and os.path.samefile(argv[0], program) and argv[1:] == args]
        node.remember()
        return found

    def server_args(self, port, model_id, workers=()):
        rpc = ["--rpc", ",".join(workers)] if workers else []
        return ["-m", TINY_MODEL, "--host", "127.0.0.1", "--port", str(port), *rpc, "-ngl", "999",
                "--alias", model_id]

    def test_serve_without_workers_is_routed_and_stopped(self):
        node = self.start()
        conn, _, _ = self.registered(node)
        port = free_port()
        ready = self.serve(conn, "solo", "tiny-solo", port)
        self.assertEqual(ready, {"type": "distributed_ready", "session_id": "solo", "model": "tiny-solo",
                                 "ok": True, "detail": "cluster live", "worker_pings_ms": []})
        node.wait_text("distributed cluster LIVE session_id=solo model=tiny-solo pings=[]")
        (server,) = self.children_running(node, LLAMA_SERVER, self.server_args(port, "tiny-solo"))

        # Jobs for the model go to the agent's server, which answers as it does when asked directly.
        chunks, final = self.inference(conn, "d1", "tiny-solo", chat("tiny-solo", stream=True), True)
        self.assertEqual(final, {"type": "inference_done", "job_id": "d1"})
        status, direct = http_json("POST", port, "/v1/chat/completions", chat("tiny-solo"))
        self.assertEqual(status, 200)
        self.assertEqual(answer_text(chunks), direct["choices"][0]["message"]["content"])
        self.assertTrue(answer_text(chunks))

        conn.send({"type": "stop_distributed", "session_id": "solo"})
        node.wait_text("distributed session stopped session_id=solo")
        self.assertTrue(wait_until(lambda: process_gone(server), 10), "llama-server ends")
        self.assertFalse(port_open(port))
        # The model is no longer routed: the job goes to the default backend, which has no such route.
        _, final = self.inference(conn, "d2", "tiny-solo", chat("tiny-solo"), False)
        self.assertEqual(final["type"], "inference_error")
        self.assertTrue(final["message"].startswith("backend returned 501"), final)

    def test_rpc_worker_carries_a_distributed_serve(self):
        node = self.start()
        conn, _, _ = self.registered(node)
        rpc_port = free_port()
        worker, endpoint = self.start_worker(node, conn, "pair", rpc_port)
        self.assertRegex(endpoint, rf"^\d+\.\d+\.\d+\.\d+:{rpc_port}$")
        self.assertFalse(endpoint.startswith("127."))
        # Only the loopback address is ever used here, although the worker listens on all of them.
        workers = [f"127.0.0.1:{rpc_port}"]
        port = free_port()
        ready = self.serve(conn, "pair", "tiny-pair", port, workers)
        self.assertEqual((ready["ok"], ready["detail"], len(ready["worker_pings_ms"])), (True, "cluster live", 1))
        self.assertGreaterEqual(ready["worker_pings_ms"][0], 0)
        (server,) = self.children_running(node, LLAMA_SERVER, self.server_args(port, "tiny-pair", workers))
        # The server works through the worker: it keeps a connection to it.
        self.assertTrue(connected_to(server, rpc_port))

        chunks, final = self.inference(conn, "p1", "tiny-pair", chat("tiny-pair", stream=True), True)
        self.assertEqual(final, {"type": "inference_done", "job_id": "p1"})
        self.assertTrue(answer_text(chunks))

        conn.send({"type": "stop_distributed", "session_id": "*"})
        node.wait_text("distributed session stopped session_id=pair")
        self.assertTrue(wait_until(lambda: process_gone(server) and process_gone(worker), 10),
                        "the session's processes end")
        self.assertFalse(port_open(rpc_port))
        self.assertFalse(port_open(port))

    def test_extra_arguments_reach_the_server_or_refuse_the_order(self):
        node = self.start()
        conn, _, _ = self.registered(node)
        log_file = os.path.join(self.dir, "server.log")
        cases = [
            # (name, extra arguments, refused argument or None)
            ("short spellings", ["-c", "2048", "-t", "2", "-tb", "2", "-b", "512", "-ub", "256", "-np", "2", "-cb",
                                 "-fa", "on", "-ctk", "q8_0", "-ctv", "f16", "-nkvo", "-ts", "1", "-sm", "none",
                                 "-mg", "0", "-lm", "mmap", "-s", "7", "-n", "64"], None),
            ("long spellings", ["--ctx-size", "1024", "--threads", "1", "--threads-batch", "1", "--batch-size", "256",
                                "--ubatch-size", "128", "--parallel", "1", "--no-cont-batching", "--flash-attn", "off",
                                "--cache-type-k", "f16", "--cache-type-v", "f32", "--no-kv-offload",
                                "--tensor-split", "1", "--split-mode", "layer", "--main-gpu", "0",
                                "--load-mode", "none", "--temp", "0.7", "--temperature", "0.5", "--top-k", "40",
                                "--top-p", "0.9", "--min-p", "0.05", "--repeat-penalty", "1.1",
                                "--repeat-last-n", "64", "--presence-penalty", "0.0", "--frequency-penalty", "-0.5",
                                "--seed", "-1", "--predict", "32", "--n-predict", "16"], None),
            ("our own host overridden", ["-c", "1024", "--host", "0.0.0.0"], "--host"),
            ("a log file anywhere", ["--log-file", log_file], "--log-file"),
            ("a value of the wrong form", ["-c", "1k"], "1k"),
            # This llama-server has neither: it would end with "invalid argument" during the load.
            ("mlock", ["--mlock"], "--mlock"),
            ("no-mmap", ["-c", "1024", "--no-mmap"], "--no-mmap"),
        ]
        for n, (name, extra, refused) in enumerate(cases):
            with self.subTest(name):
                session, model_id, port = f"args-{n}", f"tiny-args-{n}", free_port()
                conn.send({"type": "start_distributed_serve", "session_id": session, "model_path": TINY_MODEL,
                           "model_id": model_id, "rpc_endpoints": [], "port": port, "extra_args": extra})
                ready = conn.recv_json(timeout=120, skip=SKIP)
                if refused:
                    self.assertEqual(ready, {"type": "distributed_ready", "session_id": session, "model": model_id,
                                             "ok": False, "detail": f"extra argument not allowed: {refused}",
                                             "worker_pings_ms": []})
                    self.assertEqual(self.children_running(node, LLAMA_SERVER, self.server_args(port, model_id) + extra),
                                     [])
                    self.assertFalse(os.path.exists(log_file))
                    continue
                self.assertEqual((ready["ok"], ready["detail"]), (True, "cluster live"), ready)
                (server,) = self.children_running(node, LLAMA_SERVER, self.server_args(port, model_id) + extra)
                _, final = self.inference(conn, f"a{n}", model_id, chat(model_id), False)
                self.assertEqual(final, {"type": "inference_done", "job_id": f"a{n}"})
                conn.send({"type": "stop_distributed", "session_id": session})
                node.wait_text(f"distributed session stopped session_id={session}")
                self.assertTrue(wait_until(lambda: process_gone(server), 10), "llama-server ends")

    def test_port_held_by_another_server_is_refused(self):
        node = self.start()
        conn, _, _ = self.registered(node)
        # (name, the stranger's alias): the second is an earlier server of this very model, which
        # would answer the health page and list the alias before the agent's own server binds.
        cases = [("another model", "stranger"), ("the same model", "tiny-taken")]
        for n, (name, alias) in enumerate(cases):
            with self.subTest(name):
                stranger = self.llama_server(alias)
                session = f"taken-{n}"
                ready = self.serve(conn, session, "tiny-taken", stranger.port)
                why = f"port in use: {stranger.port}"
                self.assertEqual(ready, {"type": "distributed_ready", "session_id": session, "model": "tiny-taken",
                                         "ok": False, "detail": why, "worker_pings_ms": []})
                node.wait_text(f"distributed serve failed session_id={session} why={why}")
                self.assertEqual(self.children_running(node, LLAMA_SERVER, self.server_args(stranger.port, "tiny-taken")),
                                 [])
                # The stranger keeps its port and gets none of the model's jobs.
                self.assertEqual(http_json("GET", stranger.port, "/health")[0], 200)
                _, final = self.inference(conn, f"t{n}", "tiny-taken", chat("tiny-taken"), False)
                self.assertEqual(final["type"], "inference_error")
                self.assertTrue(final["message"].startswith("backend returned 501"), final)
                stranger.stop()

    def test_model_id_is_served_as_one_alias(self):
        node = self.start()
        conn, _, _ = self.registered(node)
        # (name, model id, goes live): the server splits its alias at commas and strips blanks.
        cases = [
            ("a blank inside", "tiny inner blank", True),
            ("a comma", "tiny,comma", False),
            ("a blank at the end", "tiny-end ", False),
        ]
        for n, (name, model_id, live) in enumerate(cases):
            with self.subTest(name):
                session, port = f"alias-{n}", free_port()
                ready = self.serve(conn, session, model_id, port)
                if not live:
                    self.assertEqual(ready, {"type": "distributed_ready", "session_id": session, "model": model_id,
                                             "ok": False,
                                             "detail": f"model id not usable as a llama-server alias: {model_id}",
                                             "worker_pings_ms": []})
                    self.assertEqual(self.children_running(node, LLAMA_SERVER, self.server_args(port, model_id)), [])
                    continue
                self.assertEqual((ready["ok"], ready["detail"]), (True, "cluster live"), ready)
                (server,) = self.children_running(node, LLAMA_SERVER, self.server_args(port, model_id))
                _, final = self.inference(conn, f"i{n}", model_id, chat(model_id), False)
                self.assertEqual(final, {"type": "inference_done", "job_id": f"i{n}"})
                conn.send({"type": "stop_distributed", "session_id": session})
                node.wait_text(f"distributed session stopped session_id={session}")
                self.assertTrue(wait_until(lambda: process_gone(server), 10), "llama-server ends")

    def test_worker_that_cannot_bind_reports_no_endpoint(self):
        node = self.start()
        conn, _, _ = self.registered(node)
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            conn.send({"type": "start_rpc_worker", "session_id": "held", "port": port})
            ready = conn.recv_json(timeout=30, skip=SKIP)
        self.assertEqual(ready, {"type": "rpc_worker_ready", "session_id": "held", "endpoint": ""})
        node.wait_text(f"rpc-server spawned session_id=held port={port}")
        self.assertEqual(self.children_running(node, RPC_SERVER, ["-H", "0.0.0.0", "-p", str(port)]), [])

    def test_llamacpp_children_end_with_the_agent(self):
        node = self.start()
        conn, _, _ = self.registered(node)
        worker, _ = self.start_worker(node, conn, "orphans", free_port())
        port = free_port()
        self.assertTrue(self.serve(conn, "orphans", "tiny-orphan", port)["ok"])
        (server,) = self.children_running(node, LLAMA_SERVER, self.server_args(port, "tiny-orphan"))
        os.kill(node.proc.pid, signal.SIGKILL)
        node.proc.wait(10)
        self.assertTrue(wait_until(lambda: process_gone(server) and process_gone(worker), 10),
                        "llama-server and the RPC server end when the agent dies")


if __name__ == "__main__":
    unittest.main()
