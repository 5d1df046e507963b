#!/bin/sh
# Runs a test in a network namespace of its own that has only loopback, when the system
# allows it (as root in CI). Elsewhere the test itself keeps to 127.0.0.1.
if command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
