#!/usr/bin/env python3
"""A small stand-in for a Gitea server, for integration tests.

Serves git smart HTTP (through `git http-backend`), the Git LFS batch and locking APIs, OAuth 2
authorization code + PKCE, the few REST endpoints Brindle calls, and a /_control/ API with which
tests arrange the server's state. Standard library only. See README.md for the endpoints.

    python3 server.py --port 0 --data DIR [--client-id UUID] [--user NAME]

The bound port is printed as the first line on stdout. The server stops on SIGTERM or when the
process that started it ends.
"""

import argparse
import base64
import binascii
import datetime
import gzip
import hashlib
import http.server
import io
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

DEFAULT_CLIENT_ID = "b7c3f5e2-8a41-4d6e-9f0a-3c2e1d4b5a69"
DEFAULT_REDIRECT_URIS = ["http://127.0.0.1:48711/callback"]
DEFAULT_TOKEN_LIFETIME = 3600  # what Gitea hands out by default
DEFAULT_CODE_LIFETIME = 600
DEFAULT_PAGE_SIZE = 30  # Gitea's [api] DEFAULT_PAGING_NUM
MAX_PAGE_SIZE = 50  # Gitea's [api] MAX_RESPONSE_ITEMS

LFS_JSON = "application/vnd.git-lfs+json"
NAME_RE = re.compile(r"^[A-Za-z0-9_.-]+$")
OID_RE = re.compile(r"^[0-9a-f]{64}$")
# Headers worth keeping in the request log: what tests assert on, never the secrets themselves.
LOGGED_HEADERS = ("Content-Type", "Accept", "User-Agent", "Content-Encoding", "Transfer-Encoding",
                  "Git-Protocol")


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def valid_name(s):
    return bool(s) and NAME_RE.match(s) is not None and s not in (".", "..")


class HttpError(Exception):
    """Ends a request with a JSON answer."""

    def __init__(self, status, body, content_type="application/json", headers=None):
        super().__init__(status)
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = headers or {}


def git_env(home, extra=None):
    """Environment for git children: no user or system config, no proxies, never a prompt."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("GIT_")}
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "GIT_CONFIG_NOSYSTEM": "1",
        "GIT_TERMINAL_PROMPT": "0",
        "NO_PROXY": "*",
        "no_proxy": "*",
    })
    if extra:
        env.update(extra)
    return env


class State:
    """Everything the server knows besides the repositories on disk. Guarded by `lock`."""

    def __init__(self, data_dir, client_id, default_user):
        self.data_dir = os.path.abspath(data_dir)
        self.repos_root = os.path.join(self.data_dir, "repos")
        self.lfs_root = os.path.join(self.data_dir, "lfs")
        self.home = os.path.join(self.data_dir, "home")
        self.default_client_id = client_id
        self.default_user = default_user
        self.base_url = ""  # set once the port is known
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        with self.lock:
            for d in (self.repos_root, self.lfs_root, self.home):
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d, exist_ok=True)
            self.users = {}
            self.next_user_id = 1
            self.current_user = self.ensure_user(self.default_user)["login"]
            self.repos = {}  # "owner/name" -> repo record
            self.next_repo_id = 1
            self.locks = {}  # "owner/name" -> list of lock records, oldest first
            # "owner/name" -> {path: listings left, None for all}: locks a whole listing misses,
            # as a paged listing does when a lock moves onto a page already read
            self.missed_locks = {}
            self.next_lock_id = 1
            # "owner/name" -> {"page_size": n, "drop_after_first_page": path or None}: the lock
            # listing served in pages of n when the client names no limit, as a busy server does
            self.lock_paging = {}
            self.pulls = {}  # "owner/name" -> list of pull records
            self.next_pull_id = 1
            self.codes = {}  # authorization code -> grant
            self.access_tokens = {}  # token -> record
            self.refresh_tokens = {}  # token -> record
            self.oauth = {
                "client_id": self.default_client_id,
                "redirect_uris": list(DEFAULT_REDIRECT_URIS),
                "expires_in": DEFAULT_TOKEN_LIFETIME,
                "code_lifetime": DEFAULT_CODE_LIFETIME,
            }
            self.release_faults()
            self.log = []

    def release_faults(self):
        """Forgets every fault; requests a fault holds (hung or trickling) end at once."""
        with self.lock:
            for f in getattr(self, "faults", []):
                f["released"].set()
            self.faults = []

    # --- users -------------------------------------------------------------------------------

    def ensure_user(self, login, **fields):
        with self.lock:
            user = self.users.get(login)
            if user is None:
                user = {"id": self.next_user_id, "login": login, "full_name": "",
                        "email": f"{login}@example.com", "is_admin": False}
                self.next_user_id += 1
                self.users[login] = user
            for k in ("id", "full_name", "email", "is_admin"):
                if k in fields and fields[k] is not None:
                    user[k] = fields[k]
            return user

    def user_json(self, login):
        u = self.users[login]
        return {
            "id": u["id"], "login": u["login"], "login_name": "", "full_name": u["full_name"],
            "email": u["email"], "avatar_url": f"{self.base_url}/avatars/{u['login']}",
            "language": "en-US", "is_admin": u["is_admin"], "last_login": rfc3339(now_utc()),
            "created": "2024-01-01T00:00:00Z", "restricted": False, "active": True,
            "prohibit_login": False, "location": "", "website": "", "description": "",
            "visibility": "public", "followers_count": 0, "following_count": 0,
            "starred_repos_count": 0, "username": u["login"],
        }

    # --- repositories --------------------------------------------------------------------------

    def repo_dir(self, full_name):
        owner, name = full_name.split("/", 1)
        return os.path.join(self.repos_root, owner, name + ".git")

    def lfs_object_path(self, full_name, oid):
        owner, name = full_name.split("/", 1)
        return os.path.join(self.lfs_root, owner, name, oid[0:2], oid[2:4], oid)

    def find_repo(self, owner, name):
        with self.lock:
            return self.repos.get(f"{owner}/{name}")

    def permissions(self, repo, login):
        override = repo["permissions"].get(login)
        if override is not None:
            return {k: bool(override.get(k, False)) for k in ("admin", "push", "pull")}
        user = self.users.get(login)
        owner = login == repo["owner"] or (user is not None and user["is_admin"])
        return {"admin": owner, "push": True, "pull": True}

    def repo_json(self, repo, login):
        full = repo["full_name"]
        owner = self.ensure_user(repo["owner"])
        empty = run_git(self, ["rev-parse", "-q", "--verify", "HEAD"], cwd=self.repo_dir(full),
                        check=False).returncode != 0
        return {
            "id": repo["id"],
            "owner": {"id": owner["id"], "login": owner["login"], "full_name": "",
                      "email": owner["email"], "username": owner["login"]},
            "name": repo["name"], "full_name": full, "description": "", "empty": empty,
            "private": repo["private"], "fork": False, "template": False, "mirror": False,
            "size": 0, "html_url": f"{self.base_url}/{full}",
            "ssh_url": f"git@127.0.0.1:{full}.git", "clone_url": f"{self.base_url}/{full}.git",
            "default_branch": repo["default_branch"], "archived": False,
            "created_at": repo["created_at"], "updated_at": repo["created_at"],
            "permissions": self.permissions(repo, login),
            "has_issues": True, "has_pull_requests": True,
        }

    # --- locks ---------------------------------------------------------------------------------

    def add_lock(self, full_name, path, owner):
        """Takes a lock; returns (lock, None) or (None, existing lock on the path)."""
        with self.lock:
            locks = self.locks.setdefault(full_name, [])
            for lk in locks:
                if lk["path"] == path:
                    return None, lk
            lk = {"id": str(self.next_lock_id), "path": path, "locked_at": rfc3339(now_utc()),
                  "owner": {"name": owner}}
            self.next_lock_id += 1
            locks.append(lk)
            return lk, None

    def remove_lock(self, full_name, lock_id):
        with self.lock:
            locks = self.locks.get(full_name, [])
            for i, lk in enumerate(locks):
                if lk["id"] == lock_id:
                    return locks.pop(i)
            return None

    # --- tokens --------------------------------------------------------------------------------

    def issue_tokens(self, login, expires_in=None):
        with self.lock:
            if expires_in is None:
                expires_in = self.oauth["expires_in"]
            access = "gta_" + secrets.token_urlsafe(30)
            refresh = "gtr_" + secrets.token_urlsafe(30)
            self.access_tokens[access] = {
                "login": login, "expires_at": time.time() + expires_in, "revoked": False,
                "refresh_token": refresh}
            self.refresh_tokens[refresh] = {"login": login, "used": False, "revoked": False,
                                            "access_token": access}
            return {"access_token": access, "token_type": "bearer", "expires_in": expires_in,
                    "refresh_token": refresh}

    def bearer_user(self, header):
        """Login for an Authorization header carrying a token, or raise 401 like Gitea's API."""
        if not header:
            raise HttpError(401, api_error("token is required", self.base_url))
        scheme, _, token = header.partition(" ")
        if scheme.lower() not in ("bearer", "token") or not token.strip():
            raise HttpError(401, api_error("token is required", self.base_url))
        with self.lock:
            rec = self.access_tokens.get(token.strip())
            if rec is None:
                raise HttpError(401, api_error("invalid token", self.base_url))
            if rec["revoked"]:
                raise HttpError(401, api_error("token has been revoked", self.base_url))
            if rec["expires_at"] <= time.time():
                raise HttpError(401, api_error("token is expired", self.base_url))
            return rec["login"]


def api_error(message, base_url):
    return {"message": message, "url": f"{base_url}/api/swagger"}


def run_git(state, args, cwd=None, input=None, env_extra=None, check=True):
    proc = subprocess.run(["git"] + args, cwd=cwd, input=input, capture_output=True,
                          env=git_env(state.home, env_extra))
    if check and proc.returncode != 0:
        raise RuntimeError(f"git {' '.join(args)} failed ({proc.returncode}): "
                           f"{proc.stderr.decode(errors='replace').strip()}")
    return proc


def oauth_error(code, description):
    return HttpError(400, {"error": code, "error_description": description})


def lfs_error(status, message):
    return HttpError(status, {"message": message}, content_type=LFS_JSON)


def s256(verifier):
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


class FaultyWriter:
    """Stands in for a request's socket writer to deliver an answer as a fault says: a few bytes
    every interval (trickle), or nothing more from some point on (hang). A held request ends when
    the fault is released (removed, reset, server stopping): the connection is then dropped."""

    def __init__(self, raw, fault):
        self.raw = raw
        self.released = fault["released"]
        trickle = fault.get("trickle") or {}
        self.trickle_bytes = trickle.get("bytes", 1) if trickle else None
        self.trickle_interval = trickle.get("interval_ms", 100) / 1000.0
        self.hang = fault.get("hang")
        self.hang_after = fault.get("after_bytes")  # of the body, for "body"
        self.in_body = False
        self.body_sent = 0

    def hold(self):
        self.released.wait()
        raise ConnectionAbortedError("the fault holding this request was released")

    def body_starts(self):
        self.in_body = True

    def write(self, data):
        data = memoryview(data)
        if self.hang == "answer":
            self.hold()
        if self.in_body and self.hang == "body":
            allowed = self.hang_after if self.hang_after is not None else len(data) // 2
            allowed = max(0, allowed - self.body_sent)
            if allowed < len(data):
                self.send(data[:allowed])
                self.hold()
        self.send(data)
        return len(data)

    def send(self, data):
        if self.trickle_bytes is None:
            self.raw.write(data)
        else:
            for start in range(0, len(data), self.trickle_bytes):
                self.raw.write(data[start:start + self.trickle_bytes])
                if self.released.wait(self.trickle_interval):
                    raise ConnectionAbortedError("the fault trickling this answer was released")
        if self.in_body:
            self.body_sent += len(data)

    def flush(self):
        pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "GiteaStub/1.0"
    state: State = None  # set by main()

    def log_message(self, fmt, *args):  # keep the tests' output clean
        if self.server.verbose:
            sys.stderr.write("stub: " + (fmt % args) + "\n")

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    # --- plumbing ------------------------------------------------------------------------------

    def end_headers(self):
        super().end_headers()
        if isinstance(self.wfile, FaultyWriter):
            self.wfile.body_starts()

    def read_body(self):
        if getattr(self, "_body", None) is not None:
            return self._body
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            chunks = []
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline(3)
            body = b"".join(chunks)
        else:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
        self._body = body
        return body

    def json_body(self, required=True):
        raw = self.read_body()
        if self.headers.get("Content-Encoding", "").lower() in ("gzip", "x-gzip"):
            raw = gzip.decompress(raw)
        if not raw.strip():
            if required:
                raise HttpError(400, {"message": "request body must be a JSON object"})
            return {}
        try:
            value = json.loads(raw)
        except ValueError as e:
            raise HttpError(400, {"message": f"invalid JSON body: {e}"})
        if not isinstance(value, dict):
            raise HttpError(400, {"message": "request body must be a JSON object"})
        return value

    def form_body(self):
        raw = self.read_body().decode("utf-8", errors="replace")
        ctype = self.headers.get("Content-Type", "")
        if "application/json" in ctype:
            try:
                value = json.loads(raw or "{}")
                return {k: str(v) for k, v in value.items()} if isinstance(value, dict) else {}
            except ValueError:
                return {}
        return dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))

    def send(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self._status = status

    def request_user(self):
        """Who a git or LFS request acts as: the Basic user name, a valid token's user, or else
        the signed-in user. Anonymous requests are never refused, so tests need no credentials."""
        auth = self.headers.get("Authorization", "")
        scheme, _, value = auth.partition(" ")
        if scheme.lower() == "basic":
            try:
                name = base64.b64decode(value.strip()).decode().split(":", 1)[0]
                if name:
                    with self.state.lock:
                        self.state.ensure_user(name)
                    return name
            except (binascii.Error, UnicodeDecodeError):
                pass
        elif scheme.lower() in ("bearer", "token"):
            try:
                return self.state.bearer_user(auth)
            except HttpError:
                pass
        return self.state.current_user

    def auth_user_for_log(self):
        auth = self.headers.get("Authorization", "")
        scheme = auth.partition(" ")[0].lower()
        if scheme in ("bearer", "token"):
            try:
                return self.state.bearer_user(auth)
            except HttpError:
                return None
        if scheme == "basic":
            return self.request_user()
        return None

    def record(self, path, query):
        ctype = self.headers.get("Content-Type", "")
        auth = self.headers.get("Authorization")
        entry = {
            "time": rfc3339(now_utc()),
            "method": self.command,
            "path": path,
            "query": dict(urllib.parse.parse_qsl(query, keep_blank_values=True)),
            "raw_query": query,
            "authorization": auth.partition(" ")[0] if auth else None,
            "auth_user": self.auth_user_for_log() if auth else None,
            "headers": {h: self.headers[h] for h in LOGGED_HEADERS if h in self.headers},
            "status": None,
        }
        if self.command in ("POST", "PUT", "PATCH") and not path.startswith("/_control/"):
            if "application/x-www-form-urlencoded" in ctype:
                entry["form"] = self.form_body()
            elif "json" in ctype and not path.endswith(("/git-upload-pack", "/git-receive-pack")):
                try:
                    entry["json"] = json.loads(self.read_body() or b"null")
                except ValueError:
                    entry["json"] = None
        return entry

    def dispatch(self):
        self._status = None
        self._body = None
        parsed = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parsed.path)
        query = parsed.query
        entry = None
        try:
            fault = None
            if not path.startswith("/_control/"):
                entry = self._entry = self.record(path, query)
                with self.state.lock:
                    self.state.log.append(entry)
                fault = self.matching_fault(path)
            if fault is None:
                self.route(path, query)
            else:
                self.serve_fault(fault, path, query)
        except HttpError as e:
            if self._status is None:
                self.send(e.status, e.body, e.content_type, e.headers)
        except (ConnectionError, BrokenPipeError):
            self.close_connection = True
            if entry is not None and self._status is None:
                entry["dropped"] = True  # the connection ended without an answer
            return
        except Exception:  # a fault of the stub itself: say so loudly
            traceback.print_exc()
            if self._status is None:
                self.send(500, {"message": "stub internal error: " + traceback.format_exc()})
        finally:
            if isinstance(self.wfile, FaultyWriter):
                self.wfile = self.wfile.raw
            if entry is not None:
                entry["status"] = self._status
            # An unread body would be taken for the next request on this connection.
            if self._body is None and (self.headers.get("Content-Length") not in (None, "0")
                                       or "Transfer-Encoding" in self.headers):
                self.close_connection = True

    def matching_fault(self, path):
        """The first fault that applies to this request, its count taken down; or None."""
        with self.state.lock:
            wants_body = any(f["body_contains"] for f in self.state.faults)
            wants_user = any(f["user"] for f in self.state.faults)
        body = self.read_body() if wants_body else b""  # read outside the lock: it may be slow
        user = self.request_user() if wants_user else None
        with self.state.lock:
            for f in self.state.faults:
                if f["method"] not in ("*", self.command) or not re.search(f["path"], path):
                    continue
                if f["body_contains"] and f["body_contains"].encode() not in body:
                    continue
                if f["user"] and f["user"] != user:
                    continue
                if f["count"] is not None:
                    if f["count"] <= 0:
                        continue
                    f["count"] -= 1
                return f
        return None

    def serve_fault(self, fault, path, query):
        """Answers as the fault says: a canned or huge answer instead of the real one, or the real
        one; either delivered through a FaultyWriter when it hangs or trickles."""
        if fault["hold"]:
            return self.serve_held(fault, path, query)
        if fault["hang"] or fault["trickle"]:
            self.wfile = FaultyWriter(self.wfile, fault)
        if fault["hang"] == "answer":
            self.read_body()  # the request arrived whole; only the answer never comes
            self.wfile.hold()
        if fault["huge"] is not None:
            return self.send_huge(fault)
        if fault["status"] is not None:
            return self.send(fault["status"], fault["body"], fault["content_type"],
                             fault["headers"])
        self.route(path, query)

    def serve_held(self, fault, path, query):
        """The real answer, made at once from the state as it is now, and sent only when the fault
        is released: a reader that sees the server as it was a moment ago."""
        raw = self.wfile
        self.wfile = io.BytesIO()
        try:
            self.route(path, query)
        except HttpError as e:
            self.send(e.status, e.body, e.content_type, e.headers)
        answer, status = self.wfile.getvalue(), self._status
        self.wfile = raw
        self._status = None  # the log shows it unanswered until it is sent
        with self.state.lock:  # the log is written out under this lock
            self._entry["held"] = True
        fault["released"].wait()
        with self.state.lock:
            self._entry["held"] = False
        self.wfile.write(answer)
        self._status = status

    def send_huge(self, fault):
        """`huge.bytes` bytes made up while they are written, delimited by closing the connection:
        a JSON array of repositories that never ends, or text that is no JSON at all."""
        huge = fault["huge"]
        total = int(huge.get("bytes", 0))
        self.send_response(fault["status"] or 200)
        self.send_header("Content-Type", fault["content_type"])
        self.send_header("Connection", "close")
        for k, v in (fault["headers"] or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self._status = fault["status"] or 200
        self.close_connection = True
        if huge.get("json", True):
            first = b"["
            piece = b'{"full_name":"huge/repo","permissions":{"admin":false,"push":true,"pull":true}},'
        else:
            first, piece = b"", b"this is no JSON at all; "
        chunk = first + piece * (65536 // len(piece))
        sent = 0
        while sent < total:
            block = chunk[:total - sent]
            self.wfile.write(block)
            sent += len(block)
            if first:
                chunk = piece * (65536 // len(piece))

    def route(self, path, query):
        if path.startswith("/_control/"):
            return self.control(path[len("/_control"):], query)
        if path == "/login/oauth/authorize" and self.command == "GET":
            return self.oauth_authorize(query)
        if path == "/login/oauth/access_token" and self.command == "POST":
            return self.oauth_token()
        if path.startswith("/api/v1/"):
            return self.api(path[len("/api/v1"):], query)
        m = re.match(r"^/([^/]+)/([^/]+?)(?:\.git)?(/.*)$", path)
        if m and valid_name(m.group(1)) and valid_name(m.group(2)):
            owner, name, rest = m.groups()
            if rest.startswith("/info/lfs/"):
                return self.lfs(owner, name, rest[len("/info/lfs"):], query)
            if (rest in ("/info/refs", "/git-upload-pack", "/git-receive-pack", "/HEAD")
                    or rest.startswith("/objects/")):
                return self.git_http(owner, name, rest, query)
        raise HttpError(404, {"message": "Not found."})

    # --- git smart HTTP ------------------------------------------------------------------------

    def require_credentials(self, repo):
        """A private repository answers anonymous git and LFS requests with 401, as Gitea does, so
        that git and git-lfs ask their credential helper who the user is."""
        if repo["private"] and not self.headers.get("Authorization"):
            raise HttpError(401, {"message": "Unauthorized"},
                            headers={"WWW-Authenticate": 'Basic realm="Gitea"'})

    def git_http(self, owner, name, rest, query):
        repo = self.state.find_repo(owner, name)
        if repo is None:
            raise HttpError(404, "Repository not found\n", "text/plain")
        self.require_credentials(repo)
        body = self.read_body()
        env = git_env(self.state.home, {
            "GIT_PROJECT_ROOT": self.state.repos_root,
            "GIT_HTTP_EXPORT_ALL": "1",
            "GIT_CONFIG_COUNT": "1",
            "GIT_CONFIG_KEY_0": "http.receivepack",
            "GIT_CONFIG_VALUE_0": "true",
            "PATH_INFO": f"/{owner}/{name}.git{rest}",
            "QUERY_STRING": query,
            "REQUEST_METHOD": self.command,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_USER": self.request_user(),
            "REMOTE_ADDR": "127.0.0.1",
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_PROTOCOL": "HTTP/1.1",
        })
        # http-backend inflates gzip request bodies itself and needs to know the protocol version.
        for header, var in (("Content-Encoding", "HTTP_CONTENT_ENCODING"),
                            ("Git-Protocol", "HTTP_GIT_PROTOCOL")):
            if header in self.headers:
                env[var] = self.headers[header]
        proc = subprocess.run(["git", "http-backend"], input=body, capture_output=True, env=env)
        out = proc.stdout
        sep = out.find(b"\r\n\r\n")
        sep_len = 4
        lf = out.find(b"\n\n")
        if sep < 0 or (0 <= lf < sep):
            sep, sep_len = lf, 2
        if sep < 0:
            sys.stderr.write("stub: git http-backend: " + proc.stderr.decode(errors="replace"))
            raise HttpError(500, "git http-backend failed\n", "text/plain")
        status, ctype, headers = 200, "text/plain", {}
        for line in out[:sep].decode("latin-1").splitlines():
            k, _, v = line.partition(":")
            k, v = k.strip(), v.strip()
            if k.lower() == "status":
                status = int(v.split()[0])
            elif k.lower() == "content-type":
                ctype = v
            elif k and k.lower() != "content-length":
                headers[k] = v
        self.send(status, out[sep + sep_len:], ctype, headers)

    # --- Git LFS -------------------------------------------------------------------------------

    def lfs(self, owner, name, rest, query):
        repo = self.state.find_repo(owner, name)
        if repo is None:
            raise lfs_error(404, "Repository or object not found")
        self.require_credentials(repo)
        full = repo["full_name"]
        user = self.request_user()
        if rest == "/objects/batch" and self.command == "POST":
            return self.lfs_batch(full, user)
        m = re.match(r"^/objects/([0-9a-f]{64})$", rest)
        if m and self.command == "GET":
            return self.lfs_download(full, m.group(1))
        if m and self.command == "PUT":
            return self.lfs_upload(full, m.group(1))
        if rest == "/verify" and self.command == "POST":
            return self.lfs_verify(full)
        if rest == "/locks" and self.command == "POST":
            return self.lock_create(full, user)
        if rest == "/locks" and self.command == "GET":
            return self.lock_list(full, query)
        if rest == "/locks/verify" and self.command == "POST":
            return self.lock_verify(full, user)
        m = re.match(r"^/locks/([^/]+)/unlock$", rest)
        if m and self.command == "POST":
            return self.lock_unlock(full, user, m.group(1))
        raise lfs_error(404, "Not found")

    def lfs_batch(self, full, user):
        req = self.json_body()
        operation = req.get("operation")
        if operation not in ("upload", "download"):
            raise lfs_error(422, f"unsupported operation: {operation!r}")
        if req.get("hash_algo", "sha256") != "sha256":
            raise lfs_error(409, "unsupported hash algorithm")
        repo = self.state.repos[full]
        if operation == "upload" and not self.state.permissions(repo, user)["push"]:
            raise lfs_error(403, "You must have push access to upload objects")
        href = f"{self.state.base_url}/{full}.git/info/lfs"
        header = {}
        if "Authorization" in self.headers:
            header["Authorization"] = self.headers["Authorization"]
        objects = []
        for obj in req.get("objects") or []:
            oid, size = obj.get("oid"), obj.get("size")
            out = {"oid": oid, "size": size}
            if not isinstance(oid, str) or not OID_RE.match(oid) or not isinstance(size, int) \
                    or size < 0:
                out["error"] = {"code": 422, "message": "Invalid object"}
                objects.append(out)
                continue
            path = self.state.lfs_object_path(full, oid)
            exists = os.path.isfile(path) and os.path.getsize(path) == size
            if operation == "download":
                if exists:
                    out["authenticated"] = True
                    out["actions"] = {"download": {"href": f"{href}/objects/{oid}",
                                                   "header": header}}
                else:
                    out["error"] = {"code": 404, "message": "Object does not exist"}
            elif not exists:
                out["authenticated"] = True
                out["actions"] = {
                    "upload": {"href": f"{href}/objects/{oid}", "header": header},
                    "verify": {"href": f"{href}/verify", "header": header},
                }
            objects.append(out)
        self.send(200, {"transfer": "basic", "objects": objects, "hash_algo": "sha256"}, LFS_JSON)

    def lfs_download(self, full, oid):
        path = self.state.lfs_object_path(full, oid)
        if not os.path.isfile(path):
            raise lfs_error(404, "Object does not exist")
        with open(path, "rb") as f:
            self.send(200, f.read(), "application/octet-stream")

    def lfs_upload(self, full, oid):
        body = self.read_body()
        if hashlib.sha256(body).hexdigest() != oid:
            raise lfs_error(422, "Object content does not match its oid")
        path = self.state.lfs_object_path(full, oid)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path))
        with os.fdopen(fd, "wb") as f:
            f.write(body)
        os.replace(tmp, path)
        self.send(200, b"", LFS_JSON)

    def lfs_verify(self, full):
        req = self.json_body()
        oid, size = req.get("oid"), req.get("size")
        if not isinstance(oid, str) or not OID_RE.match(oid):
            raise lfs_error(422, "Invalid object")
        path = self.state.lfs_object_path(full, oid)
        if not os.path.isfile(path):
            raise lfs_error(404, "Object does not exist")
        if size is not None and os.path.getsize(path) != size:
            raise lfs_error(422, "Object size does not match")
        self.send(200, {}, LFS_JSON)

    def lock_create(self, full, user):
        req = self.json_body()
        path = req.get("path")
        if not isinstance(path, str) or not path:
            raise lfs_error(400, "path is required")
        if not self.state.permissions(self.state.repos[full], user)["push"]:
            raise lfs_error(403, "You must have push access to create locks")
        lock, existing = self.state.add_lock(full, path, user)
        if lock is None:
            self.send(409, {"lock": existing, "message": "already created lock"}, LFS_JSON)
        else:
            self.send(201, {"lock": lock}, LFS_JSON)

    def paginate(self, items, cursor, limit):
        try:
            start = int(cursor) if cursor else 0
            limit = int(limit) if limit else 0
        except ValueError:
            raise lfs_error(400, "invalid cursor or limit")
        if start < 0 or limit < 0:
            raise lfs_error(400, "invalid cursor or limit")
        end = start + limit if limit else len(items)
        page = items[start:end]
        next_cursor = str(end) if end < len(items) else None
        return page, next_cursor

    def lock_list(self, full, query):
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        with self.state.lock:
            locks = list(self.state.locks.get(full, []))
        if q.get("id"):
            locks = [lk for lk in locks if lk["id"] == q["id"]]
        if q.get("path"):
            locks = [lk for lk in locks if lk["path"] == q["path"]]
        elif not q.get("id") and not q.get("cursor"):
            locks = self.miss_locks(full, locks)
        with self.state.lock:
            paging = dict(self.state.lock_paging.get(full, {}))
        limit = q.get("limit") or (str(paging["page_size"]) if paging.get("page_size") else None)
        page, next_cursor = self.paginate(locks, q.get("cursor"), limit)
        # Somebody gives a lock up while this client is between pages: every lock after it moves
        # one place up, and the first one of the next page onto the page already read.
        drop = paging.get("drop_after_first_page")
        if drop and next_cursor and not q.get("cursor"):
            with self.state.lock:
                held = self.state.locks.get(full, [])
                gone = next((lk for lk in held if lk["path"] == drop), None)
                if gone is not None:
                    held.remove(gone)
                self.state.lock_paging.get(full, {})["drop_after_first_page"] = None
        out = {"locks": page}
        if next_cursor:
            out["next_cursor"] = next_cursor
        self.send(200, out, LFS_JSON)

    # A whole listing without the locks to miss; each miss counted, once per listing.
    def miss_locks(self, full, locks):
        with self.state.lock:
            missed = self.state.missed_locks.get(full, {})
            kept = []
            for lk in locks:
                left = missed.get(lk["path"], 0)
                if left is None or left > 0:
                    if left is not None:
                        missed[lk["path"]] = left - 1
                    continue
                kept.append(lk)
            return kept

    def lock_verify(self, full, user):
        req = self.json_body(required=False)
        with self.state.lock:
            locks = list(self.state.locks.get(full, []))
        page, next_cursor = self.paginate(locks, req.get("cursor"), req.get("limit"))
        out = {"ours": [lk for lk in page if lk["owner"]["name"] == user],
               "theirs": [lk for lk in page if lk["owner"]["name"] != user]}
        if next_cursor:
            out["next_cursor"] = next_cursor
        self.send(200, out, LFS_JSON)

    def lock_unlock(self, full, user, lock_id):
        req = self.json_body(required=False)
        force = req.get("force") is True
        with self.state.lock:
            lock = next((lk for lk in self.state.locks.get(full, []) if lk["id"] == lock_id), None)
            if lock is None:
                raise lfs_error(404, f"no lock with id {lock_id}")
            if lock["owner"]["name"] != user and not force:
                raise lfs_error(403, f"{user} is not allowed to delete this lock")
            self.state.remove_lock(full, lock_id)
        self.send(200, {"lock": lock}, LFS_JSON)

    # --- OAuth 2 -------------------------------------------------------------------------------

    def oauth_authorize(self, query):
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        with self.state.lock:
            oauth = dict(self.state.oauth)
            login = self.state.current_user
        # Without a known client and redirect URI there is nowhere safe to send the user back to.
        if q.get("client_id") != oauth["client_id"]:
            raise HttpError(400, {"error": "invalid_client",
                                  "error_description": "Client ID not registered"})
        redirect = q.get("redirect_uri", "")
        if redirect not in oauth["redirect_uris"]:
            raise HttpError(400, {"error": "invalid_request",
                                  "error_description": "Unregistered Redirect URI"})
        state = q.get("state")
        params = {}
        if q.get("response_type") != "code":
            params = {"error": "unsupported_response_type",
                      "error_description": "Only code response type is supported."}
        elif q.get("code_challenge_method") != "S256" or not q.get("code_challenge"):
            params = {"error": "invalid_request",
                      "error_description": "PKCE with code_challenge_method S256 is required"}
        else:
            code = secrets.token_urlsafe(24)
            with self.state.lock:
                self.state.codes[code] = {
                    "client_id": q["client_id"], "redirect_uri": redirect, "login": login,
                    "challenge": q["code_challenge"], "scope": q.get("scope", ""),
                    "expires_at": time.time() + oauth["code_lifetime"]}
            params = {"code": code}
        if state is not None:
            params["state"] = state
        sep = "&" if "?" in redirect else "?"
        location = redirect + sep + urllib.parse.urlencode(params)
        self.send(302, b"", "text/html", {"Location": location})

    def oauth_token(self):
        form = self.form_body()
        with self.state.lock:
            oauth = dict(self.state.oauth)
        grant_type = form.get("grant_type")
        if form.get("client_id") != oauth["client_id"]:
            raise oauth_error("invalid_client", "cannot load client with client id: "
                              f"'{form.get('client_id', '')}'")
        if grant_type == "authorization_code":
            tokens = self.grant_code(form, oauth)
        elif grant_type == "refresh_token":
            tokens = self.grant_refresh(form)
        else:
            raise oauth_error("unsupported_grant_type", "Only refresh_token or "
                              "authorization_code grant type is supported")
        self.send(200, tokens, "application/json", {"Cache-Control": "no-store"})

    def grant_code(self, form, oauth):
        redirect = form.get("redirect_uri", "")
        if redirect and redirect not in oauth["redirect_uris"]:
            raise oauth_error("unauthorized_client", "unexpected redirect URI")
        with self.state.lock:
            # Taken out at once: a code works once, even when this exchange then fails.
            grant = self.state.codes.pop(form.get("code", ""), None)
            if grant is None or grant["expires_at"] <= time.time():
                raise oauth_error("unauthorized_client", "client is not authorized")
            if grant["client_id"] != form.get("client_id"):
                raise oauth_error("invalid_grant", "invalid grant")
            if grant["redirect_uri"] != redirect:
                raise oauth_error("unauthorized_client", "unexpected redirect URI")
            if s256(form.get("code_verifier", "")) != grant["challenge"]:
                raise oauth_error("unauthorized_client", "failed PKCE code challenge")
            return self.state.issue_tokens(grant["login"])

    def grant_refresh(self, form):
        with self.state.lock:
            rec = self.state.refresh_tokens.get(form.get("refresh_token", ""))
            if rec is None:
                raise oauth_error("unauthorized_client", "unable to parse refresh token")
            if rec["revoked"]:
                raise oauth_error("invalid_grant", "grant does not exist")
            if rec["used"]:
                raise oauth_error("unauthorized_client", "token was already used")
            rec["used"] = True
            return self.state.issue_tokens(rec["login"])

    # --- REST API ------------------------------------------------------------------------------

    def api(self, path, query):
        login = self.state.bearer_user(self.headers.get("Authorization"))
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        base = self.state.base_url
        if path == "/user" and self.command == "GET":
            with self.state.lock:
                return self.send(200, self.state.user_json(login))
        if path == "/user/repos" and self.command == "GET":
            return self.api_list_repos(login, q)
        m = re.match(r"^/repos/([^/]+)/([^/]+)/pulls(?:/([^/]+))?$", path)
        if m:
            owner, name, number = m.groups()
            repo = self.state.find_repo(owner, name)
            if repo is None:
                raise HttpError(404, {"message": "The target couldn't be found.",
                                      "url": f"{base}/api/swagger", "errors": []})
            if number is None and self.command == "POST":
                return self.api_create_pull(repo, login)
            if number is None and self.command == "GET":
                return self.api_list_pulls(repo, q)
            if number is not None and self.command == "GET":
                return self.api_get_pull(repo, number)
        raise HttpError(404, {"message": "The target couldn't be found.",
                              "url": f"{base}/api/swagger", "errors": []})

    # Gitea's paging of a listing: `page` from 1, `limit` defaulted and capped.
    def page_slice(self, q):
        try:
            page = max(int(q.get("page") or 1), 1)
            limit = int(q.get("limit") or DEFAULT_PAGE_SIZE)
        except ValueError:
            raise HttpError(422, api_error("page and limit must be numbers", self.state.base_url))
        if limit <= 0:
            limit = DEFAULT_PAGE_SIZE
        limit = min(limit, MAX_PAGE_SIZE)
        return slice((page - 1) * limit, page * limit)

    def api_list_repos(self, login, q):
        chunk_of = self.page_slice(q)
        with self.state.lock:
            repos = sorted(self.state.repos.values(), key=lambda r: r["id"])
            visible = [r for r in repos if self.state.permissions(r, login)["pull"]]
            chunk = visible[chunk_of]
            out = [self.state.repo_json(r, login) for r in chunk]
        self.send(200, out, headers={"X-Total-Count": str(len(visible))})

    def pull_json(self, repo, pr):
        full = repo["full_name"]
        gitdir = self.state.repo_dir(full)

        def sha(branch):
            p = run_git(self.state, ["rev-parse", "-q", "--verify", f"refs/heads/{branch}"],
                        cwd=gitdir, check=False)
            return p.stdout.decode().strip()

        def side(branch):
            return {"label": branch, "ref": branch, "sha": sha(branch), "repo_id": repo["id"]}

        html = f"{self.state.base_url}/{full}/pulls/{pr['number']}"
        return {
            "id": pr["id"], "url": html, "number": pr["number"],
            "user": {"id": self.state.users[pr["user"]]["id"], "login": pr["user"]},
            "title": pr["title"], "body": pr["body"], "labels": [], "milestone": None,
            "assignee": None, "assignees": None, "state": pr["state"], "is_locked": False,
            "comments": 0, "html_url": html, "diff_url": html + ".diff",
            "patch_url": html + ".patch", "mergeable": pr["state"] == "open",
            "merged": pr["merged"], "merged_at": pr["merged_at"],
            "merge_commit_sha": pr["merge_commit_sha"],
            "merged_by": ({"id": self.state.users[pr["merged_by"]]["id"],
                           "login": pr["merged_by"]} if pr["merged_by"] else None),
            "base": side(pr["base"]), "head": side(pr["head"]),
            "due_date": None, "created_at": pr["created_at"], "updated_at": pr["updated_at"],
            "closed_at": pr["closed_at"],
        }

    def api_create_pull(self, repo, login):
        req = self.json_body()
        base_url = self.state.base_url
        for key in ("head", "base"):
            if not isinstance(req.get(key), str) or not req.get(key):
                raise HttpError(422, api_error(f"[{key.capitalize()}]: Required", base_url))
        head = req["head"].split(":", 1)[-1]
        base = req["base"]
        gitdir = self.state.repo_dir(repo["full_name"])
        for branch in (head, base):
            if run_git(self.state, ["rev-parse", "-q", "--verify", f"refs/heads/{branch}"],
                       cwd=gitdir, check=False).returncode != 0:
                raise HttpError(404, {"message": "The target couldn't be found.",
                                      "url": f"{base_url}/api/swagger", "errors": []})
        if not self.state.permissions(repo, login)["pull"]:
            raise HttpError(403, api_error("user should have permission to read", base_url))
        with self.state.lock:
            pulls = self.state.pulls.setdefault(repo["full_name"], [])
            for pr in pulls:
                if pr["state"] == "open" and pr["head"] == head and pr["base"] == base:
                    raise HttpError(409, api_error(
                        f"pull request already exists for these targets [id: {pr['id']}, "
                        f"issue_id: {pr['id']}, head_repo_id: {repo['id']}, "
                        f"base_repo_id: {repo['id']}, head_branch: {head}, "
                        f"base_branch: {base}]", base_url))
            stamp = rfc3339(now_utc())
            pr = {"id": self.state.next_pull_id, "number": len(pulls) + 1,
                  "title": req.get("title") or "", "body": req.get("body") or "",
                  "head": head, "base": base, "state": "open", "merged": False,
                  "merged_at": None, "merge_commit_sha": None, "merged_by": None,
                  "user": login, "created_at": stamp, "updated_at": stamp, "closed_at": None}
            self.state.next_pull_id += 1
            pulls.append(pr)
            out = self.pull_json(repo, pr)
        self.send(201, out)

    # Listing pull requests: newest first, `state` open (default), closed or all, paged like the
    # repository list.
    def api_list_pulls(self, repo, q):
        state = q.get("state") or "open"
        if state not in ("open", "closed", "all"):
            raise HttpError(422, api_error("state must be open, closed or all", self.state.base_url))
        chunk_of = self.page_slice(q)
        with self.state.lock:
            pulls = sorted(self.state.pulls.get(repo["full_name"], []),
                           key=lambda p: p["number"], reverse=True)
            chosen = [p for p in pulls if state == "all" or p["state"] == state]
            chunk = chosen[chunk_of]
            out = [self.pull_json(repo, p) for p in chunk]
        self.send(200, out, headers={"X-Total-Count": str(len(chosen))})

    def api_get_pull(self, repo, number):
        with self.state.lock:
            pr = self.find_pull(repo, number)
            if pr is None:
                raise HttpError(404, {"message": "The target couldn't be found.",
                                      "url": f"{self.state.base_url}/api/swagger",
                                      "errors": []})
            self.send(200, self.pull_json(repo, pr))

    def find_pull(self, repo, number):
        pulls = self.state.pulls.get(repo["full_name"], [])
        return next((p for p in pulls if str(p["number"]) == str(number)), None)

    # --- control API ---------------------------------------------------------------------------

    def control(self, path, query):
        st = self.state
        method = self.command
        if path == "/reset" and method == "POST":
            st.reset()
            return self.send(200, {"ok": True})
        if path == "/repos" and method == "POST":
            return self.control_create_repo(self.json_body())
        if path == "/user" and method in ("GET", "POST"):
            with st.lock:
                if method == "POST":
                    req = self.json_body()
                    login = req.get("login")
                    if not isinstance(login, str) or not valid_name(login):
                        raise HttpError(400, {"message": "login is required"})
                    st.ensure_user(login, id=req.get("id"), is_admin=req.get("is_admin"),
                                   full_name=req.get("full_name"), email=req.get("email"))
                    st.current_user = login
                return self.send(200, st.user_json(st.current_user))
        if path == "/oauth" and method in ("GET", "POST"):
            with st.lock:
                if method == "POST":
                    req = self.json_body()
                    for key in ("client_id", "redirect_uris", "expires_in", "code_lifetime"):
                        if key in req:
                            st.oauth[key] = req[key]
                return self.send(200, st.oauth)
        if path == "/tokens" and method == "POST":
            req = self.json_body(required=False)
            with st.lock:
                login = req.get("login") or st.current_user
                st.ensure_user(login)
                return self.send(200, st.issue_tokens(login, req.get("expires_in")))
        if path in ("/tokens/expire", "/tokens/revoke") and method == "POST":
            return self.control_tokens(path.rsplit("/", 1)[1], self.json_body(required=False))
        if path == "/log" and method == "GET":
            with st.lock:
                return self.send(200, {"requests": list(st.log)})
        if path == "/log" and method == "DELETE":
            with st.lock:
                st.log.clear()
            return self.send(200, {"ok": True})
        if path == "/faults" and method == "POST":
            return self.control_fault(self.json_body())
        if path == "/faults" and method == "DELETE":
            st.release_faults()
            return self.send(200, {"ok": True})
        m = re.match(r"^/repos/([^/]+)/([^/]+)$", path)
        if m and method == "DELETE":
            return self.control_delete_repo(f"{m.group(1)}/{m.group(2)}")
        m = re.match(r"^/repos/([^/]+)/([^/]+)(/.*)$", path)
        if m:
            repo = st.find_repo(m.group(1), m.group(2))
            if repo is None:
                raise HttpError(404, {"message": "no such repository"})
            return self.control_repo(repo, m.group(3))
        raise HttpError(404, {"message": f"unknown control endpoint {method} {path}"})

    def control_repo(self, repo, rest):
        st = self.state
        full = repo["full_name"]
        method = self.command
        if rest == "/locks" and method == "GET":
            with st.lock:
                return self.send(200, {"locks": list(st.locks.get(full, []))})
        if rest == "/locks" and method == "POST":
            req = self.json_body()
            path, owner = req.get("path"), req.get("owner")
            if not isinstance(path, str) or not path or not isinstance(owner, str) or not owner:
                raise HttpError(400, {"message": "path and owner are required"})
            with st.lock:
                st.ensure_user(owner)
                lock, existing = st.add_lock(full, path, owner)
            if lock is None:
                return self.send(409, {"lock": existing, "message": "already created lock"})
            return self.send(201, {"lock": lock})
        if rest == "/locks/missed" and method == "POST":
            req = self.json_body()
            path, count = req.get("path"), req.get("count")
            if not isinstance(path, str) or not path or not (count is None or isinstance(count, int)):
                raise HttpError(400, {"message": "path is required, count a number"})
            with st.lock:
                st.missed_locks.setdefault(full, {})[path] = count
            return self.send(200, {"ok": True})
        if rest == "/locks/missed" and method == "DELETE":
            with st.lock:
                st.missed_locks.pop(full, None)
            return self.send(200, {"ok": True})
        m = re.match(r"^/locks/([^/]+)$", rest)
        if m and method == "DELETE":
            lock = st.remove_lock(full, m.group(1))
            if lock is None:
                raise HttpError(404, {"message": "no such lock"})
            return self.send(200, {"lock": lock})
        if rest == "/lock_paging" and method == "POST":
            req = self.json_body()
            size, drop = req.get("page_size", 0), req.get("drop_after_first_page")
            if not isinstance(size, int) or size < 0 or (drop is not None
                                                          and not isinstance(drop, str)):
                raise HttpError(400, {"message": "page_size must be a count, "
                                                 "drop_after_first_page a path"})
            with st.lock:
                st.lock_paging[full] = {"page_size": size, "drop_after_first_page": drop}
            return self.send(200, {"ok": True})
        if rest == "/pulls" and method == "GET":
            with st.lock:
                return self.send(200, [self.pull_json(repo, p) for p in st.pulls.get(full, [])])
        m = re.match(r"^/pulls/(\d+)/(merge|close)$", rest)
        if m and method == "POST":
            return self.control_finish_pull(repo, m.group(1), m.group(2))
        if rest == "/branches/rename" and method == "POST":
            return self.control_rename_branch(repo, self.json_body())
        raise HttpError(404, {"message": f"unknown control endpoint {method} {rest}"})

    # Deleting a repository as Gitea's settings do: its git data, LFS objects, locks and pull
    # requests go with it, and every later request for it is answered 404.
    def control_delete_repo(self, full):
        st = self.state
        with st.lock:
            if full not in st.repos:
                raise HttpError(404, {"message": "no such repository"})
            del st.repos[full]
            st.locks.pop(full, None)
            st.pulls.pop(full, None)
        owner, name = full.split("/", 1)
        shutil.rmtree(st.repo_dir(full), ignore_errors=True)
        shutil.rmtree(os.path.join(st.lfs_root, owner, name), ignore_errors=True)
        self.send(200, {"ok": True})

    # Renaming a branch as Gitea's branch settings do: the default branch follows it, and so does
    # the base of every open pull request.
    def control_rename_branch(self, repo, req):
        old, new = req.get("from"), req.get("to")
        if not isinstance(old, str) or not old or not isinstance(new, str) or not new:
            raise HttpError(400, {"message": "from and to are required"})
        gitdir = self.state.repo_dir(repo["full_name"])
        with self.state.lock:
            renamed = run_git(self.state, ["branch", "-m", "--", old, new], cwd=gitdir,
                              check=False)
            if renamed.returncode != 0:
                raise HttpError(409, {"message": renamed.stderr.decode(errors="replace")})
            if repo["default_branch"] == old:
                repo["default_branch"] = new
                run_git(self.state, ["symbolic-ref", "HEAD", f"refs/heads/{new}"], cwd=gitdir)
            for pr in self.state.pulls.get(repo["full_name"], []):
                if pr["state"] == "open" and pr["base"] == old:
                    pr["base"] = new
            return self.send(200, self.state.repo_json(repo, self.state.current_user))

    def control_tokens(self, action, req):
        st = self.state
        token = req.get("token")
        count = 0
        with st.lock:
            for tok, rec in st.access_tokens.items():
                if token is None or tok == token or rec["refresh_token"] == token:
                    if action == "expire":
                        rec["expires_at"] = min(rec["expires_at"], time.time())
                    else:
                        rec["revoked"] = True
                    count += 1
            if action == "revoke":
                for tok, rec in st.refresh_tokens.items():
                    if token is None or tok == token or rec["access_token"] == token:
                        rec["revoked"] = True
                        st.access_tokens[rec["access_token"]]["revoked"] = True
                        count += 1
        self.send(200, {"ok": True, "matched": count})

    def control_fault(self, req):
        if not isinstance(req.get("path"), str):
            raise HttpError(400, {"message": "path (a regular expression) is required"})
        try:
            re.compile(req["path"])
        except re.error as e:
            raise HttpError(400, {"message": f"bad path expression: {e}"})
        status = req.get("status")
        hang, trickle, huge = req.get("hang"), req.get("trickle"), req.get("huge")
        if status is not None and not isinstance(status, int):
            raise HttpError(400, {"message": "status must be a number"})
        if hang not in (None, "answer", "body"):
            raise HttpError(400, {"message": 'hang is "answer" or "body"'})
        if trickle is not None and not isinstance(trickle, dict):
            raise HttpError(400, {"message": 'trickle is {"interval_ms", "bytes"}'})
        if huge is not None and not isinstance(huge, dict):
            raise HttpError(400, {"message": 'huge is {"bytes", "json"}'})
        hold = req.get("hold", False)
        if not isinstance(hold, bool):
            raise HttpError(400, {"message": "hold is true or false"})
        if hold and (status is not None or hang or trickle or huge):
            raise HttpError(400, {"message": "hold serves the real answer; it takes no other"})
        if status is None and hang is None and trickle is None and huge is None and not hold:
            raise HttpError(400, {"message": "a fault needs a status, hang, trickle, huge or hold"})
        user = req.get("user")
        if user is not None and not isinstance(user, str):
            raise HttpError(400, {"message": "user is a login"})
        if "body_base64" in req:
            body = base64.b64decode(req["body_base64"])
        else:
            body = req.get("body", {"message": "injected failure"})
        fault = {"method": req.get("method", "*"), "path": req["path"],
                 "body_contains": req.get("body_contains"), "status": status,
                 "body": body, "content_type": req.get("content_type", "application/json"),
                 "headers": req.get("headers") or {}, "count": req.get("count"),
                 "hang": hang, "after_bytes": req.get("after_bytes"), "trickle": trickle,
                 "huge": huge, "hold": hold, "user": user, "released": threading.Event()}
        with self.state.lock:
            self.state.faults.append(fault)
        self.send(200, {"ok": True})

    def control_finish_pull(self, repo, number, action):
        st = self.state
        with st.lock:
            pr = self.find_pull(repo, number)
            if pr is None:
                raise HttpError(404, {"message": "no such pull request"})
            if pr["state"] != "open":
                raise HttpError(409, {"message": "pull request is not open"})
            req = self.json_body(required=False)
            merger = req.get("merged_by") or st.current_user
            st.ensure_user(merger)
            stamp = rfc3339(now_utc())
            if action == "merge":
                pr["merge_commit_sha"] = self.merge_branches(repo, pr, merger)
                pr["merged"] = True
                pr["merged_at"] = stamp
                pr["merged_by"] = merger
            pr["state"] = "closed"
            pr["closed_at"] = stamp
            pr["updated_at"] = stamp
            self.send(200, self.pull_json(repo, pr))

    def merge_branches(self, repo, pr, merger):
        gitdir = self.state.repo_dir(repo["full_name"])
        sha = {}
        for branch in (pr["base"], pr["head"]):
            p = run_git(self.state, ["rev-parse", "-q", "--verify", f"refs/heads/{branch}"],
                        cwd=gitdir, check=False)
            if p.returncode != 0:
                raise HttpError(409, {"message": f"branch {branch} does not exist"})
            sha[branch] = p.stdout.decode().strip()
        p = run_git(self.state, ["merge-tree", "--write-tree", sha[pr["base"]], sha[pr["head"]]],
                    cwd=gitdir, check=False)
        if p.returncode != 0:
            raise HttpError(409, {"message": "merge conflict",
                                  "details": p.stdout.decode(errors="replace")})
        tree = p.stdout.decode().split()[0]
        user = self.state.users[merger]
        ident = {"GIT_AUTHOR_NAME": merger, "GIT_AUTHOR_EMAIL": user["email"],
                 "GIT_COMMITTER_NAME": merger, "GIT_COMMITTER_EMAIL": user["email"]}
        message = (f"Merge pull request '{pr['title']}' (#{pr['number']}) from {pr['head']} "
                   f"into {pr['base']}\n")
        commit = run_git(self.state, ["commit-tree", tree, "-p", sha[pr["base"]], "-p",
                                      sha[pr["head"]], "-F", "-"], cwd=gitdir,
                         input=message.encode(), env_extra=ident).stdout.decode().strip()
        run_git(self.state, ["update-ref", f"refs/heads/{pr['base']}", commit, sha[pr["base"]]],
                cwd=gitdir)
        return commit

    def control_create_repo(self, req):
        st = self.state
        owner, name = req.get("owner"), req.get("name")
        if not (isinstance(owner, str) and valid_name(owner) and isinstance(name, str)
                and valid_name(name) and not name.endswith(".git")):
            raise HttpError(400, {"message": "owner and name must be plain names"})
        full = f"{owner}/{name}"
        branch = req.get("default_branch") or "main"
        files = req.get("files") or {}
        lfs = req.get("lfs") or []
        with st.lock:
            if full in st.repos:
                raise HttpError(409, {"message": f"repository {full} already exists"})
            st.ensure_user(owner)
            repo = {"id": st.next_repo_id, "owner": owner, "name": name, "full_name": full,
                    "default_branch": branch, "private": bool(req.get("private", False)),
                    "permissions": dict(req.get("permissions") or {}),
                    "created_at": rfc3339(now_utc())}
            st.next_repo_id += 1
            gitdir = st.repo_dir(full)
            os.makedirs(os.path.dirname(gitdir), exist_ok=True)
            run_git(st, ["init", "--bare", "-q", "-b", branch, gitdir])
            run_git(st, ["config", "http.receivepack", "true"], cwd=gitdir)
            st.repos[full] = repo
        if files or lfs:
            try:
                self.seed_repo(full, branch, files, lfs, req.get("message") or "Initial commit")
            except Exception as e:
                with st.lock:
                    st.repos.pop(full, None)
                shutil.rmtree(gitdir, ignore_errors=True)
                raise HttpError(500, {"message": f"seeding {full} failed: {e}"})
        with st.lock:
            self.send(201, st.repo_json(repo, st.current_user))

    def seed_repo(self, full, branch, files, lfs, message):
        """Commits the files through a real clone and push, so LFS objects land in the store the
        same way a user's would."""
        st = self.state
        ident = {"GIT_AUTHOR_NAME": "Stub Seeder", "GIT_AUTHOR_EMAIL": "seeder@example.com",
                 "GIT_COMMITTER_NAME": "Stub Seeder", "GIT_COMMITTER_EMAIL": "seeder@example.com"}
        with tempfile.TemporaryDirectory(dir=st.data_dir, prefix="seed-") as work:
            run_git(st, ["init", "-q", "-b", branch, work], env_extra=ident)
            run_git(st, ["lfs", "install", "--local"], cwd=work, env_extra=ident)
            if lfs:
                attrs = "".join(f"{p} filter=lfs diff=lfs merge=lfs -text\n" for p in lfs)
                with open(os.path.join(work, ".gitattributes"), "w") as f:
                    f.write(attrs)
            for rel, content in files.items():
                target = os.path.normpath(os.path.join(work, rel))
                if not target.startswith(work + os.sep) or "/.git/" in target + "/":
                    raise ValueError(f"file path {rel!r} leaves the repository")
                if isinstance(content, dict):
                    data = base64.b64decode(content["base64"])
                else:
                    data = str(content).encode()
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(data)
            run_git(st, ["add", "-A"], cwd=work, env_extra=ident)
            run_git(st, ["commit", "-q", "-m", message], cwd=work, env_extra=ident)
            url = f"{st.base_url}/{full}.git"
            owner = base64.b64encode(f"{full.split('/')[0]}:seed".encode()).decode()
            run_git(st, ["-c", f"http.extraHeader=Authorization: Basic {owner}", "push", "-q",
                         url, f"HEAD:refs/heads/{branch}"], cwd=work, env_extra=ident)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    verbose = False

    def __init__(self, *args, **kwargs):
        self.connections = set()
        self.connections_lock = threading.Lock()
        super().__init__(*args, **kwargs)

    def process_request(self, request, client_address):
        with self.connections_lock:
            self.connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self.connections_lock:
            self.connections.discard(request)
        super().shutdown_request(request)

    def drop_connections(self):
        """Ends every open connection, a kept-alive one between requests included."""
        with self.connections_lock:
            open_now = list(self.connections)
        for conn in open_now:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # already closed by its handler


def bind(port, handler, verbose):
    """A server on 127.0.0.1:port. The port a moment ago given up may be briefly taken (an
    outgoing connection's local end): try for a while before giving up."""
    deadline = time.monotonic() + 10
    while True:
        try:
            server = Server(("127.0.0.1", port), handler)
            server.verbose = verbose
            return server
        except OSError:
            if port == 0 or time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser(description="Gitea stand-in for tests")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--data", required=True, help="folder for repositories and LFS objects")
    ap.add_argument("--client-id", default=DEFAULT_CLIENT_ID)
    ap.add_argument("--user", default="alice", help="signed-in user at start")
    ap.add_argument("--verbose", action="store_true", help="log every request on stderr")
    args = ap.parse_args()

    state = State(args.data, args.client_id, args.user)
    Handler.state = state
    server = bind(args.port, Handler, args.verbose)
    port = server.server_address[1]
    state.base_url = f"http://127.0.0.1:{port}"

    # SIGUSR1 takes the server away as a network outage does: the port refuses connections and
    # the open ones end, while everything the server holds stays. SIGUSR2 brings it back on the
    # same port.
    stopping = threading.Event()
    away = threading.Event()
    current = [server]

    def stop(*_):
        stopping.set()
        state.release_faults()
        threading.Thread(target=current[0].shutdown, daemon=True).start()

    def go_away(*_):
        away.set()
        threading.Thread(target=current[0].shutdown, daemon=True).start()

    def come_back(*_):
        away.clear()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGUSR1, go_away)
    signal.signal(signal.SIGUSR2, come_back)
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        stop()

    threading.Thread(target=watch_parent, daemon=True).start()
    print(port, flush=True)
    while True:
        # A shutdown asked for before serving begins ends the serving at once.
        if not away.is_set() and not stopping.is_set():
            current[0].serve_forever(poll_interval=0.2)
        current[0].server_close()
        if stopping.is_set():
            break
        current[0].drop_connections()
        # Signal handlers run on this thread: wait in short steps so they get their turn.
        while away.is_set() and not stopping.is_set():
            time.sleep(0.1)
        if stopping.is_set():
            break
        current[0] = bind(port, Handler, args.verbose)

if __name__ == "__main__":
    main()
