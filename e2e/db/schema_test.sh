#!/usr/bin/env bash
# The schema and the demo seeds load into a fresh cluster, and every statement text the programs
# run works against them (db/check-statements.sql fails on the first one that does not).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/sandbox/lib.sh"
pg_start
pg_load "$top/db/seed-demo.sql"
pg_load "$top/db/check-statements.sql"
cols=$(pg_query "select count(*) from information_schema.columns where table_name='sm_recfile'")
[ "$cols" = 53 ] || { echo "sm_recfile has $cols columns"; exit 1; }
order=$(pg_query "select string_agg(r_ch_num::text, ',' order by r_ch_num) from sm_ch_info")
[ "$order" = "1,2,3,4,5,6,7,8,9,10,11,12" ] || { echo "channel order: $order"; exit 1; }
echo ok
