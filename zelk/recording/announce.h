// The announcement sender: on the module's request (CTI link) a recorded voice prompt is played
// into a channel's call, towards the far end. A plain call's prompt goes out on the channel's
// RTP session of the SIP kit; an SRTP call's through a small SRTP sender with a socket of its
// own and the key ZELK puts into every SDP answer (setting SRTP_KEY), AES on libsrtp2, ARIA on
// srtp_aria. Each announcement runs in a detached thread of its own.
//
// A channel plays one announcement at a time: AnnounceStart sets VOICE_SEND before the thread
// starts. An announcement ends with its prompt, a send failure, or the end of the call it was
// started in (the channel's call serial moves). Within a call, sequence numbers (SRTP) and
// timestamps (both kinds) go on from one announcement to the next.
#pragma once

#include <netinet/in.h>
#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "srtp_aria.h"

struct TAnnounceArgs {
    int nChNo;    // channel number
    int nMentNo;  // message number: 1 plays voice.au, n plays voice<n>.au
};

// Starts an announcement thread unless the channel plays one: VOICE_SEND goes to 1 first, so
// two quick requests start one sender. False when one plays, the channel is not valid or the
// thread cannot be made.
bool AnnounceStart(int nChNo, int nMentNo);
// Thread body (a TAnnounceArgs from new, released here); returns 0.
void* RTPSendProcessingThread(void* arg);
void AnnounceSend_RTP(int nChNo, int nMentNo);
void AnnounceSend_SRTP(int nChNo, int nMentNo);
// The prompt file of a message number.
std::string AnnouncePromptPath(int nMentNo);
// Tests: prompts from this folder (with its trailing '/') instead of /usr/talvero/conf/; empty
// restores it.
void SetAnnouncePromptDirForTest(const std::string& stDir);

// ---------------------------------------------------------------- SRTP sender
inline constexpr int ANNOUNCE_PAYLOAD = 160;       // one 20-ms G.711 frame
inline constexpr int ANNOUNCE_SRTP_PACKET = 182;   // header 12 + payload 160 + tag 10
inline constexpr int ANNOUNCE_KEY_BYTES = 30;      // master key 16 + master salt 14

struct rtp_sender_msg_t {
    uint8_t header[12];
    uint8_t body[16384];
};
// The library policy of a sender or receiver: libsrtp2's for AES (nSuite 1), srtp_aria's for
// ARIA (nSuite 2).
struct rtp_srtp_policy_t {
    int nSuite = 1;
    srtp_policy_t aes{};
    srtp_aria::srtp_policy_t aria{};
};
struct rtp_srtp_ctx_t {
    int nSuite = 0;
    srtp_t aes = nullptr;
    srtp_aria::srtp_t aria = nullptr;
};
struct rtp_sender_ctx_t {
    rtp_sender_msg_t message;
    int socket = -1;
    rtp_srtp_ctx_t srtp_ctx;
    sockaddr_in addr{};
};
using rtp_receiver_ctx_t = rtp_sender_ctx_t;

// The policy of an announcement: nSuite 1 AES_CM_128_HMAC_SHA1_80, 2 ARIA_CM_128_HMAC_SHA1_80;
// SSRC specific (host order); RTP confidentiality and authentication, RTCP none. pKey (30
// bytes) must outlive the policy's use.
rtp_srtp_policy_t AnnouncePolicy(int nSuite, uint32_t ssrc, const unsigned char* pKey);

rtp_sender_ctx_t* rtp_sender_alloc();
// Prepares the header (version 2, payload type 0, timestamp nTimestamp, sequence number
// random, the SSRC in network order). 0, or -1 when pszAddr is not a dotted IPv4 address.
int rtp_sender_init(rtp_sender_ctx_t* ctx, int sock, const char* pszAddr, uint16_t nPort, uint32_t ssrc,
                    uint32_t nTimestamp = 0);
// The library's status (0 ok).
int rtp_sender_init_srtp(rtp_sender_ctx_t* ctx, const rtp_srtp_policy_t& policy);
int rtp_sender_deinit_srtp(rtp_sender_ctx_t* ctx);
void rtp_sender_dealloc(rtp_sender_ctx_t* ctx);
// Copies the payload into the body, sets the sequence number, advances the timestamp by 160,
// protects and sends. The bytes sent, or -1.
int rtp_sendto(rtp_sender_ctx_t* ctx, const void* payload, size_t nLen, uint16_t nSeq);
// The header's timestamp (host order): what the last packet sent carried.
uint32_t rtp_sender_timestamp(const rtp_sender_ctx_t* ctx);

// The receiving twin (payload type 1, sequence number 0), for tests.
rtp_receiver_ctx_t* rtp_receiver_alloc();
int rtp_receiver_init(rtp_receiver_ctx_t* ctx, int sock, const char* pszAddr, uint16_t nPort, uint32_t ssrc);
int rtp_receiver_init_srtp(rtp_receiver_ctx_t* ctx, const rtp_srtp_policy_t& policy);
int rtp_receiver_deinit_srtp(rtp_receiver_ctx_t* ctx);
void rtp_receiver_dealloc(rtp_receiver_ctx_t* ctx);
// Receives one datagram; version 2: unprotects it and copies the clear body out (*pnLen: room
// on entry, the body's length on return), returning that length. Another version: *pnLen 0.
// -1 on failure (an unprotect failure is also printed to standard error).
int rtp_recvfrom(rtp_receiver_ctx_t* ctx, void* pOut, int* pnLen);
