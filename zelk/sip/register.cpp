// Registration with each module: the module's registration client and its REGISTER, the
// User-Agent and Expires headers of every REGISTER, the state machine with digest
// authentication, the refresh at half the granted expiry and the periodic registration of
// every module that is not registered, and the end of a module's client (which stops the
// recordings of its channels).
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sip_internal.h"
#include "utils.h"

namespace {

// The 60-s connection check of the refresh thread. ZELK_SIP_CHECK_SECONDS shortens it for
// tests (1..3600 s); anything else keeps 60 s.
int CheckPeriodSeconds()
{
    const char* v = getenv("ZELK_SIP_CHECK_SECONDS");
    if (v && *v) {
        char* end = nullptr;
        // The value must be a whole decimal number: "30" gives 30 s, while "30s" (end points at
        // 's'), "0" and "5000" (outside 1..3600) all fall through to 60.
        long n = strtol(v, &end, 10);
        if (end && *end == '\0' && n >= 1 && n <= 3600)
            return static_cast<int>(n);
    }
    return 60;
}

// The index must fit both the configured module count and the gvStack array, so it is checked
// against GW_COUNT and MAX_GWBX.
bool ValidIndex(int nIndex)
{
    return nIndex >= 0 && nIndex < GW_COUNT && nIndex < MAX_GWBX;
}

TSipKitHandle LoadClient(const s_gvStack& gw)
{
    // The slot is read and written atomically because the refresh thread and the kit callbacks on
    // the event-loop thread both use it; atomic_ref needs a non-const reference, hence the
    // const_cast.
    return std::atomic_ref<TSipKitHandle>(const_cast<TSipKitHandle&>(gw.hRvRegClient)).load();
}

void StoreClient(s_gvStack& gw, TSipKitHandle h)
{
    std::atomic_ref<TSipKitHandle>(gw.hRvRegClient).store(h);
}

[[noreturn]] void RegisterSetupFailed(const char* pszFunc, int nLine, const char* pszText)
{
    // It logs and then ends the process with status 3; it never returns, so callers need no error
    // path after it.
    LogPrintf(2, "PRINT", pszFunc, nLine, "%s", pszText);
    ExitProgram(3);
}

// Sends the module's next REGISTER at once; a client that cannot send it is terminated (false).
bool RegisterNow(const char* pszFunc, int i, sipkit::Stack* s, sipkit::RegClientHandle h)
{
    // A missing stack is treated like a failed send (stackClosed), so that case also ends the
    // client.
    sipkit::Status st = s ? s->regClientRegister(h) : sipkit::Status::stackClosed;
    if (st == sipkit::Status::ok)
        return true;
    LogPrintf(2, "PRINT", pszFunc, __LINE__, "GWBX[%d] IP[%s] Register request failed. Result[%d]", i, gvStack[i].mpb,
              static_cast<int>(st));
    // This can block for up to 5 s while it waits for the client slot to clear.
    Sonmar_RvSipRegClientTerminate(i);
    return false;
}

}  // namespace

// ---------------------------------------------------------------- texts

void SipFillRegistrationTexts(int nIndex)
{
    s_gvStack& gw = gvStack[nIndex];
    const std::string id = gw.desired_id, mpb = gw.mpb;
    CopyField(gw.g_pRegistrar, "sip:" + mpb);
    CopyField(gw.g_pRegFrom, "From:<sip:" + id + "@" + mpb + ">");
    CopyField(gw.g_pRegTo, "To:<sip:" + id + "@" + mpb + ">");
    if (gw.g_TLS == 1)
        CopyField(gw.g_pContact1, "Contact:<sips:" + id + "@" + SYSTEM_IP + ">");
    else
        CopyField(gw.g_pContact1,
                  "Contact:<sip:" + id + "@" + SYSTEM_IP + ":" + std::to_string(40696 + nIndex) + ">");
}

const char* AppGetRegClientStateName(sipkit::RegClientState eState)
{
    // Any state not listed, including values outside the enum, is shown as "Undefined".
    switch (eState) {
    case sipkit::RegClientState::idle:
        return "Idle";
    case sipkit::RegClientState::terminated:
        return "Terminated";
    case sipkit::RegClientState::registering:
        return "Registering";
    case sipkit::RegClientState::redirected:
        return "Redirected";
    case sipkit::RegClientState::unauthenticated:
        return "Unauthenticated";
    case sipkit::RegClientState::registered:
        return "Registered";
    case sipkit::RegClientState::failed:
        return "Failed";
    default:
        return "Undefined";
    }
}

int Sonmar_FindGwbxIdxByRegClientHandle(TSipKitHandle hClient)
{
    // A null handle is rejected before the scan so that an empty slot (null) can never match it.
    if (!hClient)
        return -1;
    // A linear scan over the modules' client slots; the first module holding the handle wins.
    for (int i = 0; i < GW_COUNT && i < MAX_GWBX; ++i)
        if (LoadClient(gvStack[i]) == hClient)
            return i;
    return -1;
}

bool SipRegClientState(int nIndex, sipkit::RegClientState& eState)
{
    sipkit::Stack* s = SipStack();
    // The result is false when there is no stack, the index is out of range, the module has no
    // client, or the kit query fails.
    if (!s || !ValidIndex(nIndex))
        return false;
    TSipKitHandle h = LoadClient(gvStack[nIndex]);
    return h && s->regClientState(SipRegClientOf(h), eState) == sipkit::Status::ok;
}

// ---------------------------------------------------------------- REGISTER

void Sonmar_RvRegister(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    if (!ValidIndex(nIndex))
        return;
    LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d]", nIndex);
    s_gvStack& gw = gvStack[nIndex];
    sipkit::Stack* s = SipStack();
    // Without a stack there is nothing to register with, so this is fatal.
    if (!s)
        RegisterSetupFailed(__func__, __LINE__, "Failed to create new register-client. RegClientMgr[(nil)]");

    // A client is created only when the slot is empty; otherwise the existing client is reused and
    // reconfigured.
    if (!LoadClient(gw)) {
        sipkit::RegClientHandle h{};
        if (s->regClientCreate(h) != sipkit::Status::ok) {
            LogPrintf(2, "PRINT", __func__, __LINE__, "Failed to create new register-client. RegClientMgr[%p]",
                      gw.hRvRegClientMgr);
            ExitProgram(3);
        }
        StoreClient(gw, SipHandle(h));
        LogPrintf(2, "PRINT", __func__, __LINE__, "Register-client [%p] was created. ", gw.hRvRegClient);
    }
    sipkit::RegClientHandle h = SipRegClientOf(LoadClient(gw));
    // A TLS module's REGISTERs go over its transport connection object while it lasts (one
    // that has ended is refused, and libre connects on demand as before).
    if (gw.g_TLS == 1) {
        TSipKitHandle hConn = SipModuleConnection(nIndex);
        // When there is no connection object, or the kit refuses it, the client's connection is
        // cleared so that the kit falls back to connecting on demand.
        if (!hConn || s->regClientSetConnection(h, SipConnectionOf(hConn)) != sipkit::Status::ok)
            s->regClientSetConnection(h, sipkit::ConnectionHandle::none);
    }

    // The party texts come from SipFillRegistrationTexts; if either fails to parse, the process
    // exits with status 3.
    auto from = sipkit::NameAddr::parse(gw.g_pRegFrom, "From");
    auto to = sipkit::NameAddr::parse(gw.g_pRegTo, "To");
    if (!from || !to) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Failed to initialize party header. From[%p][%s] To[%p][%s]",
                  from ? static_cast<void*>(&*from) : nullptr, gw.g_pRegFrom, to ? static_cast<void*>(&*to) : nullptr,
                  gw.g_pRegTo);
        ExitProgram(3);
    }
    auto contact = sipkit::NameAddr::parse(gw.g_pContact1, "Contact");
    if (!contact) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Failed to initialize Contact header. Contact[%s]", gw.g_pContact1);
        ExitProgram(3);
    }
    // The Expires header is always 3600 here, but AppRegClientMsgToSendEvHandler replaces it in
    // every outgoing REGISTER.
    auto expires = sipkit::parseExpires("Expires:3600");
    if (!expires)
        RegisterSetupFailed(__func__, __LINE__, "Failed to initialize Expires header");
    auto registrar = sipkit::SipUri::parse(gw.g_pRegistrar);
    if (!registrar)
        RegisterSetupFailed(__func__, __LINE__, "Failed to initialize registrar address");

    // The REGISTER goes to the module's port and names ZELK's own SIP port in its Contact,
    // whatever port the Contact text shows.
    if (gw.g_TLS == 1) {
        // With TLS, both the Contact and the registrar use port 5061; otherwise both use the
        // module's g_port, and only the registrar's transport is set, to UDP.
        contact->uri.port = 5061;
        contact->uri.setTransport(sipkit::Transport::tls);
        registrar->port = 5061;
        registrar->setTransport(sipkit::Transport::tls);
    } else {
        contact->uri.port = gw.g_port;
        registrar->port = gw.g_port;
        registrar->setTransport(sipkit::Transport::udp);
    }

    // A failure in any setter ends the process, so the REGISTER is sent only with a fully
    // configured client.
    if (s->regClientSetFrom(h, *from) != sipkit::Status::ok || s->regClientSetTo(h, *to) != sipkit::Status::ok)
        RegisterSetupFailed(__func__, __LINE__, "Failed to set party header in register-client");
    if (s->regClientSetContact(h, *contact) != sipkit::Status::ok)
        RegisterSetupFailed(__func__, __LINE__, "Failed to set Contact header in register-client");
    if (s->regClientSetExpires(h, *expires) != sipkit::Status::ok)
        RegisterSetupFailed(__func__, __LINE__, "Failed to set Expires header in register-client");
    if (s->regClientSetRegistrar(h, *registrar) != sipkit::Status::ok)
        RegisterSetupFailed(__func__, __LINE__, "Failed to set registrar address in register-client");

    LogPrintf(2, "PRINT", __func__, __LINE__, "Registering to: [%s] with the following parameters:[%s][%s][%s][%d]",
              gw.g_pRegistrar, gw.g_pRegFrom, gw.g_pRegTo, gw.g_pContact1, gw.g_TLS);
    // If the send fails, the client is terminated; because siplogin stays 0, the periodic
    // connection check sets the module up again.
    if (s->regClientRegister(h) != sipkit::Status::ok) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Register request failed for register-client");
        Sonmar_RvSipRegClientTerminate(nIndex);
    }
}

void Sonmar_RvUnegister(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    sipkit::Stack* s = SipStack();
    if (!s || !ValidIndex(nIndex))
        return;
    s_gvStack& gw = gvStack[nIndex];
    // With this flag set, the next REGISTER carries Expires 0 (see the send handler), and a
    // Registered answer then terminates the client and clears the flag.
    gw.bResetSIPConnection = true;
    TSipKitHandle h = LoadClient(gw);
    // A module with no client counts as a failed send and goes through the same termination.
    if (!h || s->regClientRegister(SipRegClientOf(h)) != sipkit::Status::ok) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Register request failed for register-client");
        Sonmar_RvSipRegClientTerminate(nIndex);
    }
}

// ---------------------------------------------------------------- kit callbacks

void AppRegClientMsgToSendEvHandler(sipkit::RegClientHandle h, sipkit::Message& msg)
{
    LogTrace("TRACE", "%s", __func__);
    // The User-Agent header is added before the lookup, so even a REGISTER from an unknown client
    // carries it.
    Sipm_SipMsgAddUserAgent(msg);
    int i = Sonmar_FindGwbxIdxByRegClientHandle(SipHandle(h));
    if (i < 0) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Line:[%d] Unknown RegClient Handler[%p]", __LINE__, SipHandle(h));
        return;
    }
    s_gvStack& gw = gvStack[i];
    // One Expires header: this value replaces the client's own.
    int nExpires = (gw.siplogin == 0 || gw.bResetSIPConnection) ? 0 : gw.expire_time;
    Sipm_SipMsgAddExpires(msg, nExpires);
    LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] SipMsgAddExpires. Set[%d]", i, gw.mpb, nExpires);
    AppPrintMessage(msg, 3, nullptr, i);
}

void AppRegClientMsgReceivedEvHandler(sipkit::RegClientHandle h, const sipkit::Message& msg)
{
    LogTrace("TRACE", "%s", __func__);
    // Messages from a client that no module holds are ignored.
    int i = Sonmar_FindGwbxIdxByRegClientHandle(SipHandle(h));
    if (i < 0) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Line:[%d] Unknown RegClient Handler[%p]", __LINE__, SipHandle(h));
        return;
    }
    AppPrintMessage(msg, 1, nullptr, i);
}

void AppRegClientStateChangedEvHandler(sipkit::RegClientHandle h, sipkit::RegClientState eState,
                                       sipkit::RegClientReason eReason)
{
    LogTrace("TRACE", "%s", __func__);
    int i = Sonmar_FindGwbxIdxByRegClientHandle(SipHandle(h));
    if (i < 0) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Line:[%d] Unknown RegClient Handler[%p]", __LINE__, SipHandle(h));
        return;
    }
    s_gvStack& gw = gvStack[i];
    sipkit::Stack* s = SipStack();
    LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] Handle[%p] State changed to [%s]", i, gw.mpb,
              SipHandle(h), AppGetRegClientStateName(eState));

    switch (eState) {
    case sipkit::RegClientState::terminated:
        // Clearing the slot ends the wait in Sonmar_RvSipRegClientTerminate and makes the next
        // Sonmar_RvRegister create a new client; siplogin 0 puts the module back under the
        // connection check.
        StoreClient(gw, nullptr);
        gw.siplogin = 0;
        LogPrintf(0, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] SIP Login flag set[%d]", i, gw.mpb, 0);
        break;

    case sipkit::RegClientState::unauthenticated:
    case sipkit::RegClientState::failed: {
        // Credentials answer each challenge once: after a challenge of a REGISTER that carried
        // them the kit ends in Failed with nothing to answer, and the refresh thread takes over.
        sipkit::Status st = s ? s->regClientAuthenticate(h) : sipkit::Status::stackClosed;
        if (st != sipkit::Status::ok)
            LogPrintf(1, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] No authentication. Reason[%s] Result[%s]", i,
                      gw.mpb, eReason == sipkit::RegClientReason::credentialsRejected ? "credentials rejected" : "-",
                      sipkit::statusName(st));
        break;
    }

    case sipkit::RegClientState::registered: {
        // This is the answer to the Expires-0 REGISTER of Sonmar_RvUnegister: the flag is cleared
        // and the client ended.
        if (gw.bResetSIPConnection) {
            LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] SIP Reset succeeded", i, gw.mpb);
            gw.bResetSIPConnection = false;
            Sonmar_RvSipRegClientTerminate(i);
            break;
        }
        if (gw.siplogin == 0) {
            gw.siplogin = 1;
            LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] SIP Login flag set[%d]", i, gw.mpb, 1);
        }
        // The first success (sent with Expires 0) triggers an immediate REGISTER, which now
        // carries expire_time because siplogin is 1; the second success only sets its flag, and
        // later successes are just logged.
        if (!gw.bFirstRegister && !gw.bSecondRegister) {
            gw.bFirstRegister = true;
            LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] First registration succeeded", i, gw.mpb);
            // If the send fails, the client has already been terminated, so the bUnauthorized
            // resend is skipped.
            if (!RegisterNow(__func__, i, s, h))
                break;
        } else if (gw.bFirstRegister && !gw.bSecondRegister) {
            gw.bSecondRegister = true;
            LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] Second registration succeeded", i, gw.mpb);
        } else {
            LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] Another registration succeeded", i, gw.mpb);
        }
        if (gw.bUnauthorized)
            RegisterNow(__func__, i, s, h);
        break;
    }

    case sipkit::RegClientState::redirected:
        // A redirect ends the client; a new one is created later by the connection check once
        // siplogin is 0.
        Sonmar_RvSipRegClientTerminate(i);
        break;

    default:  // Idle, Registering, message send failure
        break;
    }
}

bool AppAuthenticationGetSharedSecretEv(sipkit::RegClientHandle h, std::string_view realm, sipkit::Credentials& creds)
{
    LogTrace("TRACE", "%s", __func__);
    (void)realm;
    // The realm is ignored: the same user and password answer every realm.
    int i = Sonmar_FindGwbxIdxByRegClientHandle(SipHandle(h));
    if (i < 0) {
        // For an unknown handle the credentials are emptied and false is returned.
        creds.user.clear();
        creds.password.clear();
        LogPrintf(2, "PRINT", __func__, __LINE__, "Handle[%p] IP[%s] USER[%s] PW[%s]", SipHandle(h), "", "", "");
        return false;
    }
    const s_gvStack& gw = gvStack[i];
    creds.user = gw.desired_id;
    creds.password = gw.pass;
    // The password itself is never logged, only asterisks.
    LogPrintf(2, "PRINT", __func__, __LINE__, "Handle[%p] IP[%s] USER[%s] PW[%s]", SipHandle(h), gw.mpb, gw.desired_id,
              "********");
    return true;
}

std::string AppAuthenticationMD5Ev(std::string_view input)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    // Inputs of any length are hashed whole; the digest is over the exact text.
    size_t off = 0;
    // The input is fed in slices of at most 1 MiB because MD5Update takes an unsigned int length.
    // Example: 3 MiB plus 5 bytes takes four updates. Empty input takes none and yields the digest
    // of the empty text.
    while (off < input.size()) {
        size_t n = std::min<size_t>(input.size() - off, 1u << 20);
        MD5Update(&ctx, reinterpret_cast<const unsigned char*>(input.data() + off), static_cast<unsigned int>(n));
        off += n;
    }
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    return MD5toString(digest);
}

// ---------------------------------------------------------------- ending a client

void Sonmar_InitChannelByGwbxIdx(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d]", nIndex);
    // Channels are numbered from 1; only this module's channels that are recording are stopped.
    for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch)
        if (SonmarCH[ch].sysindex == nIndex && SipIsRecording(ch))
            SipRecordStop(ch, "Sonmar_InitChannelByGwbxIdx");
}

int Sonmar_RvSipRegClientTerminate(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d]", nIndex);
    // The result is 0 for an index out of range or a module without a client.
    if (!ValidIndex(nIndex))
        return 0;
    s_gvStack& gw = gvStack[nIndex];
    TSipKitHandle h = LoadClient(gw);
    if (!h)
        return 0;
    LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] Client terminate request. RegClient[%p]", nIndex,
              gw.mpb, h);
    sipkit::Stack* s = SipStack();
    sipkit::Status st = s ? s->regClientTerminate(SipRegClientOf(h)) : sipkit::Status::stackClosed;
    // The slot is cleared only if it still holds the same handle, so a client created in the
    // meantime is kept.
    if (st == sipkit::Status::badHandle) {
        // The kit no longer knows the client: it is gone already.
        if (LoadClient(gw) == h) {
            StoreClient(gw, nullptr);
            gw.siplogin = 0;
        }
    } else if (st != sipkit::Status::ok) {
        // Any other failure is fatal for the process.
        AppExitOnError("Failed to terminate the register-client");
    }
    // The recordings of the module's channels are stopped whether or not the kit accepted the
    // termination.
    Sonmar_InitChannelByGwbxIdx(nIndex);
    // The loop polls 50 times at 100 ms (about 5 s) for the Terminated callback to clear the slot;
    // if the slot is still set after that, the result is 1.
    for (int n = 0; n < 50; ++n) {
        if (!LoadClient(gw))
            return 0;
        usleep(100 * 1000);
    }
    return LoadClient(gw) ? 1 : 0;
}

// ---------------------------------------------------------------- refresh thread

void Sonmar_RvSIPConnectionCheck()
{
    LogTrace("TRACE", "%s", __func__);
    LogPrintf(2, "PRINT", __func__, __LINE__, "IN");
    // Only modules that are not logged in are set up again. Terminating first empties the slot, so
    // Sonmar_RvRegister builds a fresh client instead of reusing the old one.
    for (int i = 0; i < GW_COUNT && i < MAX_GWBX; ++i) {
        s_gvStack& gw = gvStack[i];
        if (gw.siplogin == 1)
            continue;
        LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] SIP Login[%d]. Register request.", i, gw.mpb,
                  gw.siplogin);
        Sonmar_RvSipRegClientTerminate(i);
        Sonmar_RvSipStackInit(i);
        Sonmar_RvRegister(i);
    }
    LogPrintf(2, "PRINT", __func__, __LINE__, "OUT");
}

void* SipExpireTimeThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    LogPrintf(2, "PRINT", __func__, __LINE__, "Start");
    // These are per-module counts of one-second ticks since the last refresh, zeroed each time the
    // thread starts.
    static int s_nCounter[MAX_GWBX];
    memset(s_nCounter, 0, sizeof s_nCounter);
    int nCheck = 0;
    const int nPeriod = CheckPeriodSeconds();
    if (nPeriod != 60)
        LogPrintf(1, "PRINT", __func__, __LINE__, "Connection check every %d s (ZELK_SIP_CHECK_SECONDS)", nPeriod);

    for (;;) {
        // While the refresh thread is switched off it only wakes every 60 s to look again; a false
        // sleep result ends the thread.
        if (!GConfig.nSipExpireThreadIs) {
            if (!ZelkSleepMs(60 * 1000))
                return nullptr;
            continue;
        }
        if (!ZelkSleepMs(1000))
            return nullptr;
        // nCheck counts ticks: with the default period of 60 the check runs on every 60th tick,
        // and with a period of 1 on every tick.
        if (++nCheck > nPeriod - 1) {
            nCheck = 0;
            Sonmar_RvSIPConnectionCheck();
        }
        for (int i = 0; i < GW_COUNT && i < MAX_GWBX; ++i) {
            s_gvStack& gw = gvStack[i];
            // The count stays at 0 while the module is logged out, so the refresh interval starts
            // from login.
            if (gw.siplogin == 0) {
                s_nCounter[i] = 0;
                continue;
            }
            ++s_nCounter[i];
            // Example: an expire_time of 3600 refreshes after 1800 ticks, while an expire_time of
            // 1 gives 1/2 = 0 and so refreshes on every tick.
            if (s_nCounter[i] < gw.expire_time / 2)
                continue;
            LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] Register request. Expire time [%d(%d/2)<=%d]. ",
                      i, gw.mpb, gw.expire_time / 2, gw.expire_time, s_nCounter[i]);
            s_nCounter[i] = 0;
            sipkit::RegClientState eState;
            // A module without a client is skipped here; its count has already been reset.
            if (!SipRegClientState(i, eState))
                continue;
            // Only a Registered client is refreshed; any other state ends the client, and the
            // terminated callback then clears siplogin so the connection check registers the
            // module again.
            if (eState == sipkit::RegClientState::registered) {
                RegisterNow(__func__, i, SipStack(), SipRegClientOf(LoadClient(gw)));
            } else {
                LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d] IP[%s] Register request fail. Now state[%s]", i,
                          gw.mpb, AppGetRegClientStateName(eState));
                Sonmar_RvSipRegClientTerminate(i);
            }
        }
    }
}
