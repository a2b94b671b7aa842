#!/usr/bin/env python3
"""End-to-end tests of brindle_desktop on a virtual display. Run by CTest as

    xvfb-run -a -s "-screen 0 1280x800x24 -fbdir FBDIR" dbus-run-session -- \
        python3 desktop_gui_test.py CASE --desktop PROGRAM --fbdir FBDIR [--service PROGRAM]

Each case uses its own XDG_CONFIG_HOME, so no autostart entry or state lands in a real profile.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_harness as h  # noqa: E402
from desktop_harness import check  # noqa: E402

PICKER_TITLE = "Select your local project folder"


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def answer_picker(key, fbdir=None):
    window = h.wait_for("the folder picker", lambda: xdotool("search", "--name", PICKER_TITLE))
    time.sleep(0.5)  # let it settle before it gets keys
    if fbdir:
        h.take_screenshot(fbdir, "desktop-folder-picker.png")
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--window", window, key)


def case_bridge(args, home):
    """The fixture page: the page global, refused commands, blocked navigation, the folder picker
    (chosen and cancelled), the tray, the autostart entry and the exit through the tray."""
    token = "t\"o\\k'1"  # visible ASCII: a token the service could hand out, quotes and all
    os.makedirs(os.path.join(home, "brindle"))
    with open(os.path.join(home, "brindle", "api-token"), "w") as f:
        f.write(f"  {token}\r\n")
    # The picker opens in the current folder; the one to choose has a blank in its name.
    pick = os.path.join(home, "pick me")
    os.makedirs(pick)
    settings = os.path.join(home, "glib-2.0", "settings")
    os.makedirs(settings)
    with open(os.path.join(settings, "keyfile"), "w") as f:
        f.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")

    recorder = h.Recorder()
    os.chdir(pick)
    desktop = h.Desktop(args.desktop, home, {"BRINDLE_ADDR": recorder.addr,
                                             "GSETTINGS_BACKEND": "keyfile"})
    try:
        # No service beside the fixture program: reported, and the window opens all the same.
        desktop.wait_stderr(r"^failed to spawn brindled: No such file or directory \(os error 2\)$")
        page_global = h.wait_for("the page's first report", lambda: recorder.report("global"))
        check(page_global == {"addr": recorder.addr, "token": token}, f"page global: {page_global}")

        refused = h.wait_for("the refused calls", lambda: recorder.report("refused"))
        for key, cmd in (("shell", "plugin:shell|open"), ("updater", "plugin:updater|check"),
                         ("save", "plugin:dialog|save")):
            check(refused[key] == {"ok": False, "error": f"command {cmd} is not allowed"},
                  f"{cmd}: {refused[key]}")

        still = h.wait_for("the page after the navigation attempts",
                           lambda: recorder.report("still-here"))
        check(still == {"href": "brindle://localhost/"}, f"the page navigated away: {still}")
        check("/framed" not in recorder.paths() and "/navigated" not in recorder.paths(),
              f"a foreign page was loaded: {recorder.paths()}")

        main_window = xdotool("search", "--onlyvisible", "--name", "^Brindle$").split()
        check(len(main_window) == 1, f"main windows: {main_window}")
        geometry = xdotool("getwindowgeometry", main_window[0])
        check("Geometry: 840x660" in geometry, f"main window: {geometry}")

        answer_picker("alt+s", args.fbdir)
        picked = h.wait_for("the chosen folder", lambda: recorder.report("picked"))
        check(picked == {"ok": True, "value": pick}, f"picked: {picked}")
        answer_picker("Escape")
        cancelled = h.wait_for("the cancelled pick", lambda: recorder.report("cancelled"))
        check(cancelled == {"ok": True, "value": None}, f"cancelled: {cancelled}")

        # The tray: title, the two items, the 16 x 16 icon in a private folder; no tooltip.
        _, items = desktop.tray_items()
        check(set(items) >= {"Open Brindle", "Quit Brindle"}, f"tray items: {items}")
        check("'Brindle'" in desktop.tray_property("Title"), "tray title")
        icon_dir = desktop.tray_property("IconThemePath").split("'")[1]
        icon_name = desktop.tray_property("IconName").split("'")[1]
        check(png_size(os.path.join(icon_dir, icon_name + ".png")) == (16, 16), "tray icon size")
        check(os.stat(icon_dir).st_mode & 0o777 == 0o700, "tray icon folder is not private")

        with open(os.path.join(home, "autostart", "brindle.desktop")) as f:
            entry = f.read()
        check(f'Exec="{os.path.realpath(args.desktop)}"\n' in entry, f"autostart entry: {entry}")
        check("Hidden" not in entry and "Name=Brindle\n" in entry, f"autostart entry: {entry}")

        desktop.click_tray("Open Brindle")
        check(desktop.process.poll() is None, "Open Brindle ended the program")
        desktop.click_tray("Quit Brindle")
        status = desktop.process.wait(timeout=10)
        check(status == 0, f"exit status after Quit Brindle: {status}")
        check(not os.path.exists(icon_dir), "the runtime folder was left behind")
        check(not any(l.startswith("[brindled]") for l in desktop.stderr_lines()), "relay lines")
    finally:
        desktop.stop()


CASES = {"bridge": case_bridge}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--desktop", required=True)
    parser.add_argument("--fbdir", required=True)
    parser.add_argument("--service")
    parser.add_argument("--stub")
    args = parser.parse_args()
    home = h.private_config_home()
    os.environ["XDG_RUNTIME_DIR"] = os.path.join(home, "runtime")
    os.makedirs(os.environ["XDG_RUNTIME_DIR"], mode=0o700)
    try:
        CASES[args.case](args, home)
        print(f"desktop {args.case}: passed")
    except Exception as failure:  # noqa: BLE001 - any failure fails the case, with its text
        print(f"desktop {args.case}: FAILED: {type(failure).__name__}: {failure}")
        return 1
    finally:
        os.chdir("/")
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
