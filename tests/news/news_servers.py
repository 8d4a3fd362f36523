#!/usr/bin/env python3
"""Local servers for the news network tests, and the runner that starts them.

Makes a throwaway certificate authority and server certificates with openssl, starts
an HTTPS server signed by that authority, one with a self-signed certificate nobody
trusts, a plain HTTP server and a TCP port that accepts and never answers, then runs
the test binary in a private mount namespace where the system CA bundle (the one
libcurl reads) is replaced by a copy that also trusts the throwaway authority. Nothing
outside that namespace trusts it, and it is deleted afterwards.
"""

import argparse
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
BODY_LIMIT = 256 * 1024
stop = threading.Event()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    san = "subjectAltName=DNS:localhost,IP:127.0.0.1"
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=Retrograb news test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write(san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "server.ext", cwd=folder)
    openssl("req", "-x509", *ec, "-keyout", "rogue.key", "-out", "rogue.crt", "-days", "2",
            "-subj", "/CN=localhost", "-addext", san, cwd=folder)

    bundle = os.path.join(folder, "bundle.crt")
    with open(bundle, "w") as out:
        with open(SYSTEM_BUNDLE) as system:
            out.write(system.read())
        with open(os.path.join(folder, "ca.crt")) as ca:
            out.write("\n" + ca.read())
    return bundle


class Counters:
    lock = threading.Lock()
    plain_news_requests = 0
    silent_accepts = 0
    trickles = 0

    @classmethod
    def bump(cls, name):
        with cls.lock:
            setattr(cls, name, getattr(cls, name) + 1)


def item(item_id, title="", kind="update", url="https://localhost/more"):
    return {"id": item_id, "kind": kind, "title": title, "body": "From the local server", "url": url}


class NewsHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def send_json(self, status, value, extra=b""):
        body = json.dumps(value).encode() + extra
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, status, location):
        self.send_response(status)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def padded(self, item_id, size):
        head = json.dumps({"items": [item(item_id)], "padding": ""})
        padding = "x" * (size - len(head))
        return {"items": [item(item_id)], "padding": padding}


class TrustedHandler(NewsHandler):
    """The maker's server as the tests see it; the first path segment picks the behaviour."""

    def do_GET(self):
        path = self.path.split("?")[0]
        port = self.server.server_address[1]
        plain = self.server.plain_port
        parts = path.strip("/").split("/")

        if path == "/v1/news":
            self.send_json(200, {"items": [item("ok", title=self.path)], "ignored": True})
        elif path == "/elsewhere":
            self.send_json(200, {"items": [item("elsewhere")]})
        elif path == "/missing/v1/news":
            self.send_json(404, {"items": [item("gone", kind="news")]})
        elif path == "/moved/v1/news":
            self.redirect(302, "https://localhost:%d/elsewhere" % port)
        elif path == "/moved-here/v1/news":
            self.redirect(301, "/elsewhere")
        elif path == "/to-http/v1/news":
            self.redirect(302, "http://127.0.0.1:%d/v1/news" % plain)
        elif path == "/loop/v1/news":
            self.redirect(307, "/loop/v1/news")
        elif parts[0] == "chain" and len(parts) == 4:
            remaining = int(parts[1])
            if remaining > 0:
                self.redirect(302, "/chain/%d/v1/news" % (remaining - 1))
            else:
                self.send_json(200, {"items": [item("chain")]})
        elif parts[0] == "brackets" and len(parts) == 4:
            # Hostile nesting: an object whose items open n arrays and never close.
            body = b'{"items":' + b"[" * int(parts[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif parts[0] == "nested" and len(parts) == 4:
            # A valid item whose extra key nests the whole reply n levels deep.
            depth = int(parts[1])
            inner = "[" * (depth - 3) + "]" * (depth - 3)
            body = ('{"items":[{"id":"nested","title":"deep","x":%s}]}' % inner).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif path == "/fits/v1/news":
            self.send_json(200, self.padded("fits", BODY_LIMIT - 1024))
        elif path == "/big/v1/news":
            self.send_json(200, self.padded("big", BODY_LIMIT + 1024))
        elif path == "/endless/v1/news":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b'{"items":[')
            chunk = b'{"id":"endless"},' * 1024
            try:
                while not stop.is_set():
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/trickle/v1/news":
            # A few bytes at a time, fast enough that no low-speed limit ends it
            # and slow enough that the reply would take half an hour.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b'{"items":[')
            Counters.bump("trickles")
            try:
                while not stop.wait(0.1):
                    self.wfile.write(b" " * 30)
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
        elif path == "/silent/v1/news":
            stop.wait(60)
            self.close_connection = True
        else:
            self.send_json(404, {"error": "no such path"})


class ItemHandler(NewsHandler):
    """Serves one item at every path; the plain server also reports what it saw."""

    def do_GET(self):
        if self.path == "/counters":
            with Counters.lock:
                self.send_json(200, {"plainNewsRequests": Counters.plain_news_requests,
                                     "silentAccepts": Counters.silent_accepts,
                                     "trickles": Counters.trickles})
            return
        if self.server.counts_news:
            Counters.bump("plain_news_requests")
        self.send_json(200, {"items": [item(self.server.item_id)]})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler, context=None, item_id="", counts_news=False, plain_port=0):
        super().__init__(("127.0.0.1", 0), handler)
        self.context = context
        self.item_id = item_id
        self.counts_news = counts_news
        self.plain_port = plain_port

    def get_request(self):
        sock, address = self.socket.accept()
        if self.context is not None:
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


def tls_context(folder, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key"))
    return context


def silent_listener():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []

    def accept_forever():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            held.append(connection)
            Counters.bump("silent_accepts")

    threading.Thread(target=accept_forever, daemon=True).start()
    return listener


def start(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def trust_and_run(bundle, command):
    # Replaces the bundle only inside a new mount namespace, so only this process tree trusts the CA.
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace = ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]
    script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
    return subprocess.run(namespace + ["sh", "-c", script, "sh", bundle, SYSTEM_BUNDLE] + command).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("args", nargs="*")
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="retrograb-news-tls-")
    try:
        bundle = make_certificates(folder)
        plain_port = start(Server(ItemHandler, item_id="plain", counts_news=True))
        ports = {
            "NEWS_TEST_PLAIN_PORT": plain_port,
            "NEWS_TEST_HTTPS_PORT": start(Server(TrustedHandler, tls_context(folder, "server"), plain_port=plain_port)),
            "NEWS_TEST_ROGUE_PORT": start(Server(ItemHandler, tls_context(folder, "rogue"), item_id="rogue")),
            "NEWS_TEST_SILENT_PORT": silent_listener().getsockname()[1],
        }
        for name, port in ports.items():
            os.environ[name] = str(port)
        for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            os.environ.pop(name, None)
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"

        result = trust_and_run(bundle, [options.binary] + options.args)
    finally:
        stop.set()
        shutil.rmtree(folder, ignore_errors=True)
    return result


if __name__ == "__main__":
    sys.exit(main())
