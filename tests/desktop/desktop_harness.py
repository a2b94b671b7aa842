"""Helpers for tests that run brindle_desktop on the virtual display of xvfb-run, inside
dbus-run-session: a private XDG_CONFIG_HOME, the program's standard error, screenshots, the tray
menu over D-Bus and a small recording HTTP server."""
import http.server
import json
import os
import re
import shutil
import subprocess
import tempfile
import sys
import threading
import time

import screenshot

ARTIFACTS = os.environ.get("BRINDLE_ARTIFACTS", os.path.join(os.getcwd(), "artifacts"))


class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def wait_for(what, predicate, timeout=60.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise TestFailure(f"timed out waiting for {what}")


class Desktop:
    """One run of a desktop program with its own configuration folder."""

    started = []  # every run of this test, for the failure report

    def __init__(self, program, config_home, env=None):
        Desktop.started.append(self)
        self.program = program
        self.config_home = config_home
        self.stderr_path = os.path.join(config_home, f"stderr-{time.monotonic_ns()}.txt")
        child_env = dict(os.environ, XDG_CONFIG_HOME=config_home, NO_PROXY="127.0.0.1")
        child_env.update(env or {})
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([program], env=child_env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr)

    def stderr_lines(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def wait_stderr(self, pattern, timeout=60.0):
        regex = re.compile(pattern)
        return wait_for(f"stderr line /{pattern}/ (got {self.stderr_lines()})",
                        lambda: next((l for l in self.stderr_lines() if regex.search(l)), None),
                        timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr.close()

    # The tray menu, as the tray library exports it on the session bus.
    def tray_bus_name(self):
        names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.ListNames")
        # Newest connection first; some of the program's connections never answer.
        for name in sorted(re.findall(r"'(:[0-9.]+)'", names),
                           key=lambda n: [int(p) for p in n[1:].split(".")], reverse=True):
            try:
                pid = gdbus("--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
                continue
            if f"uint32 {self.process.pid}," not in pid:
                continue
            try:
                gdbus("--dest", name, "--object-path", TRAY_MENU, "--method",
                      "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']")
                return name
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
                continue
        return None

    def tray_items(self):
        name = wait_for("the tray on the session bus", self.tray_bus_name)
        layout = gdbus("--dest", name, "--object-path", TRAY_MENU, "--method",
                       "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']")
        return name, {label: int(i) for i, label in re.findall(r"\((\d+), \{'label': <'([^']*)'>",
                                                                layout)}

    def tray_property(self, prop):
        name = wait_for("the tray on the session bus", self.tray_bus_name)
        return gdbus("--dest", name, "--object-path", TRAY_ITEM, "--method",
                     "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", prop)

    def click_tray(self, label):
        name, items = self.tray_items()
        check(label in items, f"tray item {label!r} missing: {items}")
        try:
            gdbus("--dest", name, "--object-path", TRAY_MENU, "--method",
                  "com.canonical.dbusmenu.Event", "--", str(items[label]), "clicked", "<int32 0>",
                  "0")
        except subprocess.CalledProcessError:
            # A program that ends on the click may be gone before its answer is sent.
            if self.process.poll() is None:
                time.sleep(0.5)
                if self.process.poll() is None:
                    raise


TRAY_ITEM = "/org/ayatana/NotificationItem/brindle"
TRAY_MENU = TRAY_ITEM + "/Menu"


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", "--timeout", "3", *args], check=True,
                          capture_output=True, text=True, timeout=10).stdout


def take_screenshot(fbdir, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    screenshot.xwd_to_png(os.path.join(fbdir, "Xvfb_screen0"), path)
    return path


def process_stats():
    """(pid, short program name, state letter, parent pid) of every process in sight."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        yield int(entry), stat[stat.index("(") + 1:stat.rindex(")")], fields[0], int(fields[1])


def processes_named(name):
    """(pid, parent pid) of this user's processes with that program name."""
    return [(pid, parent) for pid, comm, state, parent in process_stats()
            if comm == name and state != "Z" and os.stat(f"/proc/{pid}").st_uid == os.getuid()]


class Recorder:
    """An HTTP server on 127.0.0.1 that keeps every request it gets (method, path, headers, body)
    and answers 200 with an empty JSON object."""

    def __init__(self):
        self.requests = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
                recorder.requests.append({"method": self.command, "path": self.path,
                                          "headers": dict(self.headers), "body": body})
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            do_GET = do_POST = do_OPTIONS = handle_any

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.addr = f"127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def report(self, name):
        for r in self.requests:
            if r["path"] == f"/report/{name}":
                return json.loads(r["body"])
        return None

    def paths(self):
        return [r["path"] for r in self.requests]


def private_config_home():
    path = tempfile.mkdtemp(prefix="brindle-desktop-test-")
    return path


def remove(path):
    shutil.rmtree(path, ignore_errors=True)


class RecordingProxy:
    """A TCP proxy on 127.0.0.1 in front of the service that notes every HTTP request the page
    sends (method, path, Authorization) with the status of its answer. Each request gets a
    connection of its own ("Connection: close"); WebSocket upgrades are passed through whole."""

    def __init__(self, upstream_port):
        import socket
        self.upstream_port = upstream_port
        self.requests = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.addr = f"127.0.0.1:{self.listener.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            client, _ = self.listener.accept()
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while chunk := src.recv(65536):
                dst.sendall(chunk)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(2)
                except OSError:
                    pass

    def _serve(self, client):
        import socket
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(65536)
                if not chunk:
                    return
                head += chunk
            head, body = head.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, path = lines[0].split(" ")[:2]
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            record = {"method": method, "path": path,
                      "authorization": headers.get("authorization"),
                      "protocol": headers.get("sec-websocket-protocol"), "status": None}
            self.requests.append(record)
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            if headers.get("upgrade", "").lower() == "websocket":
                upstream.sendall(head + b"\r\n\r\n" + body)
                threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()
                self._pipe(client, upstream)
                return
            length = int(headers.get("content-length", "0"))
            while len(body) < length:
                body += client.recv(65536)
            kept = [l for l in lines[1:] if not l.lower().startswith(("connection:", "keep-alive:"))]
            upstream.sendall("\r\n".join([lines[0], *kept, "Connection: close", "", ""])
                             .encode("latin-1") + body)
            answer = b""
            while chunk := upstream.recv(65536):
                answer += chunk
            status_line = answer.split(b"\r\n", 1)[0].decode("latin-1")
            record["status"] = int(status_line.split(" ")[1]) if " " in status_line else None
            client.sendall(answer)
            upstream.close()
        except OSError:
            pass
        finally:
            client.close()

    def find(self, method, path):
        return [r for r in self.requests if r["method"] == method and r["path"] == path]


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_stub(data_dir):
    """The Gitea stand-in; answers (process, base URL)."""
    here = os.path.dirname(os.path.abspath(__file__))
    stub = subprocess.Popen([sys.executable, os.path.join(here, "..", "gitea_stub", "server.py"),
                             "--port", "0", "--data", data_dir], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    port = stub.stdout.readline().strip()
    check(port.isdigit(), "the Gitea stand-in did not start")
    return stub, f"http://127.0.0.1:{port}"


def http_get(addr, path, token=None, timeout=5):
    import urllib.request
    request = urllib.request.Request(f"http://{addr}{path}")
    if token is not None:
        request.add_header("Authorization", f"Bearer {token}")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def kill_all(name):
    for pid, _ in processes_named(name):
        try:
            os.kill(pid, 9)
        except OSError:
            pass
