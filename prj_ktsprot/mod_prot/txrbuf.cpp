// TxRBuf: the retransmission buffer. Pending reliable packets live in a static ring
// (drain = oldest space still held, fill = next free byte; drain == fill means
// empty), and on the heap when the ring has no room. Each list keeps its nodes in
// order of registration.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mod_prot/pkttx.h"

uint32_t g_aulTxStcRBuf[PT_TX_STC_RBUF_WORDS];
PT_PKT_TX_STC_RBUF_INFO g_strTxStcRBufInfo;
PT_PKT_TX_DYN_RBUF_INFO g_strTxDynRBufInfo;
sem_t g_tRBufSema;

namespace {

constexpr int R = PT_TX_RBUF_NODE_HDR;
constexpr unsigned int kHeapHandleFirst = 0x00100000u;
unsigned int g_uiHeapHandle = kHeapHandleFirst;
bool g_blRBufInited = false;

void semTake() {
  while (sem_wait(&g_tRBufSema) != 0 && errno == EINTR) {
  }
}
void semGive() { sem_post(&g_tRBufSema); }

struct Guard {
  Guard() { semTake(); }
  ~Guard() { semGive(); }
};

PT_PKT_TX_STC_RBUF_INFO& ring() { return g_strTxStcRBufInfo; }

int nodeSize(unsigned short usDataLen) { return R + ((usDataLen + 3) & ~3); }
bool sizeLooksValid(int n) { return n >= R && n <= R + PT_TX_RBUF_MAX_DATA; }

PT_PKT_TX_RBUF_T* at(unsigned char* p) { return reinterpret_cast<PT_PKT_TX_RBUF_T*>(p); }

bool inRing(const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  return b >= ring().pucStart && b < ring().pucEnd;
}

void resetRing() {
  memset(g_aulTxStcRBuf, 0, sizeof g_aulTxStcRBuf);
  auto* start = reinterpret_cast<unsigned char*>(g_aulTxStcRBuf);
  ring() = {nullptr, nullptr, start, start, start, start + PT_TX_STC_RBUF_BYTES};
}

void freeHeapList() {
  auto* n = at(g_strTxDynRBufInfo.pucHead);
  while (n != nullptr) {
    auto* next = n->pstrNextNode;
    free(n);
    n = next;
  }
  g_strTxDynRBufInfo = {nullptr, nullptr};
}

bool allZero(const unsigned char* p, long n) {
  for (long i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

unsigned char* ptPktTxStcGetAndAdvFillPtr(int n) {
  auto& r = ring();
  if (r.pucDrain <= r.pucFill) {
    if (r.pucEnd - r.pucFill > n) {
      unsigned char* p = r.pucFill;
      r.pucFill += n;
      return p;
    }
    if (r.pucDrain - r.pucStart > n) {
      // Wrap: mark the unused tail so the drain walk knows to jump over it.
      if (r.pucFill != r.pucEnd) memset(r.pucFill, 0, std::min<long>(r.pucEnd - r.pucFill, 16));
      if (r.pucDrain == r.pucFill) r.pucDrain = r.pucStart;
      r.pucFill = r.pucStart + n;
      return r.pucStart;
    }
    return nullptr;
  }
  if (r.pucDrain - r.pucFill > n) {
    unsigned char* p = r.pucFill;
    r.pucFill += n;
    return p;
  }
  return nullptr;
}

void ptPktTxStcCheckAndAdvDrainPtr(const unsigned char* pucFreed) {
  auto& r = ring();
  while (r.pucDrain != r.pucFill) {
    unsigned char* p = r.pucDrain;
    PT_PKT_TX_RBUF_T* node = at(p);
    if (node->usTxMsgSeqNo != PT_TX_RBUF_FREE) return;
    int n = node->usTotalLen;
    if (!sizeLooksValid(n)) return;
    if (p < r.pucFill) {
      if (p + n > r.pucFill) return;
      r.pucDrain = p + n;
    } else {
      if (p + n > r.pucEnd) return;
      r.pucDrain = p + n;
      long remaining = r.pucEnd - r.pucDrain;
      if (remaining < R || (remaining <= R + PT_TX_RBUF_MAX_DATA && allZero(r.pucDrain, std::min<long>(remaining, 16))))
        r.pucDrain = r.pucStart;
    }
    if (p == pucFreed) return;
  }
}

namespace {

void listAppend(unsigned char*& head, unsigned char*& tail, PT_PKT_TX_RBUF_T* node) {
  node->pstrNextNode = nullptr;
  node->pstrPrevNode = at(tail);
  if (tail != nullptr)
    at(tail)->pstrNextNode = node;
  else
    head = reinterpret_cast<unsigned char*>(node);
  tail = reinterpret_cast<unsigned char*>(node);
}

// Unlinks; false when the links are inconsistent.
bool listUnlink(unsigned char*& head, unsigned char*& tail, PT_PKT_TX_RBUF_T* node) {
  auto* self = reinterpret_cast<unsigned char*>(node);
  bool isHead = head == self;
  if (isHead != (node->pstrPrevNode == nullptr)) return false;
  bool isTail = tail == self;
  if (isTail != (node->pstrNextNode == nullptr)) return false;
  if (isHead)
    head = reinterpret_cast<unsigned char*>(node->pstrNextNode);
  else
    node->pstrPrevNode->pstrNextNode = node->pstrNextNode;
  if (isTail)
    tail = reinterpret_cast<unsigned char*>(node->pstrPrevNode);
  else
    node->pstrNextNode->pstrPrevNode = node->pstrPrevNode;
  node->pstrPrevNode = node->pstrNextNode = nullptr;
  return true;
}

unsigned int nextHeapHandle() {
  unsigned int h = g_uiHeapHandle++;
  if (g_uiHeapHandle >= 0xFFFFFFF0u) g_uiHeapHandle = kHeapHandleFirst;
  return h;
}

// Space for a node of n bytes: ring first, then the heap.
PT_PKT_TX_RBUF_T* getSpace(int n) {
  unsigned char* p = ptPktTxStcGetAndAdvFillPtr(n);
  PT_PKT_TX_RBUF_T* node;
  if (p != nullptr) {
    node = at(p);
    memset(node, 0, R);
    node->uiHandle = static_cast<unsigned int>(p - ring().pucStart) + 1;
  } else {
    node = static_cast<PT_PKT_TX_RBUF_T*>(calloc(1, n));
    if (node == nullptr) return nullptr;
    node->uiHandle = nextHeapHandle();
  }
  node->usTotalLen = static_cast<unsigned short>(n);
  node->usTxMsgSeqNo = PT_TX_RBUF_FREE;
  return node;
}

void removeLocked(PT_PKT_TX_RBUF_T* node) {
  if (inRing(node)) {
    if (node->usTxMsgSeqNo == PT_TX_RBUF_FREE) return;  // already removed
    node->usTxMsgSeqNo = PT_TX_RBUF_FREE;
    if (!listUnlink(ring().pucHead, ring().pucTail, node)) {
      if (sizeLooksValid(node->usTotalLen) && node->usExpDuration >= 150 && node->usExpDuration <= 300) resetRing();
      return;
    }
    ptPktTxStcCheckAndAdvDrainPtr(reinterpret_cast<unsigned char*>(node));
    return;
  }
  if (!listUnlink(g_strTxDynRBufInfo.pucHead, g_strTxDynRBufInfo.pucTail, node)) {
    freeHeapList();
    return;
  }
  free(node);
}

}  // namespace

bool ptPktTxRBufIsRingNode(const PT_PKT_TX_RBUF_T* pstrNode) { return pstrNode != nullptr && inRing(pstrNode); }

void ptPktTxRBufInitialize() {
  if (!g_blRBufInited) {
    sem_init(&g_tRBufSema, 0, 1);
    g_blRBufInited = true;
  }
  Guard g;
  resetRing();
  freeHeapList();
}

void ptPktTxRBufTerminate() {
  if (!g_blRBufInited) return;
  Guard g;  // the semaphore itself stays: a late caller may still take it
  resetRing();
  freeHeapList();
}

PT_PKT_TX_RBUF_T* ptPktTxRBufReserveSpace(unsigned short usDataLen) {
  if (usDataLen > PT_TX_RBUF_MAX_DATA) return nullptr;
  Guard g;
  return getSpace(nodeSize(usDataLen));
}

void ptPktTxRBufCancelReservation(PT_PKT_TX_RBUF_T* pstrNode) {
  if (pstrNode == nullptr) return;
  Guard g;
  if (inRing(pstrNode)) {
    pstrNode->usTxMsgSeqNo = PT_TX_RBUF_FREE;
    ptPktTxStcCheckAndAdvDrainPtr(reinterpret_cast<unsigned char*>(pstrNode));
  } else {
    free(pstrNode);
  }
}

void ptPktTxRBufRegisterWithReservedSpace(PT_PKT_TX_RBUF_T* pstrNode) {
  if (pstrNode == nullptr) return;
  Guard g;
  pstrNode->usTxMsgSeqNo = pstrNode->strTxBuf.strTxPktBuf.usMsgSeqNo;
  if (inRing(pstrNode)) {
    auto& r = ring();
    if (r.pucHead != nullptr && r.pucTail == nullptr) {
      // Inconsistent list: start the ring again around this node's bytes is not
      // possible, so the whole ring is reset and this node lost with it.
      resetRing();
      return;
    }
    listAppend(r.pucHead, r.pucTail, pstrNode);
  } else {
    auto& d = g_strTxDynRBufInfo;
    if (d.pucHead != nullptr && d.pucTail == nullptr) freeHeapList();
    listAppend(d.pucHead, d.pucTail, pstrNode);
  }
}

PT_PKT_TX_RBUF_T* ptPktTxRBufInsertNode(const PT_PKT_TX_RBUF_T* pstrNode) {
  if (pstrNode == nullptr) return nullptr;
  unsigned short dataLen = ntohs(pstrNode->strTxBuf.strTxPktBuf.usMsgLength);
  if (dataLen > PT_PKT_MAX_DATA_LEN) return nullptr;
  Guard g;
  int n = nodeSize(dataLen);
  PT_PKT_TX_RBUF_T* copy = getSpace(n);
  if (copy == nullptr) return nullptr;
  unsigned int handle = copy->uiHandle;
  memcpy(copy, pstrNode, static_cast<size_t>(R) + dataLen);
  copy->uiHandle = handle;
  copy->usTotalLen = static_cast<unsigned short>(n);
  copy->usTxMsgSeqNo = pstrNode->strTxBuf.strTxPktBuf.usMsgSeqNo;
  if (inRing(copy))
    listAppend(ring().pucHead, ring().pucTail, copy);
  else
    listAppend(g_strTxDynRBufInfo.pucHead, g_strTxDynRBufInfo.pucTail, copy);
  return copy;
}

void ptPktTxRBufRemoveNode(PT_PKT_TX_RBUF_T* pstrNode) {
  if (pstrNode == nullptr) return;
  Guard g;
  removeLocked(pstrNode);
}

PT_PKT_TX_RBUF_T* ptPktTxRBufFindNode(unsigned int uiHandle, unsigned short usSeqNo) {
  if (uiHandle == 0 || uiHandle == 0xFFFFFFFFu || usSeqNo == PT_TX_RBUF_FREE) return nullptr;
  Guard g;
  if (uiHandle <= static_cast<unsigned int>(PT_TX_STC_RBUF_BYTES)) {
    unsigned char* p = ring().pucStart + (uiHandle - 1);
    if (p + R > ring().pucEnd) return nullptr;
    PT_PKT_TX_RBUF_T* node = at(p);
    if (node->uiHandle != uiHandle || node->usTxMsgSeqNo != usSeqNo || !sizeLooksValid(node->usTotalLen)) return nullptr;
    return node;
  }
  for (auto* n = at(g_strTxDynRBufInfo.pucHead); n != nullptr; n = n->pstrNextNode)
    if (n->uiHandle == uiHandle) return n->usTxMsgSeqNo == usSeqNo ? n : nullptr;
  return nullptr;
}

int ptPktTxRBufCountPending(int* psiRing, int* psiHeap) {
  Guard g;
  int ringCount = 0, heapCount = 0;
  for (auto* n = at(ring().pucHead); n != nullptr; n = n->pstrNextNode) ++ringCount;
  for (auto* n = at(g_strTxDynRBufInfo.pucHead); n != nullptr; n = n->pstrNextNode) ++heapCount;
  if (psiRing != nullptr) *psiRing = ringCount;
  if (psiHeap != nullptr) *psiHeap = heapCount;
  return ringCount + heapCount;
}
