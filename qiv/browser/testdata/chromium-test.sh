#!/bin/sh
# Debian's chromium for the browser tests. As root it refuses to run without
# --no-sandbox, which the product never passes: a user namespace of its own
# keeps its sandbox on. Public-looking names of the fixtures reach the
# loopback servers; nothing else is resolved.
exec unshare --user --map-user=1000 --map-group=1000 chromium \
  --host-resolver-rules="MAP *.example 127.0.0.1, MAP *.local 127.0.0.1, EXCLUDE localhost" "$@"
