#!/usr/bin/python3
"""A scripted OAuth token endpoint over HTTPS on loopback.

Usage: token_server.py CERT KEY ANSWERS LOG PORTFILE
ANSWERS is a JSON list of {"status": int, "body": str, "contentType": str?, "headers": {str: str}?}; each
request (GET or POST) takes the next one (the last one repeats). Every request is appended to LOG as one
JSON line {method, path, headers, body}. The chosen port is written to PORTFILE once the server listens.
"""
import http.server
import json
import ssl
import sys

cert, key, answers_path, log_path, port_path = sys.argv[1:6]
with open(answers_path, encoding="utf-8") as f:
    answers = json.load(f)
served = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")

    def answer(self, method):
        global served
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": method, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body}) + "\n")
        answer = answers[min(served, len(answers) - 1)]
        served += 1
        data = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", answer.get("contentType", "application/json"))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_path + ".tmp", port_path)
server.serve_forever()
