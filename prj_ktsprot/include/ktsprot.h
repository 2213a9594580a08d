// ktsprot.h - the CTI link module's contract with the rest of the system.
//
// ZELK starts the module and (later) talks through its application API; the CTI
// module simulator builds and checks link packets with the same routines, so both
// ends agree on the datagram format, the checksum and the message authentication.
// Everything else (queues, timers, tasks) is internal to the module.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Link addresses
inline constexpr unsigned short PT_PKT_UNICAST_PORT = 5588;
inline constexpr unsigned short PT_PKT_MC_PORT = 6254;
inline constexpr uint32_t PT_PKT_MC_GROUP_ADDR = 0xEF141332u;  // 239.20.19.50, host order

// ---------------------------------------------------------------------------
// Datagram: 14-byte header (16-bit fields big-endian on the wire) + data.
inline constexpr unsigned char PT_PKT_VERSION = 18;
inline constexpr int PT_PKT_HDR_LEN = 14;
inline constexpr int PT_PKT_MAX_DATA_LEN = 1006;
inline constexpr int PT_PKT_MAX_LEN = PT_PKT_HDR_LEN + PT_PKT_MAX_DATA_LEN;  // 1020
inline constexpr int PT_PKT_SHORT_MAC_DATA_LEN = 9;  // data bytes a short MAC covers
inline constexpr unsigned short PT_PKT_NO_ACK_SEQ_NO = 0xFFFF;

// Sender types (bit 7 is a flag this system never sets; compare under the mask)
inline constexpr unsigned char PT_PKT_SNDR_TYPE_MASK = 0x7F;
inline constexpr unsigned char PT_PKT_SNDR_TYPE_OWN = 0x22;     // application unit, protocol tasks
inline constexpr unsigned char PT_PKT_SNDR_TYPE_APPSUB = 0x00;  // further application queues
inline constexpr unsigned char PT_PKT_SNDR_TYPE_GWBX = 0x21;    // the PBX system

// Message classes (high nibble of ucMsgType) and kinds (low nibble)
enum : unsigned char {
  PT_PKT_CLASS_NONE = 0,
  PT_PKT_CLASS_CONTROL = 1,
  PT_PKT_CLASS_MPPP = 2,
  PT_PKT_CLASS_PPPP = 3,
  PT_PKT_CLASS_MPMP = 4,
  PT_PKT_CLASS_GENERAL = 5,
};
enum : unsigned char {
  PT_PKT_KIND_NONE = 0,
  PT_PKT_KIND_CMD = 1,
  PT_PKT_KIND_EVT = 2,
  PT_PKT_KIND_REQ = 3,
  PT_PKT_KIND_RPL = 4,
};
inline constexpr unsigned char ptPktMsgType(unsigned char ucClass, unsigned char ucKind) {
  return static_cast<unsigned char>((ucClass << 4) | (ucKind & 0x0F));
}
inline constexpr unsigned char ptPktMsgClass(unsigned char ucMsgType) { return ucMsgType >> 4; }
inline constexpr unsigned char ptPktMsgKind(unsigned char ucMsgType) { return ucMsgType & 0x0F; }

// Control flags (ucCtlFlags)
enum : unsigned char {
  PT_PKT_FLAG_ACK = 0x01,
  PT_PKT_FLAG_NAK = 0x02,
  PT_PKT_FLAG_RELIABLE = 0x04,
  PT_PKT_FLAG_MULTICAST = 0x08,
  PT_PKT_FLAG_ECHO_REQ = 0x10,
  PT_PKT_FLAG_ECHO_RPL = 0x20,
  PT_PKT_FLAG_SUBCTL = 0x40,
  PT_PKT_FLAG_SHORT_MAC = 0x80,
};

// Sub-control classes (data byte 0 of a packet with PT_PKT_FLAG_SUBCTL)
enum : unsigned char { PT_PKT_SUBCTL_STUN = 1, PT_PKT_SUBCTL_PARAM = 2 };

// Header as it travels; the data follows directly.
struct PT_PKT_TX_PKT_BUF_T {
  unsigned char ucVersion;
  unsigned char ucSndrType;
  unsigned char ucMsgType;
  unsigned char ucCtlFlags;
  unsigned short usMsgLength;
  unsigned short usMsgSeqNo;
  unsigned short usAckSeqNo;
  unsigned short usChecksum;
  unsigned short usMAC;
};
static_assert(sizeof(PT_PKT_TX_PKT_BUF_T) == PT_PKT_HDR_LEN);

// A received packet: the nine header fields and the data area.
struct PT_PKT_RX_PKT_BUF_T {
  unsigned char ucVersion;
  unsigned char ucSndrType;
  unsigned char ucMsgType;
  unsigned char ucCtlFlags;
  unsigned short usMsgLength;
  unsigned short usMsgSeqNo;
  unsigned short usAckSeqNo;
  unsigned short usChecksum;
  unsigned short usMAC;
  unsigned char aucPktBuf[PT_PKT_MAX_DATA_LEN];
};
static_assert(sizeof(PT_PKT_RX_PKT_BUF_T) == PT_PKT_MAX_LEN);

// ---------------------------------------------------------------------------
// Module start-up (results 0 / -1)
int ptKTSProtInitialize(unsigned int uiArg);
void ptKTSProtTerminate();
int ptKTSProtGetLastError();
// Text of the last start-up failure (queue limits, key file), for the caller's log.
// Copies at most size-1 characters; returns the copied length (0: none).
size_t ptKTSProtGetLastErrorText(char* pszText, size_t size);
// What the link has done since start: datagrams sent, retransmissions, reliable
// packets dropped unacknowledged, datagrams refused by the checks, packets left
// unacknowledged because the application's queue was full.
struct PT_LINK_COUNTERS_T {
  unsigned long ulSent, ulReTx, ulDropped, ulInvalid, ulAppFull;
};
void ptKTSProtGetCounters(PT_LINK_COUNTERS_T* pstrCounters);
void ptKTSProtSetGWBXAddr(uint32_t ulGWBXIPAddr, uint32_t ulGWBXNetMask);
void ptKTSProtSetSystemAddr(uint32_t ulSysIPAddr, uint32_t ulSysNetMask);

// ---------------------------------------------------------------------------
// Packet-common unit: checksum and message authentication code.
//
// The MAC key (the four MAA constants, the three fixed key words and the seeds of
// the J/K combination) is a shared secret of both link ends. It is read from a
// root-only setting file; without the file the built-in values apply.
inline constexpr const char* PT_MAC_KEY_FILE = "/usr/talvero/conf/ktsprot_mac.conf";

int ptPktCmnInitialize();  // loads PT_MAC_KEY_FILE; -1 when the file is refused
void ptPktCmnTerminate();
// Replaces the key with the file's values (missing names keep the built-in value).
// A missing file gives the built-in key; a file not owned by this user, open to
// group or others, or malformed is refused (-1, key unchanged, reason reported).
int ptPktCmnLoadMACKeyFile(const char* pszPath);
void ptPktCmnUseDefaultMACKey();

// Checksum over 14 + usMsgLength bytes, in network order ready for usChecksum.
// Packet routines read 14 + usMsgLength bytes (0 for a length above 1006); the MAC
// needs ptPktCmnInitialize (0 before it).
unsigned short ptPktCmnBuildChecksum(const void* pPkt);
// MAC in network order ready for usMAC; ulKeyAddr is a 32-bit value in network
// order; blFullAuth is false exactly when the packet carries the short-MAC flag.
unsigned short ptPktCmnBuildMAC(const void* pPkt, uint32_t ulKeyAddr, bool blFullAuth);
// Key address for a packet (wire order): the fixed key words for class 3, class 4
// and short-MAC ACK/NAK packets, for a received STUN sub-control packet the address
// of its first source-address element, otherwise ulAddr (network order): the
// sender's own address when sending, the datagram's source address on receipt.
uint32_t ptPktCmnGetMACKeyAddr(const void* pPkt, uint32_t ulAddr, bool blReceived);

// Writes a header in wire order (version 18, checksum and MAC 0): 0, or -1 with nothing
// written for a packet type whose class or kind is 0. The transmit path passes the next
// sequence number, which a refused header keeps used.
int ptPktTxSetPktHeader(void* pPkt, unsigned char ucSndrType, unsigned char ucMsgType, unsigned char ucCtlFlags,
                        unsigned short usMsgLength, unsigned short usMsgSeqNo, unsigned short usAckSeqNo);
// Stores checksum, then MAC (keyed with ulOwnAddr or a fixed word).
void ptPktCmnSealPkt(void* pPkt, uint32_t ulOwnAddr);
// Validity of a received datagram (wire order), in the receiver's order of tests.
enum : int {
  PT_PKT_VALID = 0,
  PT_PKT_INVALID_LENGTH = 1,
  PT_PKT_INVALID_CHECKSUM = 2,
  PT_PKT_INVALID_MAC = 3,
};
int ptPktRxCheckPktValidity(const void* pPkt, int siPktLen, uint32_t ulSrcAddr);

// Address information for the transmit task: 02 04 <address> 07 02 <port>, both
// numbers in host order stored in the host's byte order. Returns 10 (0: null).
inline constexpr int PT_PKT_ADDR_INFO_LEN = 10;
int ptPktCmnMakeAddrInfo(unsigned char* pucBuf, uint32_t ulIPAddr, unsigned short usPort);

// ---------------------------------------------------------------------------
// Parameter sub-control messages (device management), format level.
enum : unsigned char {
  PT_PARAM_IE_SESSION_ID = 49,
  PT_PARAM_IE_DST_DEV_TYPE = 50,
  PT_PARAM_IE_DST_MAC = 51,
  PT_PARAM_IE_DST_IP = 52,
  PT_PARAM_IE_SRC_DEV_TYPE = 53,
  PT_PARAM_IE_SRC_MAC = 54,
  PT_PARAM_IE_SRC_IP = 55,
  PT_PARAM_IE_REQ_UNICAST = 17,  // request: reply unicast when non-zero
  PT_PARAM_IE_RESULT = 33,       // reply: 0 accepted, 1 refused
};
enum : unsigned char {
  PT_PARAM_PRESENCE_REQ = 17,
  PT_PARAM_PRESENCE_RPL = 20,
  PT_PARAM_SESSION_START_REQ = 33,
  PT_PARAM_SESSION_START_RPL = 36,
  PT_PARAM_SESSION_END_REQ = 34,
  PT_PARAM_SESSION_END_RPL = 40,
  PT_PARAM_VALUE_SET_REQ = 65,
  PT_PARAM_VALUE_SET_RPL = 68,
  PT_PARAM_VALUE_GET_REQ = 66,
  PT_PARAM_VALUE_GET_RPL = 72,
  PT_PARAM_RESTART_REQ = 130,
  PT_PARAM_RESTART_RPL = 136,
};
inline constexpr unsigned short PT_PARAM_MY_DEV_TYPE = 0x0522;
inline constexpr int PT_PARAM_HDR_LEN = 40;  // the seven header elements
inline constexpr int PT_PARAM_GENERAL_MSG_LEN = 2 + PT_PARAM_HDR_LEN + 3;

struct PT_PARAM_HDR_T {
  unsigned short usSessionID;
  unsigned short usDstDevType;
  unsigned char aucDstMACAddr[6];
  uint32_t ulDstIPAddr;
  unsigned short usSrcDevType;
  unsigned char aucSrcMACAddr[6];
  uint32_t ulSrcIPAddr;
};

// One element (type, length, value). Set returns length + 2 (0: refused). Get reads
// one element from at most usAvail bytes and returns its size (0: it does not fit);
// *ppucValue points into the message.
int ptPktCmnSetParamTLV(unsigned char* pucPlace, unsigned char ucType, unsigned char ucLen,
                        const void* pValue);
int ptPktCmnGetParamTLV(const unsigned char* pucPlace, unsigned short usAvail, unsigned char* pucType,
                        unsigned char* pucLen, const unsigned char** ppucValue);
// Offset of the first element of that type within usLen bytes, or -1.
int ptPktCmnFindAndGetParamTLV(const unsigned char* pucData, unsigned short usLen, unsigned char ucType,
                               unsigned char* pucLen, const unsigned char** ppucValue);
// Header fields in host order. Set returns PT_PARAM_HDR_LEN (0: null); Get returns the
// bytes of header elements read (missing fields are zero).
int ptPktCmnSetParamHeader(unsigned char* pucPlace, const PT_PARAM_HDR_T* pstrHdr);
int ptPktCmnGetParamHeader(const unsigned char* pucData, unsigned short usLen, PT_PARAM_HDR_T* pstrHdr,
                           bool blToHost);

// ---------------------------------------------------------------------------
// Application API (one link per PBX system, addressed by its system id 1..254).
//
// Threading: the callback runs on the module's receive thread, one payload at a
// time; the payload lies in the module's delivery buffer and is valid only during
// the call. The send functions may be called from any thread. Start order: the
// first Quorlix_CreateConnectionEx for system 1 starts the module (queues, timers,
// receive and transmit tasks, then this layer's receive thread); systems opened
// before it get their entry but their registration is refused.
//
// What a system's messages look like to the application: the payload of IPKTS
// application data (CmdEvt 225) from the system, after the body's first three
// bytes (78 01 <system id>). A payload whose claimed system id is not the system
// at the datagram's source address is dropped.
using Quorlix_READ_CB = void (*)(char* pszRcvData, unsigned long ulLen, unsigned char ucSysID, char* pszLanCard);

inline constexpr unsigned char APP_ID_RECORDING = 2;  // application type of the recorder
inline constexpr int QUORLIX_MAX_PAYLOAD = 900;       // longest payload a send accepts

// Opens the link to one system: ulMPBIPAddress in host order, ucAppType 1 or 2,
// LanCardName the interface whose address, netmask and hardware address the link
// uses (empty: "eth0"). Sends the registration. 1 for system id 0 (nothing done),
// else 0.
int Quorlix_CreateConnectionEx(Quorlix_READ_CB lpfnCallback, uint32_t ulMPBIPAddress, unsigned char ucAppType,
                               unsigned char ucSysID, const char* LanCardName);
int Quorlix_CreateConnection(Quorlix_READ_CB lpfnCallback, uint32_t ulMPBIPAddress, unsigned char ucAppType,
                             const char* LanCardName);
int Quorlix_DestroyConnection();
int Quorlix_DestroyConnectionEx(unsigned char ucSysID);
// Sends a payload as application data to an opened system: 0 when queued for the
// link, -1 (errno EINVAL) when refused (longer than 900 bytes, system not opened,
// module not running, queue refused); 1 for system id 0.
int Quorlix_SndDataToSystemEx(const char* pszSndData, unsigned long dwLength, unsigned char ucSysID);
int Quorlix_SndDataToSystem(const char* pszSndData, unsigned long dwLength);
int Quorlix_SetTraceFlag(unsigned char ucFlag);
// Drives receive passes from a timer: first after 1 s, then every 10 ms, each taking only
// what is waiting on the application queue (the receive thread does the same work; passes
// never overlap; none before the module runs). One timer per process: a second call returns 0
// and changes nothing.
// 0, or -1 when the timer or its thread cannot be made.
int Quorlix_SetTimer();
