#!/usr/bin/python3
"""A loopback HTTPS server for the tests: answers every GET with one file.

usage: https_test_server.py CERT KEY BODY LOG
Prints "PORT PID" once it listens on 127.0.0.1; appends "GET /path" to LOG
for every request, before answering it with BODY as application/json.
"""
import http.server
import os
import ssl
import sys

cert, key, body_file, log_file = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log_file, "a") as log:
            log.write("GET " + self.path + "\n")
        with open(body_file, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
