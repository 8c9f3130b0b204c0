"""The systemd user unit of packaging/linux: systemd's own checker takes it without a word, and the
agent runs from the command line, folder and environment the unit gives it. Where systemd-analyze
is missing, a run whose other tests pass exits 77, so that ctest reports the check as skipped."""
import os
import shutil
import socket
import subprocess
import sys
import unittest

from support import NODE, SandboxTest, wait_until

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(TOP, "packaging", "linux", "velloc-node.service")


def service_settings(path):
    """The [Service] settings of a unit file as {key: [values in order]}."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]":
                key, _, value = line.partition("=")
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


class SystemdUnitTest(SandboxTest):
    def setUp(self):
        super().setUp()
        self.home = self.env["HOME"]
        # XDG_DATA_HOME would move the data folder away from where a user manager's agent keeps it.
        del self.env["XDG_DATA_HOME"]
        self.settings = service_settings(UNIT)
        self.argv = [a.replace("%h", self.home) for a in self.settings["ExecStart"][0].split()]
        # systemd runs no program named by a relative path (nor one under "~").
        self.assertTrue(os.path.isabs(self.argv[0]), self.argv[0])
        # The agent where the unit expects it: the checker refuses a command that is not there.
        os.makedirs(os.path.dirname(self.argv[0]), exist_ok=True)
        os.symlink(os.path.abspath(NODE), self.argv[0])

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_systemd_analyze_verify_reports_nothing(self):
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(self.env, XDG_RUNTIME_DIR=runtime)
        out = subprocess.run(["systemd-analyze", "verify", "--user", UNIT], env=env, capture_output=True,
                             text=True, timeout=60)
        # A setting systemd cannot parse is only a warning, with status 0.
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))

    def test_the_readme_shows_the_unit_as_it_is(self):
        with open(UNIT) as f:
            lines = [line.rstrip("\n") for line in f if not line.startswith("#")]
        shown = "\n".join(f"    {line}" if line else "" for line in lines).strip("\n")
        with open(os.path.join(TOP, "README.md")) as f:
            self.assertIn(shown, f.read())

    def test_the_agent_runs_with_the_units_command_folder_and_environment(self):
        workdir = self.settings["WorkingDirectory"][0].replace("%h", self.home)
        config = next(a for a in self.argv if a.endswith(".toml"))
        self.assertEqual(os.path.dirname(config), workdir)
        # A port that refuses connections: the agent only has to get as far as trying.
        held = socket.socket()
        self.addCleanup(held.close)
        held.bind(("127.0.0.1", 0))
        port = held.getsockname()[1]
        self.write(config, f'coordinator_url = "ws://127.0.0.1:{port}/node/ws"\n'
                           'backend_url = "http://127.0.0.1:9"\nbenchmark_on_connect = false\n'
                           'identity_path = "key/node_identity.key"\n')
        env = {k: v for k, v in self.env.items() if k != "NO_COLOR"}
        for assignment in self.settings.get("Environment", []):
            key, _, value = assignment.partition("=")
            env[key] = value
        log = os.path.join(self.dir, "journal.txt")
        with open(log, "wb") as journal:
            agent = subprocess.Popen(self.argv, cwd=workdir, env=env, stdout=journal,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            def read():
                with open(log, "rb") as f:
                    return f.read()
            self.assertTrue(wait_until(lambda: b"connection error" in read(), 20), read())
        finally:
            agent.kill()
            agent.wait(10)
        text = read()
        self.assertNotIn(b"config file not found", text)
        self.assertNotIn(b"\x1b[", text, "colour codes would land in the journal as text")
        # A relative identity_path is taken against the working folder the unit sets.
        self.assertTrue(os.path.isfile(os.path.join(workdir, "key", "node_identity.key")))


if __name__ == "__main__":
    result = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]], exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped else 0)
