#!/usr/bin/env python3
"""End-to-end tests of brindle_desktop on a virtual display. Run by CTest as

    xvfb-run -a -s "-screen 0 1280x800x24 -fbdir FBDIR" dbus-run-session -- \
        python3 desktop_gui_test.py CASE --desktop PROGRAM --fbdir FBDIR [--service PROGRAM]

Each case uses its own XDG_CONFIG_HOME, so no autostart entry or state lands in a real profile.
"""
import argparse
import base64
import json
import os
import re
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
    # Visible ASCII of a token's length: one the service could hand out, quotes and all.
    token = "t\"o\\k'1" + "0123456789abcdef" * 2
    # Made beforehand, as a user who writes config.toml first makes it: the desktop, which may
    # start before any service, makes it private.
    state = os.path.join(home, "brindle")
    os.makedirs(state)
    os.chmod(state, 0o755)
    with open(os.path.join(state, "api-token"), "w") as f:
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
        mode = os.stat(state).st_mode & 0o777
        check(mode == 0o700, f"the state folder is {oct(mode)}")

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


class ServiceSetup:
    """A configuration for the real service against the Gitea stand-in, on a free port, and a
    recording proxy in front of it whose address the desktop hands to the page."""

    def __init__(self, home):
        self.stub, server_url = h.start_stub(os.path.join(home, "stub"))
        self.port = h.free_port()
        self.bind = f"127.0.0.1:{self.port}"
        os.makedirs(os.path.join(home, "brindle"), exist_ok=True)
        with open(os.path.join(home, "brindle", "config.toml"), "w") as f:
            f.write(f'server_url = "{server_url}"\nuser = "alice"\nbind = "{self.bind}"\n')
        self.token_file = os.path.join(home, "brindle", "api-token")
        self.proxy = h.RecordingProxy(self.port)
        self.env = {"BRINDLE_ADDR": self.proxy.addr}

    def token(self):
        with open(self.token_file) as f:
            return f.read().strip()

    def health(self):
        try:
            return h.http_get(self.bind, "/health", timeout=2)[0] == 200
        except OSError:
            return False

    def close(self):
        h.kill_all("brindled")
        self.stub.kill()
        self.stub.wait()


def service_child_of(desktop):
    return h.wait_for("the service started by the desktop", lambda: next(
        (pid for pid, parent in h.processes_named("brindled")
         if parent == desktop.process.pid), None))


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().decode("utf-8", "replace").split("\0")
    return dict(e.split("=", 1) for e in entries if "=" in e)


def mapped_files(pid):
    with open(f"/proc/{pid}/maps") as f:
        entries = [line.split(None, 5) for line in f]
    return {os.path.basename(e[5].strip()) for e in entries if len(e) == 6}


# What the desktop sets for GTK and the web engine when the user has not.
OWN_ENVIRONMENT = {"GDK_GL": "disable", "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
                   "WEBKIT_WEB_RENDER_DEVICE_FILE": "/dev/null/no-gpu"}


def case_start(args, home):
    """The desktop starts the real service, relays its output, and the page reaches the sign-in
    screen with the service's token. The settings the desktop makes for its web engine reach the
    engine's processes but not the service (nor, through it, the browser it opens for sign-in),
    one the user made reaches both, and the window's process loads no GL driver."""
    for name in OWN_ENVIRONMENT:
        os.environ.pop(name, None)
    setup = ServiceSetup(home)
    desktop = h.Desktop(args.desktop, home, dict(setup.env, JSC_useJIT="true"))
    try:
        service = service_child_of(desktop)
        desktop.wait_stderr(r"^\[brindled\] .*listening on " + re.escape(setup.bind))
        token = h.wait_for("the token file", lambda: os.path.exists(setup.token_file) and setup.token())
        status = h.wait_for("the page's sign-in status request",
                            lambda: [r for r in setup.proxy.find("GET", "/auth/status")
                                     if r["status"] is not None])
        check(status[0]["authorization"] == f"Bearer {token}",
              f"the page sent {status[0]['authorization']!r}, the service wrote {token!r}")
        check(status[0]["status"] == 200, f"/auth/status answered {status[0]['status']}")
        time.sleep(2)  # let the sign-in card render
        h.take_screenshot(args.fbdir, "desktop-sign-in.png")
        with open(os.path.join(home, "autostart", "brindle.desktop")) as f:
            check(f'Exec="{os.path.realpath(args.desktop)}"' in f.read(), "autostart entry")

        web = [pid for pid, parent in h.processes_named("WebKitWebProces")
               if parent == desktop.process.pid]
        check(len(web) == 1, f"web processes of the desktop: {web}")
        engine, service_env = environment_of(web[0]), environment_of(service)
        for name, value in OWN_ENVIRONMENT.items():
            check(engine.get(name) == value, f"the web process has {name}={engine.get(name)!r}")
            check(name not in service_env, f"the service got {name}={service_env.get(name)!r}")
        check(engine.get("JSC_useJIT") == "true" and service_env.get("JSC_useJIT") == "true",
              "the user's JSC_useJIT did not reach both the web process and the service")
        drivers = {f for f in mapped_files(desktop.process.pid)
                   if f.endswith("_dri.so") or f.startswith("libLLVM")}
        check(not drivers, f"the window's process loaded {sorted(drivers)}")
    finally:
        desktop.stop()
        setup.close()


def case_restart(args, home):
    """A second desktop ends the first one's service and starts a fresh one."""
    setup = ServiceSetup(home)
    first = h.Desktop(args.desktop, home, setup.env)
    second = None
    try:
        old = service_child_of(first)
        h.wait_for("the first service to answer", setup.health)
        second = h.Desktop(args.desktop, home, setup.env)
        new = service_child_of(second)
        check(new != old, "the second desktop did not start its own service")
        check(all(pid != old for pid, _ in h.processes_named("brindled")),
              "the first service is still running")
        h.wait_for("the fresh service to answer", setup.health)
        check(first.process.poll() is None, "the first desktop ended")
    finally:
        first.stop()
        if second:
            second.stop()
        setup.close()


def case_quit(args, home):
    """"Quit Brindle" ends the desktop with status 0 and leaves the service answering."""
    setup = ServiceSetup(home)
    desktop = h.Desktop(args.desktop, home, setup.env)
    try:
        service = service_child_of(desktop)
        h.wait_for("the service to answer", setup.health)
        desktop.click_tray("Quit Brindle")
        status = desktop.process.wait(timeout=10)
        check(status == 0, f"exit status after Quit Brindle: {status}")
        time.sleep(0.5)
        check(setup.health(), "the service stopped answering when the desktop quit")
        check(any(pid == service for pid, _ in h.processes_named("brindled")),
              "the service is gone")
        code, _ = h.http_get(setup.bind, "/auth/status", setup.token())
        check(code == 200, f"/auth/status with the token after the quit: {code}")
    finally:
        desktop.stop()
        setup.close()


# Writes its token after a while, so the desktop's start-up waits for it.
FAKE_SERVICE = """#!/bin/sh
sleep 2
mkdir -p "$XDG_CONFIG_HOME/brindle"
echo fake-token-0123456789abcdef0123456789 > "$XDG_CONFIG_HOME/brindle/api-token"
while :; do sleep 1; done
"""


def case_update(args, home):
    """A newer release: the desktop ends its own service and every other one, downloads and
    verifies the package, runs the installer and ends with status 0."""
    here = os.path.dirname(os.path.abspath(__file__))
    app = os.path.join(home, "app")
    os.makedirs(app)
    program = os.path.join(app, "brindle_desktop")
    shutil.copy(args.desktop, program)
    for folder in (app, os.path.join(home, "elsewhere")):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "brindled"), "w") as f:
            f.write(FAKE_SERVICE)
        os.chmod(os.path.join(folder, "brindled"), 0o755)
    other = None

    release = os.path.join(home, "release")
    os.makedirs(os.path.join(release, "certs"))
    marker = os.path.join(home, "installed.txt")
    with open(os.path.join(release, "installer.run"), "w") as f:
        f.write(f'#!/bin/sh\necho "$0 $*" > "{marker}"\n')
    subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(release, "k.pub"), "-s",
                    os.path.join(release, "k.key")], check=True, capture_output=True)
    subprocess.run(["minisign", "-S", "-s", os.path.join(release, "k.key"), "-m",
                    os.path.join(release, "installer.run")], check=True, capture_output=True)

    def b64(name):
        with open(os.path.join(release, name), "rb") as f:
            return base64.b64encode(f.read()).decode()

    with open(os.path.join(release, "routes.json"), "w") as f:
        json.dump({"/latest.json": {"status": 200, "file": "latest.json"},
                   "/download/installer.run": {"status": 200, "file": "installer.run"}}, f)
    server = subprocess.Popen([sys.executable, os.path.join(here, "https_server.py"), "--dir",
                               release, "--routes", os.path.join(release, "routes.json"), "--log",
                               os.path.join(release, "requests.log"), "--certs",
                               os.path.join(release, "certs"), "--note-processes", "brindled"],
                              stdout=subprocess.PIPE, text=True)
    desktop = None
    try:
        port = server.stdout.readline().strip()
        check(port.isdigit(), "the release server did not start")
        with open(os.path.join(release, "latest.json"), "w") as f:
            json.dump({"version": "v1.0.0", "platforms": {"linux-x86_64": {
                "url": f"https://127.0.0.1:{port}/download/installer.run",
                "signature": b64("installer.run.minisig")}}}, f)
        desktop = h.Desktop(program, home, {
            "BRINDLE_TEST_UPDATE_ENDPOINT": f"https://127.0.0.1:{port}/latest.json",
            "BRINDLE_TEST_UPDATE_PUBKEY": b64("k.pub"),
            "BRINDLE_TEST_UPDATE_CA": os.path.join(release, "certs", "ca.pem")})
        # A service the desktop did not start, started after its start-up ended the earlier ones.
        h.wait_for("the desktop's service", lambda: [
            p for p, parent in h.processes_named("brindled") if parent == desktop.process.pid])
        other = subprocess.Popen([os.path.join(home, "elsewhere", "brindled")],
                                 env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "other")),
                                 stdout=subprocess.DEVNULL)
        status = desktop.process.wait(timeout=60)
        lines = desktop.stderr_lines()
        check(status == 0, f"exit status {status}; stderr {lines}")
        check("update 1.0.0 available; installing\u2026" in lines, f"stderr: {lines}")
        installed = h.wait_for("the installer's marker",
                               lambda: os.path.exists(marker) and open(marker).read())
        check(installed.endswith("/installer.run --passive\n"), f"installer ran as {installed!r}")
        check(not h.processes_named("brindled"), "a service survived the update")
        with open(os.path.join(release, "requests.log")) as f:
            requests = [json.loads(line) for line in f]
        check([r["path"] for r in requests] == ["/latest.json", "/download/installer.run"],
              f"requests: {requests}")
        check(requests[0]["running"] == 2, f"services at the check: {requests[0]['running']}")
        check(requests[1]["running"] == 0, "a service was still running when the download began")
        check(not [n for n in os.listdir(os.environ["XDG_RUNTIME_DIR"]) if n.startswith("brindle-")],
              "the runtime folder was left behind")
    finally:
        if desktop:
            desktop.stop()
        server.kill()
        if other:
            other.kill()
        h.kill_all("brindled")


CASES = {"bridge": case_bridge, "update": case_update, "start": case_start, "restart": case_restart, "quit": case_quit}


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
        for run in h.Desktop.started:
            print(f"--- standard error of {run.program} (pid {run.process.pid}):")
            print("\n".join(run.stderr_lines()))
        return 1
    finally:
        os.chdir("/")
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
