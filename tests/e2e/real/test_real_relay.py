"""Jobs and the benchmark of the real agent against a real llama-server with the tiny model:
what the agent relays is compared with the bytes the server itself answered, recorded on the
way by a relay between the two."""
import http.client
import json
import queue
import time
import unittest

from real_support import SKIP, RealTest, RecordingProxy, http_json, sse_payloads
from support import wait_until


def chat(alias, **extra):
    body = {"model": alias, "messages": [{"role": "user", "content": "Say hello to the lighthouse keeper."}],
            "max_tokens": 24}
    body.update(extra)
    return json.dumps(body, separators=(",", ":"))


def whole(body):
    return [body.decode()]


class RealRelayTest(RealTest):
    def setUp(self):
        super().setUp()
        # Embeddings too (mean-pooled, as the OpenAI form wants), beside chat.
        self.server = self.llama_server("tiny-chat", args=("--embeddings", "--pooling", "mean"))
        self.proxy = RecordingProxy(self.server.port)
        self.addCleanup(self.proxy.stop)

    def test_answers_are_relayed_payload_for_payload(self):
        self.config(backend_url=self.proxy.url)
        node = self.start()
        conn, _, register = self.registered(node)
        self.assertIn("tiny-chat", [m["id"] for m in register["models"]])
        embed = json.dumps({"model": "tiny-chat", "input": "the lamp room"})
        chat_path, embed_path = "/v1/chat/completions", "/v1/embeddings"
        cases = [
            # (name, request body, stream flag, endpoint, path posted to, the agent's chunks from the
            # server's body)
            ("whole answer", chat("tiny-chat"), False, None, chat_path, whole),
            ("streamed answer", chat("tiny-chat", stream=True), True, None, chat_path, sse_payloads),
            # A streamed job whose request asks for a whole answer gets no event stream back.
            ("streamed job, whole answer", chat("tiny-chat", stream=False), True, None, chat_path, whole),
            ("embeddings", embed, False, "embeddings", embed_path, whole),
            ("endpoint in another case", chat("tiny-chat"), False, "Embeddings", chat_path, whole),
        ]
        for n, (name, request, stream, endpoint, path, expected) in enumerate(cases):
            with self.subTest(name):
                before = len(self.proxy.posts())
                chunks, final = self.inference(conn, f"job-{n}", "tiny-chat", request, stream, endpoint=endpoint)
                self.assertEqual(final, {"type": "inference_done", "job_id": f"job-{n}"})
                posts = self.proxy.posts()[before:]
                self.assertEqual(len(posts), 1)
                self.assertEqual((posts[0]["path"], posts[0]["request"]), (path, request.encode()))
                self.assertEqual(posts[0]["status"], 200)
                self.assertEqual(chunks, expected(posts[0]["body"]))
                if stream and "text/event-stream" in posts[0]["content_type"]:
                    self.assertGreater(len(chunks), 2)
                    self.assertIn("chat.completion.chunk", chunks[0])

    def test_server_errors_are_relayed_with_their_status_and_body(self):
        self.config(backend_url=self.proxy.url)
        node = self.start()
        conn, _, _ = self.registered(node)
        cases = [
            ("not JSON", "{", False),
            ("no messages", json.dumps({"model": "tiny-chat"}), True),
        ]
        for name, request, stream in cases:
            with self.subTest(name):
                before = len(self.proxy.posts())
                chunks, final = self.inference(conn, "bad", "tiny-chat", request, stream)
                post = self.proxy.posts()[before]
                self.assertGreaterEqual(post["status"], 400)
                status = f"{post['status']} {http.client.responses[post['status']]}"
                self.assertEqual(chunks, [])
                self.assertEqual(final, {"type": "inference_error", "job_id": "bad",
                                         "message": f"backend returned {status}: {post['body'].decode()[:500]}"})

    def test_benchmark_runs_on_the_listed_model(self):
        self.config(backend_url=self.proxy.url, benchmark_on_connect=True)
        node = self.start()
        conn, _, _ = self.registered(node)
        registered = time.monotonic()
        bench = conn.recv_json(timeout=60, skip=SKIP)
        self.assertEqual(bench["type"], "benchmark")
        self.assertGreaterEqual(time.monotonic() - registered, 19)
        self.assertEqual(bench["model"], "tiny-chat")
        post = self.proxy.posts()[-1]
        self.assertEqual(post["request"], json.dumps(
            {"max_tokens": 128, "messages": [{"content": "Write a short story about a lighthouse keeper. "
                                                         "Keep it under 150 words.", "role": "user"}],
             "model": "tiny-chat", "stream": True}, separators=(",", ":")).encode())
        tokens = len(sse_payloads(post["body"]))
        self.assertGreater(tokens, 1)
        self.assertGreater(bench["tokens_per_sec"], 0)
        self.assertGreaterEqual(bench["ttft_ms"], 0)
        self.assertLess(bench["ttft_ms"], 20000)
        node.wait_prefix("benchmark complete model=tiny-chat")


class RealCancelTest(RealTest):
    def test_cancel_reaches_the_server(self):
        # A long context and no end of text: the answer runs far longer than the test.
        server = self.llama_server("tiny-long", args=("-c", "32768"))
        self.config(backend_url=server.url)
        node = self.start()
        conn, _, _ = self.registered(node)

        def busy():
            status, slots = http_json("GET", server.port, "/slots", timeout=5)
            self.assertEqual(status, 200)
            return any(s["is_processing"] for s in slots)

        request = chat("tiny-long", stream=True, max_tokens=30000, ignore_eos=True)
        conn.send({"type": "inference_request", "job_id": "long", "model": "tiny-long",
                   "request_json": request, "stream": True})
        for _ in range(3):
            msg = conn.recv_json(timeout=30, skip=SKIP)
            self.assertEqual(msg["type"], "inference_chunk", msg)
        self.assertTrue(busy())
        conn.send({"type": "cancel_job", "job_id": "long"})
        # Chunks already queued may still arrive; then nothing, and never a final message.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                msg = conn.recv_json(timeout=1, skip=SKIP)
            except queue.Empty:  # a second of silence
                break
            self.assertEqual(msg["type"], "inference_chunk", msg)
        else:
            self.fail("chunks went on arriving after the cancel")
        self.assertTrue(wait_until(lambda: not busy(), 10), "the server stops generating")
        # The single slot is free again: a new job is answered at once.
        chunks, final = self.inference(conn, "next", "tiny-long", chat("tiny-long"), False, timeout=20)
        self.assertEqual(final["type"], "inference_done", final)
        self.assertIn("chat.completion", chunks[0])


if __name__ == "__main__":
    unittest.main()
