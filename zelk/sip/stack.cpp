// The SIP stack and the per-module set-up: one stack for every module, built from the
// first module's settings; each module's registration texts, flags and callback sets; the
// channels' RTP and RTCP endpoints; the kit's log file and resource report; the fatal exit.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "sip_internal.h"
#include "utils.h"

namespace {

std::atomic<sipkit::Stack*> g_pStack{nullptr};
// The stack ZELK built, until the process ends or Sonmar_RvStackFinish ends it. The kit lets
// only the thread that built it destroy it, with its loop stopped.
std::mutex g_StackLock;
std::condition_variable g_StackGone;
std::unique_ptr<sipkit::Stack> g_Stack;
std::thread::id g_StackThread;
bool g_bLoopRunning = false;
bool g_bFinishAsked = false;  // by Sonmar_RvStackFinish: the loop's return destroys the stack

// The kit's own log file, opened at construction for the life of the process.
std::mutex g_RvLogLock;
FILE* g_pRvLogFile = nullptr;
int g_nRvLogLine = 0;

std::unique_ptr<sipkit::RtpSession> g_Rtp[MAX_CHANNEL];
std::unique_ptr<sipkit::RtcpSession> g_Rtcp[MAX_CHANNEL];

TSipRecordingCalls g_Recording{};
std::atomic<bool> g_bRecordingMissingLogged{false};

const char* YesNo(bool b)
{
    return b ? "Yes" : "No";
}

void RecordingMissing(int nChannel)
{
    if (!g_bRecordingMissingLogged.exchange(true))
        LogPrintf(0, "PRINT", __func__, __LINE__, "CH[%d] No recording engine in this build: calls are not recorded",
                  nChannel);
}

// Under g_StackLock, on the stack's thread with its loop stopped. The handles go first, so a
// thread that looks for the stack from now on finds none.
void DestroyStackLocked()
{
    g_pStack = nullptr;
    GV.hRvStackMgr = nullptr;
    g_Stack.reset();
    g_bFinishAsked = false;
    g_StackGone.notify_all();
}

}  // namespace

sipkit::Stack* SipStack()
{
    return g_pStack.load();
}

void SipSetStackForTest(sipkit::Stack* pStack)
{
    g_pStack = pStack;
    GV.hRvStackMgr = pStack;
}

// ---------------------------------------------------------------- recording engine

void SipSetRecordingCalls(const TSipRecordingCalls& calls)
{
    g_Recording = calls;
}

int SipRecordStart(int nChannel, const char* pszCaller)
{
    if (!g_Recording.pfnStart) {
        RecordingMissing(nChannel);
        return 0;
    }
    return g_Recording.pfnStart(nChannel, pszCaller);
}

int SipRecordStop(int nChannel, const char* pszCaller)
{
    if (!g_Recording.pfnStop) {
        RecordingMissing(nChannel);
        return 0;
    }
    return g_Recording.pfnStop(nChannel, pszCaller);
}

void SipRecordHold(int nChannel, bool bHold)
{
    if (g_Recording.pfnHold)
        g_Recording.pfnHold(nChannel, bHold);
}

void SipRecordTake(int nChannel, bool bTaking)
{
    if (g_Recording.pfnTake)
        g_Recording.pfnTake(nChannel, bTaking);
}

bool SipIsRecording(int nChannel)
{
    return g_Recording.pfnIsRecording && g_Recording.pfnIsRecording(nChannel);
}

// ---------------------------------------------------------------- fatal exit

void AppExitOnError(const char* pszText)
{
    LogPrintf(2, "PRINT", __func__, __LINE__, "%s", pszText);
    MakeLogDB(8888, "", pszText);
    ExitProgram(5);
}

// ---------------------------------------------------------------- open files

void SipRaiseOpenFileLimit(int nChannels)
{
    // Two sockets per channel, plus the stack, the database, the logs, the servers and
    // their clients.
    rlim_t nNeeded = static_cast<rlim_t>(nChannels) * 2 + 512;
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        LogPrintf(1, "PRINT", __func__, __LINE__, "getrlimit(RLIMIT_NOFILE) fail");
        return;
    }
    if (rl.rlim_cur >= nNeeded) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Open file limit [%llu] (needed [%llu])",
                  static_cast<unsigned long long>(rl.rlim_cur), static_cast<unsigned long long>(nNeeded));
        return;
    }
    rlim_t nOld = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        rl.rlim_cur = nOld;
    LogPrintf(rl.rlim_cur >= nNeeded ? 2 : 0, "PRINT", __func__, __LINE__,
              "Open file limit raised [%llu] -> [%llu] (needed [%llu])", static_cast<unsigned long long>(nOld),
              static_cast<unsigned long long>(rl.rlim_cur), static_cast<unsigned long long>(nNeeded));
}

// ---------------------------------------------------------------- RTP

void Sonmar_RvRtpOpen(bool bFirst)
{
    LogTrace("TRACE", "%s", __func__);
    LogPrintf(2, "PRINT", __func__, __LINE__, "========== Sonmar_RvRtpOpen() ==========");
    if (bFirst) {
        for (int ch = 0; ch < MAX_CHANNEL; ++ch) {
            SonmarCH[ch].g_pRtpSession = nullptr;
            SonmarCH[ch].g_pRtcpSession = nullptr;
            g_Rtcp[ch].reset();
            g_Rtp[ch].reset();
        }
    }
    std::string stWarning;
    for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch) {
        SonmarChinfo& c = SonmarCH[ch];
        c.nRtpOpenPortNo = 6300 + 2 * (ch - 1);
        if (c.g_pRtpSession)
            continue;
        char szLine[128];
        sipkit::Status st = sipkit::Status::ok;
        auto rtp = sipkit::RtpSession::open(static_cast<uint16_t>(c.nRtpOpenPortNo), &st);
        if (!rtp) {
            snprintf(szLine, sizeof szLine, "CH[%d] EXT[%s] rtpOpen() fail. port[%d] <-- warning\n", ch, c.EXT_NUM,
                     c.nRtpOpenPortNo);
            stWarning += szLine;
            continue;
        }
        g_Rtp[ch] = std::move(rtp);
        c.g_pRtpSession = g_Rtp[ch].get();
        if (c.g_pRtcpSession)
            continue;
        auto rtcp = sipkit::RtcpSession::open(static_cast<uint16_t>(c.nRtpOpenPortNo + 1), g_Rtp[ch]->ssrc(),
                                              "ZELK_" + std::to_string(ch), &st);
        if (!rtcp) {
            snprintf(szLine, sizeof szLine, "CH[%d] EXT[%s] rtcpOpen() fail. port[%d] <-- warning\n", ch, c.EXT_NUM,
                     c.nRtpOpenPortNo + 1);
            stWarning += szLine;
            continue;
        }
        g_Rtcp[ch] = std::move(rtcp);
        c.g_pRtcpSession = g_Rtcp[ch].get();
    }
    if (!stWarning.empty())
        LogPrintf(2, "PRINT", __func__, __LINE__, "%s", stWarning.c_str());
    LogPrintf(2, "PRINT", __func__, __LINE__, "TOTAL_LINE[%d]", TOTAL_LINE);
    LogPrintf(2, "PRINT", __func__, __LINE__, "========================================");
}

sipkit::RtpSession* SipChannelRtpSession(int nChannel)
{
    if (nChannel < 1 || nChannel >= MAX_CHANNEL)
        return nullptr;
    return static_cast<sipkit::RtpSession*>(SonmarCH[nChannel].g_pRtpSession);
}

// ---------------------------------------------------------------- kit log

namespace {

void AppLogPrintFunction(FILE* pContext, std::string_view text)
{
    if (!GConfig.nRvSipLogIs || !pContext)
        return;
    std::lock_guard<std::mutex> lock(g_RvLogLock);
    char szLine[1512];
    int n = snprintf(szLine, sizeof szLine, "%8d:%.*s\n", ++g_nRvLogLine, static_cast<int>(text.size()), text.data());
    if (n < 0)
        return;
    if (static_cast<size_t>(n) >= sizeof szLine)
        szLine[sizeof szLine - 2] = '\n';  // cut to the line buffer, still one line
    fputs(szLine, pContext);
    fflush(pContext);
}

}  // namespace

// ---------------------------------------------------------------- construction

void Sonmar_RvSipStackConstruct(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    s_gvStack& gw = gvStack[nIndex];

    time_t now = time(nullptr);
    struct tm tmNow {};
    localtime_r(&now, &tmNow);
    char szLogFile[512];
    snprintf(szLogFile, sizeof szLogFile, "%s/ZELK_RVSTACK_GWBX_%04d%02d%02d.log", GConfig.szLogFolder,
             tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday);
    {
        std::lock_guard<std::mutex> lock(g_RvLogLock);
        if (!g_pRvLogFile)
            g_pRvLogFile = fopen(szLogFile, "w");
    }

    sipkit::StackConfig cfg;
    cfg.localAddress = SYSTEM_IP;
    cfg.sipPort = gw.g_port;
    cfg.tcpEnabled = true;
    cfg.tlsAddresses = {sipkit::Endpoint{SYSTEM_IP, gw.g_portTls}};
    cfg.maxCallLegs = 1200;
    cfg.maxRegClients = GW_COUNT;
    // each TLS module has a client and a server engine
    cfg.maxTlsEngines = 2 * GW_COUNT;
    cfg.logFilters = sipkit::logDebug | sipkit::logInfo | sipkit::logWarning | sipkit::logError | sipkit::logException;
    FILE* pContext = g_pRvLogFile;
    cfg.logSink = [pContext](sipkit::LogFilter, std::string_view text) { AppLogPrintFunction(pContext, text); };

    sipkit::Status st = sipkit::Status::ok;
    auto stack = sipkit::Stack::create(cfg, &st);
    if (!stack)
        AppExitOnError("Application failed to construct the stack");
    sipkit::Stack* s = stack.get();
    {
        std::lock_guard<std::mutex> lock(g_StackLock);
        g_Stack = std::move(stack);
        g_StackThread = std::this_thread::get_id();
        g_pStack = s;
        GV.hRvStackMgr = s;
    }
    s->setRequestFilter(SipRequestFilter);
    LogPrintf(2, "PRINT", __func__, __LINE__, "The RADVISION SIP stack was constructed successfully. Version[%s]",
              s->version().c_str());
}

void Sonmar_RvStackInitialize(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    s_gvStack& gw = gvStack[nIndex];
    gw.STATUS_PING_TIME = static_cast<int>(GetMonotonicMs() / 1000);  // the clock the CTI supervision reads
    gw.bRetrySIPConnection = false;
    gw.bResetSIPConnection = false;
    gw.bFirstRegister = false;
    gw.bSecondRegister = false;
    gw.bUnauthorized = false;
    gw.bSetExpireTime = false;
    gw.g_portTls = 5061;
    SipFillRegistrationTexts(nIndex);
    LogPrintf(2, "PRINT", __func__, __LINE__, "TLS : [%s]", YesNo(gw.g_TLS == 1));
    LogPrintf(2, "PRINT", __func__, __LINE__, "SET : Registrar[%s]", gw.g_pRegistrar);
    LogPrintf(2, "PRINT", __func__, __LINE__, "SET : RegFrom[%s]", gw.g_pRegFrom);
    LogPrintf(2, "PRINT", __func__, __LINE__, "SET : RegTo[%s]", gw.g_pRegTo);
    LogPrintf(2, "PRINT", __func__, __LINE__, "SET : Contact[%s]", gw.g_pContact1);
    if (!GV.bRvSipStackConstruct) {
        Sonmar_RvSipStackConstruct(nIndex);
        GV.bRvSipStackConstruct = true;
    }
}

int Sonmar_RvSetCallBackFunctions(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    sipkit::Stack* s = SipStack();
    if (!s)
        AppExitOnError("Failed to set Registar application callbacks");

    if (nIndex >= 0 && nIndex < MAX_GWBX && gvStack[nIndex].g_TLS == 1) {
        sipkit::TlsHandlers tls;
        tls.verify = AppTransportVerifyCertificateEventHandler;
        tls.sequenceStarted = AppTransportConnectionTlsSequenceStarted;
        tls.stateChanged = AppTransportConnectionTlsStateChanged;
        tls.postConnectionAssertion = AppTransportConnectionTlsPostConnectionAssertionEv;
        tls.serverReuse = Sipm_SipEvTransportConnectionServerReuse;
        s->setTlsHandlers(tls);
        SipCreateModuleConnection(nIndex);
    }

    sipkit::RegClientHandlers reg;
    reg.stateChanged = AppRegClientStateChangedEvHandler;
    reg.messageReceived = AppRegClientMsgReceivedEvHandler;
    reg.messageToSend = AppRegClientMsgToSendEvHandler;
    s->setRegClientHandlers(reg);

    sipkit::CallLegHandlers leg;
    leg.created = AppCallLegCreatedEvHandler;
    leg.stateChanged = AppCallLegStateChangedEvHandler;
    leg.reInviteCreated = AppReInviteCreatedEvHandler;
    leg.reInviteStateChanged = AppReInviteStateChangedEvHandler;
    leg.messageReceived = AppCallLegMsgReceivedEvHandler;
    leg.messageToSend = AppCallLegMsgToSendEvHandler;
    s->setCallLegHandlers(leg);
    return 0;
}

int Sonmar_RvAppSetAuthCallBackFunctions(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    (void)nIndex;
    sipkit::Stack* s = SipStack();
    if (!s)
        AppExitOnError("Failed to set application callbacks for authentication");
    sipkit::AuthHandlers auth;
    auth.sharedSecret = AppAuthenticationGetSharedSecretEv;
    auth.md5 = AppAuthenticationMD5Ev;
    s->setAuthHandlers(auth);
    return 0;
}

void Sonmar_RvSipStackInit(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    if (nIndex < 0 || nIndex >= GW_COUNT || nIndex >= MAX_GWBX)
        return;
    LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d]", nIndex);
    s_gvStack& gw = gvStack[nIndex];
    Sonmar_RvStackInitialize(nIndex);

    // The kit has no separate managers: every handle of the module is the stack itself.
    sipkit::Stack* s = SipStack();
    if (!gw.hRvRegClientMgr) {
        gw.hRvRegClientMgr = s;
        if (!gw.hRvRegClientMgr) {
            LogPrintf(2, "PRINT", __func__, __LINE__, "Failed to RvSipStackGetRegClientMgrHandle()");
            ExitProgram(3);
        }
        LogPrintf(2, "PRINT", __func__, __LINE__, "Register-ClientMgr [%p] was created. ", gw.hRvRegClientMgr);
    }
    gw.hRvLog = s;
    LogPrintf(2, "PRINT", __func__, __LINE__, "RvSipStackGetLogHandle [%p]", gw.hRvLog);
    gw.hRvCallLegMgr = s;
    LogPrintf(2, "PRINT", __func__, __LINE__, "RvSipStackGetCallLegMgrHandle [%p]", gw.hRvCallLegMgr);
    gw.hRvAuthenticatorMgr = s;
    LogPrintf(2, "PRINT", __func__, __LINE__, "RvSipStackGetAuthenticatorHandle [%p]", gw.hRvAuthenticatorMgr);
    if (gw.g_TLS == 1) {
        gw.hRvTransportMgr = s;
        LogPrintf(2, "PRINT", __func__, __LINE__, "RvSipStackGetTransportMgrHandle [%p]", gw.hRvTransportMgr);
        // The stack has room for two engines per module, so a module's engines are built
        // once; a later set-up only builds what failed before.
        if (!gw.hRvTlsClientEngine)
            AppInitTlsSecurity(nIndex);
        if (!gw.hRvTlsServerEngine)
            Sipm_SipInitTlsServerSecurity(nIndex);
    }
    Sonmar_RvSetCallBackFunctions(nIndex);
    Sonmar_RvAppSetAuthCallBackFunctions(nIndex);
}

bool Sonmar_RvSipStackProcessEvents()
{
    sipkit::Stack* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_StackLock);
        if (!g_Stack || std::this_thread::get_id() != g_StackThread)
            return false;
        s = g_Stack.get();
        g_bLoopRunning = true;
    }
    sipkit::Status st = s->run();
    if (st != sipkit::Status::ok)
        LogPrintf(0, "PRINT", __func__, __LINE__, "SIP event loop ended: %s", sipkit::statusName(st));
    // Only this thread may destroy the stack, and only an end asked for lets it: a loop that
    // failed or was stopped otherwise leaves the stack to the threads that still hold it
    // (registration, calls, TLS, the CTI link) until the process ends.
    std::lock_guard<std::mutex> lock(g_StackLock);
    g_bLoopRunning = false;
    if (g_bFinishAsked)
        DestroyStackLocked();
    return true;
}

void Sonmar_RvStackFinish(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    (void)nIndex;
    std::unique_lock<std::mutex> lock(g_StackLock);
    if (!g_Stack)
        return;
    g_bFinishAsked = true;
    g_Stack->stop();
    if (std::this_thread::get_id() == g_StackThread) {
        // Inside a kit callback the loop returns after it, and the stack goes then.
        if (!g_bLoopRunning)
            DestroyStackLocked();
        return;
    }
    // Only the loop's return can destroy the stack. With no loop running (one that failed, or
    // not yet started) nothing would come: the stop stays queued, and a loop run later returns
    // at once and takes the stack with it.
    g_StackGone.wait(lock, [] { return !g_Stack || !g_bLoopRunning; });
}

// ---------------------------------------------------------------- resource report

void PrintRvStackResource(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    (void)nIndex;
    sipkit::Stack* s = SipStack();
    if (!s)
        return;
    sipkit::ResourceReport r = s->resources();
    std::string version = s->version();
    const std::string stRule(80, '='), stDash(80, '-');
    auto line = [](const std::string& t) { LogPrintf(2, "PRINT", "PrintRvStackResource", __LINE__, "%s", t.c_str()); };
    auto row = [](const char* pszModule, const char* pszResource, const sipkit::ResourceCount& c) {
        LogPrintf(2, "PRINT", "PrintRvStackResource", __LINE__, "%-13s%-19s%4d               %4d              %4d",
                  pszModule, pszResource, c.current, c.maximum, c.allocated);
    };
    line("");
    line(stRule);
    LogPrintf(2, "PRINT", __func__, __LINE__, "                         SIP STACK STATUS(v%s)", version.c_str());
    line(stRule);
    line("MODULE        RESOURCE        Current Usage        Max Usage        Allocated");
    line(stRule);
    // The kit counts call legs, registration clients and connection objects; the other groups
    // are libre's and cannot be read, so they are left out.
    if (r.callLegs) {
        row("Call Legs", "Calls", *r.callLegs);
        line(stDash);
    }
    if (r.regClients) {
        row("Reg Clients", "Reg Clients", *r.regClients);
        line(stDash);
    }
    if (r.connections) {
        row("Transport", "connections", *r.connections);
        line(stDash);
    }
    line(stRule);
}
