#!/bin/sh
# A stand-in for the agent program that the set-up over ssh installs on
# another computer: it prints a version line, issues and revokes token words,
# and serves HTTP on a Unix socket through python3. STAND_IN_MODE sets the
# socket's mode (600 by default); STAND_IN_BIND=no makes it never bind.
case "$1" in
  version) echo "stand-in 1.0" ;;
  token)
    case "$2" in
      issue) echo "token $3 t0k3n" ;;
      revoke) echo "revoked $3" ;;
      *) echo "token: issue or revoke" >&2; exit 2 ;;
    esac ;;
  serve)
    # Not exec: the serving process keeps this program's path in its command
    # line, by which the set-up tells that it is already running.
    if [ "${STAND_IN_BIND:-yes}" = no ]; then echo "stand-in: not binding $2"; sleep 600; exit 0; fi
    python3 -c '
import http.server, os, socketserver, sys
path = sys.argv[1]
try:
    os.unlink(path)
except FileNotFoundError:
    pass
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"stand-in\n")
    def log_message(self, *args):
        pass
class Server(socketserver.UnixStreamServer):
    def get_request(self):
        conn, _ = self.socket.accept()
        return conn, ("local", 0)
os.umask(0o077)
server = Server(path, Answer)
os.chmod(path, int(os.environ.get("STAND_IN_MODE", "600"), 8))
print("stand-in: serving on", path, flush=True)
server.serve_forever()
' "$2" ;;
  *) echo "stand-in: unknown command $1" >&2; exit 2 ;;
esac
