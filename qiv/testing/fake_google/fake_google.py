#!/usr/bin/python3
"""A stand-in for Google's OAuth endpoints on 127.0.0.1, for the tests; with its
discovery document and the account routes it also stands for QIV's account
service, an OpenID Connect issuer.

The authorization code grant with PKCE (S256) and the refresh-token grant are
oauthlib's WebApplicationServer; the ID token is a JWT signed with a key of
this run. Prints its origin ("http://127.0.0.1:<port>") on the first line of
standard output and serves until killed.

  GET  /o/oauth2/v2/auth     302 back to the redirect URI with a code
  POST /token                both grants; RFC 6749 errors
  POST /revoke               RFC 7009
  GET  /.well-known/openid-configuration   the issuer's endpoints
  GET  /v1/me                the profile of the bearer's sign-in
  PUT  /v1/me/computer       this computer's name ({"name", "refresh_token"})
  GET  /signed-in            the page a finished sign-in lands on
  POST /control              the next answers' behaviour (JSON, see MODES)
  GET  /seen                 what was asked so far (JSON)

MODES, each kept until changed:
  authorize: "grant", "deny", "fewer_scopes" (the last asked scope dropped), "wrong_state"
  token:     "grant", "no_refresh_token", "no_id_token", "no_email", "not_json", "unavailable" (503)
  revoke:    "ok" (200), "bad_request" (400), "error" (500), "drop" (connection closed unanswered)
  token also: "bad_request" (400 invalid_grant, no description)
  expires_in: "keep" (oauthlib's), "absent", or any JSON value put in its place
  discovery: "ok", "unavailable" (503), "html" (200 HTML), "numeric_token", "other_issuer",
             "slash_issuer" (the issuer with a trailing "/"), "no_revocation"
  me:        "ok", "unauthorized" (401), "no_content" (204)
  computer:  "ok" (200), "not_found" (404), "error" (500)
"""

import json
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

import jwt
from oauthlib.oauth2 import RequestValidator, WebApplicationServer

EMAIL = "person@example.com"
SUBJECT = "1077"
SIGNING_KEY = secrets.token_hex(32)

state = {
    "modes": {"authorize": "grant", "token": "grant", "revoke": "ok", "expires_in": "keep", "discovery": "ok",
              "me": "ok", "computer": "ok"},
    "origin": None,
    "access": set(),
    "client_id": None,  # the first client seen is the only one allowed afterwards
    "codes": {},
    "refresh": {},
    "seen": {"authorize": [], "token": [], "revoke": [], "discovery": [], "me": [], "computer": []},
}
lock = threading.Lock()


class Client:
    def __init__(self, client_id):
        self.client_id = client_id


class Validator(RequestValidator):
    def _known(self, client_id):
        with lock:
            if state["client_id"] is None:
                state["client_id"] = client_id
            return client_id == state["client_id"]

    def validate_client_id(self, client_id, request, *args, **kwargs):
        return bool(client_id) and self._known(client_id)

    def client_authentication_required(self, request, *args, **kwargs):
        return False

    def authenticate_client_id(self, client_id, request, *args, **kwargs):
        if not client_id or not self._known(client_id):
            return False
        request.client = Client(client_id)
        return True

    def validate_redirect_uri(self, client_id, redirect_uri, request, *args, **kwargs):
        parts = urlsplit(redirect_uri)
        return parts.scheme == "http" and parts.hostname == "127.0.0.1"

    def get_default_redirect_uri(self, client_id, request, *args, **kwargs):
        return None

    def validate_scopes(self, client_id, scopes, client, request, *args, **kwargs):
        return True

    def get_default_scopes(self, client_id, request, *args, **kwargs):
        return ["openid", "email"]

    def validate_response_type(self, client_id, response_type, client, request, *args, **kwargs):
        return response_type == "code"

    def is_pkce_required(self, client_id, request):
        return True

    def save_authorization_code(self, client_id, code, request, *args, **kwargs):
        with lock:
            state["codes"][code["code"]] = {
                "client_id": client_id,
                "scopes": list(request.scopes),
                "redirect_uri": request.redirect_uri,
                "challenge": request.code_challenge,
                "method": request.code_challenge_method,
            }

    def get_code_challenge(self, code, request):
        with lock:
            saved = state["codes"].get(code)
        return saved["challenge"] if saved else None

    def get_code_challenge_method(self, code, request):
        with lock:
            saved = state["codes"].get(code)
        return saved["method"] if saved else None

    def validate_code(self, client_id, code, client, request, *args, **kwargs):
        with lock:
            saved = state["codes"].get(code)
        if not saved or saved["client_id"] != client_id:
            return False
        request.scopes = saved["scopes"]
        request.user = SUBJECT
        return True

    def confirm_redirect_uri(self, client_id, code, redirect_uri, client, request, *args, **kwargs):
        with lock:
            saved = state["codes"].get(code)
        return bool(saved) and saved["redirect_uri"] == redirect_uri

    def invalidate_authorization_code(self, client_id, code, request, *args, **kwargs):
        with lock:
            state["codes"].pop(code, None)

    def validate_grant_type(self, client_id, grant_type, client, request, *args, **kwargs):
        return grant_type in ("authorization_code", "refresh_token")

    def save_bearer_token(self, token, request, *args, **kwargs):
        with lock:
            state["access"].add(token["access_token"])
        if "refresh_token" in token:
            with lock:
                state["refresh"][token["refresh_token"]] = list(request.scopes or [])

    def validate_refresh_token(self, refresh_token, client, request, *args, **kwargs):
        with lock:
            return refresh_token in state["refresh"]

    def get_original_scopes(self, refresh_token, request, *args, **kwargs):
        with lock:
            return list(state["refresh"].get(refresh_token, []))

    def rotate_refresh_token(self, request):
        return False  # Google keeps the refresh token it gave

    def revoke_token(self, token, token_type_hint, request, *args, **kwargs):
        with lock:
            state["refresh"].pop(token, None)


server = WebApplicationServer(Validator(), token_expires_in=3599)


def id_token(claims):
    return jwt.encode(claims, SIGNING_KEY, algorithm="HS256")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode() if length else ""

    def bearer(self):
        value = self.headers.get("Authorization") or ""
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def discovery(self):
        with lock:
            state["seen"]["discovery"].append(self.path)
            mode = state["modes"]["discovery"]
            origin = state["origin"]
        if mode == "unavailable":
            return self.answer(503, b"<html>later</html>", {"Content-Type": "text/html"})
        if mode == "html":
            return self.answer(200, b"<html>an issuer</html>", {"Content-Type": "text/html"})
        issuer = {"other_issuer": origin + "/other", "slash_issuer": origin + "/"}.get(mode, origin)
        document = {
            "issuer": issuer,
            "authorization_endpoint": origin + "/o/oauth2/v2/auth",
            "token_endpoint": 7 if mode == "numeric_token" else origin + "/token",
            "revocation_endpoint": origin + "/revoke",
        }
        if mode == "no_revocation":
            del document["revocation_endpoint"]
        return self.answer(200, json.dumps(document).encode(), {"Content-Type": "application/json"})

    def me(self):
        token = self.bearer()
        with lock:
            state["seen"]["me"].append(token)
            mode = state["modes"]["me"]
            known = token in state["access"]
        if mode == "unauthorized" or not known:
            return self.answer(401, b'{"error":"unauthorized"}', {"Content-Type": "application/json"})
        if mode == "no_content":
            return self.answer(204)
        profile = {"id": SUBJECT, "email": EMAIL, "name": "Pat Example", "image": None, "entitlements": ["cloud"]}
        return self.answer(200, json.dumps(profile).encode(), {"Content-Type": "application/json"})

    def do_PUT(self):
        parts = urlsplit(self.path)
        body = self.body()
        if parts.path != "/v1/me/computer":
            return self.answer(404)
        with lock:
            state["seen"]["computer"].append({"bearer": self.bearer(), "body": json.loads(body or "null")})
            mode = state["modes"]["computer"]
        status = {"not_found": 404, "error": 500}.get(mode, 200)
        return self.answer(status, b"{}", {"Content-Type": "application/json"})

    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path == "/.well-known/openid-configuration":
            return self.discovery()
        if parts.path == "/v1/me":
            return self.me()
        if parts.path == "/signed-in":
            return self.answer(200, b"<html><p>Signed in.</p></html>", {"Content-Type": "text/html"})
        if parts.path == "/seen":
            with lock:
                text = json.dumps(state["seen"])
            return self.answer(200, text.encode(), {"Content-Type": "application/json"})
        if parts.path != "/o/oauth2/v2/auth":
            return self.answer(404)
        uri = "http://127.0.0.1" + self.path
        with lock:
            state["seen"]["authorize"].append(dict(parse_qsl(parts.query)))
            mode = state["modes"]["authorize"]
        try:
            scopes, credentials = server.validate_authorization_request(uri, "GET", None, dict(self.headers))
        except Exception as error:  # an invalid client or redirect: no redirect at all
            return self.answer(400, str(error).encode())
        if mode == "deny":
            back = credentials["redirect_uri"]
            query = urlencode({"error": "access_denied", "state": credentials.get("state") or ""})
            return self.answer(302, headers={"Location": back + ("&" if "?" in back else "?") + query})
        if mode == "fewer_scopes" and len(scopes) > 1:
            scopes = scopes[:-1]
        headers, _, status = server.create_authorization_response(uri, "GET", None, dict(self.headers), scopes,
                                                                  credentials)
        location = headers["Location"]
        if mode == "wrong_state":
            split = urlsplit(location)
            query = [(k, "x" + v if k == "state" else v) for k, v in parse_qsl(split.query)]
            location = urlunsplit(split._replace(query=urlencode(query)))
        return self.answer(status, headers={"Location": location})

    def do_POST(self):
        parts = urlsplit(self.path)
        body = self.body()
        if parts.path == "/control":
            with lock:
                state["modes"].update(json.loads(body or "{}"))
            return self.answer(200, b"{}", {"Content-Type": "application/json"})
        uri = "http://127.0.0.1" + self.path
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if parts.path == "/token":
            with lock:
                state["seen"]["token"].append(body)
                mode = state["modes"]["token"]
            if mode == "unavailable":
                return self.answer(503, b"<html>try later</html>", {"Content-Type": "text/html"})
            if mode == "not_json":
                return self.answer(200, b"<html>signed in</html>", {"Content-Type": "text/html"})
            if mode == "bad_request":
                return self.answer(400, b'{"error":"invalid_grant"}', {"Content-Type": "application/json"})
            reply_headers, reply, status = server.create_token_response(uri, "POST", body, headers)
            if status == 200:
                token = json.loads(reply)
                claims = {"sub": SUBJECT, "email": EMAIL, "iat": int(time.time())}
                if mode == "no_email":
                    del claims["email"]
                if mode != "no_id_token" and "authorization_code" in body:
                    token["id_token"] = id_token(claims)
                if mode == "no_refresh_token":
                    token.pop("refresh_token", None)
                with lock:
                    expires = state["modes"]["expires_in"]
                if expires == "absent":
                    token.pop("expires_in", None)
                elif expires != "keep":
                    token["expires_in"] = expires
                reply = json.dumps(token)
            return self.answer(status, reply.encode(), {"Content-Type": "application/json"})
        if parts.path == "/revoke":
            with lock:
                state["seen"]["revoke"].append(body)
                mode = state["modes"]["revoke"]
            if mode == "drop":
                self.close_connection = True
                self.connection.shutdown(2)
                return None
            if mode == "bad_request":
                return self.answer(400, b'{"error":"invalid_token"}', {"Content-Type": "application/json"})
            if mode == "error":
                return self.answer(500, b"oops")
            _, reply, status = server.create_revocation_response(uri, "POST", body, headers)
            return self.answer(status, (reply or "").encode(), {"Content-Type": "application/json"})
        return self.answer(404)


def main():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    state["origin"] = f"http://127.0.0.1:{httpd.server_address[1]}"
    print(f"http://127.0.0.1:{httpd.server_address[1]}", flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
