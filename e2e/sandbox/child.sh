#!/usr/bin/env bash
# Helper of sandbox_test.sh: builds every kind of sandbox, records what it made, then ends as told
# (ok: normal exit, fail: a failing command under set -e, hang: waits to be killed).
set -euo pipefail
mode=$1 info=$2
source "$(dirname "$0")/../../scripts/sandbox/lib.sh"
sandbox_mountns "$@"

pg_start
netns_add a
netns_add b
netns_link a zeth0 192.0.2.10/24 b zeth0 192.0.2.20/24
netns_exec a ping -c1 -W2 192.0.2.20 >/dev/null
touch /usr/talvero/pid/marker /var/REC/marker /var/www/html/work/conf/marker
tables=$(pg_query "select count(*) from information_schema.tables where table_schema='public'")
{
  echo "fsroot=$TALVERO_FSROOT"
  echo "pgdir=$TALVERO_PG_DIR"
  echo "pgpid=$(head -1 "$TALVERO_PG_DIR/data/postmaster.pid")"
  echo "ns=$(netns_name a) $(netns_name b)"
  echo "tables=$tables"
} >"$info"
case $mode in
  ok) exit 0 ;;
  fail) false ;;
  hang) sleep 300 ;;
esac
