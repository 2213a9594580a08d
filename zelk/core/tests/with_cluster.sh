#!/usr/bin/env bash
# Runs a test program against a throwaway PostgreSQL cluster with the schema loaded
# (PGHOST, PGPORT, PGUSER, PGDATABASE set for it).
set -euo pipefail
# in namespaces of its own: a killed run leaves no cluster behind
[ "${TALVERO_ISOLATED:-}" = 1 ] || exec "$(dirname "$0")/../../../scripts/sandbox/isolate" "$0" "$@"
source "$(dirname "$0")/../../../scripts/sandbox/lib.sh"
pg_start
"$@"
