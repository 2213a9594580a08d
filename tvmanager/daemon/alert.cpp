#include "alert.h"

#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>

#include "dbsession.h"
#include "procutil.h"
#include "process.h"
#include "tvenv.h"
#include "tvlog.h"
#include "tvsocket.h"
#include "tvutil.h"

int m_nDuration = 600;
const char g_strAlertSender[] = "administrator@localhost";

namespace {

const char kMailTarget[] = "SENDMAIL";
const size_t kNoticeTextMax = 1023;

void LogMail(const std::string& strMessage)
{
    LogMailFile(g_strLogFile, strMessage.c_str(), nullptr);
}

void LogNoti(const std::string& strMessage)
{
    LogNotiFile(g_strLogFile, strMessage.c_str(), nullptr);
}

bool HeldBack(long tPrevious)
{
    return tPrevious != 0 && MonotonicSeconds() - tPrevious < m_nDuration;
}

// A connection with time-outs for the connect and every write; false after logging.
bool Connect(CNSocket& uSocket, const char* pszAddress, int nPort, void (*fnLog)(const std::string&))
{
    if (uSocket.SetProperty(pszAddress, nPort, AF_INET, SOCK_STREAM, 0) != 0) {
        fnLog("socket creation error");
        return false;
    }
    if (uSocket.ConnectServer(ALERT_TIMEOUT_SECONDS) != 0) {
        fnLog("socket connection error");
        return false;
    }
    struct timeval tv = {ALERT_TIMEOUT_SECONDS, 0};
    uSocket.SetSocketOption(SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
}

// A plain decimal number, or -1.
int ParseRate(const char* psz)
{
    std::string s = psz ? psz : "";
    LeftTrimString(s);
    RightTrimString(s);
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(s);
}

}  // namespace

std::string FormEncode(const std::string& strValue)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string strOut;
    for (unsigned char c : strValue) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            strOut += static_cast<char>(c);
        } else if (c == ' ') {
            strOut += '+';
        } else {
            strOut += '%';
            strOut += kHex[c >> 4];
            strOut += kHex[c & 15];
        }
    }
    return strOut;
}

std::string MakeMailRequest(const std::string& strHost, const mymail& tMail, int nPathNo)
{
    auto value = [](const char* psz) { return FormEncode(psz ? psz : ""); };
    std::string strBody = "from=" + value(tMail.from) + "&to=" + value(tMail.to) + "&subject=" +
                          value(tMail.subject) + "&memo=" + value(tMail.message) + "&type=mail2";
    if (nPathNo != 0)
        strBody += FormatString("&pathno=%d", nPathNo);
    std::string strUrl = FormatString("http://%s/work/interface/ProcSendControl.php", strHost.c_str());
    std::string strRequest = "POST " + strUrl + " HTTP/1.1\r\n";
    strRequest +=
        "Accept: image/jpeg, application/x-ms-application, image/gif, application/xaml+xml, image/pjpeg, "
        "application/x-ms-xbap, application/x-shockwave-flash, application/vnd.ms-excel, "
        "application/vnd.ms-powerpoint, application/msword, */*\r\n";
    strRequest += "Accept-Language: ko-KR\r\n";
    strRequest +=
        "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0; SLCC2; .NET CLR 2.0.50727; "
        ".NET CLR 3.5.30729; .NET CLR 3.0.30729; Media Center PC 6.0; InfoPath.2; Tablet PC 2.0; Creative "
        "AutoUpdate v1.40.01)\r\n";
    strRequest += "Content-Type: application/x-www-form-urlencoded\r\n";
    strRequest += "Accept-Encoding: gzip, deflate\r\n";
    strRequest += "Host: " + strHost + "\r\n";
    strRequest += FormatString("Content-Length:%zu\r\n", strBody.size());
    strRequest += "Connection: Keep-Alive\r\n";
    strRequest += "Cache-Control: no-cache\r\n\r\n";
    return strRequest + strBody;
}

std::string MakeNotice(const char* pszTitle, const char* pszContents)
{
    std::string strText = std::string("title:") + (pszTitle ? pszTitle : "") + "|content:" +
                          (pszContents ? pszContents : "");
    if (strText.size() > kNoticeTextMax)
        strText.resize(kNoticeTextMax);
    SNotiHdr tHdr = {1, 1, 0, static_cast<uint16_t>(strText.size())};
    std::string strNotice;
    for (uint16_t v : {tHdr.version, tHdr.cmd, tHdr.option, tHdr.size}) {
        strNotice += static_cast<char>(v & 0xFF);
        strNotice += static_cast<char>(v >> 8);
    }
    return strNotice + strText;
}

int sendMailWithHttp(const mymail* tpMail, int nPathNo)
{
    const std::string& strHost = GetEnvVariables()->strLocalIP;
    CNSocket uSocket;
    if (!Connect(uSocket, strHost.c_str(), m_upMInfo ? m_upMInfo->port : 80, LogMail))
        return -1;
    std::string strRequest = MakeMailRequest(strHost, *tpMail, nPathNo);
    printf("SEND DATA \n\n%s\n\n", strRequest.c_str());
    fflush(stdout);
    if (uSocket.SendData(strRequest.data(), static_cast<int>(strRequest.size())) !=
        static_cast<int>(strRequest.size()))
        LogMail("socket write error");
    uSocket.DetachSocket();
    return 0;
}

int SendEMail(const char* pszTitle, const char* pszContents, long tPrevious, int nPathNo)
{
    CDBSession uDB(kMailTarget);
    if (!uDB.Open())
        return 0;
    const char* pszRate =
        "select r_config_value from sm_etc_config where r_group_key = $$xprocess$$ and r_config_key = $$alert_rate$$";
    if (uDB.Query(pszRate)) {
        while (uDB.Next()) {
            int n = ParseRate(uDB.Text(0));
            if (n >= 0)
                m_nDuration = n;
        }
    } else {
        m_nDuration = 10;
    }
    if (HeldBack(tPrevious))
        return 0;
    if (!uDB.Query("select r_fault_idx, r_name, r_email from sm_fault_user"))
        return 1;

    static mymailserver tServer;
    snprintf(tServer.host, sizeof tServer.host, "http://%s/work/interface/ProcSendControl.php",
             GetEnvVariables()->strLocalIP.c_str());
    tServer.port = 80;
    SetServerInfo(&tServer);
    while (uDB.Next()) {
        std::string strTo = uDB.Text(2);
        mymail tMail = {};
        tMail.from = g_strAlertSender;
        tMail.to = strTo.c_str();
        tMail.subject = pszTitle;
        tMail.message = pszContents;
        LogMail(FormatString("[idx]=%d, [name]=%s, [email]=%s", uDB.Integer(0), uDB.Text(1), strTo.c_str()));
        sendMailWithHttp(&tMail, nPathNo);
    }
    uDB.Db().ClearResult();
    uDB.Close();
    return 1;
}

int SendNoti(const char* pszTitle, const char* pszContents, long tPrevious, int)
{
    if (HeldBack(tPrevious))
        return 0;
    CNSocket uSocket;
    if (!Connect(uSocket, "127.0.0.1", NOTICE_PORT, LogNoti))
        return -1;
    std::string strNotice = MakeNotice(pszTitle, pszContents);
    int n = uSocket.SendData(strNotice.data(), 8);
    if (n < 8) {
        LogNoti(FormatString("write error : header, size = %d, wSize = %d", n, 8));
    } else {
        int nText = static_cast<int>(strNotice.size()) - 8;
        if (uSocket.SendData(strNotice.data() + 8, nText) != nText)
            LogNoti("write error : content");
    }
    uSocket.DetachSocket();
    return 1;
}
