#!/usr/bin/env python3
"""HTTPS test server for the updater.

Makes a certificate authority and a certificate for 127.0.0.1 with openssl, then serves the
routes of a JSON file (re-read on every request): {"/path": {"status": 200, "file": "name"}},
or {"status": 302, "location": "https://..."} for a redirect.
Files are read from --dir. Each request is logged to --log as one JSON line. Prints the port.
"""
import argparse
import http.server
import json
import os
import ssl
import subprocess


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
            "-days", "2", "-subj", "/CN=Brindle test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


def running(name):
    """Live (not zombie) processes with that program name."""
    if not name:
        return None
    count = 0
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if stat[stat.index("(") + 1:stat.rindex(")")] == name and stat[stat.rindex(")") + 2] != "Z":
            count += 1
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--note-processes", default="",
                        help="log how many live processes of this name run at each request")
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with open(args.log, "a") as log:
                log.write(json.dumps({"path": self.path,
                                      "running": running(args.note_processes),
                                      "accept": self.headers.get("Accept"),
                                      "agent": self.headers.get("User-Agent")}) + "\n")
            with open(args.routes) as f:
                route = json.load(f).get(self.path)
            if route is None:
                route = {"status": 404}
            body = b""
            if "file" in route:
                with open(os.path.join(args.dir, route["file"]), "rb") as f:
                    body = f.read()
            self.send_response(route["status"])
            if "location" in route:
                self.send_header("Location", route["location"])
            if route["status"] != 204:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if route["status"] != 204:
                self.wfile.write(body)

        def log_message(self, *_):
            pass

    cert, key = make_certificates(args.certs)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
