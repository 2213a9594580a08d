// FileRelay's log front ends: the file log (through GLog) and event rows (through the
// statement queue). Messages are cut at 4095 characters. Pass outside text as an argument of
// "%s", never as the format.
#pragma once

#include <ctime>
#include <string>

#include "FileRelay.h"

inline constexpr const char LOG_KIND_PRINT[] = "PRINT";
inline constexpr const char EVENT_TYPE_FTP[] = "8000";
inline constexpr const char SECRET_MASK[] = "****";

// Echoes to standard output when console printing is on; queues the line for
// ROOT/YYYYMMDD/KIND/KIND_HH.log while the log queue runs, else prints it and appends it to
// ROOT/YYYYMMDD/KIND.log at once.
void LogPrintf(const char* pszKind, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

// Queues an event row of sm_log_info: the local date and time, the type, "[FTP] " and the
// message, and the system id (empty text when none).
void LogPrintf_DB(const char* pszType, const char* pszSysId, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

// The event-row INSERT for the given moment; what LogPrintf_DB queues.
TDBExecItem MakeEventRow(time_t tNow, const char* pszType, const char* pszSysId, const std::string& stMessage);

// The text with every occurrence of the secret replaced by "****" (nothing for an empty secret).
std::string MaskSecret(const std::string& stText, const std::string& stSecret);
