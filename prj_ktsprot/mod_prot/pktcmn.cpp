// Packet-common unit: initialisation, the datagram checksum and the 16-bit
// message authentication code (the MAA structure over 16-bit words).
#include "mod_prot/pktcmn.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "mod_cmn/ptmain.h"

// Binary semaphore, created with a count of 1, that guards the MAC's global working variables
// below. ptPktCmnBuildMAC holds it from the J/K step until it has read g_usZ, and storeKey in the
// key unit takes it once the unit is initialised.
sem_t g_tMACSema;
// Set last in ptPktCmnInitialize. While it is false, ptPktCmnBuildMAC returns 0 and storeKey does
// not touch the semaphore.
std::atomic<bool> g_blPktCmnInited{false};
std::atomic<unsigned char> g_ucGWBXProtVersion{0};

// Prelude, MainLoop, Mul16 and Coda share these globals rather than locals, so only one MAC can be
// computed at a time: under g_tMACSema.
unsigned short g_usX, g_usY, g_usV, g_usW, g_usS, g_usT, g_usX0, g_usY0, g_usV0, g_usU, g_usL, g_usPat, g_usZ;
unsigned short g_usA, g_usB, g_usC, g_usD;

namespace {

// Retries when a signal interrupts sem_wait. Any other error ends the loop without the semaphore.
void semTake(sem_t* sem) {
  while (sem_wait(sem) != 0 && errno == EINTR) {
  }
}

// Reads word idx big-endian from bytes 2*idx and 2*idx+1, whatever the host order. For example,
// bytes 0x01 0x02 give 0x0102.
unsigned short word(const unsigned char* p, int idx) {
  return static_cast<unsigned short>((p[2 * idx] << 8) | p[2 * idx + 1]);
}

// The header's word 2 (bytes 4–5) is the length of the data after the header.
unsigned short dataLength(const unsigned char* p) { return word(p, 2); }

// Callers pass n = 1 or 5. For example, rotl16(0x8001, 1) gives 0x0003.
unsigned short rotl16(unsigned short v, int n) {
  return static_cast<unsigned short>((v << n) | (v >> (16 - n)));
}

// Our J/K combination: each header word and key-address pair is folded into a
// keyed seed by xor, rotation and an odd multiplier (a bijection per step).
unsigned short mixJK(unsigned short usSeed, const unsigned short (&ausIn)[5]) {
  unsigned short h = usSeed;
  for (unsigned short w : ausIn) {
    h = static_cast<unsigned short>(h ^ w);
    h = rotl16(h, 5);
    h = static_cast<unsigned short>(h * 0x9E3Bu + 0x6A09u);
  }
  // The final xor folds the high bits into the low ones after the last multiply-add.
  return static_cast<unsigned short>(h ^ (h >> 7));
}

// First STUN source-address element (type 1: len 8, 0, family, port, IPv4).
bool stunSourceAddr(const unsigned char* p, uint32_t* pulAddr) {
  unsigned short len = dataLength(p);
  // A length above the maximum is refused, so the walk stays inside a packet of at most header
  // plus maximum data.
  if (len > PT_PKT_MAX_DATA_LEN) return false;
  const unsigned char* data = p + PT_PKT_HDR_LEN;
  // The walk starts at data byte 2. Each element is a type byte, a length byte, then the body.
  int i = 2;
  while (i + 2 <= len) {
    int elemLen = data[i + 1];
    // An element that runs past the data ends the search with false.
    if (i + 2 + elemLen > len) return false;
    if (data[i] == 1) {
      if (elemLen < 8) return false;
      // The IPv4 address is body bytes 4–7, after 0, family and port. It is copied as stored, so
      // it stays in network order.
      memcpy(pulAddr, data + i + 6, 4);
      return true;
    }
    i += 2 + elemLen;
  }
  return false;
}

}  // namespace

int ptPktCmnInitialize() {
  if (g_blPktCmnInited) return 0;
  // On a key-file failure nothing else is set up and the flag stays false, so a later call tries
  // again. The key is stored before sem_init, while storeKey still skips the semaphore.
  if (ptPktCmnLoadMACKeyFile(g_pszMACKeyFile) != 0) return -1;
  sem_init(&g_tMACSema, 0, 1);
  g_ucGWBXProtVersion = 0;
  ptPktCmnResetParam();
  // Set only after the semaphore, version and parameters are ready.
  g_blPktCmnInited = true;
  return 0;
}

void ptPktCmnTerminate() {
  if (!g_blPktCmnInited) return;
  // Cleared first, so later MAC builds return 0 and key stores skip the semaphore that is about to
  // be destroyed.
  g_blPktCmnInited = false;
  sem_post(&g_tMACSema);
  sem_destroy(&g_tMACSema);
}

// ---------------------------------------------------------------------------
// Checksum

unsigned short ptPktCmnBuildChecksum(const void* pPkt) {
  if (pPkt == nullptr) return 0;
  const auto* p = static_cast<const unsigned char*>(pPkt);
  unsigned short len = dataLength(p);
  if (len > PT_PKT_MAX_DATA_LEN) return 0;  // never read past a 1020-byte packet
  // Bytes covered: the header plus the stated data.
  int total = PT_PKT_HDR_LEN + len;
  uint32_t sum = 0;
  if (total & 1) sum += p[total - 1];  // low-order byte of a zero-padded word
  for (int w = total / 2 - 1; w >= 0; --w) {
    // Leaving out bytes 10–13 lets ptPktCmnSealPkt sum before those fields are written. It also
    // lets a receiver re-sum with the stored values in place.
    if (w == 5 || w == 6) continue;  // checksum and MAC fields
    sum += word(p, w);
  }
  // Folds the carries back in twice. For example, 0x2FFFE becomes 0x10000 and then 0x10001, whose
  // low half 0x0001 complements to 0xFFFE.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum = sum + (sum >> 16);
  // Returned in network order so callers can copy it into bytes 10–11, or compare it with them,
  // byte for byte.
  return htons(static_cast<unsigned short>(~sum & 0xFFFF));
}

// ---------------------------------------------------------------------------
// MAA over 16-bit words

void ptPktCmnMul16(unsigned short usA, unsigned short usB) {
  // Splits the full 32-bit product. For example, 0xFFFF × 0xFFFF = 0xFFFE0001 gives U = 0xFFFE and
  // L = 0x0001.
  uint32_t product = static_cast<uint32_t>(usA) * usB;
  g_usU = static_cast<unsigned short>(product >> 16);
  g_usL = static_cast<unsigned short>(product & 0xFFFF);
}

unsigned short ptPktCmnMul1(unsigned short usA, unsigned short usB) {
  ptPktCmnMul16(usA, usB);
  // High plus low with the carry added back: congruent to the product modulo 2^16−1. For example,
  // 0x0100 × 0x0100 gives U = 1, L = 0, result 1.
  uint32_t s = static_cast<uint32_t>(g_usU) + g_usL;
  unsigned short carry = static_cast<unsigned short>(s >> 16);
  return static_cast<unsigned short>((s & 0xFFFF) + carry);
}

unsigned short ptPktCmnMul2(unsigned short usA, unsigned short usB) {
  ptPktCmnMul16(usA, usB);
  // Since 2^16 ≡ 2 modulo 2^16−2, the high half counts twice. The bit lost by doubling (e) and the
  // final carry are each added back as 2.
  unsigned short d = static_cast<unsigned short>(2u * g_usU);
  unsigned short e = static_cast<unsigned short>(g_usU >> 15);
  unsigned short f = static_cast<unsigned short>(d + 2u * e);
  uint32_t s = static_cast<uint32_t>(g_usL) + f;
  unsigned short carry = static_cast<unsigned short>(s >> 16);
  return static_cast<unsigned short>((s & 0xFFFF) + 2u * carry);
}

unsigned short ptPktCmnMul2A(unsigned short usA, unsigned short usB) {
  ptPktCmnMul16(usA, usB);
  // Like Mul2 but without the e term, so it agrees with Mul2 only when U's top bit is clear.
  unsigned short d = static_cast<unsigned short>(2u * g_usU);
  uint32_t s = static_cast<uint32_t>(g_usL) + d;
  unsigned short carry = static_cast<unsigned short>(s >> 16);
  return static_cast<unsigned short>((s & 0xFFFF) + 2u * carry);
}

void ptPktCmnByt(unsigned short* pusX, unsigned short* pusY, unsigned short* pusPat) {
  unsigned char b[4] = {static_cast<unsigned char>(*pusX >> 8), static_cast<unsigned char>(*pusX & 0xFF),
                        static_cast<unsigned char>(*pusY >> 8), static_cast<unsigned char>(*pusY & 0xFF)};
  unsigned short p = 0;
  // Walks the four bytes from X's high byte to Y's low byte. Each 0 or 255 is replaced and sets a
  // pattern bit, with the first byte giving bit 3. For example, X = 0x00FF, Y = 0x1234 become X =
  // 0x01FC, Y = 0x1234 with pattern 12 (binary 1100).
  for (unsigned char& bi : b) {
    p = static_cast<unsigned short>(2 * p);
    if (bi == 0) {
      ++p;
      bi = static_cast<unsigned char>(p);
    } else if (bi == 255) {
      ++p;
      bi = static_cast<unsigned char>(255 - p);
    }
  }
  *pusX = static_cast<unsigned short>((b[0] << 8) | b[1]);
  *pusY = static_cast<unsigned short>((b[2] << 8) | b[3]);
  *pusPat = p;
}

void ptPktCmnPrelude(unsigned short usJ, unsigned short usK) {
  unsigned short j1 = usJ, k1 = usK;
  ptPktCmnByt(&j1, &k1, &g_usPat);
  // The pattern is at most 15, so q is between 1 and 256. It ties the byte replacements of J and K
  // into h5.
  unsigned short q = static_cast<unsigned short>((1u + g_usPat) * (1u + g_usPat));

  // Powers of J and K under both multiplications. Each xored pair below gives one starting word.
  unsigned short j1_2 = ptPktCmnMul1(j1, j1);
  unsigned short j1_4 = ptPktCmnMul1(j1_2, j1_2);
  unsigned short j1_6 = ptPktCmnMul1(j1_2, j1_4);
  unsigned short j1_8 = ptPktCmnMul1(j1_2, j1_6);
  unsigned short j2_2 = ptPktCmnMul2(j1, j1);
  unsigned short j2_4 = ptPktCmnMul2(j2_2, j2_2);
  unsigned short j2_6 = ptPktCmnMul2(j2_2, j2_4);
  unsigned short j2_8 = ptPktCmnMul2(j2_2, j2_6);
  unsigned short k1_2 = ptPktCmnMul1(k1, k1);
  unsigned short k1_4 = ptPktCmnMul1(k1_2, k1_2);
  unsigned short k1_5 = ptPktCmnMul1(k1, k1_4);
  unsigned short k1_7 = ptPktCmnMul1(k1_2, k1_5);
  unsigned short k1_9 = ptPktCmnMul1(k1_2, k1_7);
  unsigned short k2_2 = ptPktCmnMul2(k1, k1);
  unsigned short k2_4 = ptPktCmnMul2(k2_2, k2_2);
  unsigned short k2_5 = ptPktCmnMul2(k1, k2_4);
  unsigned short k2_7 = ptPktCmnMul2(k2_2, k2_5);
  unsigned short k2_9 = ptPktCmnMul2(k2_2, k2_7);

  unsigned short h4 = j1_4 ^ j2_4;
  unsigned short h6 = j1_6 ^ j2_6;
  unsigned short h8 = j1_8 ^ j2_8;
  unsigned short h5 = ptPktCmnMul2(static_cast<unsigned short>(k1_5 ^ k2_5), q);
  unsigned short h7 = k1_7 ^ k2_7;
  unsigned short h9 = k1_9 ^ k2_9;

  unsigned short pat;
  // Each pair goes through Byt again so the starting X, Y, V, W, S and T hold no 0 or 255 byte;
  // those patterns are discarded. X0, Y0 and V0 are restored for each MAC, W stays fixed, and S
  // and T are fed as the last two message words.
  g_usX0 = h4;
  g_usY0 = h5;
  ptPktCmnByt(&g_usX0, &g_usY0, &pat);
  g_usV0 = h6;
  g_usW = h7;
  ptPktCmnByt(&g_usV0, &g_usW, &pat);
  g_usS = h8;
  g_usT = h9;
  ptPktCmnByt(&g_usS, &g_usT, &pat);
}

void ptPktCmnMainLoop(unsigned short usM) {
  // V turns one bit per word, so the same word at a different position changes the result
  // differently.
  g_usV = rotl16(g_usV, 1);
  unsigned short e = g_usV ^ g_usW;
  g_usX = g_usX ^ usM;
  g_usY = g_usY ^ usM;
  // The or-mask sets A's bits and the and-mask keeps only C's bits in the multiplier for X. B and
  // D do the same for Y.
  unsigned short f = static_cast<unsigned short>((static_cast<unsigned short>(e + g_usY) | g_usA) & g_usC);
  unsigned short g = static_cast<unsigned short>((static_cast<unsigned short>(e + g_usX) | g_usB) & g_usD);
  g_usX = ptPktCmnMul1(g_usX, f);
  g_usY = ptPktCmnMul2(g_usY, g);
}

void ptPktCmnABCD() {
  // Copied under g_tMACSema, so a key being stored cannot change the constants partway through a
  // MAC.
  g_usA = g_strMACKey.usA;
  g_usB = g_strMACKey.usB;
  g_usC = g_strMACKey.usC;
  g_usD = g_strMACKey.usD;
}

void ptPktCmnCoda() { g_usZ = g_usX ^ g_usY; }

void ptPktCmnBuildJK(const unsigned char* pucPkt, uint32_t ulKeyAddr, unsigned short* pusJ, unsigned short* pusK) {
  unsigned char key[4];
  memcpy(key, &ulKeyAddr, 4);  // network order: key[0] is the first dotted part
  // J and K both use word 5, the checksum. The checksum must therefore be in the packet before its
  // MAC is built, which is why ptPktCmnSealPkt writes it first.
  const unsigned short jIn[5] = {word(pucPkt, 5), word(pucPkt, 2), word(pucPkt, 3),
                                 static_cast<unsigned short>((pucPkt[0] << 8) | pucPkt[2]),
                                 static_cast<unsigned short>((key[0] << 8) | key[3])};
  const unsigned short kIn[5] = {word(pucPkt, 5), word(pucPkt, 2), word(pucPkt, 4),
                                 static_cast<unsigned short>((pucPkt[1] << 8) | pucPkt[3]),
                                 static_cast<unsigned short>((key[1] << 8) | key[2])};
  *pusJ = mixJK(g_strMACKey.usJSeed, jIn);
  *pusK = mixJK(g_strMACKey.usKSeed, kIn);
}

unsigned short ptPktCmnBuildMAC(const void* pPkt, uint32_t ulKeyAddr, bool blFullAuth) {
  if (pPkt == nullptr || !g_blPktCmnInited) return 0;
  const auto* p = static_cast<const unsigned char*>(pPkt);
  unsigned short len = dataLength(p);
  if (len > PT_PKT_MAX_DATA_LEN) return 0;
  // Covers the whole data when full authentication is asked for or the data is shorter than the
  // short-MAC length. Otherwise only the first short-MAC-length data bytes are covered, and the
  // header always is.
  int covered = PT_PKT_HDR_LEN + (blFullAuth || len < PT_PKT_SHORT_MAC_DATA_LEN ? len : PT_PKT_SHORT_MAC_DATA_LEN);

  semTake(&g_tMACSema);
  unsigned short j, k;
  ptPktCmnBuildJK(p, ulKeyAddr, &j, &k);
  ptPktCmnPrelude(j, k);
  g_usX = g_usX0;
  g_usY = g_usY0;
  g_usV = g_usV0;
  ptPktCmnABCD();
  // An odd count feeds its last byte on its own, as a word of value 0–255.
  if (covered & 1) ptPktCmnMainLoop(p[covered - 1]);
  // Data words run from last to first, down to word 7, then header words 5 to 0. The checksum is
  // therefore covered.
  for (int w = covered / 2 - 1; w >= 7; --w) ptPktCmnMainLoop(word(p, w));
  for (int w = 5; w >= 0; --w) ptPktCmnMainLoop(word(p, w));  // word 6 is the MAC itself
  ptPktCmnMainLoop(g_usS);
  ptPktCmnMainLoop(g_usT);
  ptPktCmnCoda();
  unsigned short z = g_usZ;
  sem_post(&g_tMACSema);
  // Network order, so it is stored into and compared with bytes 12–13 directly.
  return htons(z);
}

uint32_t ptPktCmnGetMACKeyAddr(const void* pPkt, uint32_t ulAddr, bool blReceived) {
  if (pPkt == nullptr) return ulAddr;
  const auto* p = static_cast<const unsigned char*>(pPkt);
  unsigned char cls = ptPktMsgClass(p[2]);
  unsigned char ctl = p[3];
  // Fixed key words are turned to network order, so every key reaches ptPktCmnBuildJK as bytes in
  // the same order as an address.
  if (cls == PT_PKT_CLASS_PPPP) return htonl(g_strMACKey.ulKeyPPPP);
  if (cls == PT_PKT_CLASS_MPMP) return htonl(g_strMACKey.ulKeyMPMP);
  if (cls == PT_PKT_CLASS_CONTROL && (ctl & (PT_PKT_FLAG_ACK | PT_PKT_FLAG_NAK)) && (ctl & PT_PKT_FLAG_SHORT_MAC))
    return htonl(g_strMACKey.ulKeyAckNak);
  // Only received packets use the STUN source address. A data length of at least 1 makes the
  // sub-control byte readable. If no usable element is found, the given address is used.
  if (blReceived && cls == PT_PKT_CLASS_GENERAL && (ctl & PT_PKT_FLAG_SUBCTL) && dataLength(p) >= 1 &&
      p[PT_PKT_HDR_LEN] == PT_PKT_SUBCTL_STUN) {
    uint32_t stunAddr;
    if (stunSourceAddr(p, &stunAddr)) return stunAddr;
  }
  return ulAddr;
}

// ---------------------------------------------------------------------------
// Whole packets

int ptPktTxSetPktHeader(void* pPkt, unsigned char ucSndrType, unsigned char ucMsgType, unsigned char ucCtlFlags,
                        unsigned short usMsgLength, unsigned short usMsgSeqNo, unsigned short usAckSeqNo) {
  if (pPkt == nullptr) return -1;
  // Types whose class or kind is none are refused with -1 and the buffer is left untouched.
  if (ptPktMsgClass(ucMsgType) == PT_PKT_CLASS_NONE || ptPktMsgKind(ucMsgType) == PT_PKT_KIND_NONE) return -1;
  PT_PKT_TX_PKT_BUF_T hdr;
  hdr.ucVersion = PT_PKT_VERSION;
  hdr.ucSndrType = ucSndrType;
  hdr.ucMsgType = ucMsgType;
  hdr.ucCtlFlags = ucCtlFlags;
  hdr.usMsgLength = htons(usMsgLength);
  hdr.usMsgSeqNo = htons(usMsgSeqNo);
  hdr.usAckSeqNo = htons(usAckSeqNo);
  // Zeroed here; ptPktCmnSealPkt fills both fields later.
  hdr.usChecksum = 0;
  hdr.usMAC = 0;
  memcpy(pPkt, &hdr, sizeof hdr);
  return 0;
}

void ptPktCmnSealPkt(void* pPkt, uint32_t ulOwnAddr) {
  if (pPkt == nullptr) return;
  auto* p = static_cast<unsigned char*>(pPkt);
  // The order matters. The checksum skips bytes 10–13, and the MAC's J/K includes the checksum, so
  // building the MAC first would leave it over a stale checksum. The length in the header must
  // already be final.
  unsigned short checksum = ptPktCmnBuildChecksum(p);
  memcpy(p + 10, &checksum, 2);
  uint32_t key = ptPktCmnGetMACKeyAddr(p, ulOwnAddr, false);
  unsigned short mac = ptPktCmnBuildMAC(p, key, !(p[3] & PT_PKT_FLAG_SHORT_MAC));
  memcpy(p + 12, &mac, 2);
}

int ptPktRxCheckPktValidity(const void* pPkt, int siPktLen, uint32_t ulSrcAddr) {
  if (pPkt == nullptr || siPktLen < PT_PKT_HDR_LEN || siPktLen > PT_PKT_MAX_LEN) return PT_PKT_INVALID_LENGTH;
  const auto* p = static_cast<const unsigned char*>(pPkt);
  // The datagram must be exactly the header plus the stated data length, which also keeps the
  // checksum and MAC inside it.
  if (siPktLen != PT_PKT_HDR_LEN + dataLength(p)) return PT_PKT_INVALID_LENGTH;
  unsigned short stored;
  memcpy(&stored, p + 10, 2);
  // Checked before the MAC. A failing packet reports only the first failure.
  if (ptPktCmnBuildChecksum(p) != stored) return PT_PKT_INVALID_CHECKSUM;
  uint32_t key = ptPktCmnGetMACKeyAddr(p, ulSrcAddr, true);
  memcpy(&stored, p + 12, 2);
  if (ptPktCmnBuildMAC(p, key, !(p[3] & PT_PKT_FLAG_SHORT_MAC)) != stored) return PT_PKT_INVALID_MAC;
  return PT_PKT_VALID;
}

// ---------------------------------------------------------------------------
// Small helpers

int ptPktCmnMakeAddrInfo(unsigned char* pucBuf, uint32_t ulIPAddr, unsigned short usPort) {
  if (pucBuf == nullptr) return 0;
  // Two elements of type, length and body: tag 0x02 with four address bytes, and tag 0x07 with two
  // port bytes. Both are copied as given, so the caller supplies network order. The buffer needs
  // 10 bytes.
  pucBuf[0] = 0x02;
  pucBuf[1] = 4;
  memcpy(pucBuf + 2, &ulIPAddr, 4);
  pucBuf[6] = 0x07;
  pucBuf[7] = 2;
  memcpy(pucBuf + 8, &usPort, 2);
  return PT_PKT_ADDR_INFO_LEN;
}

unsigned char ptPktCmnGetByteValueFromByteHexString(const char* pszHex) {
  if (pszHex == nullptr) return 0;
  auto nibble = [](char c) -> unsigned char {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return 0;
  };
  unsigned char high = nibble(pszHex[0]);
  // A one-character string does not read past its terminator: its second nibble is 0, so "1" gives
  // 0x10 and "A7" gives 0xA7.
  unsigned char low = pszHex[0] != '\0' ? nibble(pszHex[1]) : 0;
  return static_cast<unsigned char>((high << 4) | low);
}
