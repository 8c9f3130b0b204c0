"""scripts/try-local, run as a newcomer runs it: it must end by itself, show the whole
conversation (registration, heartbeats, every chunk in order, inference_done) and leave no
process or folder of its own behind."""
import json
import os
import re
import subprocess
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("VELLOC_BUILD_DIR", "")
RECEIVED = "coordinator received: "


class TryLocalTest(unittest.TestCase):
    def test_one_streamed_job_end_to_end(self):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        run = subprocess.run([os.path.join(TOP, "scripts", "try-local"), "--build-dir", BUILD_DIR],
                             env=env, capture_output=True, text=True, timeout=120)
        out = run.stdout
        self.assertEqual(run.returncode, 0, out + run.stderr)

        received = [json.loads(line[len(RECEIVED):]) for line in out.splitlines() if line.startswith(RECEIVED)]
        types = [m["type"] for m in received]
        self.assertEqual(types[:2], ["hello", "register"], types)
        self.assertEqual(received[1]["models"], [{"id": "tiny-model", "backend": "openai", "loaded": True}])
        self.assertGreaterEqual(types.count("heartbeat"), 1, types)
        job = [m for m in received if m.get("job_id") == "try-1"]
        self.assertEqual([m["type"] for m in job], ["inference_chunk"] * 5 + ["inference_done"], job)
        contents = [json.loads(m["data"])["choices"][0]["delta"]["content"] for m in job[:-1]]
        self.assertEqual(contents, ["Hello", " from", " the", " local", " backend."])
        self.assertIn("answer text: 'Hello from the local backend.'", out)

        # Everything it started is stopped, and its temporary folder is gone.
        for name in ("velloc-node", "fake-backend"):
            m = re.search(rf"^stopped {name} \(pid (\d+)\)$", out, re.M)
            self.assertIsNotNone(m, out)
            self.assertFalse(os.path.exists(f"/proc/{m.group(1)}"), f"{name} still runs")
        self.assertIn("stopped coordinator", out)
        m = re.search(r"with data folder (\S+)/data$", out, re.M)
        self.assertIsNotNone(m, out)
        self.assertFalse(os.path.exists(m.group(1)))


if __name__ == "__main__":
    unittest.main()
