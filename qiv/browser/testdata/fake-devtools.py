#!/usr/bin/python3
# A browser's DevTools pipe played by a script: commands are read on
# descriptor 3 and answered on descriptor 4, each message ending in a NUL.
# Every command is written, one JSON line, to "commands.log" beside the
# profile folder; "fake.json" there (read at every command) sets `frame_chars` (the picture's base64
# length) and `popup` ("session" or "no-session": a page opened by the
# first navigation, attached with or without a page session), and `target`
# or `session` "none" (a page made without its target id or page session),
# and `capture` "none" (a screenshot never answered, as a real browser can
# lose one sent while its page moves to another process).
import json
import os
import sys

profile = next(a.split("=", 1)[1] for a in sys.argv if a.startswith("--user-data-dir="))
folder = os.path.dirname(profile)


def read_options():
    try:
        with open(os.path.join(folder, "fake.json")) as f:
            return json.load(f)
    except OSError:
        return {}


log = open(os.path.join(folder, "commands.log"), "a", buffering=1)
inp = os.fdopen(3, "rb", buffering=0)
out = os.fdopen(4, "wb", buffering=0)
targets = 0
popup_sent = False


def send(message):
    out.write(json.dumps(message).encode() + b"\0")


def answer(command):
    global targets, popup_sent
    options = read_options()
    method = command.get("method")
    params = command.get("params", {})
    if method == "Browser.getVersion":
        return {"product": "Fake/1"}
    if method == "Target.createBrowserContext":
        return {"browserContextId": "C1"}
    if method == "Target.createTarget":
        targets += 1
        if options.get("target") == "none":
            return {}
        return {"targetId": "T%d" % targets}
    if method == "Target.attachToTarget":
        if params.get("targetId") == "P1" and options.get("popup") == "no-session":
            return {}
        if options.get("session") == "none":
            return {}
        return {"sessionId": "S-" + params.get("targetId", "")}
    if method == "Runtime.evaluate":
        expression = params.get("expression", "")
        if expression == "document.readyState":
            return {"result": {"type": "string", "value": "complete"}}
        if expression.startswith("({url"):
            value = {"url": "about:blank", "title": "Fake page", "loading": False}
            return {"result": {"type": "object", "value": value}}
        return {"result": {"type": "undefined"}}
    if method == "Page.captureScreenshot":
        return {"data": "A" * options.get("frame_chars", 8)}
    if method == "Page.navigate":
        if options.get("popup") and not popup_sent:
            popup_sent = True
            info = {"targetId": "P1", "browserContextId": "C1", "openerId": "T%d" % targets, "type": "page"}
            send({"method": "Target.targetCreated", "params": {"targetInfo": info}})
        return {"frameId": "F1"}
    return {}


pending = b""
while True:
    chunk = inp.read(65536)
    if not chunk:
        break
    pending += chunk
    while b"\0" in pending:
        text, pending = pending.split(b"\0", 1)
        command = json.loads(text)
        log.write(json.dumps(command) + "\n")
        if command.get("method") == "Page.captureScreenshot" and read_options().get("capture") == "none":
            continue
        reply = {"id": command["id"], "result": answer(command)}
        if "sessionId" in command:
            reply["sessionId"] = command["sessionId"]
        send(reply)
