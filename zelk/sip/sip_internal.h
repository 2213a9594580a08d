// Internals of the SIP endpoint shared by its source files and its tests.
#pragma once

#include <cstdint>
#include <string>

#include "logging.h"
#include "sip.h"

// ---------------------------------------------------------------- handles
// Kit handles are numbers; the module and channel records keep them as pointers.
inline TSipKitHandle SipHandle(sipkit::RegClientHandle h)
{
    return reinterpret_cast<TSipKitHandle>(static_cast<uintptr_t>(h));
}
inline TSipKitHandle SipHandle(sipkit::CallLegHandle h)
{
    return reinterpret_cast<TSipKitHandle>(static_cast<uintptr_t>(h));
}
inline sipkit::RegClientHandle SipRegClientOf(TSipKitHandle p)
{
    return sipkit::RegClientHandle{reinterpret_cast<uintptr_t>(p)};
}
inline sipkit::CallLegHandle SipCallLegOf(TSipKitHandle p)
{
    return sipkit::CallLegHandle{reinterpret_cast<uintptr_t>(p)};
}
inline sipkit::TlsEngineHandle SipTlsEngineOf(TSipKitHandle p)
{
    return sipkit::TlsEngineHandle{reinterpret_cast<uintptr_t>(p)};
}
inline TSipKitHandle SipHandle(sipkit::ConnectionHandle h)
{
    return reinterpret_cast<TSipKitHandle>(static_cast<uintptr_t>(h));
}
inline sipkit::ConnectionHandle SipConnectionOf(TSipKitHandle p)
{
    return sipkit::ConnectionHandle{reinterpret_cast<uintptr_t>(p)};
}
// The module's transport connection object (set-up writes it, registration reads it).
TSipKitHandle SipModuleConnection(int nIndex);

// The one stack of the process; null until the first module is set up.
sipkit::Stack* SipStack();
// Installs a stack built elsewhere (tests); null forgets it.
void SipSetStackForTest(sipkit::Stack* pStack);

// ---------------------------------------------------------------- recording engine
int SipRecordStart(int nChannel, const char* pszCaller);
int SipRecordStop(int nChannel, const char* pszCaller);
bool SipIsRecording(int nChannel);
void SipRecordHold(int nChannel, bool bHold);
void SipRecordTake(int nChannel, bool bTaking);

// ---------------------------------------------------------------- message texts
// Values found by searching a message's text (each empty when nothing is found).
std::string getHeader(const std::string& stText, const char* pszName);
std::string getRTPPort(const std::string& stText, const char* pszTag);
std::string getSRTPKey(const std::string& stText, const char* pszTag);
std::string getInline(const std::string& stText, const char* pszTag);
std::string getCONum(const std::string& stText);
std::string getPhoneNo(const std::string& stText);

// What AppPrintMessage takes out of a message, in the widths the callers give.
struct TSipMined {
    char szKey[100];
    char szCSeq[50];
    char szSuite[5];
    char szDID[10];
    char szRemotePort[10];
};
// Logs and mines a message. Modes: 1 a response to a module's REGISTER (nIndex names the
// module), 2 a request on a call leg, 3 a message about to be sent. Returns the call
// direction ("O", "I" or empty).
std::string AppPrintMessage(const sipkit::Message& msg, int nMode, TSipMined* pOut, int nIndex);
// The same on a message text; nStatus is the response's status code (0 for a request).
std::string SipMineText(const std::string& stText, int nMode, int nStatus, TSipMined* pOut, int nIndex);
// The text with every SRTP inline key replaced by asterisks, for logs.
std::string SipMaskKeys(const std::string& stText);

// "Quorlix ZELK v%c.%c.%c%c SN/%s" from ZELK_VERSION and the MAC address.
std::string SipUserAgent();
void Sipm_SipMsgAddUserAgent(sipkit::Message& msg);
// Leaves exactly one Expires header carrying the value.
void Sipm_SipMsgAddExpires(sipkit::Message& msg, int nSeconds);
sipkit::Status Sipm_SipUtilSetOtherHeaderInMsg(sipkit::Message& msg, const char* pszName, const char* pszValue);

// ---------------------------------------------------------------- registration texts
void SipFillRegistrationTexts(int nIndex);

// ---------------------------------------------------------------- kit callbacks
void AppRegClientStateChangedEvHandler(sipkit::RegClientHandle h, sipkit::RegClientState eState,
                                       sipkit::RegClientReason eReason);
void AppRegClientMsgReceivedEvHandler(sipkit::RegClientHandle h, const sipkit::Message& msg);
void AppRegClientMsgToSendEvHandler(sipkit::RegClientHandle h, sipkit::Message& msg);
bool AppAuthenticationGetSharedSecretEv(sipkit::RegClientHandle h, std::string_view realm,
                                        sipkit::Credentials& creds);
std::string AppAuthenticationMD5Ev(std::string_view input);

void AppCallLegCreatedEvHandler(sipkit::CallLegHandle leg);
void AppCallLegMsgReceivedEvHandler(sipkit::CallLegHandle leg, const sipkit::Message& msg);
void AppCallLegMsgToSendEvHandler(sipkit::CallLegHandle leg, sipkit::Message& msg);
void AppCallLegStateChangedEvHandler(sipkit::CallLegHandle leg, sipkit::CallLegState eState,
                                     sipkit::CallLegReason eReason);
void AppReInviteCreatedEvHandler(sipkit::CallLegHandle leg, sipkit::ReInviteHandle re);
void AppReInviteStateChangedEvHandler(sipkit::CallLegHandle leg, sipkit::ReInviteHandle re,
                                      sipkit::ReInviteState eState);
// Requests from addresses that are no module's get 403; an INVITE (or re-INVITE) without a
// usable SDP offer gets 488. 0 lets the request through.
int SipRequestFilter(const sipkit::Endpoint& source, const sipkit::Message& request);

// ---------------------------------------------------------------- TLS
// The module's client engine, and its server engine with the client CA list (1, or -1 after
// a failed step). Each is an engine of the kit's own.
void AppInitTlsSecurity(int nIndex);
int Sipm_SipInitTlsServerSecurity(int nIndex);
// A peer certificate is approved only when it verifies against the trusted CAs.
bool AppTransportVerifyCertificateEventHandler(bool bPreverifyOk, const sipkit::PeerCertificate& cert,
                                               std::string_view errorText);
// A new TLS connection: the application handle of the module at its remote address.
void AppTransportConnectionTlsSequenceStarted(sipkit::TlsConnectionHandle hConn, void*& hAppConn);
// Logs each state; at handshake ready starts the handshake with the engine of the module at
// the remote address (client side: module 0 when none is; server side: refused when none is).
void AppTransportConnectionTlsStateChanged(sipkit::TlsConnectionHandle hConn, void* hAppConn,
                                           sipkit::TlsConnectionState eState, sipkit::TlsConnectionReason eReason,
                                           std::string_view text);
// A registrar whose certificate does not name its address: logged and kept.
bool AppTransportConnectionTlsPostConnectionAssertionEv(sipkit::TlsConnectionHandle hConn, void* hAppConn,
                                                        std::string_view hostName);
// A request over a TLS connection the module opened advertised an alias: logged, and the
// connection enabled for reuse (the kit refuses an alias of another host).
void Sipm_SipEvTransportConnectionServerReuse(sipkit::TlsConnectionHandle hConn, void* hAppConn);
// States of the module's transport connection object: logged; connects it when ready.
void AppConnStateChangedEv(sipkit::ConnectionHandle hConn, void* hOwner, sipkit::ConnectionState eState);
// Creates the module's transport connection object towards its TLS port (the one before is
// terminated); it connects when ready. Logs "Failed to create a connection object" on failure.
void SipCreateModuleConnection(int nIndex);

// ---------------------------------------------------------------- calls
// The channel of a request (call type 1 INVITE, 2 BYE): the channel number, 0 (no channel)
// or -1 (unreadable request). For an INVITE it takes the call data into the channel; a BYE
// stops the channel's recording. Only the channel's own call (same Call-ID) changes or stops
// it, except that a new call (bNewCall) ends the recording of another call first, unless it
// replaces the channel's call leg hReplaced (a transfer): that recording then goes on as the
// new call's.
int Sipm_SipConnProcInviteInd(const sipkit::Message& msg, int nCallType, const char* pszDirection, bool bNewCall,
                              TSipKitHandle hReplaced = nullptr);
// The SDP answer (or offer) for a channel.
std::string AppBuildSdpMessageNegitiation(int nChannel, bool bOffer);
// An SDP body ZELK can answer: at most 1024 bytes, parsed, with an audio line.
bool SipUsableOffer(std::string_view body);
// Seconds of the monotonic clock (ACK wait).
int SipNowSeconds();
