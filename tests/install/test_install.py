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


if __name__ == "__main__":
    unittest.main()
