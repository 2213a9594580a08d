-- Runs the programs' statement texts, with sample values, against a database
-- loaded with schema.sql and seed-demo.sql, and checks what they return.
-- Everything happens in one transaction that is rolled back.
--
--   psql -v ON_ERROR_STOP=1 -d sonmar -f db/check-statements.sql
--
-- A statement that no longer fits the tables stops the script with an error.

\set QUIET on
\o /dev/null
BEGIN;

-- Assertion helper: fails the script with the given text when ok is false.
CREATE FUNCTION pg_temp.expect(ok boolean, what text) RETURNS void
LANGUAGE plpgsql AS $f$
BEGIN
    IF ok IS DISTINCT FROM true THEN
        RAISE EXCEPTION 'check failed: %', what;
    END IF;
END $f$;

------------------------------------------------------------------------------
-- ZELK: configuration and version rows
------------------------------------------------------------------------------
SELECT coalesce(r_config_value,' ') AS r_config_value FROM sm_etc_config WHERE r_group_key = 'ZELK' and r_config_key = 'LOG_FOLDER' \gset
SELECT pg_temp.expect(:'r_config_value' = '/usr/talvero/log', 'LOG_FOLDER');
SELECT coalesce(r_config_value,' ') AS r_config_value FROM sm_etc_config WHERE r_group_key = 'ZELK' and r_config_key = 'LOG_DELETE_DAY' \gset
SELECT pg_temp.expect(:'r_config_value' = '200', 'LOG_DELETE_DAY');
SELECT count(*) AS n FROM (SELECT coalesce(r_config_key,' ') AS r_config_key, coalesce(r_config_value,' ') AS r_config_value FROM sm_etc_config WHERE r_group_key = 'ZELK') q \gset
SELECT pg_temp.expect(:n >= 11, 'ZELK group rows');
SELECT r_config_value FROM sm_etc_config WHERE r_group_key='SYSTEM' and r_config_key='SIP_LOG' \gset
SELECT r_config_value from sm_etc_config where r_group_key='SYSTEM' and r_config_key='LEN' \gset
SELECT pg_temp.expect(:'r_config_value' = 'eth0', 'LEN');
SELECT r_config_value from sm_etc_config where r_group_key='SYSTEM' and r_config_key='IPKTS_KEEP_ALIVE_CHECK' \gset
SELECT pg_temp.expect(:'r_config_value' = 'N', 'IPKTS_KEEP_ALIVE_CHECK');

WITH u AS (update sm_etc_config set r_config_value='1.0.0' where r_group_key='ZELK' and r_config_key='VERSION' RETURNING 1)
SELECT pg_temp.expect((SELECT count(*) FROM u) = 1, 'ZELK/VERSION row exists');
WITH u AS (update sm_etc_config set r_config_value='2024.05.17' where r_group_key='Release' and r_config_key='VERSION' RETURNING 1)
SELECT pg_temp.expect((SELECT count(*) FROM u) = 1, 'Release/VERSION row exists');

SELECT r_sys_ip,r_sys_tls_yn,r_sys_srtp_yn,r_sys_id FROM sm_sys_info_zelk \gset
SELECT pg_temp.expect(:'r_sys_ip' = '192.0.2.10' AND :'r_sys_id' = '0001', 'own recorder row');

SELECT r_proxy_server_ip, r_server_id, r_server_pw, r_server_tls, r_server_port FROM sm_sip_registration order by r_sip_idx desc \gset
SELECT pg_temp.expect(:'r_proxy_server_ip' = '192.0.2.20' AND :'r_server_id' = '2000'
                      AND :'r_server_tls' = '0' AND :'r_server_port' = '5060', 'SIP account');

-- Descending r_sip_idx: 10 before 9 before 2 (numeric, not text order).
INSERT INTO sm_sip_registration VALUES (10, '192.0.2.30', '3000', 'x', 1, 5070), (9, '192.0.2.31', '3100', 'x', 0, 5071);
SELECT pg_temp.expect(array_agg(r_sip_idx) = ARRAY[10,9,1], 'r_sip_idx order')
  FROM (SELECT r_sip_idx FROM sm_sip_registration order by r_sip_idx desc) q;

------------------------------------------------------------------------------
-- ZELK: directory
------------------------------------------------------------------------------
SELECT r_sys_id, r_sys_ip, r_sys_ping FROM sm_sys_info \gset
SELECT pg_temp.expect(:'r_sys_id' = 'GW001' AND :'r_sys_ping' = '3600', 'module system row');

SELECT pg_temp.expect(array_agg(r_ch_num::text) = ARRAY['1','2','3','4','5','6','7','8','9','10','11','12'],
                      'channels load in numeric order')
  FROM (SELECT r_ch_num, r_sys_code, r_ext_num, coalesce(r_ext_mac,' ') AS r_ext_mac, coalesce(r_ext_key,' ') AS r_ext_key , coalesce(r_ext_ip,' ') AS r_ext_ip, coalesce(r_auto_yn,'Y') AS r_auto_yn, coalesce(r_rec_yn,'Y') AS r_rec_yn, coalesce(r_log_yn,'Y') AS r_log_yn FROM sm_ch_info order by r_ch_num) q;
SELECT r_ext_mac, r_auto_yn, r_rec_yn, r_log_yn
  FROM (SELECT r_ch_num, r_sys_code, r_ext_num, coalesce(r_ext_mac,' ') AS r_ext_mac, coalesce(r_ext_key,' ') AS r_ext_key , coalesce(r_ext_ip,' ') AS r_ext_ip, coalesce(r_auto_yn,'Y') AS r_auto_yn, coalesce(r_rec_yn,'Y') AS r_rec_yn, coalesce(r_log_yn,'Y') AS r_log_yn FROM sm_ch_info order by r_ch_num) q
 WHERE r_ext_num = '2011' \gset
SELECT pg_temp.expect(:'r_ext_mac' = ' ' AND :'r_auto_yn' = 'Y' AND :'r_rec_yn' = 'Y' AND :'r_log_yn' = 'Y',
                      'null channel flags read as defaults');

SELECT r_bg_code, r_bg_name FROM sm_bg_info;
SELECT r_bg_code, r_mg_code, r_mg_name FROM sm_mg_info;
SELECT r_bg_code, r_mg_code, r_sg_code, r_sg_name FROM sm_sg_info;
SELECT count(*) AS n FROM (SELECT r_user_id, r_user_name,r_bg_code, r_mg_code,r_sg_code, coalesce(r_ext_no,' ') AS r_ext_no,coalesce(r_emp_id,' ') AS r_emp_id, coalesce(r_cti_id, ' ') AS r_cti_id FROM sm_ruser_info) q \gset
SELECT pg_temp.expect(:n = 5, 'users');

-- Agent login: agent03 takes extension 2001 from agent01.
UPDATE SM_RUSER_INFO SET R_EXT_NO=' ' WHERE R_EXT_NO='2001';
UPDATE SM_RUSER_INFO SET R_EXT_NO='2001' WHERE R_USER_ID='agent03';
SELECT pg_temp.expect((SELECT string_agg(r_user_id || '=' || r_ext_no, ',' ORDER BY r_user_id)
                         FROM sm_ruser_info WHERE r_user_id IN ('agent01','agent03')) = 'agent01= ,agent03=2001',
                      'agent login updates');

------------------------------------------------------------------------------
-- ZELK: SQL workers, event rows, catalogue row
------------------------------------------------------------------------------
select to_char(current_timestamp, 'HH12:MI:SS');

INSERT INTO sm_log_info(r_log_date, r_log_time, r_log_type, r_log_ext, r_log_contents) VALUES ('20240517','093015','1001','2001','/var/REC/Sonmar_Data/20240517/09/20240517093015123-2001-Incoming.wav');
INSERT INTO sm_log_info(r_log_date, r_log_time, r_log_type, r_log_ext, r_log_contents) VALUES ('20240517','093015','9999','','APP EXIT');
-- The longest text ZELK stores (2000 characters).
INSERT INTO sm_log_info(r_log_date, r_log_time, r_log_type, r_log_ext, r_log_contents) VALUES ('20240517','093015','1110','', repeat('0f', 1000));

INSERT INTO SM_RECFILE(R_REC_DATE, R_REC_RTIME, R_EXT_NUM, R_REC_TIME, R_BG_CODE, R_MG_CODE, R_SG_CODE, R_USER_ID, R_CH_NUM, R_USER_NAME, R_CALL_ID1, R_CALL_ID2, R_CALL_ID3, R_CUST_NAME, R_CUST_PHONE1, R_CUST_PHONE2, R_CUST_PHONE3, R_CALL_KIND1, R_CALL_KIND2, R_CALL_STIME, R_CALL_ETIME, R_CALL_TTIME, R_SELFDIS_YN, R_V_SYS_CODE, R_V_HDD_FLAG, R_LISTEN_URL, R_V_FILENAME,R_S_SYS_CODE, R_S_HDD_FLAG, R_SCREEN_URL, R_S_FILENAME,R_T_SYS_CODE, R_T_HDD_FLAG, R_TEXT_URL, R_T_FILENAME,R_PART_START, R_PART_END, R_REC_VISIBLE, R_REC_MEMO, R_MARKING1, R_MARKING2, R_MARKING3, R_MARKING4, R_PLAYER_KIND , R_BUFFER1, R_BUFFER2, R_BUFFER3, R_SRTP, R_KEY, F_KEY, R_SSRC, R_CO_NUM, R_DID_NUM) VALUES('20240517','09','2001','093015','B01','M01','S01','agent01','1','Mina Park','a84b4c76e66710@192.0.2.20','','','','01012345678','','','I','','093015','093512','297','','0001','','http://192.0.2.10/REC/Sonmar_Data/20240517/09/20240517093015123-2001-Incoming.wav','20240517093015123-2001-Incoming.wav', 'GW001','','','.swf','GW001','','','20240517093015123-2001-Incoming.xml','0','0','','','0','0','0','0','','','','','0','','','0','0212345678','2001');
-- An SRTP call with the largest SSRC.
INSERT INTO SM_RECFILE(R_REC_DATE, R_REC_RTIME, R_EXT_NUM, R_REC_TIME, R_BG_CODE, R_MG_CODE, R_SG_CODE, R_USER_ID, R_CH_NUM, R_USER_NAME, R_CALL_ID1, R_CALL_ID2, R_CALL_ID3, R_CUST_NAME, R_CUST_PHONE1, R_CUST_PHONE2, R_CUST_PHONE3, R_CALL_KIND1, R_CALL_KIND2, R_CALL_STIME, R_CALL_ETIME, R_CALL_TTIME, R_SELFDIS_YN, R_V_SYS_CODE, R_V_HDD_FLAG, R_LISTEN_URL, R_V_FILENAME,R_S_SYS_CODE, R_S_HDD_FLAG, R_SCREEN_URL, R_S_FILENAME,R_T_SYS_CODE, R_T_HDD_FLAG, R_TEXT_URL, R_T_FILENAME,R_PART_START, R_PART_END, R_REC_VISIBLE, R_REC_MEMO, R_MARKING1, R_MARKING2, R_MARKING3, R_MARKING4, R_PLAYER_KIND , R_BUFFER1, R_BUFFER2, R_BUFFER3, R_SRTP, R_KEY, F_KEY, R_SSRC, R_CO_NUM, R_DID_NUM) VALUES('20240517','23','2010','231500','','','','','10','','b1@192.0.2.20','','','','01099998888','','','O','','231500','231620','80','','0001','','http://192.0.2.10/REC/Sonmar_Data/20240517/23/20240517231500001-2010.wav','20240517231500001-2010.wav', 'GW001','','','.swf','GW001','','','20240517231500001-2010.xml','0','0','','','0','0','0','0','','','','','2','WVNfZXZlcnlvbmVfbG92ZXNfQV9zZWNyZXRfa2V5','WVNfZXZlcnlvbmVfbG92ZXNfQV9zZWNyZXRfa2V5','4294967295','','2010');

-- Every text column takes the longest value its program-side field holds.
INSERT INTO sm_recfile VALUES (
    repeat('9',8), 23, repeat('9',14), repeat('9',6), repeat('B',5), repeat('M',5), repeat('S',5), repeat('u',49),
    '9999', repeat('n',99), repeat('c',99), repeat('c',29), repeat('c',29), repeat('n',99),
    repeat('1',49), repeat('1',49), repeat('1',49), 'Z', 'C', repeat('9',6), repeat('9',6), repeat('9',6), 'N',
    repeat('9',9), 'Y', repeat('h',199), repeat('f',99), repeat('9',5), 'Y', repeat('h',199), repeat('f',99),
    repeat('9',5), 'Y', repeat('h',199), repeat('f',99), -1, 2147483647, 'Y', repeat('m',999),
    1, 2, 3, 4, 'A', repeat('b',99), repeat('b',99), repeat('b',99), 2, repeat('k',63), repeat('k',63),
    4294967295, repeat('9',49), repeat('9',49));

------------------------------------------------------------------------------
-- FileRelay
------------------------------------------------------------------------------
SELECT count(*) AS n FROM (SELECT coalesce(r_sys_id, ' ') as r_sys_id, coalesce(r_ftp_ip, ' ') as r_ftp_ip, coalesce(r_ftp_user, ' ') as r_ftp_user, 	coalesce(r_ftp_pass, ' ') as r_ftp_pass, r_ftp_port, coalesce(r_ftp_protocol, ' ') as r_ftp_protocol, coalesce(r_check_type, ' ') as r_check_type, 	coalesce(r_m_day, ' ') as r_m_day, coalesce(r_m_time, ' ') as r_m_time, coalesce(r_w_num, ' ') as r_w_num, coalesce(r_w_time, ' ') as r_w_time, 	coalesce(r_d_time, ' ') as r_d_time, coalesce(r_check_term, ' ') as r_check_term FROM sm_ftp_info) q \gset
SELECT pg_temp.expect(:n = 1, 'FTP destinations');

-- The pending-recordings test compares hours as numbers: with rows of
-- hours 00, 08, 09, 10, 21 and 23, "<= 8" takes 00 and 08, "<= 21" all but
-- 23, and the -2 and -1 of 00 and 01 o'clock take nothing.
DELETE FROM sm_recfile;
INSERT INTO sm_recfile (r_rec_date, r_rec_rtime, r_rec_time, r_v_filename, r_v_sys_code, r_buffer1) VALUES
    ('20240517', '00', '000102', 'a.wav', '0001', NULL),
    ('20240517', '08', '080102', 'b.wav', '0001', ''),
    ('20240517', '09', '090102', 'c.wav', '0001', NULL),
    ('20240517', '10', '100102', 'd.wav', '0001', NULL),
    ('20240517', '21', '210102', 'e.wav', '0001', NULL),
    ('20240517', '23', '230102', 'f.wav', '0001', NULL),
    ('20240517', '08', '080503', 'g.wav', '0001', 'FTP_UP'),
    ('20240517', '08', '080504', 'h.wav', '0002', NULL);
SELECT pg_temp.expect(string_agg(r_v_filename, ',' ORDER BY r_v_filename) = 'a.wav,b.wav', 'hour 10: <= 8')
  FROM (SELECT coalesce(r_rec_date, ' ') as r_rec_date, coalesce(r_rec_time, ' ') as r_rec_time, coalesce(r_v_filename, ' ') as r_v_filename 	FROM sm_recfile 	WHERE r_v_sys_code = '0001' AND r_rec_rtime <= '8' AND (r_buffer1 is null OR r_buffer1 = '')) q;
SELECT pg_temp.expect(string_agg(r_v_filename, ',' ORDER BY r_v_filename) = 'a.wav,b.wav,c.wav,d.wav,e.wav', 'hour 23: <= 21')
  FROM (SELECT coalesce(r_rec_date, ' ') as r_rec_date, coalesce(r_rec_time, ' ') as r_rec_time, coalesce(r_v_filename, ' ') as r_v_filename 	FROM sm_recfile 	WHERE r_v_sys_code = '0001' AND r_rec_rtime <= '21' AND (r_buffer1 is null OR r_buffer1 = '')) q;
SELECT pg_temp.expect(count(*) = 0, 'hour 00: <= -2')
  FROM (SELECT coalesce(r_rec_date, ' ') as r_rec_date, coalesce(r_rec_time, ' ') as r_rec_time, coalesce(r_v_filename, ' ') as r_v_filename 	FROM sm_recfile 	WHERE r_v_sys_code = '0001' AND r_rec_rtime <= '-2' AND (r_buffer1 is null OR r_buffer1 = '')) q;
SELECT pg_temp.expect(count(*) = 0, 'hour 01: <= -1')
  FROM (SELECT coalesce(r_rec_date, ' ') as r_rec_date, coalesce(r_rec_time, ' ') as r_rec_time, coalesce(r_v_filename, ' ') as r_v_filename 	FROM sm_recfile 	WHERE r_v_sys_code = '0001' AND r_rec_rtime <= '-1' AND (r_buffer1 is null OR r_buffer1 = '')) q;

UPDATE sm_recfile SET r_buffer1 = 'FTP_UP' WHERE r_rec_date = '20240517' AND r_rec_time = '000102' AND r_v_filename = 'a.wav';
SELECT pg_temp.expect(string_agg(r_v_filename, ',' ORDER BY r_v_filename) = 'b.wav', 'marked row leaves the pending set')
  FROM (SELECT coalesce(r_rec_date, ' ') as r_rec_date, coalesce(r_rec_time, ' ') as r_rec_time, coalesce(r_v_filename, ' ') as r_v_filename 	FROM sm_recfile 	WHERE r_v_sys_code = '0001' AND r_rec_rtime <= '8' AND (r_buffer1 is null OR r_buffer1 = '')) q;

INSERT INTO sm_log_info (r_log_date, r_log_time, r_log_type, r_log_contents, r_sys_id) values ('20240517', '100000', '8000', '[FTP] FTP Backup Start. Backup file count[2]', '0001');
INSERT INTO sm_log_info (r_log_date, r_log_time, r_log_type, r_log_contents, r_sys_id) values ('20240517', '100000', '8000', '[FTP] FTP Backup End', '');

------------------------------------------------------------------------------
-- tvdaemon
------------------------------------------------------------------------------
select r_backup_month as month, r_backup_day as day, r_backup_hour as hour, r_backup_min as min, r_backup_process as process, r_backup_first as srcdir, r_backup_second as dstdir, r_backup_third as cond, r_backup_proctype as type from sm_backup_setting \gset
SELECT pg_temp.expect(:'process' = 'RecBackup' AND :'type' = 'DAILY', 'backup job');

select r_cpu, r_memory, r_disk from sm_fault_threshold \gset
SELECT pg_temp.expect(:'r_cpu' = '80', 'thresholds');
select r_sys_id, r_sys_name from sm_sys_info_zelk where r_sys_ip = $$192.0.2.10$$ \gset
SELECT pg_temp.expect(:'r_sys_name' = 'REC-01', 'system name');
select r_backup_mount_path from sm_sys_info_zelk where r_sys_ip = $$192.0.2.10$$;

select * from sm_sys_monitoring where r_sys_id = $$0001$$ and r_sys_name = $$REC-01$$;
insert into sm_sys_monitoring (r_hdd_use, r_hdd2_use, r_memory_free, r_memory_size, r_memory_used, r_cpu_used, r_sys_date, r_sys_time, r_sys_id, r_sys_name) values ($$37$$, $$$$, $$1503212$$, $$4038124$$, $$2534912$$, $$-10.00$$, $$20240517$$, $$093015$$, $$0001$$, $$REC-01$$);
update sm_sys_monitoring set r_hdd_use = $$38$$, r_hdd2_use = $$12$$, r_memory_free = $$1403212$$, r_memory_size = $$4038124$$, r_memory_used = $$2634912$$, r_cpu_used = $$ 5.25$$, r_sys_date = $$20240517$$, r_sys_time = $$093515$$ where r_sys_id = $$0001$$ and r_sys_name = $$REC-01$$;
SELECT pg_temp.expect(r_cpu_used = 5.25 AND r_memory_used = 2634912, 'monitoring row updated')
  FROM sm_sys_monitoring WHERE r_sys_id = '0001';
insert into sm_tuse_monitoring(r_sys_id, r_date, r_time, r_per, r_size) values($$0001$$, $$20240517$$, $$09$$, $$38$$, $$18234112$$);

select r_config_value from sm_etc_config where r_group_key = $$sys_monitoring$$ and r_config_key = $$backup_1$$;
insert into sm_etc_config(r_group_key, r_config_key, r_config_value) values($$sys_monitoring$$, $$backup_1$$, $$1024|2048$$);
update sm_etc_config set r_config_value = $$2048|4096$$ where r_group_key = $$sys_monitoring$$ and r_config_key = $$backup_1$$;

select r_config_value from sm_etc_config where r_group_key = $$xprocess$$ and r_config_key = $$alert_rate$$ \gset
SELECT pg_temp.expect(:'r_config_value' = '600', 'alert rate');
select r_fault_idx, r_name, r_email from sm_fault_user;

insert into sm_log_info (r_sys_id, r_log_date, r_log_time, r_log_type, r_log_contents) values ('0001', '20240517', '093015', '7320', '[MONITOR] total Memory = 4038124 kb, Free Memory = 1403212 kb, Used Memory Percentage = 86.50%');
insert into sm_log_info (r_log_date, r_log_time, r_log_type, r_log_contents) values ('20240517', '093015', 'E100', '[SCHEDULER] Scheduler started');

ROLLBACK;
\o
\echo check-statements: all statements ran and every check held
