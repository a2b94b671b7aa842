#!/usr/bin/env python3
"""Memory of the whole desktop, idle with the main layout shown: the proportional set size (PSS)
of brindle_desktop and of every process under it (the WebKit web and network processes, the
service brindled), and their total.

    desktop_bench.py --desktop PROGRAM [--settle SECONDS] [--rounds N] [--mappings N]
                     [--screenshot PNG]

It puts the sample game project on the Gitea stand-in, clones it, signs the user in through the
stand-in, and starts the desktop on that profile with its own XDG_CONFIG_HOME. The window's page
reaches the service through a recording proxy, so the benchmark knows when the main layout has
loaded (the project's health and the event socket); then it waits until the total PSS holds still
and prints the figures. It runs itself in a PID namespace of its own (tests/desktop/run-isolated),
on a virtual display (xvfb-run) and a private session bus (dbus-run-session), as the desktop tests
do; the sign-in listens on the service's fixed port 48711, so run it where no other sign-in is
under way. Several rounds start the desktop afresh each time and print the median.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
import desktop_harness as h  # noqa: E402
import screenshot  # noqa: E402

INSIDE = "BRINDLE_BENCH_DESKTOP_INSIDE"
REPO = "acme/saltmarsh"
USER = "alice"
MIB = 1024 * 1024


def reexec_isolated(argv, fbdir):
    """Runs this script again inside its own PID namespace, virtual display and session bus."""
    env = dict(os.environ, **{INSIDE: "1"})
    command = [os.path.join(ROOT, "tests", "desktop", "run-isolated"), "xvfb-run", "-a", "-s",
               f"-screen 0 1280x800x24 -fbdir {fbdir}", "dbus-run-session", "--", sys.executable,
               os.path.abspath(__file__), *argv, "--fbdir", fbdir]
    return subprocess.call(command, env=env)


def pss_bytes(pid):
    """The process's PSS, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def mapping_pss(pid):
    """{mapping: PSS in bytes} of the process: files by name, anonymous memory by its kind."""
    sizes = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split(None, 5)
                if not fields[0].endswith(":"):  # a mapping's header: range perms offset dev inode
                    path = fields[5].strip() if len(fields) > 5 else ""
                    name = os.path.basename(path) if path.startswith("/") else path or "[anon]"
                elif fields[0] == "Pss:":
                    sizes[name] = sizes.get(name, 0) + int(fields[1]) * 1024
    except OSError:
        pass
    return sizes


def program_name(pid, comm):
    """The program's file name (the kernel's short name is cut at 15 characters)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv0 = f.read().split(b"\0", 1)[0].decode("utf-8", "replace")
        return os.path.basename(argv0) or comm
    except OSError:
        return comm


def descendants(root):
    """(pid, program name) of root and every process below it."""
    children = {}
    names = {}
    for pid, comm, _, parent in h.process_stats():
        names[pid] = program_name(pid, comm)
        children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in names:
            found.append((pid, names[pid]))
        todo.extend(children.get(pid, []))
    return found


def sample(root):
    """{(pid, name): PSS in bytes} of the desktop's process tree."""
    figures = {}
    for pid, name in descendants(root):
        size = pss_bytes(pid)
        if size is not None:
            figures[(pid, name)] = size
    return figures


def wait_until_still(root, settle, timeout):
    """Samples once a second; answers the last sample once the total moved by less than 1 MiB
    over `settle` seconds, or the last one when the time is up."""
    history = []
    deadline = time.monotonic() + timeout
    while True:
        figures = sample(root)
        history.append(sum(figures.values()))
        window = history[-(settle + 1):]
        if len(window) > settle and max(window) - min(window) < MIB:
            return figures, True
        if time.monotonic() > deadline:
            return figures, False
        time.sleep(1)


class Profile:
    """The stand-in with the sample project, a clone, config.toml and a signed-in state folder."""

    def __init__(self, scratch, service):
        self.scratch = scratch
        self.config = os.path.join(scratch, "config")
        self.state = os.path.join(self.config, "brindle")
        self.browser = os.path.join(scratch, "browser")
        for folder in (self.state, self.browser, os.path.join(scratch, "home")):
            os.makedirs(folder, mode=0o700, exist_ok=True)
        self.env = {
            "HOME": os.path.join(scratch, "home"),
            "XDG_CONFIG_HOME": self.config,
            "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_TERMINAL_PROMPT": "0",
            "NO_PROXY": "127.0.0.1,localhost",
            "no_proxy": "127.0.0.1,localhost",
            "NO_COLOR": "1",
            "BROWSER": os.path.join(ROOT, "tests", "support", "test-browser"),
            "TEST_BROWSER_DIR": self.browser,
            "TEST_BROWSER_FOLLOW": "1",
        }
        self.stub, server_url = h.start_stub(os.path.join(scratch, "stub"))
        clone = os.path.join(scratch, "work", "saltmarsh")
        seeded = subprocess.run(
            [os.path.join(ROOT, "tests", "journey", "seed-demo-project"), "--server", server_url,
             "--clone", clone, "--user", USER],
            env=dict(os.environ, **self.env), check=True, capture_output=True, text=True)
        h.check(json.loads(seeded.stdout)["clone"], "the sample project was not cloned")
        self.bind = f"127.0.0.1:{h.free_port()}"
        with open(os.path.join(self.state, "config.toml"), "w") as f:
            f.write(f'server_url = "{server_url}"\nuser = "{USER}"\nbind = "{self.bind}"\n\n'
                    f'[[repos]]\nfull_name = "{REPO}"\npath = \'{clone}\'\nbase_branch = "main"\n')
        self.sign_in(service)

    def sign_in(self, service):
        """Signs in once with the service alone; the desktop's own service finds the tokens."""
        # No display: xdg-open then hands the address to $BROWSER, the test's browser.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        proc = subprocess.Popen([service], env=dict(env, **self.env),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            token_file = os.path.join(self.state, "api-token")
            h.wait_for("the service to answer", lambda: _answers(self.bind), timeout=30)
            with open(token_file) as f:
                token = f.read().strip()
            request = urllib.request.Request(f"http://{self.bind}/auth/start", data=b"{}",
                                             method="POST")
            request.add_header("Authorization", f"Bearer {token}")
            request.add_header("Content-Type", "application/json")
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(request, timeout=60) as answer:
                body = json.loads(answer.read())
            h.check(body.get("ok") is True, f"sign-in failed: {body}")
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)

    def close(self):
        h.kill_all("brindled")
        self.stub.kill()
        self.stub.wait()


def _answers(addr):
    try:
        return h.http_get(addr, "/health", timeout=2)[0] == 200
    except OSError:
        return False


def main_layout_loaded(proxy):
    """The page reached its main layout: it loaded the project's health and opened its events."""
    paths = {(r["method"], r["path"].split("?")[0], r["status"]) for r in proxy.requests}
    return ("GET", f"/repos/{REPO}/health", 200) in paths and any(
        r["path"] == "/events" for r in proxy.requests)


def one_round(args, profile):
    proxy = h.RecordingProxy(int(profile.bind.rsplit(":", 1)[1]))
    desktop = h.Desktop(args.desktop, profile.config, dict(profile.env, BRINDLE_ADDR=proxy.addr))
    try:
        h.wait_for("the main layout's loads", lambda: main_layout_loaded(proxy), timeout=90)
        figures, still = wait_until_still(desktop.process.pid, args.settle, args.timeout)
        if args.mappings:
            print_mappings(figures, args.mappings)
        if args.screenshot:
            os.makedirs(os.path.dirname(args.screenshot), exist_ok=True)
            screenshot.xwd_to_png(os.path.join(args.fbdir, "Xvfb_screen0"), args.screenshot)
        return figures, still
    except h.TestFailure:
        sys.stderr.write("".join(line + "\n" for line in desktop.stderr_lines()))
        raise
    finally:
        desktop.stop()
        h.kill_all("brindled")


def print_mappings(figures, count):
    """The mappings that hold the most of each process kind's PSS, largest first."""
    by_name = {}
    for (pid, name), _ in figures.items():
        for mapping, size in mapping_pss(pid).items():
            kind = by_name.setdefault(name, {})
            kind[mapping] = kind.get(mapping, 0) + size
    for name, sizes in sorted(by_name.items(), key=lambda item: -sum(item[1].values())):
        print(f"{name}: {sum(sizes.values()) / MIB:.1f} MiB")
        for mapping, size in sorted(sizes.items(), key=lambda item: -item[1])[:count]:
            print(f"  {size / MIB:>8.1f}  {mapping}")
    print()


def report(rounds):
    """One line per process kind (the median over the rounds), then the total."""
    by_name = {}
    totals = []
    for figures, _ in rounds:
        per_name = {}
        for (_, name), size in figures.items():
            per_name[name] = per_name.get(name, 0) + size
        for name, size in per_name.items():
            by_name.setdefault(name, []).append(size)
        totals.append(sum(figures.values()))
    print(f"{'process':<24}{'PSS MiB':>10}")
    for name, sizes in sorted(by_name.items(), key=lambda item: -statistics.median(item[1])):
        print(f"{name:<24}{statistics.median(sizes) / MIB:>10.1f}")
    print(f"{'total':<24}{statistics.median(totals) / MIB:>10.1f}")
    if len(rounds) > 1:
        print(f"rounds: {len(rounds)}; totals " +
              ", ".join(f"{t / MIB:.1f}" for t in totals) + " MiB")
    if not all(still for _, still in rounds):
        print("note: the total was still moving when the time was up")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--desktop", required=True, help="the brindle_desktop program")
    parser.add_argument("--settle", type=int, default=10,
                        help="seconds the total must hold still (default 10)")
    parser.add_argument("--timeout", type=int, default=120,
                        help="longest wait for it, in seconds (default 120)")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--mappings", type=int, default=0, metavar="N",
                        help="also print, each round, the N mappings holding most of each "
                             "process kind's PSS")
    parser.add_argument("--screenshot", help="save the screen of the last round as this PNG")
    parser.add_argument("--fbdir", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.desktop = os.path.abspath(args.desktop)
    if args.screenshot:
        args.screenshot = os.path.abspath(args.screenshot)
    # The desktop starts the brindled beside it; the sign-in uses the same one.
    service = os.path.join(os.path.dirname(args.desktop), "brindled")

    if not os.environ.get(INSIDE):
        fbdir = tempfile.mkdtemp(prefix="brindle-bench-fb-")
        try:
            return reexec_isolated(sys.argv[1:], fbdir)
        finally:
            shutil.rmtree(fbdir, ignore_errors=True)

    scratch = tempfile.mkdtemp(prefix="brindle-bench-desktop-")
    profile = None
    try:
        profile = Profile(scratch, service)
        rounds = [one_round(args, profile) for _ in range(args.rounds)]
        report(rounds)
        return 0
    except h.TestFailure as e:
        print(f"desktop benchmark failed: {e}", file=sys.stderr)
        return 1
    finally:
        if profile:
            profile.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
