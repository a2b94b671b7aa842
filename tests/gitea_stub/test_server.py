"""Tests of the Gitea stand-in with real git, git-lfs and HTTP clients.

Run: python3 -m unittest -v tests/gitea_stub/test_server.py
"""

import base64
import hashlib
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "server.py")
CLIENT_ID = "b7c3f5e2-8a41-4d6e-9f0a-3c2e1d4b5a69"
REDIRECT = "http://127.0.0.1:48711/callback"


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


# No proxy from the environment may stand between the tests and the loopback server.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirect())


def start_server(data_dir, *extra):
    proc = subprocess.Popen([sys.executable, SERVER, "--port", "0", "--data", data_dir, *extra],
                            stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    return proc, port


def wait_gone(pid, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True  # ended; only waiting for whoever adopted it to reap it
        except (FileNotFoundError, ProcessLookupError):
            return True  # reaped, before the open or between the open and the read
        time.sleep(0.1)
    return False


def pkce_pair():
    verifier = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
    challenge = base64.urlsafe_b64encode(
        hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    return verifier, challenge


class StubCase(unittest.TestCase):
    """One server for the whole class, reset before every test."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="gitea-stub-test-")
        cls.data = os.path.join(cls.tmp, "data")
        cls.proc, cls.port = start_server(cls.data)
        cls.base = f"http://127.0.0.1:{cls.port}"
        home = os.path.join(cls.tmp, "home")
        os.makedirs(home)
        cls.env = {k: v for k, v in os.environ.items()
                   if not k.lower().endswith("_proxy") and not k.startswith("GIT_")}
        cls.env.update({
            "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "GIT_CONFIG_NOSYSTEM": "1", "GIT_TERMINAL_PROMPT": "0",
            "GIT_AUTHOR_NAME": "Tess Ter", "GIT_AUTHOR_EMAIL": "tess@example.com",
            "GIT_COMMITTER_NAME": "Tess Ter", "GIT_COMMITTER_EMAIL": "tess@example.com",
        })
        cls.git(["lfs", "install", "--skip-repo"])

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.proc.stdout.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.control("POST", "/reset")
        self.work = tempfile.mkdtemp(dir=self.tmp)

    # --- helpers -------------------------------------------------------------------------------

    @classmethod
    def git(cls, args, cwd=None, check=True, env=None):
        proc = subprocess.run(["git"] + args, cwd=cwd, capture_output=True, text=True,
                              env=env or cls.env)
        if check and proc.returncode != 0:
            raise AssertionError(f"git {args} failed: {proc.stderr}")
        return proc

    def http(self, method, path, body=None, headers=None, form=None):
        headers = dict(headers or {})
        data = None
        if form is not None:
            data = urllib.parse.urlencode(form).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        elif body is not None:
            data = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with OPENER.open(req) as resp:
                status, hdrs, raw = resp.status, resp.headers, resp.read()
        except urllib.error.HTTPError as e:
            status, hdrs, raw = e.code, e.headers, e.read()
        try:
            value = json.loads(raw) if raw else None
        except ValueError:
            value = raw
        return status, hdrs, value

    def control(self, method, path, body=None):
        status, _, value = self.http(method, "/_control" + path, body)
        self.assertLess(status, 300, f"control {method} {path}: {value}")
        return value

    def lfs_api(self, method, repo, path, body=None, user=None):
        headers = {"Accept": "application/vnd.git-lfs+json",
                   "Content-Type": "application/vnd.git-lfs+json"}
        if user:
            headers["Authorization"] = "Basic " + base64.b64encode(f"{user}:x".encode()).decode()
        return self.http(method, f"/{repo}.git/info/lfs{path}", body, headers)

    def make_repo(self, name="acme/game", files=None, lfs=None):
        owner, repo = name.split("/")
        return self.control("POST", "/repos", {"owner": owner, "name": repo,
                                               "files": files or {}, "lfs": lfs or []})

    def clone(self, repo="acme/game", name="wc"):
        path = os.path.join(self.work, name)
        self.git(["clone", "-q", f"{self.base}/{repo}.git", path])
        return path

    def commit_push(self, wc, files, branch="main", message="change"):
        for rel, data in files.items():
            full = os.path.join(wc, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode())
        self.git(["add", "-A"], cwd=wc)
        self.git(["commit", "-q", "-m", message], cwd=wc)
        self.git(["push", "-q", "origin", f"HEAD:refs/heads/{branch}"], cwd=wc)

    def log(self):
        return self.control("GET", "/log")["requests"]


class GitTests(StubCase):
    def test_clone_push_and_clone_again(self):
        self.make_repo(files={"README.md": "hello\n", "docs/a.txt": "a\n"})
        wc = self.clone()
        with open(os.path.join(wc, "README.md")) as f:
            self.assertEqual(f.read(), "hello\n")
        # 2 MB of noise makes a pack above git's post buffer, so the push is sent chunked.
        noise = random.Random(1).randbytes(2 * 1024 * 1024)
        self.commit_push(wc, {"big.bin": noise, "README.md": "changed\n"})
        wc2 = self.clone(name="wc2")
        with open(os.path.join(wc2, "big.bin"), "rb") as f:
            self.assertEqual(f.read(), noise)
        pushes = [r for r in self.log() if r["path"].endswith("/git-receive-pack")]
        self.assertTrue(any(r["headers"].get("Transfer-Encoding") == "chunked" for r in pushes))
        self.assertTrue(all(r["status"] == 200 for r in pushes))

    def test_fetch_with_gzip_request_body(self):
        self.make_repo(files={"a.txt": "a\n"})
        wc = self.clone()
        # Forty distinct tips make the fetch request large enough for git to gzip it.
        for i in range(40):
            self.git(["commit", "-q", "--allow-empty", "-m", f"c{i}"], cwd=wc)
            self.git(["branch", f"b{i}"], cwd=wc)
        self.git(["push", "-q", "origin", "--all"], cwd=wc)
        wc2 = self.clone(name="wc2")
        self.assertEqual(len(self.git(["branch", "-r"], cwd=wc2).stdout.splitlines()), 42)
        fetches = [r for r in self.log() if r["path"].endswith("/git-upload-pack")]
        self.assertTrue(any(r["headers"].get("Content-Encoding") == "gzip" for r in fetches))

    def test_empty_repo_and_unknown_repo(self):
        self.make_repo()
        wc = self.clone()
        self.commit_push(wc, {"first.txt": "1\n"})
        self.assertIn("first.txt", self.git(["ls-tree", "--name-only", "origin/main"],
                                            cwd=wc).stdout)
        failed = self.git(["clone", "-q", f"{self.base}/acme/nothing.git",
                           os.path.join(self.work, "x")], check=False)
        self.assertNotEqual(failed.returncode, 0)

    def test_repo_without_dot_git_suffix(self):
        self.make_repo(files={"a.txt": "a\n"}, lfs=["*.bin"])
        path = os.path.join(self.work, "plain")
        self.git(["clone", "-q", f"{self.base}/acme/game", path])
        self.commit_push(path, {"x.bin": b"\x00\x01"})  # LFS endpoint derived from the URL
        self.assertEqual(self.git(["lfs", "ls-files", "-n"], cwd=path).stdout.split(), ["x.bin"])


class LfsTests(StubCase):
    def test_binary_roundtrip_through_lfs(self):
        self.make_repo(files={"art/seed.psd": {"base64": base64.b64encode(b"\xff\x00seed").decode()}},
                       lfs=["*.psd"])
        wc = self.clone()
        with open(os.path.join(wc, "art/seed.psd"), "rb") as f:
            self.assertEqual(f.read(), b"\xff\x00seed")
        blob = bytes(range(256)) * 4096 + b"\r\n\x00tail"
        self.commit_push(wc, {"art/hero.psd": blob})
        oid = hashlib.sha256(blob).hexdigest()
        stored = os.path.join(self.data, "lfs", "acme", "game", oid[:2], oid[2:4], oid)
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), blob)
        # The repository holds a pointer, not the content.
        pointer = self.git(["show", "origin/main:art/hero.psd"], cwd=wc).stdout
        self.assertIn(f"oid sha256:{oid}", pointer)
        wc2 = self.clone(name="wc2")
        with open(os.path.join(wc2, "art/hero.psd"), "rb") as f:
            self.assertEqual(f.read(), blob)

    def test_batch_and_transfer_errors(self):
        self.make_repo(files={"a.txt": "a\n"})
        content = b"payload"
        oid = hashlib.sha256(content).hexdigest()
        status, hdrs, batch = self.lfs_api("POST", "acme/game", "/objects/batch", {
            "operation": "download", "transfers": ["basic"],
            "objects": [{"oid": oid, "size": 7}, {"oid": "nothex", "size": 1}]})
        self.assertEqual(status, 200)
        self.assertEqual(hdrs["Content-Type"], "application/vnd.git-lfs+json")
        self.assertEqual([o["error"]["code"] for o in batch["objects"]], [404, 422])

        status, _, batch = self.lfs_api("POST", "acme/game", "/objects/batch", {
            "operation": "upload", "objects": [{"oid": oid, "size": 7}]})
        actions = batch["objects"][0]["actions"]
        upload = actions["upload"]["href"]
        self.assertTrue(upload.startswith(self.base + "/acme/game.git/info/lfs/"))
        bad = urllib.request.Request(upload, data=b"tampered", method="PUT")
        with self.assertRaises(urllib.error.HTTPError) as cm:
            OPENER.open(bad)
        self.assertEqual(cm.exception.code, 422)
        with OPENER.open(urllib.request.Request(upload, data=content, method="PUT")) as r:
            self.assertEqual(r.status, 200)
        status, _, _ = self.http("POST", actions["verify"]["href"][len(self.base):],
                                 {"oid": oid, "size": 7})
        self.assertEqual(status, 200)
        # Once stored, an upload needs no action and a download gets one.
        _, _, batch = self.lfs_api("POST", "acme/game", "/objects/batch", {
            "operation": "upload", "objects": [{"oid": oid, "size": 7}]})
        self.assertNotIn("actions", batch["objects"][0])
        _, _, batch = self.lfs_api("POST", "acme/game", "/objects/batch", {
            "operation": "download", "objects": [{"oid": oid, "size": 7}]})
        href = batch["objects"][0]["actions"]["download"]["href"]
        with OPENER.open(href) as r:
            self.assertEqual(r.read(), content)
        status, _, _ = self.lfs_api("POST", "acme/none", "/objects/batch",
                                    {"operation": "download", "objects": []})
        self.assertEqual(status, 404)


class LockTests(StubCase):
    def setUp(self):
        super().setUp()
        self.make_repo(files={"art/a.psd": "A", "-x.psd": "X", "b.txt": "b"}, lfs=["*.psd"])
        self.wc = self.clone()

    def lfs(self, *args, check=True):
        return self.git(["lfs", *args], cwd=self.wc, check=check)

    def locks_json(self):
        return json.loads(self.lfs("locks", "--json").stdout)

    def test_lock_list_unlock_including_dash_path(self):
        for path in ("art/a.psd", "-x.psd"):
            out = self.lfs("lock", "--json", "--", path).stdout
            value = json.loads(out)
            lock = value[0] if isinstance(value, list) else value
            self.assertEqual((lock["path"], lock["owner"]["name"]), (path, "alice"))
            self.assertRegex(lock["locked_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(sorted((lk["path"], lk["owner"]["name"]) for lk in self.locks_json()),
                         [("-x.psd", "alice"), ("art/a.psd", "alice")])
        self.lfs("unlock", "--", "-x.psd")
        self.assertEqual([lk["path"] for lk in self.locks_json()], ["art/a.psd"])
        self.lfs("unlock", "--", "art/a.psd")
        self.assertEqual(self.lfs("locks", "--json").stdout.strip(), "[]")

    def test_lock_held_by_someone_else(self):
        self.control("POST", "/repos/acme/game/locks", {"path": "art/a.psd", "owner": "bob"})
        self.assertEqual([(lk["path"], lk["owner"]["name"]) for lk in self.locks_json()],
                         [("art/a.psd", "bob")])
        taken = self.lfs("lock", "--json", "--", "art/a.psd", check=False)
        self.assertNotEqual(taken.returncode, 0)
        self.assertIn("already created lock", taken.stderr)
        refused = self.lfs("unlock", "--", "art/a.psd", check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("not allowed", refused.stderr)
        self.lfs("unlock", "--force", "--", "art/a.psd")
        self.assertEqual(self.locks_json(), [])

    def test_push_refused_for_file_locked_by_other(self):
        self.control("POST", "/repos/acme/game/locks", {"path": "art/a.psd", "owner": "bob"})
        with open(os.path.join(self.wc, "art/a.psd"), "w") as f:
            f.write("changed")
        self.git(["commit", "-qam", "edit"], cwd=self.wc)
        # Without this setting git-lfs only warns about other people's locks.
        self.git(["config", f"lfs.{self.base}/acme/game.git/info/lfs.locksverify", "true"],
                 cwd=self.wc)
        push = self.git(["push", "origin", "main"], cwd=self.wc, check=False)
        self.assertNotEqual(push.returncode, 0)
        self.assertIn("art/a.psd - bob", push.stdout + push.stderr)

    def test_locking_api(self):
        post = lambda body, user=None: self.lfs_api("POST", "acme/game", "/locks", body, user)
        status, hdrs, created = post({"path": "b.txt", "ref": {"name": "refs/heads/main"}}, "bob")
        self.assertEqual(status, 201)
        self.assertEqual(hdrs["Content-Type"], "application/vnd.git-lfs+json")
        lock = created["lock"]
        self.assertEqual(set(lock), {"id", "path", "locked_at", "owner"})
        self.assertEqual(lock["owner"], {"name": "bob"})
        status, _, conflict = post({"path": "b.txt"})
        self.assertEqual(status, 409)
        self.assertEqual(conflict["lock"], lock)
        self.assertTrue(conflict["message"])
        for path in ("c1", "c2", "c3"):
            self.assertEqual(post({"path": path})[0], 201)

        # Listing: filters and paging.
        cases = [
            ("?path=b.txt", ["b.txt"], None),
            (f"?id={lock['id']}", ["b.txt"], None),
            ("?path=missing", [], None),
            ("?limit=3", ["b.txt", "c1", "c2"], "3"),
            ("?limit=3&cursor=3", ["c3"], None),
            ("?refspec=refs/heads/main", ["b.txt", "c1", "c2", "c3"], None),
        ]
        for query, paths, cursor in cases:
            with self.subTest(query=query):
                status, _, listed = self.lfs_api("GET", "acme/game", "/locks" + query)
                self.assertEqual(status, 200)
                self.assertEqual([lk["path"] for lk in listed["locks"]], paths)
                self.assertEqual(listed.get("next_cursor"), cursor)

        status, _, verify = self.lfs_api("POST", "acme/game", "/locks/verify", {}, "bob")
        self.assertEqual(status, 200)
        self.assertEqual([lk["path"] for lk in verify["ours"]], ["b.txt"])
        self.assertEqual([lk["path"] for lk in verify["theirs"]], ["c1", "c2", "c3"])

        unlock = lambda lid, body, user=None: self.lfs_api(
            "POST", "acme/game", f"/locks/{lid}/unlock", body, user)
        self.assertEqual(unlock("9999", {})[0], 404)
        self.assertEqual(unlock(lock["id"], {})[0], 403)  # alice may not free bob's lock
        self.assertEqual(unlock(lock["id"], {"force": False})[0], 403)
        status, _, freed = unlock(lock["id"], {"force": True})
        self.assertEqual((status, freed["lock"]), (200, lock))
        status, _, mine = post({"path": "d"}, "carol")
        self.assertEqual(unlock(mine["lock"]["id"], {}, "carol")[0], 200)

    def test_seed_and_remove_lock_through_control(self):
        seeded = self.control("POST", "/repos/acme/game/locks",
                              {"path": "art/a.psd", "owner": "bob"})["lock"]
        status, _, _ = self.http("POST", "/_control/repos/acme/game/locks",
                                 {"path": "art/a.psd", "owner": "carol"})
        self.assertEqual(status, 409)
        self.control("DELETE", f"/repos/acme/game/locks/{seeded['id']}")
        self.assertEqual(self.locks_json(), [])
        status, _, _ = self.http("DELETE", f"/_control/repos/acme/game/locks/{seeded['id']}")
        self.assertEqual(status, 404)


class PrivateRepoTests(StubCase):
    """A private repository wants credentials for git and LFS: each clone acts as the user its
    credential helper names."""

    def clone_as(self, user, name):
        helper = f"!f() {{ test \"$1\" = get && echo username={user} && echo password=pw; }}; f"
        path = os.path.join(self.work, name)
        self.git(["-c", f"credential.helper={helper}", "clone", "-q",
                  f"{self.base}/acme/game.git", path])
        self.git(["config", "credential.helper", helper], cwd=path)
        return path

    def test_each_clone_acts_as_its_own_user(self):
        owner, name = "acme", "game"
        self.control("POST", "/repos", {"owner": owner, "name": name, "private": True,
                                        "files": {"a.psd": "A"}, "lfs": ["*.psd"]})
        anonymous = self.git(["clone", "-q", f"{self.base}/acme/game.git",
                              os.path.join(self.work, "anon")], check=False)
        self.assertNotEqual(anonymous.returncode, 0)
        self.assertEqual(self.lfs_api("GET", "acme/game", "/locks")[0], 401)

        alice, bob = self.clone_as("alice", "alice"), self.clone_as("bob", "bob")
        with open(os.path.join(bob, "a.psd")) as f:
            self.assertEqual(f.read(), "A")  # the LFS object came down with bob's credentials
        self.git(["lfs", "lock", "a.psd"], cwd=bob)
        taken = self.git(["lfs", "lock", "a.psd"], cwd=alice, check=False)
        self.assertIn("already created lock", taken.stderr)
        self.assertEqual([(lk["path"], lk["owner"]["name"])
                          for lk in self.control("GET", "/repos/acme/game/locks")["locks"]],
                         [("a.psd", "bob")])
        self.assertIn("alice", {e["auth_user"] for e in self.log()})


class OAuthTests(StubCase):
    def authorize(self, challenge, **overrides):
        params = {"response_type": "code", "client_id": CLIENT_ID, "redirect_uri": REDIRECT,
                  "scope": "write:repository read:user", "state": "st+a/te",
                  "code_challenge": challenge, "code_challenge_method": "S256"}
        params.update(overrides)
        return self.http("GET", "/login/oauth/authorize?" + urllib.parse.urlencode(params))

    def get_code(self, challenge):
        status, hdrs, _ = self.authorize(challenge)
        self.assertEqual(status, 302)
        location = urllib.parse.urlsplit(hdrs["Location"])
        self.assertEqual(f"{location.scheme}://{location.netloc}{location.path}", REDIRECT)
        query = dict(urllib.parse.parse_qsl(location.query))
        self.assertEqual(query["state"], "st+a/te")
        return query["code"]

    def exchange(self, auth_code, verifier, **overrides):
        form = {"grant_type": "authorization_code", "client_id": CLIENT_ID, "code": auth_code,
                "redirect_uri": REDIRECT, "code_verifier": verifier}
        form.update(overrides)
        return self.http("POST", "/login/oauth/access_token", form=form)

    def refresh(self, token, client_id=CLIENT_ID):
        return self.http("POST", "/login/oauth/access_token", form={
            "grant_type": "refresh_token", "client_id": client_id, "refresh_token": token})

    def whoami(self, token):
        status, _, body = self.http("GET", "/api/v1/user",
                                    headers={"Authorization": f"Bearer {token}"})
        return status, body

    def assert_oauth_error(self, answer, code):
        status, hdrs, body = answer
        self.assertEqual(status, 400)
        self.assertEqual(body["error"], code)
        self.assertTrue(body["error_description"])

    def test_pkce_code_exchange(self):
        verifier, challenge = pkce_pair()
        code = self.get_code(challenge)
        status, _, tokens = self.exchange(code, verifier)
        self.assertEqual(status, 200)
        self.assertEqual(tokens["token_type"], "bearer")
        self.assertEqual(tokens["expires_in"], 3600)
        self.assertEqual(self.whoami(tokens["access_token"])[1]["login"], "alice")
        # A code works once.
        self.assert_oauth_error(self.exchange(code, verifier), "unauthorized_client")

    def test_code_exchange_refusals(self):
        verifier, challenge = pkce_pair()
        cases = [
            ({"code_verifier": pkce_pair()[0]}, "unauthorized_client"),
            ({"code_verifier": challenge}, "unauthorized_client"),
            ({"code_verifier": ""}, "unauthorized_client"),
            ({"redirect_uri": "http://127.0.0.1:1/callback"}, "unauthorized_client"),
            ({"client_id": "00000000-0000-4000-8000-000000000000"}, "invalid_client"),
            ({"code": "made-up"}, "unauthorized_client"),
            ({"grant_type": "password"}, "unsupported_grant_type"),
        ]
        for overrides, error in cases:
            with self.subTest(overrides=overrides):
                code = self.get_code(challenge)
                self.assert_oauth_error(self.exchange(code, verifier, **overrides), error)
        # A code spent on a failed attempt stays spent.
        code = self.get_code(challenge)
        self.assert_oauth_error(self.exchange(code, "wrong"), "unauthorized_client")
        self.assert_oauth_error(self.exchange(code, verifier), "unauthorized_client")

    def test_expired_code(self):
        self.control("POST", "/oauth", {"code_lifetime": 0})
        verifier, challenge = pkce_pair()
        self.assert_oauth_error(self.exchange(self.get_code(challenge), verifier),
                                "unauthorized_client")

    def test_authorize_refusals(self):
        _, challenge = pkce_pair()
        for overrides in ({"client_id": "other"}, {"redirect_uri": "http://evil.example/cb"}):
            with self.subTest(overrides=overrides):
                status, hdrs, body = self.authorize(challenge, **overrides)
                self.assertEqual(status, 400)
                self.assertNotIn("Location", hdrs)
        for overrides, error in (({"code_challenge_method": "plain"}, "invalid_request"),
                                 ({"code_challenge": ""}, "invalid_request"),
                                 ({"response_type": "token"}, "unsupported_response_type")):
            with self.subTest(overrides=overrides):
                status, hdrs, _ = self.authorize(challenge, **overrides)
                self.assertEqual(status, 302)
                query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(hdrs["Location"]).query))
                self.assertEqual((query["error"], query["state"]), (error, "st+a/te"))
                self.assertNotIn("code", query)

    def test_refresh_rotation(self):
        verifier, challenge = pkce_pair()
        first = self.exchange(self.get_code(challenge), verifier)[2]
        status, _, second = self.refresh(first["refresh_token"])
        self.assertEqual(status, 200)
        self.assertNotEqual(second["refresh_token"], first["refresh_token"])
        self.assertNotEqual(second["access_token"], first["access_token"])
        self.assert_oauth_error(self.refresh(first["refresh_token"]), "unauthorized_client")
        self.assert_oauth_error(self.refresh(second["refresh_token"], client_id="x"),
                                "invalid_client")
        status, _, third = self.refresh(second["refresh_token"])
        self.assertEqual(status, 200)
        self.assertEqual(self.whoami(third["access_token"])[1]["login"], "alice")
        self.assert_oauth_error(self.refresh(""), "unauthorized_client")

    def test_token_lifetime_expiry_and_revocation(self):
        self.control("POST", "/oauth", {"expires_in": 120})
        verifier, challenge = pkce_pair()
        tokens = self.exchange(self.get_code(challenge), verifier)[2]
        self.assertEqual(tokens["expires_in"], 120)
        self.assertEqual(self.whoami(tokens["access_token"])[0], 200)
        self.control("POST", "/tokens/expire", {"token": tokens["access_token"]})
        status, body = self.whoami(tokens["access_token"])
        self.assertEqual(status, 401)
        self.assertIn("message", body)
        # An expired access token can still be refreshed; a revoked one can't.
        renewed = self.refresh(tokens["refresh_token"])[2]
        self.assertEqual(self.whoami(renewed["access_token"])[0], 200)
        self.control("POST", "/tokens/revoke", {"token": renewed["refresh_token"]})
        self.assertEqual(self.whoami(renewed["access_token"])[0], 401)
        self.assertEqual(self.refresh(renewed["refresh_token"])[0], 400)

    def test_token_endpoint_log_records_form(self):
        verifier, challenge = pkce_pair()
        code = self.get_code(challenge)
        self.exchange(code, verifier)
        posts = [r for r in self.log() if r["path"] == "/login/oauth/access_token"]
        self.assertEqual(len(posts), 1)
        self.assertEqual(posts[0]["form"], {"grant_type": "authorization_code",
                                            "client_id": CLIENT_ID, "code": code,
                                            "redirect_uri": REDIRECT, "code_verifier": verifier})
        self.assertEqual(posts[0]["status"], 200)


class RestTests(StubCase):
    def setUp(self):
        super().setUp()
        self.token = self.control("POST", "/tokens")["access_token"]

    def api(self, method, path, body=None, token=None):
        headers = {"Authorization": f"Bearer {token or self.token}"}
        return self.http(method, "/api/v1" + path, body, headers)

    def test_user_and_authentication(self):
        self.control("POST", "/user", {"login": "bob", "is_admin": True, "id": 77})
        token = self.control("POST", "/tokens")["access_token"]
        status, _, user = self.api("GET", "/user", token=token)
        self.assertEqual(status, 200)
        self.assertEqual((user["login"], user["id"], user["is_admin"]), ("bob", 77, True))
        # The earlier token still belongs to alice.
        self.assertEqual(self.api("GET", "/user")[2]["login"], "alice")
        for headers in ({}, {"Authorization": "Bearer nonsense"}, {"Authorization": "Basic eDp5"}):
            with self.subTest(headers=headers):
                status, _, body = self.http("GET", "/api/v1/user", headers=headers)
                self.assertEqual(status, 401)
                self.assertIn("message", body)
        log = [r for r in self.log() if r["path"] == "/api/v1/user"]
        self.assertEqual([(r["authorization"], r["auth_user"]) for r in log[:2]],
                         [("Bearer", "bob"), ("Bearer", "alice")])

    def test_list_repos(self):
        self.make_repo("alice/mine")
        self.control("POST", "/repos", {"owner": "acme", "name": "game",
                                        "permissions": {"alice": {"pull": True}}})
        self.control("POST", "/repos", {"owner": "acme", "name": "secret",
                                        "permissions": {"alice": {"pull": False}}})
        status, hdrs, repos = self.api("GET", "/user/repos?limit=100")
        self.assertEqual(status, 200)
        self.assertEqual({r["full_name"]: r["permissions"] for r in repos}, {
            "alice/mine": {"admin": True, "push": True, "pull": True},
            "acme/game": {"admin": False, "push": False, "pull": True},
        })
        self.assertEqual(hdrs["X-Total-Count"], "2")
        self.assertEqual(self.http("GET", "/api/v1/user/repos")[0], 401)

    def test_list_repos_page_is_capped_like_gitea(self):
        for i in range(52):
            self.control("POST", "/repos", {"owner": "acme", "name": f"r{i:02}"})
        _, hdrs, repos = self.api("GET", "/user/repos?limit=100")
        self.assertEqual(len(repos), 50)
        self.assertEqual(hdrs["X-Total-Count"], "52")
        _, _, rest = self.api("GET", "/user/repos?limit=50&page=2")
        self.assertEqual([r["full_name"] for r in rest], ["acme/r50", "acme/r51"])

    def test_pull_request_create_get_merge(self):
        self.make_repo(files={"a.txt": "a\n"})
        wc = self.clone()
        self.git(["checkout", "-q", "-b", "task/one"], cwd=wc)
        self.commit_push(wc, {"b.txt": "b\n"}, branch="task/one")
        # Something lands on main meanwhile, so the merge is a real one.
        self.git(["checkout", "-q", "main"], cwd=wc)
        self.commit_push(wc, {"c.txt": "c\n"}, branch="main")

        body = {"base": "main", "body": "Automated PR", "head": "task/one", "title": "One"}
        status, _, pr = self.api("POST", "/repos/acme/game/pulls", body)
        self.assertEqual(status, 201)
        self.assertEqual((pr["number"], pr["state"], pr["merged"], pr["title"]),
                         (1, "open", False, "One"))
        self.assertEqual(pr["html_url"], f"{self.base}/acme/game/pulls/1")
        self.assertEqual(self.api("POST", "/repos/acme/game/pulls", body)[0], 409)
        for bad, expected in (({**body, "head": "nope"}, 404), ({"base": "main"}, 422)):
            with self.subTest(bad=bad):
                self.assertEqual(self.api("POST", "/repos/acme/game/pulls", bad)[0], expected)
        self.assertEqual(self.api("POST", "/repos/acme/none/pulls", body)[0], 404)
        status, _, got = self.api("GET", "/repos/acme/game/pulls/1")
        self.assertEqual((status, got["number"], got["merged"]), (200, 1, False))
        self.assertEqual(self.api("GET", "/repos/acme/game/pulls/2")[0], 404)
        self.assertEqual(self.http("GET", "/api/v1/repos/acme/game/pulls/1")[0], 401)

        merged = self.control("POST", "/repos/acme/game/pulls/1/merge", {})
        self.assertEqual((merged["state"], merged["merged"]), ("closed", True))
        _, _, got = self.api("GET", "/repos/acme/game/pulls/1")
        self.assertEqual((got["state"], got["merged"]), ("closed", True))
        self.git(["pull", "-q", "--ff-only", "origin", "main"], cwd=wc)
        self.assertEqual(sorted(os.listdir(wc)), [".git", "a.txt", "b.txt", "c.txt"])
        parents = self.git(["log", "-1", "--format=%P", "main"], cwd=wc).stdout.split()
        self.assertEqual(len(parents), 2)
        self.assertEqual(self.git(["rev-parse", "main"], cwd=wc).stdout.strip(),
                         got["merge_commit_sha"])
        # Once the first is closed, the same branches may get a new pull request.
        status, _, again = self.api("POST", "/repos/acme/game/pulls", body)
        self.assertEqual((status, again["number"]), (201, 2))

        # The listing: open ones by default, newest first, with the branches they join.
        listed = lambda query: [p["number"] for p in
                                self.api("GET", "/repos/acme/game/pulls" + query)[2]]
        status, hdrs, pulls = self.api("GET", "/repos/acme/game/pulls")
        self.assertEqual((status, hdrs["X-Total-Count"]), (200, "1"))
        self.assertEqual([(p["number"], p["head"]["ref"], p["base"]["ref"]) for p in pulls],
                         [(2, "task/one", "main")])
        self.assertEqual(pulls[0]["head"]["repo_id"], pulls[0]["base"]["repo_id"])
        self.assertEqual(listed("?state=all"), [2, 1])
        self.assertEqual(listed("?state=closed"), [1])
        self.assertEqual(listed("?state=all&limit=1&page=2"), [1])
        self.assertEqual(self.api("GET", "/repos/acme/game/pulls?state=shut")[0], 422)
        self.assertEqual(self.api("GET", "/repos/acme/none/pulls")[0], 404)

        closed = self.control("POST", "/repos/acme/game/pulls/2/close", {})
        self.assertEqual((closed["state"], closed["merged"]), ("closed", False))
        self.assertEqual(listed(""), [])

    def test_branch_rename_takes_the_default_branch_and_open_pulls_along(self):
        self.make_repo(files={"a.txt": "a\n"})
        wc = self.clone()
        self.git(["checkout", "-q", "-b", "task/one"], cwd=wc)
        self.commit_push(wc, {"b.txt": "b\n"}, branch="task/one")
        body = {"base": "main", "head": "task/one", "title": "One"}
        self.assertEqual(self.api("POST", "/repos/acme/game/pulls", body)[0], 201)

        repo = self.control("POST", "/repos/acme/game/branches/rename",
                            {"from": "main", "to": "trunk"})
        self.assertEqual(repo["default_branch"], "trunk")
        heads = self.git(["ls-remote", "--symref", "origin", "HEAD"], cwd=wc).stdout
        self.assertIn("ref: refs/heads/trunk\tHEAD", heads)
        branches = self.git(["ls-remote", "--heads", "origin"], cwd=wc).stdout
        self.assertNotIn("refs/heads/main", branches)
        self.assertEqual(self.api("GET", "/repos/acme/game/pulls/1")[2]["base"]["ref"], "trunk")
        status = self.http("POST", "/_control/repos/acme/game/branches/rename",
                           {"from": "main", "to": "x"})[0]
        self.assertEqual(status, 409)


class ControlTests(StubCase):
    def test_fault_injection(self):
        self.make_repo(files={"a.txt": "a"})
        self.control("POST", "/faults", {"method": "POST", "path": r"/info/lfs/locks$",
                                         "body_contains": "refused.psd", "status": 403,
                                         "body": {"message": "no"}, "count": 1})
        post = lambda path: self.lfs_api("POST", "acme/game", "/locks", {"path": path})[0]
        self.assertEqual([post("ok.psd"), post("refused.psd"), post("refused.psd")],
                         [201, 403, 201])
        self.control("POST", "/faults", {"path": "^/api/v1/user$", "status": 500})
        token = self.control("POST", "/tokens")["access_token"]
        status = self.http("GET", "/api/v1/user",
                           headers={"Authorization": f"Bearer {token}"})[0]
        self.assertEqual(status, 500)
        self.control("DELETE", "/faults")
        status = self.http("GET", "/api/v1/user",
                           headers={"Authorization": f"Bearer {token}"})[0]
        self.assertEqual(status, 200)

    def test_faults_for_one_user_and_held_answers(self):
        self.make_repo(files={"a.txt": "a"})
        self.control("POST", "/faults", {"method": "GET", "path": r"/info/lfs/locks$",
                                         "user": "bob", "status": 503})
        self.assertEqual(self.lfs_api("GET", "acme/game", "/locks", user="bob")[0], 503)
        self.assertEqual(self.lfs_api("GET", "acme/game", "/locks", user="carol")[0], 200)
        self.assertEqual(self.lfs_api("GET", "acme/game", "/locks")[0], 200)  # alice, anonymous
        self.control("DELETE", "/faults")
        self.control("DELETE", "/log")

        # A held listing answers with the locks as they were when it arrived.
        self.control("POST", "/faults", {"method": "GET", "path": r"/info/lfs/locks$",
                                         "hold": True})
        held = {}
        thread = threading.Thread(target=lambda: held.update(
            answer=self.lfs_api("GET", "acme/game", "/locks")))
        thread.start()
        deadline = time.time() + 10
        while not any(e.get("held") for e in self.log()) and time.time() < deadline:
            time.sleep(0.05)
        self.control("POST", "/repos/acme/game/locks", {"path": "a.txt", "owner": "bob"})
        [entry] = self.log()
        self.assertIsNone(entry["status"])
        self.assertTrue(thread.is_alive())
        self.control("DELETE", "/faults")
        thread.join(10)
        self.assertEqual(held["answer"][0], 200)
        self.assertEqual(held["answer"][2], {"locks": []})
        self.assertEqual((self.log()[-1]["status"], self.log()[-1]["held"]), (200, False))

    def raw(self, path, method="GET", timeout=5.0):
        """One request on a socket of its own; the bytes of the answer until the server closes
        the connection, or what arrived when `timeout` passed (then `complete` is False)."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     "Content-Length: 0\r\n\r\n".encode())
        data, complete = b"", True
        try:
            while True:
                got = sock.recv(65536)
                if not got:
                    break
                data += got
        except socket.timeout:
            complete = False
        finally:
            sock.close()
        return data, complete

    def test_hang_holds_one_request_while_others_are_served(self):
        self.control("POST", "/faults", {"path": "^/api/v1/user$", "hang": "answer"})
        held = {}
        thread = threading.Thread(target=lambda: held.update(
            answer=self.raw("/api/v1/user", timeout=30)))
        thread.start()
        time.sleep(0.3)
        # Served meanwhile, and the held request is in the log, still without an answer.
        self.assertEqual([(e["path"], e["status"]) for e in self.log()], [("/api/v1/user", None)])
        self.assertTrue(thread.is_alive())
        self.control("DELETE", "/faults")  # the held request ends: dropped without an answer
        thread.join(10)
        self.assertFalse(thread.is_alive())
        self.assertEqual(held["answer"], (b"", True))
        [entry] = self.log()
        self.assertEqual((entry["status"], entry["dropped"]), (None, True))

        self.control("POST", "/faults", {"path": "^/api/v1/user$", "hang": "body",
                                         "status": 200, "body": "0123456789"})
        data, complete = self.raw("/api/v1/user", timeout=0.5)
        self.assertFalse(complete)
        self.assertIn(b"Content-Length: 10\r\n", data)
        self.assertTrue(data.endswith(b"\r\n\r\n01234"), data)

    def test_trickle_delivers_the_real_answer_slowly(self):
        self.make_repo(files={"a.txt": "a"})
        token = self.control("POST", "/tokens")["access_token"]
        self.control("POST", "/faults", {"path": "^/api/v1/user$", "trickle":
                                         {"interval_ms": 5, "bytes": 20}})
        started = time.monotonic()
        status, _, user = self.http("GET", "/api/v1/user",
                                    headers={"Authorization": f"Bearer {token}"})
        self.assertEqual((status, user["login"]), (200, "alice"))
        # Every 20 bytes of the answer, header included, waited 5 ms.
        self.assertGreater(time.monotonic() - started, 0.05)

    def test_huge_invalid_and_redirect_answers(self):
        self.control("POST", "/faults", {"path": "^/api/v1/user/repos$", "count": 1,
                                         "huge": {"bytes": 300000, "json": True}})
        data, complete = self.raw("/api/v1/user/repos?limit=100")
        self.assertTrue(complete)
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertNotIn(b"Content-Length", head)
        self.assertEqual(len(body), 300000)
        self.assertTrue(body.startswith(b'[{"full_name":"huge/repo",'))
        self.control("POST", "/faults", {"path": "^/api/v1/user/repos$", "count": 1,
                                         "huge": {"bytes": 1000, "json": False}})
        body = self.raw("/api/v1/user/repos")[0].partition(b"\r\n\r\n")[2]
        self.assertEqual(len(body), 1000)
        self.assertFalse(body.lstrip().startswith((b"[", b"{")))

        self.control("POST", "/faults", {"path": "^/api/v1/user$", "count": 1, "status": 200,
                                         "body_base64": base64.b64encode(b"\xff\xfe{").decode()})
        self.assertTrue(self.raw("/api/v1/user")[0].endswith(b"\r\n\r\n\xff\xfe{"))
        target = "http://127.0.0.1:1/elsewhere"
        self.control("POST", "/faults", {"path": "^/login/oauth/access_token$", "status": 307,
                                         "headers": {"Location": target}, "body": ""})
        status, headers, _ = self.http("POST", "/login/oauth/access_token", form={"a": "b"})
        self.assertEqual((status, headers["Location"]), (307, target))

    def test_reset_forgets_everything(self):
        self.make_repo(files={"a.txt": "a"})
        self.control("POST", "/repos/acme/game/locks", {"path": "a.txt", "owner": "bob"})
        token = self.control("POST", "/tokens")["access_token"]
        self.control("POST", "/reset")
        self.assertEqual(self.log(), [])
        self.assertEqual(self.http("GET", "/_control/repos/acme/game/locks")[0], 404)
        self.assertEqual(self.http("GET", "/api/v1/user",
                                   headers={"Authorization": f"Bearer {token}"})[0], 401)
        self.make_repo(files={"a.txt": "a"})  # the same name can be made again

    def test_bad_control_requests(self):
        cases = [
            ("POST", "/_control/repos", {"owner": "..", "name": "x"}, 400),
            ("POST", "/_control/repos", {"owner": "a", "name": "b",
                                         "files": {"../escape": "x"}}, 500),
            ("POST", "/_control/repos/no/such/locks", {"path": "a", "owner": "b"}, 404),
            ("GET", "/_control/nothing", None, 404),
            ("POST", "/_control/faults", {"path": "x"}, 400),
            ("POST", "/_control/faults", {"path": "x", "hang": "forever"}, 400),
            ("POST", "/_control/faults", {"path": "(", "status": 500}, 400),
        ]
        for method, path, body, status in cases:
            with self.subTest(path=path, body=body):
                self.assertEqual(self.http(method, path, body)[0], status)
        self.assertFalse(os.path.exists(os.path.join(self.data, "escape")))
        self.make_repo()
        self.assertEqual(self.http("POST", "/_control/repos",
                                   {"owner": "acme", "name": "game"})[0], 409)


class LifecycleTests(unittest.TestCase):
    def test_stops_on_sigterm_and_when_parent_ends(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc, port = start_server(os.path.join(tmp, "a"))
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(10), 0)
            proc.stdout.close()
            # A parent that starts the server and exits at once.
            launcher = ("import subprocess,sys;"
                        f"p=subprocess.Popen([sys.executable,{SERVER!r},'--port','0','--data',"
                        f"{os.path.join(tmp, 'b')!r}],stdout=subprocess.PIPE,text=True);"
                        "port=p.stdout.readline().strip();print(p.pid,port,flush=True)")
            out = subprocess.run([sys.executable, "-c", launcher], capture_output=True,
                                 text=True, check=True).stdout.split()
            pid = int(out[0])
            self.assertTrue(out[1].isdigit())
            self.assertTrue(wait_gone(pid), "server outlived its parent")

    def test_goes_away_and_comes_back_on_its_port_with_what_it_holds(self):
        def call(conn, method, path, body=None):
            conn.request(method, path, json.dumps(body) if body is not None else None,
                         {"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read() or b"null")

        def until(what, check, timeout=20):
            deadline = time.monotonic() + timeout
            while not check():
                self.assertLess(time.monotonic(), deadline, f"timed out waiting for {what}")
                time.sleep(0.05)

        def refused():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                return False
            except ConnectionRefusedError:
                return True

        def answers():
            try:
                fresh = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                try:
                    return call(fresh, "GET", "/_control/repos/acme/game/locks")
                finally:
                    fresh.close()
            except ConnectionError:
                return None

        with tempfile.TemporaryDirectory() as tmp:
            proc, port = start_server(os.path.join(tmp, "data"))
            try:
                kept = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                self.assertEqual(call(kept, "POST", "/_control/repos",
                                      {"owner": "acme", "name": "game"})[0], 201)
                status, body = call(kept, "POST", "/_control/repos/acme/game/locks",
                                    {"path": "Art/a.psd", "owner": "bob"})
                self.assertEqual(status, 201)
                held = body["lock"]

                proc.send_signal(signal.SIGUSR1)
                until("the port to refuse connections", refused)
                # A connection kept alive from before ends too, as the network under it did.
                with self.assertRaises((ConnectionError, http.client.HTTPException)):
                    call(kept, "GET", "/_control/user")
                kept.close()
                self.assertIsNone(proc.poll(), "the server process ended")

                proc.send_signal(signal.SIGUSR2)
                until("the server to answer again", answers)
                self.assertEqual(answers(), (200, {"locks": [held]}))
            finally:
                proc.terminate()
                self.assertEqual(proc.wait(10), 0)
                proc.stdout.close()

    def test_stops_on_sigterm_while_away(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc, port = start_server(os.path.join(tmp, "data"))
            proc.send_signal(signal.SIGUSR1)
            deadline = time.monotonic() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()
                except ConnectionRefusedError:
                    break
                self.assertLess(time.monotonic(), deadline, "the port still takes connections")
                time.sleep(0.05)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(10), 0)
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
