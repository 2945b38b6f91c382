#!/usr/bin/env python3
"""Checks JSON-RPC lines we send to `codex app-server` against the schema
bundle its `generate-json-schema` wrote: requests against ClientRequest.json,
notifications against ClientNotification.json, refusals against
JSONRPCError.json. Prints one line per fault and exits 1 when there is one.

    validate_app_server_lines.py SCHEMA_DIR LINES_FILE
"""
import json
import pathlib
import sys

import jsonschema


def main() -> int:
    schema_dir = pathlib.Path(sys.argv[1])
    validators = {
        name: jsonschema.Draft7Validator(json.loads((schema_dir / f"{name}.json").read_text()))
        for name in ("ClientRequest", "ClientNotification", "JSONRPCError")
    }
    faults = 0
    lines = pathlib.Path(sys.argv[2]).read_text().splitlines()
    for number, line in enumerate(lines, 1):
        message = json.loads(line)
        if "error" in message:
            kind = "JSONRPCError"
        elif "id" in message:
            kind = "ClientRequest"
        else:
            kind = "ClientNotification"
        for error in validators[kind].iter_errors(message):
            faults += 1
            print(f"line {number} ({kind}): {error.message[:300]}")
    print(f"{len(lines)} lines checked")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
