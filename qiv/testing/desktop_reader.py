#!/usr/bin/python3
"""The second reader of the test desktop's accessibility tree (pyatspi).

  desktop_reader.py tree APP   the showing nodes of APP's active frame, one
                               JSON object a line: role, name, id, focused,
                               frame [x, y, w, h]
  desktop_reader.py walk APP   reads the same properties of every node
                               below the frame and prints how many nodes
                               and how long it took (for the look benchmark)
"""
import json
import sys
import time

import pyatspi


def front_frame(app_name):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.name != app_name:
            continue
        frames = [f for f in app if f is not None]
        for frame in frames:
            if frame.getState().contains(pyatspi.STATE_ACTIVE):
                return frame
        if frames:
            return frames[0]
    return None


def read(node):
    states = node.getState()
    extents = None
    try:
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        extents = [e.x, e.y, e.width, e.height]
    except NotImplementedError:
        pass
    text = None
    try:
        t = node.queryText()
        text = t.getText(0, t.characterCount)
    except NotImplementedError:
        pass
    return {
        "text": text,
        "description": node.description or "",
        "role": node.getRoleName(),
        "name": node.name or "",
        "id": node.accessibleId or "",
        "focused": states.contains(pyatspi.STATE_FOCUSED),
        "showing": states.contains(pyatspi.STATE_SHOWING),
        "frame": extents,
    }


def main():
    mode, app_name = sys.argv[1], sys.argv[2]
    frame = front_frame(app_name)
    if frame is None:
        print("no window of " + app_name, file=sys.stderr)
        sys.exit(2)
    started = time.monotonic()
    count = 0
    stack = list(reversed([c for c in frame if c is not None]))
    while stack:
        node = stack.pop()
        record = read(node)
        count += 1
        if not record["showing"]:
            continue
        if mode == "tree":
            print(json.dumps(record))
        stack.extend(reversed([c for c in node if c is not None]))
    if mode == "walk":
        print(json.dumps({"nodes": count, "seconds": time.monotonic() - started}))


main()
