"""Helpers shared by the end-to-end tests: a sandbox folder per test and the agent binary."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

NODE = os.environ.get("VELLOC_NODE", "")


class SandboxTest(unittest.TestCase):
    """Each test runs the agent in its own folder, with HOME and XDG_DATA_HOME pointed inside it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velloc-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.dir, "home"),
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "NO_COLOR": "1",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        }
        os.makedirs(self.env["HOME"])

    def node(self, *args, env=None, timeout=60, stdin=subprocess.DEVNULL):
        full_env = dict(self.env)
        if env:
            for k, v in env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = v
        return subprocess.run([NODE, *args], cwd=self.dir, env=full_env, capture_output=True,
                              timeout=timeout, stdin=stdin)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(path, mode) as f:
            f.write(data)
        return path


def wait_until(predicate, timeout):
    """Whether `predicate` holds within `timeout` seconds (looked at every 20 ms)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def process_gone(pid):
    """True once `pid` names no process, or only one that has ended and awaits its reaping."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True
