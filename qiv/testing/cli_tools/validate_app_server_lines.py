#!/usr/bin/env python3
"""Checks JSON-RPC lines exchanged with `codex app-server` against the schema
bundle its `generate-json-schema` wrote. Lines we send ("client"): requests
against ClientRequest.json, notifications against ClientNotification.json,
refusals against JSONRPCError.json. Lines a scripted server sends
("server"): notifications against ServerNotification.json, its requests
against ServerRequest.json, replies against JSONRPCResponse.json or
JSONRPCError.json. Prints one line per fault and exits 1 when there is one.

    validate_app_server_lines.py SCHEMA_DIR client|server LINES_FILE
"""
import json
import pathlib
import sys

import jsonschema


def kind_of(message: dict, side: str) -> str:
    if "method" not in message:
        return "JSONRPCError" if "error" in message else "JSONRPCResponse"
    request = message.get("id") is not None
    if side == "client":
        return "ClientRequest" if request else "ClientNotification"
    return "ServerRequest" if request else "ServerNotification"


def main() -> int:
    schema_dir, side, lines_file = pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
    validators = {}
    faults = 0
    lines = lines_file.read_text().splitlines()
    for number, line in enumerate(lines, 1):
        message = json.loads(line)
        kind = kind_of(message, side)
        if kind not in validators:
            validators[kind] = jsonschema.Draft7Validator(json.loads((schema_dir / f"{kind}.json").read_text()))
        for error in validators[kind].iter_errors(message):
            faults += 1
            print(f"line {number} ({kind}): {error.message[:300]}")
    print(f"{len(lines)} lines checked")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
