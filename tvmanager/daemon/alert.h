// Alert mails (posted to the web application's form handler, one per recipient of
// sm_fault_user) and alert notices (a header and a text to 127.0.0.1:6443), both held back
// while an alert of the same kind went out less than the alert rate ago.
#pragma once

#include <cstdint>
#include <string>

#include "sendmail.h"

// Header of a notice, sent as four 16-bit fields, low byte first.
struct SNotiHdr {
    uint16_t version;  // 1
    uint16_t cmd;      // 1
    uint16_t option;   // 0
    uint16_t size;     // length of the text that follows
};
static_assert(sizeof(SNotiHdr) == 8, "a notice header is 8 bytes");

// Seconds between two mails or notices of one kind (sm_etc_config xprocess/alert_rate).
extern int m_nDuration;

// The sender of the alert mails.
extern const char g_strAlertSender[];
// Port of the local notification service.
inline constexpr int NOTICE_PORT = 6443;
// Seconds a connect or a write to the form handler or the notification service may take.
inline constexpr int ALERT_TIMEOUT_SECONDS = 5;

// 1 when a mailing took place or was attempted, 0 when held back or the database cannot be
// reached. tPrevious is the kind's last alert time (MonotonicSeconds, 0 for never).
int SendEMail(const char* pszTitle, const char* pszContents, long tPrevious, int nPathNo);
// Posts one mail to the current mail server: 0, or -1 when no connection could be made.
int sendMailWithHttp(const mymail* tpMail, int nPathNo);
// 1 when sent, 0 when held back, -1 when no connection could be made.
int SendNoti(const char* pszTitle, const char* pszContents, long tPrevious, int nOption);

// application/x-www-form-urlencoded form of a value.
std::string FormEncode(const std::string& strValue);
// The whole HTTP request of one mail to the form handler at strHost.
std::string MakeMailRequest(const std::string& strHost, const mymail& tMail, int nPathNo);
// The bytes of one notice: its SNotiHdr (version 1, command 1, option 0, the text's length)
// and "title:...|content:..." (at most 1023 bytes).
std::string MakeNotice(const char* pszTitle, const char* pszContents);
