// Test driver of the end-to-end tests: loads ZELK's settings and directory from the database
// (the PG* settings), runs the SQL and event-log workers and the real capture thread on the
// configured interface, and starts and stops recordings through the engine's entry points on
// commands from standard input, one per line, fields separated by TAB:
//
//   set CH FIELD VALUE   a call field as the SIP layer would set it (PortNo, RemotePortNo,
//                        SRTP_YN, BLOCK_YN, SECRET, PAUSE_YN, CUST_PHONE1, CALL_KIND1, CALL_ID1,
//                        USER_ID, RTPKEY, FRTPKEY, CO_NUM, DID_NUM, BUFFER1)
//   start CH             prints "start CH RESULT TEMPORARY-PATH"
//   stop CH | ccs CH     the full or the HTTP stop; prints "stop CH RESULT"
//   kcnt CH              prints "kcnt CH BYTES"
//   convert              starts the conversion thread; prints "convert"
//   burst N BYTES        N recordings one after another on the channels that keep every call
//                        (round robin), each BYTES long (written as the capture path would);
//                        prints "burst N"
//   wait                 waits until the SQL and event rings are written; prints "idle"
//
// The end of the input stops the workers. LOGROOT receives the logs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "probe.h"
#include "recording.h"

namespace {

pthread_t hConvert, hSql, hLog, hCapture;

const TThreadRow kRows[] = {
    {2, "convertthread", &hConvert, ConvertProcessingThread, "create convert", "join convert", false},
    {3, "sqlthread", &hSql, SQLProcessingThread, "create sql", "join sql", false},
    {4, "logsqlthread", &hLog, LogSQLProcessingThread, "create log", "join log", false},
    {14, "sipthread", &hCapture, SipProcessThread, "create capture", "join capture", false},
};
const int kJoin[] = {2, 3, 4, 14};

bool SetField(int ch, const std::string& field, const std::string& value)
{
    SonmarChinfo& c = SonmarCH[ch];
    const int n = atoi(value.c_str());
    if (field == "PortNo")
        SetChannelPort(c.PortNo, n);  // the capture thread reads the pair meanwhile
    else if (field == "RemotePortNo")
        SetChannelPort(c.RemotePortNo, n);
    else if (field == "SRTP_YN")
        c.SRTP_YN = n;
    else if (field == "BLOCK_YN")
        c.BLOCK_YN = n;
    else if (field == "SECRET")
        c.SECRET = n;
    else if (field == "PAUSE_YN")
        c.PAUSE_YN = n;
    else if (field == "CUST_PHONE1")
        CopyField(c.CUST_PHONE1, value);
    else if (field == "CALL_KIND1")
        CopyField(c.CALL_KIND1, value);
    else if (field == "CALL_ID1")
        CopyField(c.CALL_ID1, value);
    else if (field == "USER_ID")
        CopyField(c.USER_ID, value);
    else if (field == "RTPKEY")
        CopyField(c.RTPKEY, value);
    else if (field == "FRTPKEY")
        CopyField(c.FRTPKEY, value);
    else if (field == "CO_NUM")
        CopyField(c.CO_NUM, value);
    else if (field == "DID_NUM")
        CopyField(c.DID_NUM, value);
    else if (field == "BUFFER1")
        CopyField(SSonmarCH[ch].BUFFER1, value);
    else
        return false;
    return true;
}

int Run()
{
    DBGetConfig();
    logconn = ZelkConnect();
    if (PQstatus(logconn) != CONNECTION_OK)
        return 2;
    CopyField(GConfig.szAddTempDirName, "_Temp");
    if (int rc = LoadDirectory())
        return rc;
    ZelkSetThreadTable(kRows, sizeof kRows / sizeof kRows[0], kJoin, sizeof kJoin / sizeof kJoin[0]);
    ZelkStartThreads(3, 4);
    ZelkStartThreads(14, 14);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> f = SplitTabs(line);
        const std::string& cmd = f[0];
        const int ch = f.size() > 1 ? atoi(f[1].c_str()) : 0;
        if (cmd == "set" && f.size() == 4) {
            printf("set %d %s\n", ch, SetField(ch, f[2], f[3]) ? "ok" : "unknown");
        } else if (cmd == "start") {
            int r = Sonmar_New_Record_Start(ch, "probe");
            printf("start %d %d %s\n", ch, r, SonmarCH[ch].TMP_FILE_PATH);
        } else if (cmd == "stop") {
            printf("stop %d %d\n", ch, Sonmar_New_Record_Stop(ch, "probe"));
        } else if (cmd == "ccs") {
            printf("stop %d %d\n", ch, Sonmar_New_Record_Stop_CCS(ch, "probe"));
        } else if (cmd == "kcnt") {
            printf("kcnt %d %u\n", ch, SONMAR_CH[ch].kcnt);
        } else if (cmd == "burst" && f.size() == 3) {
            const int n = atoi(f[1].c_str());
            const unsigned nBytes = static_cast<unsigned>(atoi(f[2].c_str()));
            std::vector<int> kept;
            for (int c = 1; c <= TOTAL_LINE && c < MAX_CHANNEL; ++c)
                if (SonmarCH[c].AUTO_REC == 1 && SonmarCH[c].REC_YN == 1)
                    kept.push_back(c);
            const std::vector<uint8_t> audio(nBytes, 0xFF);
            for (int i = 0; i < n && !kept.empty(); ++i) {
                const int c = kept[static_cast<size_t>(i) % kept.size()];
                CopyField(SonmarCH[c].CALL_ID1, "burst-" + std::to_string(i));
                if (Sonmar_New_Record_Start(c, "probe") == 1) {
                    Sonmar_CfileWrite(c, audio.data(), static_cast<int>(audio.size()));
                    SONMAR_CH[c].kcnt = nBytes;
                }
                Sonmar_New_Record_Stop(c, "probe");
                usleep(1500);  // a new millisecond, so a new file name, on every channel
            }
            printf("burst %d\n", n);
        } else if (cmd == "convert") {
            ZelkStartThreads(2, 2);
            printf("convert\n");
        } else if (cmd == "wait") {
            WaitRingsEmpty({0, 2}, 1200);
            printf("idle\n");
        } else {
            printf("unknown %s\n", cmd.c_str());
        }
        fflush(stdout);
    }
    return ZelkStopThreads(STOP_BOUND) ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv)
{
    return ProbeMain(argc, argv, Run);
}
