#!/usr/bin/env bash
# Runs a test program against a throwaway PostgreSQL cluster with the schema loaded
# (PGHOST, PGPORT, PGUSER, PGDATABASE set for it).
set -euo pipefail
source "$(dirname "$0")/../../../scripts/sandbox/lib.sh"
pg_start
"$@"
