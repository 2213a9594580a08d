// Internals of the core shared by its source files and its tests: query results as rows of
// text, and the loaders split from their queries so that rows can be fed without a server.
#pragma once

#include <string>
#include <vector>

#include "zelkcore.h"

// Rows of text values; a NULL reads as an empty text (the statements coalesce where the
// difference matters).
typedef std::vector<std::vector<std::string>> TDbRows;

// Runs a statement (with text parameters $1, ...); false when it did not return rows.
bool ZelkQuery(PGconn* pConn, const char* pszSql, TDbRows& rows);
bool ZelkQuery(PGconn* pConn, const char* pszSql, const std::vector<std::string>& params, TDbRows& rows);

// The leading decimal value of a text as atoi reads it (0 when none or out of int range).
int LeadingInt(const std::string& v);

// Logs a value that did not fit its field (it was cut to the field width).
void LogFieldCut(const char* pszFunc, const char* pszField, const std::string& stValue, size_t nWidth);

// ---- configuration
// Log folder and retention as SetLogConfig takes them from the last row of each query
// (an empty list: no row).
void ApplyLogRows(const TDbRows& folderRows, const TDbRows& dayRows, char (&szFolder)[256], int& nDays);
// The rows of group ZELK (key, value) onto GConfig, in order.
void ApplyZelkConfigRows(const TDbRows& rows);
// SYSTEM/SIP_LOG from its rows (none: "N").
void ApplySipLogRows(const TDbRows& rows);
// SYSTEM/LEN and SYSTEM/IPKTS_KEEP_ALIVE_CHECK values.
void ApplyLanCard(const std::string& stValue);
void ApplyKeepAlive(const std::string& stValue);
// sm_sys_info_zelk rows (r_sys_ip, r_sys_tls_yn, r_sys_srtp_yn, r_sys_id) against the host's
// address; false when no row is this host's.
bool ApplyOwnSystemRows(const TDbRows& rows, const std::string& stHostIP);
// sm_sip_registration rows (ip, id, pw, tls, port), already in descending r_sip_idx order.
void ApplySipAccountRows(const TDbRows& rows);

// ---- directory
void ApplySysInfoRows(const TDbRows& rows);   // r_sys_id, r_sys_ip, r_sys_ping
void ApplyChannelRows(const TDbRows& rows);   // the nine columns of the channel query
void ApplyBgRows(const TDbRows& rows);        // r_bg_code, r_bg_name
void ApplyMgRows(const TDbRows& rows);        // r_bg_code, r_mg_code, r_mg_name
void ApplySgRows(const TDbRows& rows);        // r_bg_code, r_mg_code, r_sg_code, r_sg_name
void ApplyUserRows(const TDbRows& rows);      // the eight columns of the user query

// ---- rings
void ResetRingsForTest();
// Writes what was queued on the SQL and event-log rings after their workers ended (nothing
// for a worker that still runs or never ran); what the database does not take stays in the
// spool files.
void DrainRingsAfterWorkers();
// What a failed statement means: the database is away (the statement is kept and tried
// again) or the server refused the statement itself (logged and dropped). bConnectionOk is
// the connection's state after the failure, pszSqlState the error's SQLSTATE (null: none).
enum class ESqlFailure { DatabaseAway, Refused };
ESqlFailure ClassifySqlFailure(bool bConnectionOk, const char* pszSqlState);
