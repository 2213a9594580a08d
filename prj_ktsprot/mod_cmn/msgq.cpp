#include "mod_cmn/msgq.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mod_cmn/ptdiag.h"
#include "mod_prot/txie.h"

PT_MSGQ_MNG_T g_astrMsgQMngInfo[PT_MSGQ_OBJ_NUM][PT_MSGQ_TYPE_NUM];
std::atomic<bool> g_ablRcvMsgQOpened[PT_MSGQ_OBJ_NUM];
std::atomic<bool> g_blMsgQInited{false};
sem_t g_tMsgQSema;

namespace {

struct MsgQDef {
  const char* pszName;
  long lDepth;
};
constexpr MsgQDef kMsgQDefs[PT_MSGQ_OBJ_NUM] = {
    {"/appmain", 80}, {"/appsub1", 40}, {"/appsub2", 40}, {"/appsub3", 40},
    {"/prottx", 60},  {"/protrx", 20},  {"/prottmr", 20},
};

constexpr mqd_t kClosed = static_cast<mqd_t>(-1);

bool validID(int siMsgQID) {
  return siMsgQID >= 0 && siMsgQID < PT_MSGQ_ID_LIMIT && (siMsgQID & 0xFFFF) < PT_MSGQ_TYPE_NUM;
}
int idObj(int siMsgQID) { return siMsgQID >> 16; }
int idType(int siMsgQID) { return siMsgQID & 0xFFFF; }
bool isRcvType(int siMsgQType) { return siMsgQType == PT_MSGQ_TYPE_RCV || siMsgQType == PT_MSGQ_TYPE_RCV_NB; }

void semTake(sem_t* sem) {
  while (sem_wait(sem) != 0 && errno == EINTR) {
  }
}

bool anyModeOpen(int siMsgQObj) {
  for (int t = 0; t < PT_MSGQ_TYPE_NUM; ++t)
    if (g_astrMsgQMngInfo[siMsgQObj][t].tMsgQHandle != kClosed) return true;
  return false;
}

long readProcLimit(const char* pszPath) {
  FILE* fp = fopen(pszPath, "re");
  if (fp == nullptr) return -1;
  long value = -1;
  if (fscanf(fp, "%ld", &value) != 1) value = -1;
  fclose(fp);
  return value;
}

// Says why the kernel refused to create a queue, naming the setting to change.
void reportCreateFailure(int siMsgQObj, int err) {
  const MsgQDef& def = kMsgQDefs[siMsgQObj];
  if (err == EINVAL) {
    long msgMax = readProcLimit("/proc/sys/fs/mqueue/msg_max");
    if (msgMax >= 0 && def.lDepth > msgMax) {
      ptDiagReport(
          "cannot create message queue \"%s\" with depth %ld: the system limit fs.mqueue.msg_max is %ld; "
          "set fs.mqueue.msg_max to at least 80 (sysctl -w fs.mqueue.msg_max=80)",
          def.pszName, def.lDepth, msgMax);
      return;
    }
    long sizeMax = readProcLimit("/proc/sys/fs/mqueue/msgsize_max");
    if (sizeMax >= 0 && PT_MSGQ_MSG_SIZE > sizeMax) {
      ptDiagReport(
          "cannot create message queue \"%s\": message size %d exceeds fs.mqueue.msgsize_max (%ld); "
          "set fs.mqueue.msgsize_max to at least %d",
          def.pszName, PT_MSGQ_MSG_SIZE, sizeMax, PT_MSGQ_MSG_SIZE);
      return;
    }
  } else if (err == EMFILE) {
    ptDiagReport(
        "cannot create message queue \"%s\": the user's message-queue memory limit (RLIMIT_MSGQUEUE, "
        "ulimit -q) or the descriptor limit is exhausted",
        def.pszName);
    return;
  } else if (err == ENOSPC) {
    ptDiagReport("cannot create message queue \"%s\": the system limit fs.mqueue.queues_max is reached",
                 def.pszName);
    return;
  } else if (err == EEXIST) {
    ptDiagReport("cannot create message queue \"%s\": a queue of that name exists and could not be removed",
                 def.pszName);
    return;
  }
  ptDiagReport("cannot create message queue \"%s\": %s", def.pszName, strerror(err));
}

// Closes one cell; removes the name once no mode of the object stays open.
int closeCell(int siMsgQObj, int siMsgQType) {
  PT_MSGQ_MNG_T& cell = g_astrMsgQMngInfo[siMsgQObj][siMsgQType];
  if (cell.tMsgQHandle == kClosed) {
    errno = EBADF;
    return -1;
  }
  int result = mq_close(cell.tMsgQHandle);
  if (result == 0) {
    cell.tMsgQHandle = kClosed;
    if (!anyModeOpen(siMsgQObj)) mq_unlink(kMsgQDefs[siMsgQObj].pszName);
    if (isRcvType(siMsgQType)) g_ablRcvMsgQOpened[siMsgQObj] = false;
  }
  return result;
}

unsigned short readBE16(const char* p) {
  return static_cast<unsigned short>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}
void writeBE16(char* p, unsigned short v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v & 0xFF);
}
unsigned int readU32(const char* p) {
  unsigned int v;
  memcpy(&v, p, sizeof v);
  return v;
}
void writeU32(char* p, unsigned int v) { memcpy(p, &v, sizeof v); }
unsigned short readU16(const char* p) {
  unsigned short v;
  memcpy(&v, p, sizeof v);
  return v;
}
void writeU16(char* p, unsigned short v) { memcpy(p, &v, sizeof v); }

int refuse() {
  errno = EINVAL;
  return -1;
}

// Parameter length of a message, refused when above the limit.
bool paramLenOf(const char* pscBuffer, unsigned short* pusLen) {
  unsigned short len = readBE16(pscBuffer + 2);
  if (len > PT_MSGQ_MAX_PARAM_LEN) return false;
  *pusLen = len;
  return true;
}

// Type 3 layout positions, checked against the parameter length.
struct Type3View {
  unsigned int uiSubMsg;
  const char* p1;
  unsigned short l1;
  const char* p2;
  unsigned short l2;
};
bool viewType3(const char* pscBuffer, Type3View* v) {
  unsigned short paramLen;
  if (!paramLenOf(pscBuffer, &paramLen) || paramLen < 12) return false;
  v->uiSubMsg = readU32(pscBuffer + 4);
  v->l1 = readU16(pscBuffer + 10);
  if (v->l1 > paramLen - 12) return false;
  v->p1 = pscBuffer + 12;
  v->l2 = readU16(pscBuffer + 14 + v->l1);
  if (v->l2 != paramLen - 12 - v->l1) return false;
  v->p2 = pscBuffer + 16 + v->l1;
  return true;
}
bool viewType4(const char* pscBuffer, unsigned int* puiSubMsg, unsigned int* puiP1, const char** pp2,
               unsigned short* pl2) {
  unsigned short paramLen;
  if (!paramLenOf(pscBuffer, &paramLen) || paramLen < 12) return false;
  unsigned short l2 = readU16(pscBuffer + 14);
  if (l2 != paramLen - 12) return false;
  *puiSubMsg = readU32(pscBuffer + 4);
  *puiP1 = readU32(pscBuffer + 8);
  *pp2 = pscBuffer + 16;
  *pl2 = l2;
  return true;
}

bool copyOut(void* pDst, unsigned short usDstSize, const char* pSrc, unsigned short usLen) {
  if (pDst == nullptr) return true;
  if (usLen > usDstSize) return false;
  if (usLen > 0) memcpy(pDst, pSrc, usLen);
  return true;
}

}  // namespace

const char* ptMsgQGetName(int siMsgQObj) {
  if (siMsgQObj < 0 || siMsgQObj >= PT_MSGQ_OBJ_NUM) return nullptr;
  return kMsgQDefs[siMsgQObj].pszName;
}

long ptMsgQGetDepth(int siMsgQObj) {
  if (siMsgQObj < 0 || siMsgQObj >= PT_MSGQ_OBJ_NUM) return -1;
  return kMsgQDefs[siMsgQObj].lDepth;
}

void ptMsgQInitialize() {
  if (g_blMsgQInited) return;
  for (int o = 0; o < PT_MSGQ_OBJ_NUM; ++o) {
    for (int t = 0; t < PT_MSGQ_TYPE_NUM; ++t) {
      g_astrMsgQMngInfo[o][t].siMsgQID = ptMsgQMakeID(o, t);
      g_astrMsgQMngInfo[o][t].tMsgQHandle = kClosed;
    }
    g_ablRcvMsgQOpened[o] = false;
  }
  sem_init(&g_tMsgQSema, 0, 1);
  g_blMsgQInited = true;
}

void ptMsgQTerminate() {
  if (!g_blMsgQInited) return;
  g_blMsgQInited = false;
  // Close directly: ptMsgQClose refuses once the module is marked uninitialised,
  // which would leave every descriptor and queue name behind.
  semTake(&g_tMsgQSema);
  for (int o = 0; o < PT_MSGQ_OBJ_NUM; ++o)
    for (int t = 0; t < PT_MSGQ_TYPE_NUM; ++t)
      if (g_astrMsgQMngInfo[o][t].tMsgQHandle != kClosed) closeCell(o, t);
  sem_post(&g_tMsgQSema);
  sem_destroy(&g_tMsgQSema);
}

int ptMsgQOpen(int siMsgQObj, int siMsgQType, bool blRcvWithSnd) {
  if (siMsgQObj < 0 || siMsgQObj >= PT_MSGQ_OBJ_NUM || siMsgQType < 0 || siMsgQType >= PT_MSGQ_TYPE_NUM ||
      !g_blMsgQInited)
    return refuse();

  semTake(&g_tMsgQSema);
  PT_MSGQ_MNG_T& cell = g_astrMsgQMngInfo[siMsgQObj][siMsgQType];
  int result;
  if (cell.tMsgQHandle != kClosed) {
    // A queue has one receiver per process; senders share one handle.
    result = isRcvType(siMsgQType) ? refuse() : cell.siMsgQID;
  } else {
    int flags;
    if (isRcvType(siMsgQType))
      flags = blRcvWithSnd ? O_RDWR : O_RDONLY;
    else
      flags = O_WRONLY;
    if (siMsgQType == PT_MSGQ_TYPE_RCV_NB || siMsgQType == PT_MSGQ_TYPE_SND_NB) flags |= O_NONBLOCK;

    const MsgQDef& def = kMsgQDefs[siMsgQObj];
    mqd_t handle;
    bool create = !anyModeOpen(siMsgQObj);
    if (create) {
      // Always a fresh queue: a left-over one may hold stale messages or other
      // attributes, and must not be readable by anyone else.
      mq_unlink(def.pszName);
      struct mq_attr attr{};
      attr.mq_flags = 0;
      attr.mq_maxmsg = def.lDepth;
      attr.mq_msgsize = PT_MSGQ_MSG_SIZE;
      handle = mq_open(def.pszName, flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR, &attr);
    } else {
      handle = mq_open(def.pszName, flags);
    }
    if (handle == kClosed) {
      int err = errno;
      if (create)
        reportCreateFailure(siMsgQObj, err);
      else
        ptDiagReport("cannot open message queue \"%s\": %s", def.pszName, strerror(err));
      result = refuse();
    } else {
      cell.tMsgQHandle = handle;
      if (isRcvType(siMsgQType)) g_ablRcvMsgQOpened[siMsgQObj] = true;
      result = cell.siMsgQID;
    }
  }
  sem_post(&g_tMsgQSema);
  return result;
}

int ptMsgQClose(int siMsgQID) {
  if (!validID(siMsgQID) || !g_blMsgQInited) return refuse();
  semTake(&g_tMsgQSema);
  int result = closeCell(idObj(siMsgQID), idType(siMsgQID));
  sem_post(&g_tMsgQSema);
  return result;
}

int ptMsgQSendPrio(int siMsgQID, const char* pscBuffer, unsigned int uiMsgPriority) {
  if (!validID(siMsgQID) || pscBuffer == nullptr || uiMsgPriority > PT_MSGQ_MAX_PRIO || !g_blMsgQInited ||
      !g_ablRcvMsgQOpened[idObj(siMsgQID)])
    return refuse();
  unsigned short paramLen;
  if (!paramLenOf(pscBuffer, &paramLen)) return refuse();
  mqd_t handle = g_astrMsgQMngInfo[idObj(siMsgQID)][idType(siMsgQID)].tMsgQHandle;
  return mq_send(handle, pscBuffer, PT_MSGQ_HDR_LEN + paramLen, uiMsgPriority);
}

int ptMsgQSend(int siMsgQID, const char* pscBuffer) {
  return ptMsgQSendPrio(siMsgQID, pscBuffer, PT_MSGQ_DEFAULT_PRIO);
}

namespace {

// Everything after a receive trusts the header's length: it must describe this message.
int checkReceived(const char* pscBuffer, ssize_t len) {
  if (len < 0) return -1;
  if (len < PT_MSGQ_HDR_LEN || readBE16(pscBuffer + 2) > PT_MSGQ_MAX_PARAM_LEN ||
      PT_MSGQ_HDR_LEN + readBE16(pscBuffer + 2) != len) {
    errno = EBADMSG;
    return -1;
  }
  return static_cast<int>(len);
}

}  // namespace

int ptMsgQReceivePrio(int siMsgQID, char* pscBuffer, unsigned short usBufSize, unsigned int* puiMsgPriority) {
  if (!validID(siMsgQID) || usBufSize < PT_MSGQ_HDR_LEN || pscBuffer == nullptr || !g_blMsgQInited)
    return refuse();
  mqd_t handle = g_astrMsgQMngInfo[idObj(siMsgQID)][idType(siMsgQID)].tMsgQHandle;
  return checkReceived(pscBuffer, mq_receive(handle, pscBuffer, usBufSize, puiMsgPriority));
}

int ptMsgQTryReceive(int siMsgQID, char* pscBuffer, unsigned short usBufSize) {
  if (!validID(siMsgQID) || usBufSize < PT_MSGQ_HDR_LEN || pscBuffer == nullptr || !g_blMsgQInited)
    return refuse();
  mqd_t handle = g_astrMsgQMngInfo[idObj(siMsgQID)][idType(siMsgQID)].tMsgQHandle;
  // A deadline already past: a waiting message is taken, an empty queue answers at once.
  const struct timespec past = {0, 0};
  ssize_t len = mq_timedreceive(handle, pscBuffer, usBufSize, nullptr, &past);
  if (len < 0 && errno == ETIMEDOUT) errno = EAGAIN;
  return checkReceived(pscBuffer, len);
}

int ptMsgQReceive(int siMsgQID, char* pscBuffer, unsigned short usBufSize) {
  return ptMsgQReceivePrio(siMsgQID, pscBuffer, usBufSize, nullptr);
}

bool ptMsgQCheckRcvMsgQOpened(int siMsgQObj) {
  if (siMsgQObj < 0 || siMsgQObj >= PT_MSGQ_OBJ_NUM) return false;
  return g_ablRcvMsgQOpened[siMsgQObj];
}

// ---------------------------------------------------------------------------
// Header

int ptMsgQWriteHeaderSenderID(char* pscBuffer, unsigned char ucSenderID) {
  if (pscBuffer == nullptr || ucSenderID > PT_MSGQ_SNDR_MAX) return -1;
  pscBuffer[0] = static_cast<char>(ucSenderID);
  return 0;
}

int ptMsgQWriteHeaderMessage(char* pscBuffer, unsigned char ucMessage) {
  if (pscBuffer == nullptr) return -1;
  pscBuffer[1] = static_cast<char>(ucMessage);
  return 0;
}

int ptMsgQWriteHeaderParamLen(char* pscBuffer, unsigned short usParamLen) {
  if (pscBuffer == nullptr || usParamLen > PT_MSGQ_MAX_PARAM_LEN) return -1;
  writeBE16(pscBuffer + 2, usParamLen);
  return 0;
}

int ptMsgQWriteHeaderAll(char* pscBuffer, unsigned char ucSenderID, unsigned char ucMessage,
                         unsigned short usParamLen) {
  if (pscBuffer == nullptr || ucSenderID > PT_MSGQ_SNDR_MAX || usParamLen > PT_MSGQ_MAX_PARAM_LEN) return -1;
  pscBuffer[0] = static_cast<char>(ucSenderID);
  pscBuffer[1] = static_cast<char>(ucMessage);
  writeBE16(pscBuffer + 2, usParamLen);
  return 0;
}

int ptMsgQReadHeaderSenderID(const char* pscBuffer, unsigned char* pucSenderID) {
  if (pscBuffer == nullptr || pucSenderID == nullptr) return -1;
  *pucSenderID = static_cast<unsigned char>(pscBuffer[0]);
  return 0;
}

int ptMsgQReadHeaderMessage(const char* pscBuffer, unsigned char* pucMessage) {
  if (pscBuffer == nullptr || pucMessage == nullptr) return -1;
  *pucMessage = static_cast<unsigned char>(pscBuffer[1]);
  return 0;
}

int ptMsgQReadHeaderParamLen(const char* pscBuffer, unsigned short* pusParamLen) {
  if (pscBuffer == nullptr || pusParamLen == nullptr) return -1;
  *pusParamLen = readBE16(pscBuffer + 2);
  return 0;
}

int ptMsgQReadHeaderAll(const char* pscBuffer, unsigned char* pucSenderID, unsigned char* pucMessage,
                        unsigned short* pusParamLen) {
  if (pscBuffer == nullptr) return 0;
  if (pucSenderID != nullptr) *pucSenderID = static_cast<unsigned char>(pscBuffer[0]);
  if (pucMessage != nullptr) *pucMessage = static_cast<unsigned char>(pscBuffer[1]);
  if (pusParamLen != nullptr) *pusParamLen = readBE16(pscBuffer + 2);
  return PT_MSGQ_HDR_LEN;
}

int ptMsgQGetHeaderLength() { return PT_MSGQ_HDR_LEN; }

// ---------------------------------------------------------------------------
// Parameter writers

int ptMsgQWriteParamPart(char* pscBuffer, unsigned short usStartPnt, const void* pParam, unsigned short usParamLen) {
  if (pscBuffer == nullptr || pParam == nullptr || usStartPnt < PT_MSGQ_HDR_LEN) return 0;
  if (usStartPnt + usParamLen > PT_MSGQ_MSG_SIZE) return -1;
  memcpy(pscBuffer + usStartPnt, pParam, usParamLen);
  return usParamLen;
}

int ptMsgQWriteParamType0(char* pscBuffer, const void* pParam, unsigned short usParamLen) {
  if (pscBuffer == nullptr || (pParam == nullptr && usParamLen > 0) || usParamLen > PT_MSGQ_MAX_PARAM_LEN) return -1;
  if (usParamLen > 0) memcpy(pscBuffer + 4, pParam, usParamLen);
  return 0;
}

int ptMsgQWriteParamType1(char* pscBuffer, unsigned int uiSubMsg, const void* pSubParam,
                          unsigned short usSubParamLen) {
  if (pscBuffer == nullptr || (pSubParam == nullptr && usSubParamLen > 0) ||
      4 + usSubParamLen > PT_MSGQ_MAX_PARAM_LEN)
    return -1;
  writeU32(pscBuffer + 4, uiSubMsg);
  if (usSubParamLen > 0) memcpy(pscBuffer + 8, pSubParam, usSubParamLen);
  return 0;
}

int ptMsgQWriteParamType2(char* pscBuffer, unsigned int uiSubMsg, unsigned int uiSubParam1,
                          unsigned int uiSubParam2) {
  if (pscBuffer == nullptr) return -1;
  writeU32(pscBuffer + 4, uiSubMsg);
  writeU32(pscBuffer + 8, uiSubParam1);
  writeU32(pscBuffer + 12, uiSubParam2);
  return 0;
}

int ptMsgQWriteParamType3(char* pscBuffer, unsigned int uiSubMsg, const void* pSubParam1,
                          unsigned short usSubParam1Len, const void* pSubParam2, unsigned short usSubParam2Len) {
  if (pscBuffer == nullptr || (pSubParam1 == nullptr && usSubParam1Len > 0) ||
      (pSubParam2 == nullptr && usSubParam2Len > 0) || 12 + usSubParam1Len + usSubParam2Len > PT_MSGQ_MAX_PARAM_LEN)
    return -1;
  writeU32(pscBuffer + 4, uiSubMsg);
  writeU16(pscBuffer + 8, 0);
  writeU16(pscBuffer + 10, usSubParam1Len);
  if (usSubParam1Len > 0) memcpy(pscBuffer + 12, pSubParam1, usSubParam1Len);
  char* p = pscBuffer + 12 + usSubParam1Len;
  writeU16(p, 0);
  writeU16(p + 2, usSubParam2Len);
  if (usSubParam2Len > 0) memcpy(p + 4, pSubParam2, usSubParam2Len);
  return 0;
}

int ptMsgQWriteParamType4(char* pscBuffer, unsigned int uiSubMsg, unsigned int uiSubParam1, const void* pSubParam2,
                          unsigned short usSubParam2Len) {
  if (pscBuffer == nullptr || (pSubParam2 == nullptr && usSubParam2Len > 0) ||
      12 + usSubParam2Len > PT_MSGQ_MAX_PARAM_LEN)
    return -1;
  writeU32(pscBuffer + 4, uiSubMsg);
  writeU32(pscBuffer + 8, uiSubParam1);
  writeU16(pscBuffer + 12, 0);
  writeU16(pscBuffer + 14, usSubParam2Len);
  if (usSubParam2Len > 0) memcpy(pscBuffer + 16, pSubParam2, usSubParam2Len);
  return 0;
}

// ---------------------------------------------------------------------------
// Parameter readers and accessors

int ptMsgQReadParamSubMsg(const char* pscBuffer, unsigned int* puiSubMsg) {
  unsigned short paramLen;
  if (pscBuffer == nullptr || puiSubMsg == nullptr || !paramLenOf(pscBuffer, &paramLen) || paramLen < 4) return -1;
  *puiSubMsg = readU32(pscBuffer + 4);
  return 0;
}

int ptMsgQGetParamType0(const char* pscBuffer, const char** ppParam, unsigned short* pusParamLen) {
  unsigned short paramLen;
  if (pscBuffer == nullptr || !paramLenOf(pscBuffer, &paramLen)) return -1;
  if (ppParam != nullptr) *ppParam = paramLen > 0 ? pscBuffer + 4 : nullptr;
  if (pusParamLen != nullptr) *pusParamLen = paramLen;
  return 0;
}

int ptMsgQReadParamType0(const char* pscBuffer, void* pParam, unsigned short usParamSize,
                         unsigned short* pusParamLen) {
  const char* p;
  unsigned short len;
  if (ptMsgQGetParamType0(pscBuffer, &p, &len) != 0 || !copyOut(pParam, usParamSize, p, len)) return -1;
  if (pusParamLen != nullptr) *pusParamLen = len;
  return 0;
}

int ptMsgQGetParamType1(const char* pscBuffer, unsigned int* puiSubMsg, const char** ppSubParam,
                        unsigned short* pusSubParamLen) {
  unsigned short paramLen;
  if (pscBuffer == nullptr || !paramLenOf(pscBuffer, &paramLen) || paramLen < 4) return -1;
  if (puiSubMsg != nullptr) *puiSubMsg = readU32(pscBuffer + 4);
  if (ppSubParam != nullptr) *ppSubParam = paramLen >= 5 ? pscBuffer + 8 : nullptr;
  if (pusSubParamLen != nullptr) *pusSubParamLen = static_cast<unsigned short>(paramLen - 4);
  return 0;
}

int ptMsgQReadParamType1(const char* pscBuffer, unsigned int* puiSubMsg, void* pSubParam,
                         unsigned short usSubParamSize, unsigned short* pusSubParamLen) {
  unsigned int subMsg;
  const char* p;
  unsigned short len;
  if (ptMsgQGetParamType1(pscBuffer, &subMsg, &p, &len) != 0 || !copyOut(pSubParam, usSubParamSize, p, len))
    return -1;
  if (puiSubMsg != nullptr) *puiSubMsg = subMsg;
  if (pusSubParamLen != nullptr) *pusSubParamLen = len;
  return 0;
}

int ptMsgQGetParamType2(const char* pscBuffer, unsigned int* puiSubMsg, unsigned int* puiSubParam1,
                        unsigned int* puiSubParam2) {
  unsigned short paramLen;
  if (pscBuffer == nullptr || !paramLenOf(pscBuffer, &paramLen) || paramLen != 12) return -1;
  if (puiSubMsg != nullptr) *puiSubMsg = readU32(pscBuffer + 4);
  if (puiSubParam1 != nullptr) *puiSubParam1 = readU32(pscBuffer + 8);
  if (puiSubParam2 != nullptr) *puiSubParam2 = readU32(pscBuffer + 12);
  return 0;
}

int ptMsgQReadParamType2(const char* pscBuffer, unsigned int* puiSubMsg, unsigned int* puiSubParam1,
                         unsigned int* puiSubParam2) {
  return ptMsgQGetParamType2(pscBuffer, puiSubMsg, puiSubParam1, puiSubParam2);
}

int ptMsgQGetParamType3(const char* pscBuffer, unsigned int* puiSubMsg, const char** ppSubParam1,
                        unsigned short* pusSubParam1Len, const char** ppSubParam2, unsigned short* pusSubParam2Len) {
  Type3View v;
  if (pscBuffer == nullptr || !viewType3(pscBuffer, &v)) return -1;
  if (puiSubMsg != nullptr) *puiSubMsg = v.uiSubMsg;
  if (ppSubParam1 != nullptr) *ppSubParam1 = v.l1 > 0 ? v.p1 : nullptr;
  if (pusSubParam1Len != nullptr) *pusSubParam1Len = v.l1;
  if (ppSubParam2 != nullptr) *ppSubParam2 = v.l2 > 0 ? v.p2 : nullptr;
  if (pusSubParam2Len != nullptr) *pusSubParam2Len = v.l2;
  return 0;
}

int ptMsgQReadParamType3(const char* pscBuffer, unsigned int* puiSubMsg, void* pSubParam1,
                         unsigned short usSubParam1Size, unsigned short* pusSubParam1Len, void* pSubParam2,
                         unsigned short usSubParam2Size, unsigned short* pusSubParam2Len) {
  Type3View v;
  if (pscBuffer == nullptr || !viewType3(pscBuffer, &v) || !copyOut(pSubParam1, usSubParam1Size, v.p1, v.l1) ||
      !copyOut(pSubParam2, usSubParam2Size, v.p2, v.l2))
    return -1;
  if (puiSubMsg != nullptr) *puiSubMsg = v.uiSubMsg;
  if (pusSubParam1Len != nullptr) *pusSubParam1Len = v.l1;
  if (pusSubParam2Len != nullptr) *pusSubParam2Len = v.l2;
  return 0;
}

int ptMsgQGetParamType4(const char* pscBuffer, unsigned int* puiSubMsg, unsigned int* puiSubParam1,
                        const char** ppSubParam2, unsigned short* pusSubParam2Len) {
  unsigned int subMsg, p1;
  const char* p2;
  unsigned short l2;
  if (pscBuffer == nullptr || !viewType4(pscBuffer, &subMsg, &p1, &p2, &l2)) return -1;
  if (puiSubMsg != nullptr) *puiSubMsg = subMsg;
  if (puiSubParam1 != nullptr) *puiSubParam1 = p1;
  if (ppSubParam2 != nullptr) *ppSubParam2 = l2 > 0 ? p2 : nullptr;
  if (pusSubParam2Len != nullptr) *pusSubParam2Len = l2;
  return 0;
}

int ptMsgQReadParamType4(const char* pscBuffer, unsigned int* puiSubMsg, unsigned int* puiSubParam1,
                         void* pSubParam2, unsigned short usSubParam2Size, unsigned short* pusSubParam2Len) {
  unsigned int subMsg, p1;
  const char* p2;
  unsigned short l2;
  if (pscBuffer == nullptr || !viewType4(pscBuffer, &subMsg, &p1, &p2, &l2) ||
      !copyOut(pSubParam2, usSubParam2Size, p2, l2))
    return -1;
  if (puiSubMsg != nullptr) *puiSubMsg = subMsg;
  if (puiSubParam1 != nullptr) *puiSubParam1 = p1;
  if (pusSubParam2Len != nullptr) *pusSubParam2Len = l2;
  return 0;
}

// ---------------------------------------------------------------------------
// Senders

int ptMsgQSendType0Msg(int siMsgQID, unsigned char ucSenderID, unsigned char ucMessage, const void* pParam,
                       unsigned short usParamLen) {
  char buf[PT_MSGQ_MSG_SIZE];
  if (ptMsgQWriteHeaderAll(buf, ucSenderID, ucMessage, usParamLen) != 0 ||
      ptMsgQWriteParamType0(buf, pParam, usParamLen) != 0)
    return -1;
  return ptMsgQSend(siMsgQID, buf);
}

int ptMsgQSendType1Msg(int siMsgQID, unsigned char ucSenderID, unsigned char ucMessage, unsigned int uiSubMsg,
                       const void* pSubParam, unsigned short usSubParamLen) {
  char buf[PT_MSGQ_MSG_SIZE];
  int paramLen = 4 + usSubParamLen;
  if (paramLen > PT_MSGQ_MAX_PARAM_LEN ||
      ptMsgQWriteHeaderAll(buf, ucSenderID, ucMessage, static_cast<unsigned short>(paramLen)) != 0 ||
      ptMsgQWriteParamType1(buf, uiSubMsg, pSubParam, usSubParamLen) != 0)
    return -1;
  return ptMsgQSend(siMsgQID, buf);
}

int ptMsgQSendType2Msg(int siMsgQID, unsigned char ucSenderID, unsigned char ucMessage, unsigned int uiSubMsg,
                       unsigned int uiSubParam1, unsigned int uiSubParam2) {
  char buf[PT_MSGQ_MSG_SIZE];
  if (ptMsgQWriteHeaderAll(buf, ucSenderID, ucMessage, 12) != 0 ||
      ptMsgQWriteParamType2(buf, uiSubMsg, uiSubParam1, uiSubParam2) != 0)
    return -1;
  return ptMsgQSend(siMsgQID, buf);
}

int ptMsgQSendType3Msg(int siMsgQID, unsigned char ucSenderID, unsigned char ucMessage, unsigned int uiSubMsg,
                       const void* pSubParam1, unsigned short usSubParam1Len, const void* pSubParam2,
                       unsigned short usSubParam2Len) {
  char buf[PT_MSGQ_MSG_SIZE];
  int paramLen = 12 + usSubParam1Len + usSubParam2Len;
  if (paramLen > PT_MSGQ_MAX_PARAM_LEN ||
      ptMsgQWriteHeaderAll(buf, ucSenderID, ucMessage, static_cast<unsigned short>(paramLen)) != 0) {
    printf("-1 == ptMsgQWriteHeaderAll \r");
    return -1;
  }
  if (ptMsgQWriteParamType3(buf, uiSubMsg, pSubParam1, usSubParam1Len, pSubParam2, usSubParam2Len) != 0) return -1;
  return ptMsgQSend(siMsgQID, buf);
}

int ptMsgQSendType4Msg(int siMsgQID, unsigned char ucSenderID, unsigned char ucMessage, unsigned int uiSubMsg,
                       unsigned int uiSubParam1, const void* pSubParam2, unsigned short usSubParam2Len) {
  char buf[PT_MSGQ_MSG_SIZE];
  int paramLen = 12 + usSubParam2Len;
  if (paramLen > PT_MSGQ_MAX_PARAM_LEN ||
      ptMsgQWriteHeaderAll(buf, ucSenderID, ucMessage, static_cast<unsigned short>(paramLen)) != 0 ||
      ptMsgQWriteParamType4(buf, uiSubMsg, uiSubParam1, pSubParam2, usSubParam2Len) != 0)
    return -1;
  return ptMsgQSend(siMsgQID, buf);
}

int ptMsgQSendMPPPEvtMC(int siMsgQID, unsigned char ucSenderID, const void* pMPPPEvt, unsigned short usMPPPEvtLen) {
  unsigned char addrInfo[16];
  int addrLen = ptPktTxMakeAddrInfoMC(addrInfo);
  return ptMsgQSendType3Msg(siMsgQID, ucSenderID, 5, 3, addrInfo, static_cast<unsigned short>(addrLen), pMPPPEvt,
                            usMPPPEvtLen);
}

long ptMsgQGetFreeSlots(int siMsgQObj) {
  if (siMsgQObj < 0 || siMsgQObj >= PT_MSGQ_OBJ_NUM || !g_blMsgQInited) return -1;
  for (int t = 0; t < PT_MSGQ_TYPE_NUM; ++t) {
    mqd_t handle = g_astrMsgQMngInfo[siMsgQObj][t].tMsgQHandle;
    if (handle == kClosed) continue;
    struct mq_attr attr;
    if (mq_getattr(handle, &attr) != 0) return -1;
    return attr.mq_maxmsg - attr.mq_curmsgs;
  }
  return -1;
}
