"""End-to-end tests of velloc-tray: its command line and start-up failures without a display,
and one run under Xvfb with trayer as the notification-area host and a fake agent."""
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from support import SandboxTest, process_gone, wait_until

TRAY = os.path.join(os.environ.get("VELLOC_BUILD_DIR", ""), "velloc-tray")

# GTK keeps toolkit-lifetime allocations that the leak checker would report on every run.
TRAY_ASAN = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))

# Appends "pid|cwd|arg|..." to agent.log beside itself, then stays running like the real agent.
FAKE_AGENT = """#!/bin/sh
line="$$|$(pwd)"
for a in "$@"; do line="$line|$a"; done
echo "$line" >> "$(dirname "$0")/agent.log"
exec sleep 120
"""


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


@unittest.skipUnless(os.path.exists(TRAY), "velloc-tray is not built")
class TrayTest(SandboxTest):
    def setUp(self):
        super().setUp()
        self.env["ASAN_OPTIONS"] = TRAY_ASAN
        self.agent = self.write("velloc-node", FAKE_AGENT)
        os.chmod(self.agent, 0o755)
        self.addCleanup(self.end_agents)

    def agent_starts(self):
        path = os.path.join(self.dir, "agent.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.rstrip("\n").split("|") for line in f if line.strip()]

    def end_agents(self):
        for start in self.agent_starts():
            try:
                os.kill(int(start[0]), signal.SIGKILL)
            except ProcessLookupError:
                pass

    def tray(self, *args):
        return subprocess.run([TRAY, *args], cwd=self.dir, env=self.env, capture_output=True,
                              timeout=30)


class TrayWithoutDisplayTest(TrayTest):
    def test_help_and_version_end_with_status_0(self):
        for args, expected in [(["--help"], b"Tavrix contributor tray"), (["-h"], b"--autostart"),
                               (["--version"], b"velloc-tray 0.1.0\n"), (["-V"], b"0.1.0")]:
            with self.subTest(args=args):
                r = self.tray(*args, "--node-exe", self.agent)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(expected, r.stdout)
                self.assertEqual(r.stderr, b"")

    def test_usage_errors_end_with_status_2_before_anything_starts(self):
        for args in [["--autostart=true"], ["stray"], ["--no-such-option"], ["--dashboard"]]:
            with self.subTest(args=args):
                r = self.tray("--node-exe", self.agent, *args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                self.assertIn(b"error:", r.stderr)
        self.assertEqual(self.agent_starts(), [])

    def test_no_display_is_a_start_up_failure_and_no_agent_starts(self):
        env = dict(self.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        r = subprocess.run([TRAY, "--node-exe", self.agent, "--autostart"], cwd=self.dir, env=env,
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"Error: cannot open display\n")
        time.sleep(0.3)
        self.assertEqual(self.agent_starts(), [])


@unittest.skipUnless(shutil.which("xvfb-run") and shutil.which("trayer"),
                     "needs xvfb-run and trayer")
class TrayUnderXvfbTest(TrayTest):
    """The tray with a real tray host on a virtual display; ended from outside by its pid."""

    RUN = """#!/bin/sh
trayer --edge top --widthtype request >/dev/null 2>&1 &
echo $! > "$SANDBOX/trayer.pid"
sleep 1
echo $$ > "$SANDBOX/tray.pid"
exec "$TRAY" "$@"
"""

    def start_tray(self, tray, *args):
        run = self.write("run.sh", self.RUN)
        os.chmod(run, 0o755)
        env = dict(self.env, SANDBOX=self.dir, TRAY=tray)
        env.pop("DISPLAY", None)
        # Files, not pipes: the agent inherits the tray's streams and outlives it.
        self.out_path = os.path.join(self.dir, "tray.out")
        with open(self.out_path, "wb") as out:
            proc = subprocess.Popen(["xvfb-run", "-a", run, *args], cwd=self.dir, env=env,
                                    stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.end_session, proc)
        pid_file = os.path.join(self.dir, "tray.pid")
        self.assertTrue(wait_until(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file),
                                   20), "the tray was never started")
        with open(pid_file) as f:
            return proc, int(f.read())

    def end_session(self, proc):
        """Ends the tray host and xvfb-run's session (all started here), bounded in time."""
        self.end_agents()
        for name in ("trayer.pid", "tray.pid"):
            path = os.path.join(self.dir, name)
            if os.path.exists(path) and os.path.getsize(path):
                with open(path) as f:
                    try:
                        os.kill(int(f.read()), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)

    def end_tray(self, proc, pid):
        os.kill(pid, signal.SIGTERM)
        if not wait_until(lambda: not alive(pid) or proc.poll() is not None, 5):
            os.kill(pid, signal.SIGKILL)
        proc.wait(timeout=20)
        with open(self.out_path, "rb") as f:
            return f.read()

    def test_autostart_runs_the_agent_beside_the_tray_and_a_killed_tray_leaves_it(self):
        tray = os.path.join(self.dir, "velloc-tray")
        shutil.copy2(TRAY, tray)  # so that the fake velloc-node is the one beside it
        os.makedirs(os.path.join(self.dir, "cfg"))
        proc, pid = self.start_tray(tray, "-c", "cfg/node.toml", "--autostart")

        self.assertTrue(wait_until(lambda: self.agent_starts(), 15), "the agent was not started")
        start = self.agent_starts()[0]
        cfg = os.path.join(self.dir, "cfg")
        self.assertEqual(start[1:], [cfg, "--config", os.path.join(cfg, "node.toml"), "run"])

        # Still running past the first status poll: the tray serves its loop.
        time.sleep(3.5)
        self.assertIsNone(proc.poll(), "the tray ended")
        self.assertEqual(len(self.agent_starts()), 1, "the tray restarted the agent")
        if shutil.which("xwininfo"):
            self.assertTrue(wait_until(lambda: self.icon_embedded(pid), 15),
                            "the icon is not in the tray")

        self.end_tray(proc, pid)
        self.assertTrue(alive(int(start[0])), "a tray ended from outside must leave the agent running")

    def test_autostart_with_a_missing_agent_reports_nothing_and_runs_on(self):
        proc, pid = self.start_tray(TRAY, "--node-exe", os.path.join(self.dir, "missing"),
                                    "--autostart")
        # Past start-up (the icon is shown) and past the first status poll.
        if shutil.which("xwininfo"):
            self.assertTrue(wait_until(lambda: proc.poll() is not None or self.icon_embedded(pid),
                                       20), "the icon is not in the tray")
        time.sleep(3.5)
        self.assertIsNone(proc.poll(), "the tray ended")
        err = self.end_tray(proc, pid)
        self.assertNotIn(b"Error", err)
        self.assertNotIn(b"starting", err)

    @unittest.skipUnless(shutil.which("xdotool") and shutil.which("xwininfo"), "needs xdotool and xwininfo")
    def test_quit_from_the_menu_ends_the_agent_with_everything_it_started(self):
        # An agent that starts a server in a session (and process group) of its own, as the
        # real one starts rpc-server and llama-server in groups of their own.
        agent = self.write("velloc-node", FAKE_AGENT.replace(
            "exec sleep 120",
            'setsid sleep 120 &\necho $! > "$(dirname "$0")/server.pid"\nexec sleep 120'))
        os.chmod(agent, 0o755)
        tray = os.path.join(self.dir, "velloc-tray")
        shutil.copy2(TRAY, tray)
        proc, pid = self.start_tray(tray, "--autostart")
        server_file = os.path.join(self.dir, "server.pid")
        self.assertTrue(wait_until(lambda: os.path.exists(server_file) and os.path.getsize(server_file), 15),
                        "the agent did not start its server")
        with open(server_file) as f:
            server = int(f.read())
        agent_pid = int(self.agent_starts()[0][0])
        self.assertTrue(wait_until(lambda: self.icon_embedded(pid), 15), "the icon is not in the tray")

        env = dict(self.env, **self.display(pid))
        icon = subprocess.run(["xdotool", "search", "--name", "^velloc-tray$"], capture_output=True, text=True,
                              timeout=10, env=env).stdout.split()
        self.assertTrue(icon, "no icon window")
        # The menu opens at the pointer; with the agent running, the last item is "Quit". The
        # key press can miss a menu that is not mapped yet: then click again.
        for _ in range(3):
            subprocess.run(["xdotool", "mousemove", "--window", icon[-1], "4", "4", "click", "1"], timeout=10,
                           env=env, capture_output=True)
            time.sleep(0.5)
            subprocess.run(["xdotool", "key", "Up", "Return"], timeout=10, env=env, capture_output=True)
            if wait_until(lambda: not alive(pid), 5):
                break
        self.assertFalse(alive(pid), "Quit did not end the tray")
        for what, p in (("agent", agent_pid), ("its server", server)):
            self.assertTrue(wait_until(lambda: process_gone(p), 5), f"{what} outlived Quit")

    def icon_embedded(self, pid):
        """Whether the tray host shows the tray's icon; the host embeds it in its own time."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                              timeout=10, env=dict(self.env, **self.display(pid))).stdout
        return re.search(r'"velloc-tray".*\b\d+x\d+\+0\+0', tree) is not None

    @staticmethod
    def display(pid):
        """The virtual display's DISPLAY and XAUTHORITY, as xvfb-run gave them to the tray."""
        found = {}
        with open(f"/proc/{pid}/environ", "rb") as f:
            for item in f.read().split(b"\0"):
                name, _, value = item.decode(errors="replace").partition("=")
                if name in ("DISPLAY", "XAUTHORITY"):
                    found[name] = value
        return found


if __name__ == "__main__":
    unittest.main()
