// ZELK, the recorder server: start-up in its fixed order, the worker threads of the thread
// table, and the end sequence once the SIP kit's event loop returns.
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cti.h"
#include "logging.h"
#include "paths.h"
#include "recording.h"
#include "sip.h"
#include "sipkit.h"
#include "threads.h"
#include "utils.h"
#include "zelkcore.h"

namespace {

const char* OrNull(const char* s)
{
    return s ? s : "(null)";
}

// The SIP kit's event loop runs on the main thread until it is stopped. Without any module
// there is no stack: the main thread then only waits and the process ends through
// exit_program (SIGINT) or ExitProgram, as the servers still run.
void RunEventLoop()
{
    if (Sonmar_RvSipStackProcessEvents())
        return;
    for (;;)
        pause();
}

// After the loop, stopped or failed. The SIP stack stays to the end of the process: a worker
// the bounded stop leaves running and the CTI link's callbacks may still hold it, and the
// process ends right after anyway.
void EndSequence()
{
    MakeLogDB(9999, "", "PROGRAM END");
    ZelkStopThreads(STOP_BOUND);
    sipkit::rtcpEnd();
    sipkit::rtpEnd();
    exit_program(0);
}

// SYSTEM_IP as eight hex digits, one pair per dotted part.
void SetMyIp()
{
    std::string parts[10];
    int n = 0;
    std::string cur;
    for (const char* p = SYSTEM_IP;; ++p) {
        if (*p == '.' || *p == '\0') {
            if (n < 10)
                parts[n++] = cur;
            cur.clear();
            if (*p == '\0')
                break;
        } else {
            cur += *p;
        }
    }
    int v[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && i < n; ++i)
        v[i] = atoi(parts[i].c_str()) & 0xFF;
    snprintf(myip, sizeof myip, "%02x%02x%02x%02x", v[0], v[1], v[2], v[3]);
}

void WriteVersionRows()
{
    std::lock_guard<std::mutex> lock(GLock_Conn);
    PQclear(ZelkExec(conn,
                     "update sm_etc_config set r_config_value=$1 where r_group_key='ZELK' and r_config_key='VERSION'",
                     {GConfig.szZelkVersion}));
    PQclear(ZelkExec(conn,
                     "update sm_etc_config set r_config_value=$1 where r_group_key='Release' and r_config_key='VERSION'",
                     {GetCompileDate()}));
}

}  // namespace

int main(int argc, char** argv)
{
    // A client that closes its connection early must not end the process.
    signal(SIGPIPE, SIG_IGN);
    const char* a0 = argc > 0 ? argv[0] : nullptr;
    const char* a1 = argc > 1 ? argv[1] : nullptr;
    if (argc == 2 && strcmp(argv[1], "nodaemon") == 0) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "PROCESS START: NO DAEMON MODE. argc[%d] argv[%s][%s]", argc,
                  OrNull(a0), OrNull(a1));
        umask(022);
        if (chdir("/") != 0)
            exit(1);
    } else {
        LogPrintf(2, "PRINT", __func__, __LINE__, "PROCESS START: DAEMON MODE : argc[%d] argv[%s][%s]", argc,
                  OrNull(a0), OrNull(a1));
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0)
            exit(1);
        if (pid > 0)
            _exit(0);
        umask(022);
        if (setsid() < 0)
            exit(1);
        if (chdir("/") != 0)
            exit(1);
    }

    if (!WritePidFile(PATH_ZELK_PID)) {
        LogPrintf(0, "PRINT", __func__, __LINE__, "Pid file write fail [%s] [%s]", PATH_ZELK_PID, strerror(errno));
        exit(1);
    }
    InstallSigintThread();

    sleep(3);
    printf("\r\n\r\n");

    SetConnectionParams();
    SetLogConfig();
    DBGetConfig();
    // The channels' packet and RTP buffers and the event lists' locks (nothing feeds them).
    Sonmar_InitChannelBuffers(GConfig.szLogFolder);
    WriteLogInit(PATH_LOG_ROOT);
    // Statements the database has not taken yet survive a full ring, an outage and a restart.
    ZelkOpenRingSpools(PATH_ZELK_SPOOL_DIR);

    const std::string stLine(65, '=');
    LogPrintf(2, "PRINT", __func__, __LINE__, "%s", stLine.c_str());
    LogPrintf(2, "PRINT", __func__, __LINE__, "RELEASE INFO: DATE[%s] TIME[%s] VERSION[%s]", GetCompileDate().c_str(),
              __TIME__, GConfig.szZelkVersion);
    LogPrintf(2, "PRINT", __func__, __LINE__, "%s", stLine.c_str());

    CopyField(GConfig.szAddTempDirName, "_Temp");

    conn = ZelkConnect();
    if (PQstatus(conn) != CONNECTION_OK) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "connection fail");
        MakeLogDB(1301, "", "DATABASE OPEN FAIL");
        LogPrintf(2, "PRINT", __func__, __LINE__, "%s", PQerrorMessage(conn));
        ZelkTerminate(1);  // the process manager starts the recorder again
    }
    dummyconn = ZelkConnect();
    logconn = ZelkConnect();

    parse_user_input();
    // A later reload (agent server) leaves the channels that record a call as they are.
    SetChannelReloadGuard(RecordingChannelReloadGuard);
    DBGetChannelInfo();
    DBGetUserInfo();
    MatchingChannelInfo();

    // 600 channels hold 1200 sockets before anything else opens one.
    SipRaiseOpenFileLimit(TOTAL_LINE);
    // The kit's RTP layer (without it no channel endpoint opens, each one logged) and its
    // RTCP layer, then each channel's endpoints.
    if (sipkit::rtpInit() != sipkit::Status::ok)
        LogPrintf(2, "PRINT", __func__, __LINE__, "CREATE RTP FAIL");
    sipkit::rtcpInit();
    Sonmar_RvRtpOpen(true);
    // A module's calls start and stop recordings.
    SipSetRecordingCalls({Sonmar_New_Record_Start, Sonmar_New_Record_Stop,
                          [](int ch) { return ch > 0 && ch < MAX_CHANNEL && rFileChk[ch] == 1; },
                          RecordingHoldUntilStart, RecordingTakeCall});

    base64_init();

    if (!SrtpLibraryInit())
        ZelkTerminate(1);

    ZelkSetThreadTable(ZelkThreadRows, ZelkThreadRowCount, ZelkJoinOrder, ZelkJoinOrderCount);
    ZelkStartThreads(1, 9);

    char szErr[PCAP_ERRBUF_SIZE] = "";
    bpf_u_int32 net = 0, mask = 0;
    if (pcap_lookupnet(GConfig.szLanCardName, &net, &mask, szErr) == -1)
        LogPrintf(2, "PRINT", __func__, __LINE__, "pcap_lookupnet failed: %s", szErr);

    ZelkStartThreads(10, 10);

    getMacAddr(GConfig.szLanCardName, sMacAddr, sizeof sMacAddr);
    SetMyIp();
    LogPrintf(2, "PRINT", __func__, __LINE__, "local ip address = SYSTEM_IP[%s] MY_IP[%s] MAC[%s]", SYSTEM_IP, myip,
              sMacAddr);

    WriteVersionRows();

    GV.bRvSipStackConstruct = false;
    if (pthread_mutex_init(&GV.Lock_CallBack, nullptr) != 0) {
        LogPrintf(0, "PRINT", __func__, __LINE__, "Error! Initialize lock fail");
        ZelkTerminate(1);
    }

    // Each GWBX module's SIP user agent (the stack is built with the first), then its CTI
    // link; the first REGISTER follows the link's login answer.
    for (int i = 0; i < GW_COUNT; ++i) {
        Sonmar_RvSipStackInit(i);
        Sonmar_Quorlix_CreateConnectionEx(i);
    }

    ZelkStartThreads(11, 14);
    LogPrintf(2, "PRINT", __func__, __LINE__, "Capture complete.");
    ZelkStartThreads(15, 19);

    RunEventLoop();
    EndSequence();
    return 0;
}
