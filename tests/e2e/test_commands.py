"""The agent's one-shot commands and start-up, run as a real process in a sandbox folder."""
import json
import os
import re
import resource
import socket
import stat
import subprocess

from support import NODE, SandboxTest

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: ")
RFC8032_SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
RFC8032_ID = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="

REPORT_KEYS = ["hostname", "os", "os_version", "cpu_model", "cpu_physical_cores", "cpu_logical_cores",
               "total_ram_mb", "available_ram_mb", "disks", "gpus", "region", "local_ips"]


class CommandLineTest(SandboxTest):
    def test_version_and_help(self):
        for args in (["--version"], ["-V"]):
            r = self.node(*args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"velloc-node 0.1.0\n", b""), args)
        for args in (["-h"], ["--help"], ["help"], ["help", "detect"], ["detect", "--help"]):
            r = self.node(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertEqual(r.stderr, b"", args)
            self.assertIn(b"Usage: velloc-node", r.stdout, args)
        self.assertIn(b"Detect hardware and print the report as JSON", self.node("help", "detect").stdout)

    def test_usage_errors_exit_2_on_stderr(self):
        cases = [
            ["run", "--config", "x.toml"],
            ["-c", "a", "-c", "b"],
            ["DETECT"],
            ["--bogus"],
            ["detect", "extra"],
            ["--config"],
        ]
        for args in cases:
            r = self.node(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, b"", args)
            self.assertTrue(r.stderr.startswith(b"error: "), (args, r.stderr))
            self.assertIn(b"For more information, try '--help'.", r.stderr, args)


class DetectTest(SandboxTest):
    def test_detect_without_config_warns_then_prints_report(self):
        r = self.node("detect")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        first, rest = out.split("\n", 1)
        self.assertRegex(first, LINE)
        self.assertTrue(first.endswith(" WARN velloc_node::config: config file not found, using defaults config=node.toml"),
                        first)
        self.assertTrue(rest.startswith("{\n  \"hostname\": "), rest[:40])
        self.assertTrue(rest.endswith("\n}\n"))
        report = json.loads(rest)
        self.assertEqual(list(report), REPORT_KEYS)
        self.assertEqual(report["os"], "Linux")
        self.assertIsNone(report["region"])
        self.assertGreater(report["cpu_logical_cores"], 0)
        self.assertGreater(report["total_ram_mb"], 0)
        for ip in report["local_ips"]:
            self.assertRegex(ip, r"^\d+\.\d+\.\d+\.\d+$")
            self.assertFalse(ip.startswith("127."))
        for disk in report["disks"]:
            self.assertEqual(list(disk), ["mount", "total_gb", "available_gb"])

    def test_empty_log_filter_prints_only_the_report(self):
        r = self.node("detect", env={"VELLOC_LOG": ""})
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b"{\n"), r.stdout[:80])
        json.loads(r.stdout)

    def test_colour_unless_no_color(self):
        coloured = self.node("detect", env={"NO_COLOR": None}).stdout
        self.assertIn(b"\x1b[", coloured.split(b"\n", 1)[0])
        self.assertIn(b"\x1b[", self.node("detect", env={"NO_COLOR": ""}).stdout.split(b"\n", 1)[0])
        self.assertNotIn(b"\x1b[", self.node("detect").stdout)


class IdTest(SandboxTest):
    def key_path(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "Velloc", "node_identity.key")

    def test_id_creates_the_key_once_and_prints_the_same_id(self):
        first = self.node("id", env={"VELLOC_LOG": "info"})
        self.assertEqual(first.returncode, 0, first.stderr)
        lines = first.stdout.decode().splitlines()
        node_id = lines[-1]
        self.assertEqual(len(node_id), 44)
        self.assertTrue(node_id.endswith("="))
        generated = [l for l in lines if "generated new node identity" in l]
        self.assertEqual(len(generated), 1)
        self.assertIn(" INFO velloc_node::identity: generated new node identity path=" + self.key_path(), generated[0])
        st = os.stat(self.key_path())
        self.assertEqual(st.st_size, 32)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)

        second = self.node("id")
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stdout.decode().splitlines()[-1], node_id)
        self.assertNotIn(b"generated new node identity", second.stdout)

    def test_rfc8032_seed_gives_its_public_key(self):
        self.write("keys/id.key", RFC8032_SEED)
        self.write("node.toml", 'identity_path = "keys/id.key"\n')
        r = self.node("id")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, (RFC8032_ID + "\n").encode(), b""))

    def test_corrupt_key_file_is_refused_and_kept(self):
        self.write("node.toml", 'identity_path = "short.key"\n')
        for size in (0, 31, 33):
            path = self.write("short.key", b"\x01" * size)
            r = self.node("id")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, b"Error: identity file is corrupt (expected 32 bytes)\n")
            self.assertEqual(os.path.getsize(path), size)


class ConfigErrorTest(SandboxTest):
    def test_broken_config_fails_every_subcommand(self):
        self.write("node.toml", "max_concurrent_jobs = 2\nbogus = 1\n")
        for cmd in ("detect", "id", "run"):
            r = self.node(cmd)
            self.assertEqual(r.returncode, 1, cmd)
            self.assertEqual(r.stdout, b"", cmd)
            err = r.stderr.decode()
            self.assertTrue(err.startswith("Error: parsing config node.toml\n\nCaused by:\n"
                                           "    TOML parse error at line 2, column 1\n"), err)
            self.assertIn("unknown field `bogus`, expected one of `coordinator_url`", err)

    def test_folder_at_config_path(self):
        os.makedirs(os.path.join(self.dir, "cfg.toml"))
        r = self.node("--config", "cfg.toml", "detect")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(b"Error: reading config cfg.toml\n\nCaused by:\n    "), r.stderr)


class OutputFailureTest(SandboxTest):
    def test_unwritable_stdout_fails_the_command(self):
        # A report or node id that cannot be written is a failed command, and so is a log line
        # that cannot be written reported by the logger on standard error.
        for cmd in ("detect", "id"):
            with open("/dev/full", "wb") as full:
                r = subprocess.run([NODE, cmd], cwd=self.dir, env=self.env, stdout=full,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
            self.assertEqual(r.returncode, 1, cmd)
            err = r.stderr.decode()
            self.assertIn("logger: failed to write event: ", err, cmd)
            self.assertTrue(err.endswith("Error: writing to standard output\n\nCaused by:\n"
                                         "    No space left on device\n"), (cmd, err))


class ClosedStandardStreamsTest(SandboxTest):
    def test_closed_descriptors_are_the_null_device(self):
        # Started without some of its standard descriptors, the agent must not let the lock file
        # (or a socket) take their numbers: its log would go into that file.
        cases = [
            ("standard output closed", [1]),
            ("all three closed", [0, 1, 2]),
            ("standard input closed", [0]),
        ]
        for name, closed in cases:
            with self.subTest(name), socket.socket() as coordinator:
                coordinator.bind(("127.0.0.1", 0))
                coordinator.listen()
                coordinator.settimeout(15)
                port = coordinator.getsockname()[1]
                data = os.path.join(self.dir, name.replace(" ", "-"))
                self.write("node.toml", f'coordinator_url = "ws://127.0.0.1:{port}/node/ws"\n'
                                        'backend_kind = "llamacpp"\n')
                proc = subprocess.Popen([NODE, "run"], cwd=self.dir, env={**self.env, "XDG_DATA_HOME": data},
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=lambda: [os.close(n) for n in closed])
                try:
                    # Two connection attempts: the first one's failure and the back-off are logged.
                    for _ in range(2):
                        conn, _ = coordinator.accept()
                        conn.close()
                    for n in closed:
                        self.assertEqual(os.readlink(f"/proc/{proc.pid}/fd/{n}"), "/dev/null", n)
                    self.assertEqual(os.path.getsize(os.path.join(data, "Velloc", "node.lock")), 0)
                finally:
                    proc.kill()
                    proc.wait(10)


class RuntimeStartFailureTest(SandboxTest):
    def test_thread_limit_ends_with_101_at_any_point(self):
        # An address-space limit lets a few of the runtime's threads start (their stacks are the
        # bulk of it) and then refuses the next: from the first thread to the last, the agent
        # must stop what it started and exit with 101, never hang or abort.
        with open(os.path.join(os.environ.get("VELLOC_BUILD_DIR", ""), "CMakeCache.txt")) as cache:
            if "-fsanitize" in cache.read():
                self.skipTest("a sanitizer runtime reserves more address space than any limit here")
        outcomes = set()
        for megabytes in range(16, 264, 8):
            limit = megabytes << 20
            r = subprocess.run([NODE, "id"], cwd=self.dir, env=self.env, capture_output=True, timeout=20,
                               stdin=subprocess.DEVNULL,
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
            outcomes.add(r.returncode)
            if r.returncode == 101:
                self.assertRegex(r.stderr, rb"^Failed building the Runtime: [^\n]+\n$", megabytes)
            else:
                # Built, then the command ran (or failed cleanly on memory).
                self.assertIn(r.returncode, (0, 1), (megabytes, r.stderr))
        self.assertIn(101, outcomes)
