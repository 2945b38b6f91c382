#!/usr/bin/env python3
"""A paired phone's numbered changes against the served program, over real
HTTP with urllib, each input digested here from the JSON text as the program
writes it (compact, keys in the order sent, UTF-8 as is).

    mutations_over_http.py first  BASE CREDENTIAL STORE_DB PROJECT CHAT
    mutations_over_http.py second BASE CREDENTIAL STORE_DB WORK_CONVERSATION

`first` runs against a fresh store and leaves its last change "accepted"
again, as a runtime killed before the change finished would, beside a
record whose counter no longer reads; `second` runs after a restart, with
the conversation of work the page handed the phone's writer.
Prints "ok" and exits 0, or names the first check that failed."""

import hashlib
import json
import re
import sqlite3
import sys
import urllib.error
import urllib.request

ANY = object()  # a receipt that names some resource
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z$")


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def sha256(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def canonical(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Device:
    def __init__(self, base, credential):
        self.base = base
        self.credential = credential
        self.key = sha256(credential)
        self.epoch = hashlib.sha256(b"qiv-native-mutation-epoch\0" + credential.encode()).hexdigest()

    def request(self, method, path, body=None):
        data = None if body is None else body.encode("utf-8")
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Authorization", "Bearer " + self.credential)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=60) as answer:
                return answer.status, answer.read().decode("utf-8")
        except urllib.error.HTTPError as refused:
            return refused.code, refused.read().decode("utf-8")

    def change(self, counter, operation, target, value, digest=None):
        body = {"epoch": self.epoch, "counter": counter, "operation": operation, "target": target,
                "inputDigest": digest if digest is not None else sha256(canonical(value)), "input": value}
        return self.request("POST", "/client/v1/mutations", canonical(body))

    def next_counter(self):
        status, body = self.request("GET", "/client/v1/hello")
        check(status == 200, "hello answers: %s %s" % (status, body))
        return json.loads(body)["nextMutationCounter"]

    def mutation_id(self, counter):
        return "%s:%s:%d" % (self.key, self.epoch, counter)


class Store:
    def __init__(self, path):
        self.path = path

    def rows(self, kind):
        with sqlite3.connect("file:%s?mode=ro" % self.path, uri=True, timeout=30) as db:
            return {row[0]: json.loads(row[1]) for row in db.execute("SELECT id, json FROM records WHERE kind = ?", (kind,))}

    def put(self, kind, id, scope, value):
        with sqlite3.connect(self.path, timeout=30) as db:
            db.execute("INSERT OR REPLACE INTO records(kind, id, scope, updated_at, json) VALUES (?, ?, ?, "
                       "strftime('%Y-%m-%dT%H:%M:%fZ','now'), ?)", (kind, id, scope, canonical(value)))

    def reopen(self, device, counter):
        """The change as a runtime killed before it finished leaves it."""
        id = device.mutation_id(counter)
        record = self.rows("client_mutation")[id]
        record["receipt"]["status"] = "accepted"
        record["receipt"]["display"] = "Accepted"
        record["receipt"].pop("resourceId", None)
        record.pop("effect", None)
        self.put("client_mutation", id, device.key, record)


def refused(answer, status, code, display):
    got_status, body = answer
    check(got_status == status, "%s: status %s, wanted %s (%s)" % (code, got_status, status, body))
    check(json.loads(body) == {"code": code, "display": display}, "%s answers %s" % (code, body))


def receipt(answer, status, display, resource=None):
    got_status, body = answer
    check(got_status == 200, "wanted a receipt %s/%s, got %s %s" % (status, display, got_status, body))
    value = json.loads(body)
    keys = list(value.keys())
    wanted_keys = (["resourceId"] if resource is not None else []) + ["id", "status", "acceptedAt", "display"]
    check(keys == wanted_keys, "receipt keys %s" % keys)
    check(value["status"] == status and value["display"] == display, "receipt %s" % body)
    check(resource is None or resource is ANY or value["resourceId"] == resource, "resource of %s" % body)
    check(RFC3339.match(value["acceptedAt"]) is not None, "acceptedAt %s" % value["acceptedAt"])
    return body


def first(base, credential, db, project, chat):
    phone = Device(base, credential)
    store = Store(db)
    check(phone.next_counter() == "1", "a fresh credential starts at 1")

    name = "n" * 120
    one = receipt(phone.change("1", "project.create", "", {"name": name}), "completed", "Project created",
                  "client-" + sha256(phone.mutation_id(1)))
    status, again = phone.change("1", "project.create", "", {"name": name})
    check(status == 200 and again == one, "the same change twice answers the same bytes: %s / %s" % (one, again))
    check(phone.change("01", "project.create", "", {"name": name})[1] == one, "01 is the change 1")

    kept = len(store.rows("client_mutation"))
    settling = "A previous change is still settling. Refresh before trying again."
    refused(phone.change("0", "project.create", "", {"name": "a"}), 409, "already_applied",
            "That change was already accepted. Refreshing will show its result.")
    refused(phone.change("3", "project.create", "", {"name": "a"}), 409, "counter_gap", settling)
    refused(phone.change("1", "project.create", "", {"name": "other"}), 409, "counter_conflict",
            "This change conflicts with an earlier one. Refresh before trying again.")
    refused(phone.change("18446744073709551616", "project.create", "", {"name": "a"}), 400, "invalid_counter",
            "Pair this device again before sending more changes.")
    refused(phone.change("2", "project.create", "", {"name": "a"}, digest="0" * 64), 400, "input_digest",
            "That change was not accepted. Refresh and try again.")
    refused(phone.request("POST", "/client/v1/mutations", "{not json"), 400, "invalid_request",
            "That change could not be read. Update this device and try again.")
    unsupported = "Update this device before using that action."
    refused(phone.change("2", "project.create", "", {"name": name + "n"}), 400, "unsupported_operation", unsupported)
    refused(phone.change("2", "project.create", "", {"name": "a\tb"}), 400, "unsupported_operation", unsupported)
    check(len(store.rows("client_mutation")) == kept, "a refusal writes no record")

    # "007" and "+7" are one change; the record keeps the text sent.
    seven = receipt(phone.change("002", "project.create", "", {"name": name}), "refused",
                    "A project with that name already exists")
    check(phone.change("+2", "project.create", "", {"name": name})[1] == seven, "+2 is the change 002")
    check(store.rows("client_mutation")[phone.mutation_id(2)]["counter"] == "002", "the record keeps 002")
    check(phone.next_counter() == "3", "hello follows the high-water mark")

    # A message into the host chat on the mock model: one stored turn.
    receipt(phone.change("3", "chat.send", chat, {"body": "Hello from the phone"}), "completed", "Sent")
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=30) as conn:
        turns = [json.loads(row[0]) for row in conn.execute("SELECT json FROM session_turns WHERE session_id = ?", (chat,))]
    check(len(turns) == 1 and turns[0]["input"] == "Hello from the phone", "one stored turn: %s" % turns)

    # An agent made while the change was still accepted is made once.
    writer = "agent:%s:writer" % project
    receipt(phone.change("4", "agent.create", project, {"name": "writer", "role": "writes"}), "completed",
            "Agent created", writer)
    store.reopen(phone, 4)
    receipt(phone.change("4", "agent.create", project, {"name": "writer", "role": "writes"}), "completed",
            "Agent created", writer)
    writers = [r for r in store.rows("orch_agent").values() if r.get("name") == "writer"]
    check(len(writers) == 1 and writers[0]["creation_request"] == phone.mutation_id(4), "one writer: %s" % writers)
    receipt(phone.change("5", "agent.create", project, {"name": "writer", "role": "again"}), "refused",
            "An agent with that name already exists")

    # A conversation started twice is one conversation.
    started = json.loads(receipt(phone.change("6", "agent.conversation.start", "", {"project": project, "agent": "writer"}),
                                 "completed", "Started", ANY))
    record = store.rows("client_mutation")[phone.mutation_id(6)]
    check(record["effect"] == {"conversation": started["resourceId"]}, "the effect keeps the conversation")
    record["receipt"]["status"] = "accepted"
    store.put("client_mutation", phone.mutation_id(6), phone.key, record)
    again = json.loads(phone.change("6", "agent.conversation.start", "", {"project": project, "agent": "writer"})[1])
    check(again["resourceId"] == started["resourceId"], "the same conversation again: %s" % again)

    receipt(phone.change("7", "chat.send", writer, {"body": "Draft the notes"}), "completed", "Sent")
    receipt(phone.change("8", "chat.send", "agent:%s:nobody" % project, {"body": "hi"}), "no_longer_applicable",
            "Nothing changed")
    receipt(phone.change("9", "attention.answer", "0042", {"choiceId": "allow_once"}), "no_longer_applicable",
            "Nothing changed")

    # Killed before it finished: the next start finishes it, past a damaged
    # record of another device.
    receipt(phone.change("10", "project.create", "", {"name": "Before the restart"}), "completed", "Project created",
            "client-" + sha256(phone.mutation_id(10)))
    store.reopen(phone, 10)
    damaged = dict(store.rows("client_mutation")[phone.mutation_id(10)])
    damaged["device"] = "d0"
    damaged["counter"] = "x1"
    store.put("client_mutation", "d0:e0:x1", "d0", damaged)
    refused(phone.change("11", "project.create", "", {"name": "After"}), 409, "counter_gap", settling)
    print("ok")


def second(base, credential, db, work_conversation):
    phone = Device(base, credential)
    store = Store(db)
    rows = store.rows("client_mutation")
    finished = rows[phone.mutation_id(10)]["receipt"]
    check(finished["status"] == "completed" and finished["display"] == "Project created",
          "the change left accepted was finished at start: %s" % finished)
    check(rows["d0:e0:x1"]["receipt"]["status"] == "accepted", "the damaged record is left as it was")
    check(phone.next_counter() == "11", "hello after the restart")
    receipt(phone.change("11", "project.create", "", {"name": "After"}), "completed", "Project created",
            "client-" + sha256(phone.mutation_id(11)))

    # A message into a work item's conversation is admitted to its work,
    # in that conversation, under the change's own request.
    receipt(phone.change("12", "chat.send", work_conversation, {"body": "Add a summary"}), "completed", "Sent")
    effect = store.rows("client_mutation")[phone.mutation_id(12)]["effect"]
    admitted = [s["receipt"] for s in store.rows("orch_work_submission").values()
                if s["receipt"]["request"] == "native:" + phone.mutation_id(12)]
    check(len(admitted) == 1 and admitted[0]["conversation"] == work_conversation and admitted[0].get("task"),
          "one submission with a task in the work's conversation: %s" % admitted)
    check(effect == {"workReceipt": admitted[0]["id"], "conversation": work_conversation}, "effect %s" % effect)
    print("ok")


if __name__ == "__main__":
    if sys.argv[1] == "first":
        first(*sys.argv[2:7])
    else:
        second(*sys.argv[2:6])
