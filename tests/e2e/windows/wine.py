"""Running the Windows programs under Wine for the end-to-end tests.

Each test module gets a Wine prefix of its own beside the build (its programs may replace tools in
the prefix's system folder, and the tray needs one whose desktop runs on the module's own virtual
display), with one Wine server for the module's whole run, started with no standard streams so
that no test's output pipe is held open by Wine's background services."""
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the shared fixtures of tests/e2e

BUILD = os.environ.get("VELLOC_WIN_BUILD_DIR", "")
FAKE_TOOL = os.environ.get("VELLOC_FAKE_TOOL", "")
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"


def win_path(path):
    """The Windows form of a host path (Wine maps the host's root to drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def exe(name):
    return os.path.join(BUILD, name)


class WinePrefix:
    """A private prefix and its server; start() once per module, stop() at its end."""

    def __init__(self, name, display=None):
        self.path = os.path.join(BUILD, name)
        self.display = display
        self.env = {
            "WINEPREFIX": self.path,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree=;mshtml=",
            "PATH": "/usr/bin:/bin",
            "HOME": os.environ.get("HOME", "/root"),
        }
        if display:
            self.env["DISPLAY"] = display

    def run(self, *args, timeout=60, env=None, **kw):
        full = dict(self.env)
        full.update(env or {})
        return subprocess.run([WINE, *args], env=full, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, **kw)

    def start(self):
        os.makedirs(self.path, exist_ok=True)
        fresh = not os.path.exists(os.path.join(self.path, "system.reg"))
        subprocess.run([WINESERVER, "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        # Wine's services start with the first program; started here, none of them inherits a
        # test's pipes.
        subprocess.run([WINE, "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        if fresh:
            # A new prefix says Windows 7; the programs are for Windows 10 and later.
            subprocess.run([WINE, "winecfg", "/v", "win10"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        return self

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        subprocess.run([WINESERVER, "-w"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)

    def system32(self):
        return os.path.join(self.path, "drive_c", "windows", "system32")

    def reg_add(self, key, name, kind, data):
        r = self.run("reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f")
        if r.returncode != 0:
            raise RuntimeError(f"reg add {key} {name} failed: {r.stdout!r} {r.stderr!r}")


def install_fake(folder, name):
    """A copy of the fake tool under `name` (".exe" added) in `folder`; gives its path."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".exe")
    shutil.copyfile(FAKE_TOOL, path)
    return path


def read_calls(folder):
    """The calls the fake tools in `folder` recorded, oldest first (dicts, see fake_tool.cpp)."""
    import json
    path = os.path.join(folder, "calls.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def running(prefix, probe, pids):
    """The ids among `pids` of Windows processes that still run in `prefix`."""
    r = prefix.run(probe, *[str(p) for p in pids], timeout=30)
    return {int(line) for line in r.stdout.decode().split()}
