"""`cmake --install` into a scratch prefix: the layout a user gets, and that the installed desktop
starts the service installed beside it.

Run by CTest with BRINDLE_BUILD_DIR (the build folder) and BRINDLE_HAS_DESKTOP (1 when the
desktop program is built)."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("BRINDLE_BUILD_DIR", "")
HAS_DESKTOP = os.environ.get("BRINDLE_HAS_DESKTOP") == "1"
APP_ID = "com.quarrystone.brindle"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def exec_arguments(value):
    """Splits an Exec value as the desktop entry rules say: the string escape of the file first
    (a doubled backslash), then arguments quoted with double quotes, inside which a backslash
    escapes one of the four characters " ` $ \\."""
    value = value.replace("\\\\", "\\")
    args, current, quoted, i = [], None, False, 0
    while i < len(value):
        c = value[i]
        if quoted and c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
            current += value[i + 1]
            i += 1
        elif c == '"':
            quoted = not quoted
            current = current or ""
        elif c == " " and not quoted:
            if current is not None:
                args.append(current)
            current = None
        else:
            current = (current or "") + c
        i += 1
    if quoted:
        raise AssertionError(f"unbalanced quotes in {value!r}")
    if current is not None:
        args.append(current)
    return args


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                entry[key] = value
    return entry


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD:
            raise unittest.SkipTest("BRINDLE_BUILD_DIR is not set")
        cls.scratch = tempfile.mkdtemp(prefix="brindle-install-")
        # A prefix with a blank and a "$": the launcher must still name the program exactly.
        cls.prefix = os.path.join(cls.scratch, "opt brindle$1")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_programs_side_by_side(self):
        programs = ["brindled"] + (["brindle_desktop"] if HAS_DESKTOP else [])
        for name in programs:
            path = os.path.join(self.prefix, "bin", name)
            self.assertTrue(os.access(path, os.X_OK), f"{path} is an executable")
        self.assertEqual(sorted(os.listdir(os.path.join(self.prefix, "bin"))), sorted(programs))

    def test_launcher_starts_the_installed_desktop(self):
        launcher = os.path.join(self.prefix, "share/applications", f"{APP_ID}.desktop")
        if shutil.which("desktop-file-validate"):
            subprocess.run(["desktop-file-validate", launcher], check=True)
        entry = desktop_entry(launcher)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Brindle")
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertEqual(exec_arguments(entry["Exec"]),
                         [os.path.join(self.prefix, "bin/brindle_desktop")])

    def test_icons_in_every_size(self):
        root = os.path.join(self.prefix, "share/icons/hicolor")
        sizes = sorted(os.listdir(root), key=lambda s: int(s.split("x")[0]))
        self.assertEqual(sizes, ["16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128",
                                 "256x256"])
        for size in sizes:
            n = int(size.split("x")[0])
            self.assertEqual(png_size(os.path.join(root, size, "apps", f"{APP_ID}.png")), (n, n))


    @unittest.skipUnless(HAS_DESKTOP, "the desktop program is not built")
    def test_installed_desktop_starts_the_service_beside_it(self):
        home = os.path.join(self.scratch, "home")
        config_home = os.path.join(self.scratch, "config")
        os.makedirs(os.path.join(config_home, "brindle"), mode=0o700)
        os.makedirs(home)
        port = free_port()
        with open(os.path.join(config_home, "brindle", "config.toml"), "w") as f:
            f.write(f'server_url = "http://127.0.0.1:9"\nuser = "alice"\n'
                    f'bind = "127.0.0.1:{port}"\n')
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "DISPLAY"))}
        env.update(HOME=home, XDG_CONFIG_HOME=config_home, NO_COLOR="1",
                   BRINDLE_ADDR=f"127.0.0.1:{port}")
        desktop = subprocess.Popen(
            ["xvfb-run", "-a", "dbus-run-session", "--",
             os.path.join(self.prefix, "bin/brindle_desktop")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        service = os.path.join(self.prefix, "bin/brindled")
        try:
            found = []
            deadline = time.monotonic() + 30
            while not found and time.monotonic() < deadline and desktop.poll() is None:
                found = processes_of(service, config_home)
                time.sleep(0.1)
            self.assertEqual(len(found), 1, "one brindled from the install prefix runs")
            wait_for_listener(port)
        finally:
            os.killpg(desktop.pid, 15)
            _, relayed = desktop.communicate(timeout=30)
            for pid in processes_of(service, config_home):
                os.kill(pid, 9)
        # It is the desktop's own child: its output came back through the desktop.
        self.assertIn("[brindled] ", relayed)
        self.assertIn(f"listening on 127.0.0.1:{port}", relayed)


def wait_for_listener(port, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def processes_of(program, config_home):
    """Ids of the running processes of `program` whose XDG_CONFIG_HOME is `config_home`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != program:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if f"XDG_CONFIG_HOME={config_home}".encode() in environ:
            found.append(int(pid))
    return found


if __name__ == "__main__":
    unittest.main()
