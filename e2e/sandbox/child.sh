#!/usr/bin/env bash
# Helper of sandbox_test.sh: builds every kind of sandbox, reports what it made on fd 7 (as
# family_child.sh does), then ends as told (ok: normal exit, fail: a failing command under
# set -e, hang: waits to be signalled).
set -euo pipefail
mode=$1
source "$(dirname "$0")/../../scripts/sandbox/lib.sh"
sandbox_mountns "$@"

pg_start
netns_add a
netns_add b
netns_link a zeth0 192.0.2.10/24 b zeth0 192.0.2.20/24
sandbox_wait 600 netns_exec a ping -c1 -W1 192.0.2.20  # the link carries a ping, within a minute
touch /usr/talvero/pid/marker /var/REC/marker /var/www/html/work/conf/marker
tables=$(pg_query "select count(*) from information_schema.tables where table_schema='public'")
{
  echo "shell=$$"
  echo "pidns=$(stat -L -c %i /proc/self/ns/pid)"
  echo "mntns=$(stat -L -c %i /proc/self/ns/mnt)"
  echo "netns=$(for n in /run/netns/*; do stat -L -c %i "$n"; done | tr '\n' ' ')"
  echo "names=$(netns_name a) $(netns_name b)"
  echo "root=$TALVERO_FSROOT"
  echo "servers=$(ps -e -o comm= | grep -c postgres)"
  echo "tables=$tables"
  echo "end=1"
} >&7
case $mode in
  ok) exit 0 ;;
  fail) false ;;
  *) sleep 300 ;;
esac
