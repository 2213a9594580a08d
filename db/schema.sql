-- Tables of the recording system (PostgreSQL 15).
--
-- Load into an empty database:  psql -v ON_ERROR_STOP=1 -d sonmar -f db/schema.sql
--
-- Identifiers are unquoted so that the programs' mixed-case statements
-- (INSERT INTO SM_RECFILE(R_REC_DATE, ...), UPDATE SM_RUSER_INFO ...) fold to
-- these lower-case names.
--
-- Typing rule: the programs build every statement as text and quote every
-- value.  A column is text (varchar) when the value is text or may be empty,
-- and a number only where the value is always a number or where a program
-- compares it as a number; quoted literals cast to the column's type.
-- varchar(n) widths are the fixed fields the values land in, less the NUL
-- (a value read into char[21] gives varchar(20)).
--
-- Columns read through coalesce(column, ' ') must stay text: coalesce of a
-- number column with ' ' is an error.

BEGIN;

-- ---------------------------------------------------------------------------
-- Configuration rows (ZELK reads the groups ZELK and SYSTEM and writes the
-- VERSION rows of ZELK and Release; tvdaemon reads xprocess/alert_rate and
-- writes sys_monitoring/backup_1..3).  Several settings may share a key;
-- the programs take the last row, so there is no unique key here.
-- ---------------------------------------------------------------------------
CREATE TABLE sm_etc_config (
    r_group_key     varchar(50)  NOT NULL,
    r_config_key    varchar(50)  NOT NULL,
    r_config_value  varchar(255)            -- widest field filled: the log folder, char[256]
);

-- ZELK only UPDATEs its version rows at start-up and never creates them.
INSERT INTO sm_etc_config (r_group_key, r_config_key, r_config_value) VALUES
    ('ZELK',    'VERSION', ''),    -- ZELK_VERSION text of the running recorder
    ('Release', 'VERSION', '');    -- its build date, YYYY.MM.DD

-- ---------------------------------------------------------------------------
-- One row per recorder host.  ZELK: r_sys_ip, r_sys_tls_yn, r_sys_srtp_yn,
-- r_sys_id; tvdaemon: r_sys_id, r_sys_name, r_backup_mount_path.
-- ---------------------------------------------------------------------------
CREATE TABLE sm_sys_info_zelk (
    r_sys_ip             varchar(19) NOT NULL,  -- SYSTEM_IP char[20]; equals the host's first non-loopback IPv4
    r_sys_tls_yn         varchar(1),            -- read, not used
    r_sys_srtp_yn        varchar(1),            -- read, not used
    r_sys_id             varchar(9),            -- SERVER_CODE char[10]; R_V_SYS_CODE of every catalogue row
    r_sys_name           varchar(50),           -- key of sm_sys_monitoring with r_sys_id
    r_backup_mount_path  varchar(255)           -- up to three mount paths separated by '|'
);

-- ---------------------------------------------------------------------------
-- One SIP account per GWBX module; taken in descending r_sip_idx order
-- (first row = module index 0).
-- ---------------------------------------------------------------------------
CREATE TABLE sm_sip_registration (
    r_sip_idx          integer     NOT NULL,    -- ordering key, compared as a number
    r_proxy_server_ip  varchar(19) NOT NULL,    -- the module's address, mpb char[20]
    r_server_id        varchar(9)  NOT NULL,    -- desired_id char[10]
    r_server_pw        varchar(20),             -- pass char[21]
    r_server_tls       smallint    NOT NULL DEFAULT 0 CHECK (r_server_tls IN (0, 1)),
    r_server_port      integer     NOT NULL CHECK (r_server_port BETWEEN 1 AND 65535)  -- local SIP port
);

-- ---------------------------------------------------------------------------
-- Module systems: a module's system code and REGISTER expiry, matched to
-- its account by address.
-- ---------------------------------------------------------------------------
CREATE TABLE sm_sys_info (
    r_sys_id    varchar(5)  NOT NULL,           -- SERVER_CODE char[6]; channels name it in r_sys_code
    r_sys_ip    varchar(15) NOT NULL,           -- SERVER_IP char[16]
    r_sys_ping  integer                         -- REGISTER expiry in seconds; 0 or null means 3600
);

-- ---------------------------------------------------------------------------
-- Recording channels, loaded ORDER BY r_ch_num: a number so that 10 sorts
-- after 9.  CH_NUM is char[5], hence at most four digits.
-- ---------------------------------------------------------------------------
CREATE TABLE sm_ch_info (
    r_ch_num    integer     NOT NULL CHECK (r_ch_num BETWEEN 0 AND 9999),
    r_sys_code  varchar(5)  NOT NULL,           -- r_sys_id of the channel's module in sm_sys_info
    r_ext_num   varchar(14) NOT NULL,           -- EXT_NUM char[15]
    r_ext_mac   varchar(19),                    -- EXT_MAC char[20]
    r_ext_key   varchar(19),                    -- EXT_KEY char[20]
    r_ext_ip    varchar(19),                    -- EXT_IP char[20]
    r_auto_yn   varchar(3),                     -- 'ACR' keeps every call; anything else keeps on demand only
    r_rec_yn    varchar(1),                     -- 'Y' records; null reads as 'Y'
    r_log_yn    varchar(1)                      -- 'Y' on;       null reads as 'Y'
);

-- ---------------------------------------------------------------------------
-- Organisation tree: codes char[6], names char[100].
-- ---------------------------------------------------------------------------
CREATE TABLE sm_bg_info (
    r_bg_code  varchar(5)  NOT NULL,
    r_bg_name  varchar(99)
);

CREATE TABLE sm_mg_info (
    r_bg_code  varchar(5)  NOT NULL,
    r_mg_code  varchar(5)  NOT NULL,
    r_mg_name  varchar(99)
);

CREATE TABLE sm_sg_info (
    r_bg_code  varchar(5)  NOT NULL,
    r_mg_code  varchar(5)  NOT NULL,
    r_sg_code  varchar(5)  NOT NULL,
    r_sg_name  varchar(99)
);

-- ---------------------------------------------------------------------------
-- Users.  ZELK's agent login sets r_ext_no (clearing it to ' ' on the user
-- who held that extension before).
-- ---------------------------------------------------------------------------
CREATE TABLE sm_ruser_info (
    r_user_id    varchar(49) NOT NULL,          -- USER_ID char[50]
    r_user_name  varchar(99),                   -- USER_NAME char[100]
    r_bg_code    varchar(5),
    r_mg_code    varchar(5),
    r_sg_code    varchar(5),
    r_ext_no     varchar(14),                   -- EXT_NO char[15]; extension logged in at, ' ' or null for none
    r_emp_id     varchar(19),                   -- EMP_ID char[20]
    r_cti_id     varchar(19)                    -- CTI_ID char[20]
);

-- ---------------------------------------------------------------------------
-- Event and fault rows of ZELK (with r_log_ext), tvdaemon and FileRelay
-- (with r_sys_id).  Nothing in the system reads them back.
-- ---------------------------------------------------------------------------
CREATE TABLE sm_log_info (
    r_sys_id        varchar(20),                -- DB_INFO.ini SYS_ID or the FTP destination's system id
    r_log_date      varchar(8),                 -- YYYYMMDD
    r_log_time      varchar(6),                 -- hhmmss
    r_log_type      varchar(20),                -- event code: ZELK's decimal codes, tvdaemon's fault-code text
    r_log_ext       varchar(14),                -- extension concerned (ZELK), may be empty
    r_log_contents  text                        -- ZELK cuts at 2000 characters, FileRelay at 4095
);

-- ---------------------------------------------------------------------------
-- Catalogue: one row per kept recording, 53 columns in the order of ZELK's
-- INSERT.  Values written with '%d' or '%u' are numbers; '%s' values are
-- text, except r_rec_rtime: FileRelay selects r_rec_rtime <= '<hour - 2>'
-- and means the hour, which only a number column compares correctly
-- (as text '10' <= '8').  ZELK always writes it as two digits ('09' -> 9).
-- r_ch_num stays text here: it is a copy of the channel's CH_NUM text.
-- ---------------------------------------------------------------------------
CREATE TABLE sm_recfile (
    r_rec_date     varchar(8),      --  1 YYYYMMDD
    r_rec_rtime    smallint,        --  2 start hour, compared as a number
    r_ext_num      varchar(14),     --  3
    r_rec_time     varchar(6),      --  4 hhmmss; its first two digits name the hour folder
    r_bg_code      varchar(5),      --  5
    r_mg_code      varchar(5),      --  6
    r_sg_code      varchar(5),      --  7
    r_user_id      varchar(49),     --  8
    r_ch_num       varchar(4),      --  9
    r_user_name    varchar(99),     -- 10
    r_call_id1     varchar(99),     -- 11 SIP Call-ID
    r_call_id2     varchar(29),     -- 12
    r_call_id3     varchar(29),     -- 13
    r_cust_name    varchar(99),     -- 14
    r_cust_phone1  varchar(49),     -- 15 far-end number
    r_cust_phone2  varchar(49),     -- 16
    r_cust_phone3  varchar(49),     -- 17
    r_call_kind1   varchar(1),      -- 18 'I', 'O' or 'Z'
    r_call_kind2   varchar(1),      -- 19
    r_call_stime   varchar(6),      -- 20 hhmmss
    r_call_etime   varchar(6),      -- 21 hhmmss
    r_call_ttime   varchar(6),      -- 22 duration in seconds, decimal text (CALL_TTIME char[7])
    r_selfdis_yn   varchar(1),      -- 23
    r_v_sys_code   varchar(9),      -- 24 recorder's system id; FileRelay selects on it
    r_v_hdd_flag   varchar(1),      -- 25
    r_listen_url   varchar(199),    -- 26
    r_v_filename   varchar(99),     -- 27
    r_s_sys_code   varchar(5),      -- 28
    r_s_hdd_flag   varchar(1),      -- 29
    r_screen_url   varchar(199),    -- 30
    r_s_filename   varchar(99),     -- 31
    r_t_sys_code   varchar(5),      -- 32
    r_t_hdd_flag   varchar(1),      -- 33
    r_text_url     varchar(199),    -- 34
    r_t_filename   varchar(99),     -- 35
    r_part_start   integer,         -- 36
    r_part_end     integer,         -- 37
    r_rec_visible  varchar(1),      -- 38
    r_rec_memo     varchar(999),    -- 39 REC_MEMO char[1000]; ZELK writes ''
    r_marking1     integer,         -- 40
    r_marking2     integer,         -- 41
    r_marking3     integer,         -- 42
    r_marking4     integer,         -- 43
    r_player_kind  varchar(1),      -- 44
    r_buffer1      varchar(99),     -- 45 FileRelay: empty or null = pending, 'FTP_UP' = uploaded
    r_buffer2      varchar(99),     -- 46
    r_buffer3      varchar(99),     -- 47
    r_srtp         smallint,        -- 48 0 plain, 1 AES, 2 ARIA
    r_key          varchar(63),     -- 49 base64 key of the first offer
    f_key          varchar(63),     -- 50 base64 key of the latest offer
    r_ssrc         bigint,          -- 51 unsigned 32-bit
    r_co_num       varchar(49),     -- 52
    r_did_num      varchar(49)      -- 53
);

-- FileRelay marks each uploaded row by date, time and file name.
CREATE INDEX sm_recfile_file_idx ON sm_recfile (r_rec_date, r_rec_time, r_v_filename);
-- FileRelay's pending-recordings query, every due turn.
CREATE INDEX sm_recfile_pending_idx ON sm_recfile (r_v_sys_code, r_rec_rtime)
    WHERE (r_buffer1 is null OR r_buffer1 = '');

-- ---------------------------------------------------------------------------
-- FileRelay's FTP destinations and schedules, read whole every 60 s.
-- Widths: the TDB_FTPInfo fields.  Every column but r_ftp_port is read
-- through coalesce(column, ' ') and must therefore be text.
-- ---------------------------------------------------------------------------
CREATE TABLE sm_ftp_info (
    r_sys_id        varchar(9),     -- recorder system id; matched with sm_recfile.r_v_sys_code
    r_ftp_ip        varchar(30),
    r_ftp_user      varchar(20),
    r_ftp_pass      varchar(20),
    r_ftp_port      integer CHECK (r_ftp_port BETWEEN 1 AND 65535),
    r_ftp_protocol  varchar(20),    -- only logged
    r_check_type    varchar(5),     -- 'M' monthly, 'W' weekly, 'D' daily
    r_m_day         varchar(5),     -- 1..31
    r_m_time        varchar(5),     -- hour 0..23
    r_w_num         varchar(5),     -- 0 = Sunday .. 6
    r_w_time        varchar(5),     -- hour 0..23
    r_d_time        varchar(5),     -- hour 0..23
    r_check_term    varchar(10)     -- 60-s turns between schedule tests
);

-- ---------------------------------------------------------------------------
-- tvdaemon's scheduled jobs.  All columns are read as text; the four
-- patterns are '*' or lists such as '0,30' and '8-10,22'.
-- ---------------------------------------------------------------------------
CREATE TABLE sm_backup_setting (
    r_backup_month     varchar(255),
    r_backup_day       varchar(255),
    r_backup_hour      varchar(255),
    r_backup_min       varchar(255),
    r_backup_process   varchar(255),   -- program file name in /usr/talvero/bin/
    r_backup_first     varchar(255),   -- source folder
    r_backup_second    varchar(255),   -- destination folder
    r_backup_third     varchar(255),   -- condition
    r_backup_proctype  varchar(9)      -- job type
);

-- ---------------------------------------------------------------------------
-- tvdaemon's alert recipients and thresholds.
-- ---------------------------------------------------------------------------
CREATE TABLE sm_fault_user (
    r_fault_idx  integer,
    r_name       varchar(50),
    r_email      varchar(100)
);

-- Percent values, integers written as text; the last row wins and values
-- outside 0..99 count as 70.
CREATE TABLE sm_fault_threshold (
    r_cpu     varchar(10),
    r_memory  varchar(10),
    r_disk    varchar(10)
);

-- ---------------------------------------------------------------------------
-- tvdaemon's measurements: the latest state per server and one row per day.
-- ---------------------------------------------------------------------------
CREATE TABLE sm_sys_monitoring (
    r_hdd_use      varchar(10),     -- recording disk use in percent, as df prints it
    r_hdd2_use     varchar(10),     -- first backup mount, the same way; may be empty
    r_memory_free  bigint,          -- kB
    r_memory_size  bigint,          -- kB (MemTotal)
    r_memory_used  bigint,          -- kB
    r_cpu_used     numeric(6,2),    -- "%5.2f"; -10.00 at the first sample
    r_sys_date     varchar(8),      -- YYYYMMDD
    r_sys_time     varchar(6),      -- hhmmss
    r_sys_id       varchar(9),
    r_sys_name     varchar(50)
);

CREATE TABLE sm_tuse_monitoring (
    r_sys_id  varchar(9),
    r_date    varchar(8),           -- YYYYMMDD
    r_time    varchar(2),           -- hour
    r_per     varchar(10),          -- recording disk use in percent
    r_size    varchar(20)           -- used kB
);

COMMIT;
