-- Demo and test rows for the tables the programs only read (they are
-- maintained by the administration web application in a real installation).
--
-- Load after schema.sql:  psql -v ON_ERROR_STOP=1 -d sonmar -f db/seed-demo.sql
--
-- Addresses are those of the end-to-end network namespaces: the recorder
-- host is 192.0.2.10, the GWBX module (SIP registrar and caller, CTI peer)
-- is 192.0.2.20.  System identifiers: '0001' is the recorder (it lands in
-- every catalogue row as r_v_sys_code), 'GW001' is the module's system.

BEGIN;

-- Recorder options (group ZELK, SYSTEM) and the process manager's alert rate.
INSERT INTO sm_etc_config (r_group_key, r_config_key, r_config_value) VALUES
    ('ZELK',     'ZELK_VERSION',             '1.0.0'),
    ('ZELK',     'LOG_FOLDER',               '/usr/talvero/log'),
    ('ZELK',     'LOG_DELETE_DAY',           '200'),
    ('ZELK',     'TRACE_LOG_YN',             'Y'),
    ('ZELK',     'SIP_EXPIRE_THREAD_YN',     'Y'),
    ('ZELK',     'ANNOUNCE_RECORDING_YN',    'N'),
    ('ZELK',     'SIP_DISPLAYNAME_TO_CO_YN', 'N'),
    ('ZELK',     'RV_SIP_LOG_YN',            'N'),
    ('ZELK',     'ALIVE_CHECK_LOG_YN',       'N'),
    ('ZELK',     'FILENAME_PATTERN',         'B'),                 -- file names end in -Incoming/-Outgoing/-Internal
    ('ZELK',     'SOX_OPTION',               '-e gsm-full-rate'),
    ('SYSTEM',   'SIP_LOG',                  'Y'),                 -- write the SIP and IPKTS logs
    ('SYSTEM',   'LEN',                      'eth0'),              -- capture interface
    ('SYSTEM',   'IPKTS_KEEP_ALIVE_CHECK',   'N'),                 -- CTI ping and alive-check threads off
    ('xprocess', 'alert_rate',               '600');               -- seconds between two alerts of one kind

-- The recorder host.  No backup disks.
INSERT INTO sm_sys_info_zelk
    (r_sys_ip, r_sys_tls_yn, r_sys_srtp_yn, r_sys_id, r_sys_name, r_backup_mount_path)
VALUES
    ('192.0.2.10', 'N', 'N', '0001', 'REC-01', '');

-- One GWBX module: ZELK registers as 2000 with it, over UDP, from local port 5060.
INSERT INTO sm_sip_registration
    (r_sip_idx, r_proxy_server_ip, r_server_id, r_server_pw, r_server_tls, r_server_port)
VALUES
    (1, '192.0.2.20', '2000', 'secret', 0, 5060);

-- The module's system: its code for the channels and a one-hour REGISTER expiry.
INSERT INTO sm_sys_info (r_sys_id, r_sys_ip, r_sys_ping) VALUES
    ('GW001', '192.0.2.20', 3600);

-- Twelve channels on that module, extensions 2001..2012.  'ACR' keeps every
-- call; 'N' keeps a call only when it is asked for on demand.  Channel 12
-- records nothing (r_rec_yn 'N'); channel 11 leaves the flags null (read as 'Y').
INSERT INTO sm_ch_info
    (r_ch_num, r_sys_code, r_ext_num, r_ext_mac, r_ext_key, r_ext_ip, r_auto_yn, r_rec_yn, r_log_yn)
VALUES
    ( 1, 'GW001', '2001', '0002A4000001', '', '192.0.2.101', 'ACR', 'Y', 'Y'),
    ( 2, 'GW001', '2002', '0002A4000002', '', '192.0.2.102', 'ACR', 'Y', 'Y'),
    ( 3, 'GW001', '2003', '0002A4000003', '', '192.0.2.103', 'ACR', 'Y', 'Y'),
    ( 4, 'GW001', '2004', '0002A4000004', '', '192.0.2.104', 'ACR', 'Y', 'Y'),
    ( 5, 'GW001', '2005', '0002A4000005', '', '192.0.2.105', 'ACR', 'Y', 'Y'),
    ( 6, 'GW001', '2006', '0002A4000006', '', '192.0.2.106', 'ACR', 'Y', 'Y'),
    ( 7, 'GW001', '2007', '0002A4000007', '', '192.0.2.107', 'N',   'Y', 'Y'),
    ( 8, 'GW001', '2008', '0002A4000008', '', '192.0.2.108', 'N',   'Y', 'Y'),
    ( 9, 'GW001', '2009', '0002A4000009', '', '192.0.2.109', 'N',   'Y', 'Y'),
    (10, 'GW001', '2010', '0002A4000010', '', '192.0.2.110', 'N',   'Y', 'Y'),
    (11, 'GW001', '2011', NULL,           NULL, NULL,         NULL,  NULL, NULL),
    (12, 'GW001', '2012', '0002A4000012', '', '192.0.2.112', 'N',   'N', 'N');

-- Organisation: one head office with two departments and three teams.
INSERT INTO sm_bg_info (r_bg_code, r_bg_name) VALUES
    ('B01', 'Head Office');

INSERT INTO sm_mg_info (r_bg_code, r_mg_code, r_mg_name) VALUES
    ('B01', 'M01', 'Customer Service'),
    ('B01', 'M02', 'Sales');

INSERT INTO sm_sg_info (r_bg_code, r_mg_code, r_sg_code, r_sg_name) VALUES
    ('B01', 'M01', 'S01', 'Team A'),
    ('B01', 'M01', 'S02', 'Team B'),
    ('B01', 'M02', 'S01', 'Field Sales');

-- Users: three logged in at extensions 2001, 2002 and 2007, one logged out
-- (' ', as ZELK's login clears it), one never logged in (null).
INSERT INTO sm_ruser_info
    (r_user_id, r_user_name, r_bg_code, r_mg_code, r_sg_code, r_ext_no, r_emp_id, r_cti_id)
VALUES
    ('agent01', 'Mina Park',   'B01', 'M01', 'S01', '2001', 'E1001', 'C1001'),
    ('agent02', 'Joon Lee',    'B01', 'M01', 'S01', '2002', 'E1002', 'C1002'),
    ('agent03', 'Sora Kim',    'B01', 'M01', 'S02', ' ',    'E1003', 'C1003'),
    ('sales01', 'Daniel Choi', 'B01', 'M02', 'S01', '2007', 'E2001', 'C2001'),
    ('sales02', 'Hana Jung',   'B01', 'M02', 'S01', NULL,   NULL,    NULL);

-- FileRelay: upload the recorder's recordings daily in hour 02 to an FTP
-- server on the module's host (pyftpdlib's default port), testing every turn.
INSERT INTO sm_ftp_info
    (r_sys_id, r_ftp_ip, r_ftp_user, r_ftp_pass, r_ftp_port, r_ftp_protocol,
     r_check_type, r_m_day, r_m_time, r_w_num, r_w_time, r_d_time, r_check_term)
VALUES
    ('0001', '192.0.2.20', 'recftp', 'ftpsecret', 2121, 'FTP',
     'D', '', '', '', '', '2', '1');

-- tvdaemon: a nightly job at 03:30 that runs /usr/talvero/bin/RecBackup
-- (a program outside this system) with source, destination, condition, type.
INSERT INTO sm_backup_setting
    (r_backup_month, r_backup_day, r_backup_hour, r_backup_min, r_backup_process,
     r_backup_first, r_backup_second, r_backup_third, r_backup_proctype)
VALUES
    ('*', '*', '3', '30', 'RecBackup',
     '/var/REC/Sonmar_Data', '/backup1', '1', 'DAILY');

-- tvdaemon's alert recipients and thresholds (percent).
INSERT INTO sm_fault_user (r_fault_idx, r_name, r_email) VALUES
    (1, 'Operator', 'operator@example.com'),
    (2, 'Supervisor', 'supervisor@example.com');

INSERT INTO sm_fault_threshold (r_cpu, r_memory, r_disk) VALUES
    ('80', '85', '90');

COMMIT;
