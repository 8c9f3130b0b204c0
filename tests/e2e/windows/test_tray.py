"""velloc-tray.exe under Wine on a virtual display, with Wine's own notification area: the icon,
its tooltip, the menu's texts and states, START SHARING and STOP SHARING with a stand-in agent that starts a
child of its own, the status poll, "Open dashboard" through Wine's browser hook, and Quit. Driven with xdotool.

Wine does not let one process read another's menu, so the menu is checked by its picture: the
stand-in tool draws a menu of its own with the expected texts and states at the same place, and
the two pictures must be equal pixel for pixel."""
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from wine import FAKE_TOOL, WINE, WinePrefix, exe, install_fake, read_calls, running, wait_until, win_path

from test_link import refused_port  # noqa: E402 - found through the path that wine sets

TRAY_EXE = exe("velloc-tray.exe")
NODE_EXE = exe("velloc-node.exe")
PREFIX = None
XVFB = None
DISPLAY = None
WORK = None

# Where the items sit below the menu's top edge, in pixels, with Wine's default theme: their
# centres, and a column well inside the text.
ITEM_Y = {"status": 12, "start": 37, "stop": 54, "dashboard": 79, "quit": 96}
ITEM_X = 40

STOPPED = ["~Status: stopped", "-", "+START SHARING", "~STOP SHARING", "-", "+Open dashboard", "+Quit"]
SHARING = ["~Status: SHARING", "-", "~START SHARING", "+STOP SHARING", "-", "+Open dashboard", "+Quit"]


def free_display():
    for n in range(71, 120):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise RuntimeError("no free X display number")


def setUpModule():
    global PREFIX, XVFB, DISPLAY, WORK
    needed = [TRAY_EXE, FAKE_TOOL, WINE]
    if not all(os.path.exists(p) for p in needed) or not (shutil.which("Xvfb") and shutil.which("xdotool")
                                                         and shutil.which("xwd")):
        raise unittest.SkipTest("needs velloc-tray.exe, fake-tool.exe, Wine, Xvfb, xdotool and xwd")
    n = free_display()
    XVFB = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    DISPLAY = f":{n}"
    if not wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}"), 10):
        raise RuntimeError("Xvfb did not start")
    WORK = tempfile.mkdtemp(prefix="velloc-e2e-tray-")
    PREFIX = WinePrefix("wine-e2e-tray", display=DISPLAY).start()
    # Wine's stand-in for the default browser runs the programs named here.
    browser = os.path.join(WORK, "browser.sh")
    with open(browser, "w") as f:
        f.write(f'#!/bin/sh\necho "$@" >> "{WORK}/browser.log"\n')
    os.chmod(browser, 0o755)
    PREFIX.reg_add(r"HKCU\Software\Wine\WineBrowser", "Browsers", "REG_SZ", browser)


def tearDownModule():
    if PREFIX is not None:
        PREFIX.run("reg", "delete", r"HKCU\Software\Wine\WineBrowser", "/f")
        PREFIX.stop()
    if XVFB is not None:
        XVFB.terminate()  # lets it remove its lock file
        XVFB.wait(10)
    if WORK:
        shutil.rmtree(WORK, True)


def x(*args):
    return subprocess.run(["xdotool", *args], env={"DISPLAY": DISPLAY}, capture_output=True, timeout=10,
                          check=False).stdout.decode()


def geometry(window):
    out = subprocess.run(["xwininfo", "-id", window], env={"DISPLAY": DISPLAY}, capture_output=True,
                         timeout=10).stdout.decode()
    values = {}
    for line in out.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                values[key] = int(line.split(":")[1])
        if line.startswith("Map State:"):
            values["mapped"] = "IsViewable" in line
    return (values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"], values["Height"],
            values.get("mapped", False))


def visible_windows():
    ids = x("search", "--onlyvisible", "--name", "").split()
    out = []
    for w in ids:
        try:
            gx, gy, gw, gh, mapped = geometry(w)
        except (KeyError, subprocess.TimeoutExpired):
            continue
        # Not the root, nor the 1-pixel windows that Wine maps for hidden ones (the real agent has some).
        if mapped and (gw, gh) != (1024, 768) and gw > 1 and gh > 1:
            out.append((w, x("getwindowname", w).strip(), (gx, gy, gw, gh)))
    return out


def tray_window():
    for w, name, box in visible_windows():
        if name == "Wine System Tray":
            return box
    return None


def popup_menu():
    """The box of the one visible window that is neither the root nor the tray."""
    boxes = [box for w, name, box in visible_windows() if name != "Wine System Tray"]
    return boxes[0] if len(boxes) == 1 else None


def screen():
    """The screen as rows of pixels, four bytes each as the X server keeps them (an xwd dump of
    the root window): fine for telling pictures apart, which is all the tests do."""
    data = subprocess.run(["xwd", "-root", "-silent"], env={"DISPLAY": DISPLAY}, capture_output=True,
                          timeout=10).stdout
    header = struct.unpack(">25I", data[:100])
    header_size, height, bytes_per_line, ncolors = header[0], header[5], header[12], header[19]
    pixels = data[header_size + ncolors * 12:]
    return [pixels[y * bytes_per_line:(y + 1) * bytes_per_line] for y in range(height)]


def crop(rows, box):
    bx, by, bw, bh = box
    return [row[bx * 4:(bx + bw) * 4] for row in rows[by:by + bh]]


def colours(rows):
    return {row[i:i + 4] for row in rows for i in range(0, len(row), 4)}


def parse_command_line(line):
    """Arguments of a Windows command line by the rules of the C runtime (CommandLineToArgvW)."""
    args, i, n = [], 0, len(line)
    # The program name: up to the next blank, or between quotes, with no escapes.
    if line.startswith('"'):
        end = line.index('"', 1)
        args.append(line[1:end])
        i = end + 1
    else:
        end = line.find(" ")
        end = n if end < 0 else end
        args.append(line[:end])
        i = end
    while i < n:
        while i < n and line[i] in " \t":
            i += 1
        if i >= n:
            break
        arg, quoted = "", False
        while i < n and (quoted or line[i] not in " \t"):
            slashes = 0
            while i < n and line[i] == "\\":
                slashes += 1
                i += 1
            if i < n and line[i] == '"':
                arg += "\\" * (slashes // 2)
                if slashes % 2:
                    arg += '"'
                elif quoted and i + 1 < n and line[i + 1] == '"':
                    arg += '"'
                    i += 1
                else:
                    quoted = not quoted
                i += 1
            else:
                arg += "\\" * slashes
                if i < n and (quoted or line[i] not in " \t"):
                    arg += line[i]
                    i += 1
        args.append(arg)
    return args


@unittest.skipUnless(os.path.exists(TRAY_EXE), "velloc-tray.exe is not built")
class TrayUnderWineTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velloc-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.agents = os.path.join(self.dir, "agent")
        self.agent = install_fake(self.agents, "velloc-node")
        install_fake(self.agents, "child")
        self.probe = install_fake(os.path.join(self.dir, "tools"), "probe")
        self.config = os.path.join(self.dir, "my cfg", "node.toml")
        os.makedirs(os.path.dirname(self.config))
        self.addCleanup(self.end_agents)

    def end_agents(self):
        pids = [c["pid"] for c in read_calls(self.agents)]
        if pids:
            for pid in running(PREFIX, self.probe, pids):
                PREFIX.run("taskkill", "/F", "/PID", str(pid), timeout=30)

    def probe_lines(self, *args):
        return PREFIX.run(self.probe, *args, timeout=30).stdout.decode("utf-8").splitlines()

    def start_tray(self, *args, env=None):
        # No pipes: the agents it starts get its streams, and would hold them open.
        tray = subprocess.Popen([WINE, TRAY_EXE, *args], cwd=self.dir, env={**PREFIX.env, **(env or {})},
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def end():
            if tray.poll() is None:
                tray.kill()
            tray.wait(30)
        self.addCleanup(end)
        box = wait_until(tray_window, 30)
        self.assertIsNotNone(box, "no notification area")
        return tray, box

    def open_menu(self, tray_box, button="3"):
        tx, ty, tw, th = tray_box
        # The first icon of Wine's notification area sits at its left end.
        x("mousemove", str(tx + th // 2), str(ty + th // 2), "click", button)
        # Away from the icon, so that its tooltip goes, and from the menu, so that no item is lit.
        x("mousemove", "1000", "760")
        menu = wait_until(popup_menu, 10)
        self.assertIsNotNone(menu, "the menu did not open")
        time.sleep(0.3)  # drawn
        return menu

    def close_menu(self):
        # A click beside the menu closes it. (Keys would go to the window under the pointer: the
        # virtual display has no window manager to keep the focus on the menu.)
        x("mousemove", "1000", "760", "click", "1")
        self.assertTrue(wait_until(lambda: popup_menu() is None, 10))

    def assert_menu_shows(self, tray_box, entries, button="3"):
        """Opens the tray's menu and compares it with the stand-in's menu of `entries`."""
        menu = self.open_menu(tray_box, button)
        actual = crop(screen(), menu)
        self.close_menu()
        reference = subprocess.Popen([WINE, self.probe, "menu", str(menu[0]), str(menu[1]), "4000", *entries],
                                     env=PREFIX.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        try:
            ref_box = wait_until(popup_menu, 15)
            self.assertEqual(ref_box, menu, "the reference menu has another size")
            time.sleep(0.3)
            expected = crop(screen(), ref_box)
        finally:
            reference.wait(30)
        self.assertTrue(actual == expected, f"the menu does not show {entries}")
        return menu

    def pick(self, tray_box, item):
        menu = self.open_menu(tray_box)
        x("mousemove", str(menu[0] + ITEM_X), str(menu[1] + ITEM_Y[item]), "click", "1")
        wait_until(lambda: popup_menu() is None, 10)

    def agent_calls(self):
        return [c for c in read_calls(self.agents) if c["tool"] == "velloc-node"]

    def test_menu_start_stop_dashboard_and_quit(self):
        tray, box = self.start_tray("--node-exe", win_path(self.agent), "-c", win_path(self.config),
                                    "--dashboard", "http://127.0.0.1:9/dashboard?from=tray")
        # The icon: the logo's pixels in the notification area, not its empty background.
        icon_box = (box[0], box[1], box[3], box[3])
        icon = crop(screen(), icon_box)
        self.assertGreater(len(colours(icon)), 8)

        with self.subTest("the tooltip"):
            x("mousemove", str(box[0] + box[3] // 2), str(box[1] + box[3] // 2))
            tips = wait_until(lambda: "Tavrix \u2014 GPU sharing" in self.probe_lines("tips"), 10)
            self.assertTrue(tips, self.probe_lines("tips"))
            x("mousemove", "1000", "760")

        with self.subTest("stopped at start; a left click opens the menu too"):
            self.assert_menu_shows(box, STOPPED)
            self.assert_menu_shows(box, STOPPED, button="1")
        self.assertEqual(self.agent_calls(), [])

        with self.subTest("START SHARING starts the agent hidden, in the configuration's folder"):
            self.pick(box, "start")
            calls = wait_until(lambda: len(read_calls(self.agents)) >= 2 and read_calls(self.agents), 15)
            agent = next(c for c in calls if c["tool"] == "velloc-node")
            child = next(c for c in calls if c["tool"] == "child")
            self.assertEqual(parse_command_line(agent["command_line"])[1:],
                             ["--config", win_path(self.config), "run"])
            self.assertEqual(agent["cwd"].rstrip("\\"), win_path(os.path.dirname(self.config)))
            self.assertEqual(child["ppid"], agent["pid"])
            self.assert_menu_shows(box, SHARING)

        with self.subTest("START SHARING is disabled while sharing: a click on it does nothing"):
            self.pick(box, "start")
            time.sleep(0.5)
            self.assertEqual(len(self.agent_calls()), 1)

        with self.subTest("STOP SHARING ends the agent and what it started"):
            pids = [agent["pid"], child["pid"]]
            self.assertEqual(running(PREFIX, self.probe, pids), set(pids))
            self.pick(box, "stop")
            self.assertTrue(wait_until(lambda: not running(PREFIX, self.probe, pids), 10))
            self.assert_menu_shows(box, STOPPED)

        with self.subTest("an agent that ends by itself shows as stopped after the next poll"):
            self.pick(box, "start")
            again = wait_until(lambda: len(self.agent_calls()) >= 2 and self.agent_calls()[1], 15)
            self.assertTrue(again)
            self.assert_menu_shows(box, SHARING)
            child = wait_until(lambda: next((c for c in read_calls(self.agents)
                                             if c["tool"] == "child" and c["ppid"] == again["pid"]), None), 10)
            for pid in (child["pid"], again["pid"]):
                PREFIX.run("taskkill", "/F", "/PID", str(pid), timeout=30)
            time.sleep(3.6)  # the status poll comes every 3 s
            self.assert_menu_shows(box, STOPPED)

        with self.subTest("Open dashboard hands the text to the default browser"):
            self.pick(box, "dashboard")
            log = os.path.join(WORK, "browser.log")
            self.assertTrue(wait_until(lambda: os.path.exists(log), 15))
            with open(log) as f:
                self.assertIn("http://127.0.0.1:9/dashboard?from=tray", f.read())

        with self.subTest("Quit stops the agent and ends the tray with status 0"):
            self.pick(box, "start")
            last = wait_until(lambda: len(self.agent_calls()) >= 3 and self.agent_calls()[2], 15)
            self.pick(box, "quit")
            tray.wait(20)
            self.assertEqual(tray.returncode, 0)
            self.assertEqual(running(PREFIX, self.probe, [last["pid"]]), set())


    @unittest.skipUnless(os.path.exists(NODE_EXE), "velloc-node.exe is not built")
    def test_stop_sharing_leaves_the_lm_studio_server_running(self):
        # The real agent, with an LM Studio backend that does not answer: its watchdog finds the
        # stand-in "lms" on PATH at once and runs "lms server start", which leaves a server.
        tools = os.path.join(self.dir, "lms")
        install_fake(tools, "lms")
        install_fake(tools, "child")
        backend_port, coordinator_port = refused_port(), refused_port()
        with open(self.config, "w") as f:
            f.write(f'coordinator_url = "ws://127.0.0.1:{coordinator_port}/node/ws"\n'
                    f'backend_url = "http://127.0.0.1:{backend_port}"\n'
                    'backend_kind = "lmstudio"\n'
                    'identity_path = "id.key"\n')
        self.addCleanup(self.end_calls_of, tools)
        tray, box = self.start_tray("--node-exe", win_path(NODE_EXE), "-c", win_path(self.config),
                                    env={"WINEPATH": win_path(tools)})
        self.pick(box, "start")
        calls = wait_until(lambda: len(read_calls(tools)) >= 2 and read_calls(tools), 90)
        self.assertTrue(calls, "the watchdog started no server")
        lms = next(c for c in calls if c["tool"] == "lms")
        server = next(c for c in calls if c["tool"] == "child")
        self.assertTrue(lms["command_line"].endswith(f" server start --port {backend_port}"), lms["command_line"])
        self.assertEqual(server["ppid"], lms["pid"])
        agent = lms["ppid"]
        self.assertEqual(running(PREFIX, self.probe, [agent, lms["pid"], server["pid"]]),
                         {agent, lms["pid"], server["pid"]})

        self.pick(box, "stop")
        self.assertTrue(wait_until(lambda: agent not in running(PREFIX, self.probe, [agent]), 10),
                        "STOP SHARING did not end the agent")
        time.sleep(1)
        self.assertEqual(running(PREFIX, self.probe, [lms["pid"], server["pid"]]), {lms["pid"], server["pid"]},
                         "STOP SHARING ended LM Studio's server")
        self.pick(box, "quit")
        tray.wait(20)
        self.assertEqual(running(PREFIX, self.probe, [server["pid"]]), {server["pid"]})

    def end_calls_of(self, folder):
        pids = [c["pid"] for c in read_calls(folder)]
        for pid in running(PREFIX, self.probe, pids) if pids else ():
            PREFIX.run("taskkill", "/F", "/PID", str(pid), timeout=30)


if __name__ == "__main__":
    unittest.main()
