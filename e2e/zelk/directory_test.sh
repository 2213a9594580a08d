#!/usr/bin/env bash
# The directory loaded from real rows (through the core's loaders, by the test tool): modules
# in descending r_sip_idx order with their systems and expiry, channels numbered densely by
# numeric r_ch_num over known systems, NULL flags, users bound by extension (the earlier user
# wins, a blank or NULL extension binds nothing real), organisation names, the keep-alive switch.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/e2e/zelk/common.sh"
set -e
zelk_sandbox

pg_query "update sm_etc_config set r_config_value='YES' where r_config_key='IPKTS_KEEP_ALIVE_CHECK';
  insert into sm_sip_registration values (2, '192.0.2.30', '3000', 'pw3', 1, 5070), (0, '192.0.2.40', '4000', 'pw4', 0, 5080);
  insert into sm_sys_info values ('GW002', '192.0.2.30', 0), ('GW004', '192.0.2.40', null);
  insert into sm_ch_info (r_ch_num, r_sys_code, r_ext_num) values (100, 'GW002', '3001'), (13, 'GW999', '2099'),
    (20, 'GW001', '2020'), (15, 'GW004', '4001');
  insert into sm_ruser_info (r_user_id, r_user_name, r_bg_code, r_mg_code, r_sg_code, r_ext_no)
    values ('dup01', 'Late User', 'B01', 'M01', 'S01', '2001'), ('late20', 'O''Neil', 'B01', 'M02', 'S09', '2020')" >/dev/null

out=$(netns_exec rec "$PROBE" "$TALVERO_FSROOT/probelog" directory)
set +e
rec() { grep "^$1|" <<<"$out"; }
check "own settings: interface, keep-alive YES is off, own row" "[ \"\$(rec CONF)\" = 'CONF|zeth0|N|0|192.0.2.10|0001' ]"
check "modules by r_sip_idx descending" "[ \"\$(rec GW)\" = \"\$(printf '%s\n' \
  'GW|0|192.0.2.30|3000|1|GW002|3600|5070|1|1' 'GW|1|192.0.2.20|2000|2|GW001|3600|5060|0|13' \
  'GW|2|192.0.2.40|4000|3|GW004|3600|5080|0|1')\" ]"
check "totals" "[ \"\$(rec TOTAL)\" = 'TOTAL|15|7|1|2|3' ]"
ch() { rec CH | awk -F'|' -v n="$1" '$2 == n'; }
check "channel 1: ACR, bound to the first user of 2001" \
  "[ \"\$(ch 1)\" = 'CH|1|1|2001|1|1|1|1|1|192.0.2.101|0002A4000001|agent01|Mina Park|Head Office|Customer Service|Team A' ]"
check "channel 3: no user (agent03 logged out with a blank)" "[ \"\$(ch 3)\" = 'CH|3|3|2003|1|1|1|1|3|192.0.2.103|0002A4000003|||||' ]"
check "channel 10: r_ch_num 10 after 9" "ch 10 | grep -q '^CH|10|10|2010|'"
check "channel 11: NULL flags read as Y (not ACR), NULL address a blank" "ch 11 | grep -q '^CH|11|11|2011|0|1|1|1|11| | |'"
check "channel 12: N flags" "ch 12 | grep -q '^CH|12|12|2012|0|0|0|1|12|'"
check "channel 13: unknown system 13 skipped; 15 on the third module" "ch 13 | grep -q '^CH|13|15|4001|0|1|1|2|1|'"
check "channel 14: 20 before 100, bound to its user, unknown team" \
  "[ \"\$(ch 14)\" = \"CH|14|20|2020|0|1|1|1|13| | |late20|O'Neil|Head Office|Sales|\" ]"
check "channel 15: r_ch_num 100" "ch 15 | grep -q '^CH|15|100|3001|0|1|1|0|1|'"
check "users: NULL extension and ids read as a blank" "[ \"\$(rec USER | grep '|sales02|')\" = 'USER|4|sales02| |Head Office|Sales|Field Sales| | ' ]"
[ $fail = 0 ] || grep "|" <<<"$out"
exit $fail
