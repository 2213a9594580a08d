// ZELK's process-wide data model: the settings record, the channel, extension, user and
// organisation directory, the GWBX module table and the process record. Everything here is a
// plain global, zero-filled at start, written by the start-up before the worker threads run
// and afterwards read and written by the subsystems without a common lock.
//
// Text fields are NUL-terminated arrays of the width given (the width includes the NUL);
// fill them only through CopyField (zelkcore.h), which never writes past the field.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------- capacities
inline constexpr int MAX_CHANNEL = 600;   // channel tables; entry 0 is never a channel
inline constexpr int MAX_USER = 1500;
inline constexpr int MAX_ORG = 100;       // each organisation level
inline constexpr int MAX_SERVER = 10;     // sm_sys_info rows from entry 1
inline constexpr int MAX_GWBX = 255;      // GWBX modules
inline constexpr int MAX_MONCLIENT = 5;   // live listeners per channel
inline constexpr int MAX_EVENT_LIST = 100;

// Handles of the SIP kit. The core only stores them; the SIP layer gives them their type.
typedef void* TSipKitHandle;

// Per-channel buffers of the recording engine; it allocates MAX_CHANNEL of each.
class CTalveroPacketBuffer;
class CTalveroRtpBuffer;

// ---------------------------------------------------------------- settings
struct TConfig {
    char szLanCardName[20];          // capture interface (SYSTEM/LEN), "eth0"
    int nAnnounceRecordIs;           // ANNOUNCE_RECORDING_YN, 0
    int nSipExpireThreadIs;          // SIP_EXPIRE_THREAD_YN, 1
    int nSipDisplayNameToCoIs;       // SIP_DISPLAYNAME_TO_CO_YN, 0
    int nRvSipLogIs;                 // RV_SIP_LOG_YN, 0
    int nAliveCheckLogIs;            // ALIVE_CHECK_LOG_YN, 0
    char szCombinationFileName[10];  // FILENAME_PATTERN, " "
    char szAddTempDirName[50];       // "_Temp", set by main
    char szSoxOption[50];            // SOX_OPTION, "-e gsm-full-rate"
    char szLogFolder[256];           // LOG_FOLDER, "/usr/talvero/log"
    int nLogDeleteDay;               // LOG_DELETE_DAY, 200
    int nLogWriteIs;                 // SYSTEM/SIP_LOG, 0
    int nTraceLogIs;                 // TRACE_LOG_YN, 1
    char szZelkVersion[10];          // ZELK_VERSION, empty
    char szSrtpKey[64];              // SRTP_KEY: ZELK's own SRTP master key and salt, base64 (secret)
};

// ZELK's SRTP key when SRTP_KEY is not set: 40 base64 characters, a 16-byte master key and
// a 14-byte master salt. It goes into every SDP answer and protects the announcements.
inline constexpr char DEFAULT_SRTP_KEY[] = "Qx7vLmTz2RkWp9HsNa4GdYc8JbFe3UoXi6VtMq5E";

// ---------------------------------------------------------------- channels
struct MonitorClient {
    int MonFlag;         // 1 when the slot holds a listener
    char IPAddress[20];  // the listener's IPv4 address text
};

// State of one recording channel.
struct SonmarChinfo {
    char REC_DATE[9];
    char REC_RTIME[3];
    char CH_NUM[5];
    char EXT_NUM[15];
    char REC_TIME[7];
    char BG_CODE[6];
    char MG_CODE[6];
    char SG_CODE[6];
    char BG_NAME[100];
    char MG_NAME[100];
    char SG_NAME[100];
    char CALL_ID2[30];
    char CALL_ID3[30];
    char CUST_NAME[100];
    char CUST_PHONE2[50];
    char CUST_PHONE3[50];
    char CALL_KIND1[2];
    char CALL_KIND2[2];
    char CALL_STIME[7];
    char CALL_ETIME[7];
    char CALL_TTIME[7];
    char SELFDIS_YN[2];
    char V_SYS_CODE[6];
    char V_HDD_FLAG[2];
    char LISTEN_URL[200];
    char V_FILENAME[100];
    char M_FILENAME[100];
    char G_FILENAME[100];
    char S_SYS_CODE[6];
    char S_HDD_FLAG[2];
    char SCREEN_URL[200];
    char S_FILENOEXT[100];
    char S_FILENAME[100];
    char T_SYS_CODE[6];
    char T_HDD_FLAG[2];
    char TEXT_URL[200];
    char T_FILENAME[100];
    char USER_ID[50];
    char USER_NAME[100];
    char CALL_ID1[100];
    char CUST_PHONE1[50];
    char REC_VISIBLE[2];
    int BEGIN_TIME;
    int END_TIME;
    int NOW_RECORD;
    char EXT_IP[20];
    char RECEIPT_NUM[51];
    int PART_START;
    int PART_END;
    int PART_YN;
    char NOW_STATUS[2];
    int STATUS_START_TIME;
    int STATUS_ING_TIME;
    int MARKING1;
    int MARKING2;
    int MARKING3;
    int MARKING4;
    char EXT_MAC[20];
    char EXT_KEY[20];
    char EXT_AGT_IP[20];
    char REC_KIND[2];
    char TMP_FILE_PATH[200];
    char M_TMP_FILE_PATH[200];
    char G_TMP_FILE_PATH[200];
    char CLI_FILE_PATH[200];
    char SCE_FILE_PATH[200];
    int DELETE_YN;
    char CUST_TEMP[50];
    char CALLID[100];
    int SIGNAL_END;
    int BLOCK_YN;
    int AVAIL_TIME;
    MonitorClient monclient[MAX_MONCLIENT];
    char VDO_FILE_PATH[200];
    char VDO_URL[200];
    int VOC_CHECK;
    unsigned int RTP_COUNT;
    char PARTNAME[200];
    int PortNo;
    int RemotePortNo;
    FILE* rFIle;
    int AUTO_REC;
    int ZELK_REC;
    int LOG_YN;
    int REC_YN;
    int SRTP_YN;
    char RTPKEY[64];
    char FRTPKEY[64];
    unsigned int SSRC;
    int MON;
    int NOWSTATUS;
    int INITRTP;
    int sysindex;
    int chindex;
    int SECRET;
    char CO_NUM[50];
    char DID_NUM[50];
    int VOICE_SEND;
    TSipKitHandle g_pRtpSession;
    TSipKitHandle g_pRtcpSession;
    TSipKitHandle g_hCallLeg;
    char ANNOUNCE_IP[30];
    uint16_t last_rtp_send_seqno;
    uint32_t last_rtp_send_timestamp;  // of the last announcement packet in this call
    int FLAG_ACK_WAIT;
    int ACK_CHK_START_TIME;
    int ACK_CHK_DURING_TIME;
    int nRtpOpenPortNo;
    int PAUSE_YN;
    char szPacketFileName[100];
    char INDEX_CODE[20];  // the code FindChannelByIndex matches; no loader fills it
};

// Extension number of one channel: the copy the SIP code searches.
struct SonmarExinfo {
    char EXT_NUM[15];
};

// Customer and memo fields of a channel's current call.
struct SubSonmarChinfo {
    char CUST_SOCIAL_NUM[15];
    char CONTRACT_NUM[15];
    char COUNSEL_CODE[15];
    char COUNSEL_CONTENT[500];
    char CUST_ADDRESS[200];
    char BUFFER1[100];
    char BUFFER2[100];
    char BUFFER3[100];
    char REC_MEMO[1000];
    char R_CUST_ID[30];
    char R_REGI_DATE[30];
    char R_MANAGER[30];
};

// Capture-side state of one channel.
struct SonmarInfo {
    char IPADDR[20];
    char PHONE_NUM[10];
    int RTP_YN;
    int CODEC_TYPE;
    int SIG_CHK;
    unsigned int kcnt;
    unsigned int qcnt;
    char TMP_FILE_PATH[200];
};

// ---------------------------------------------------------------- users and organisation
struct SonmarUserInfo {
    char USER_ID[50];
    char USER_NAME[100];
    char BG_CODE[6];
    char MG_CODE[6];
    char SG_CODE[6];
    char BG_NAME[100];
    char MG_NAME[100];
    char SG_NAME[100];
    char EXT_NO[15];
    char REC_KIND[2];
    char EMP_ID[20];
    char CTI_ID[20];
};

struct SonmarBgInfo {
    char BG_CODE[6];
    char BG_NAME[100];
};

struct SonmarMgInfo {
    char BG_CODE[6];
    char MG_CODE[6];
    char MG_NAME[100];
};

struct SonmarSgInfo {
    char BG_CODE[6];
    char MG_CODE[6];
    char SG_CODE[6];
    char SG_NAME[100];
};

// One row of sm_sys_info.
struct SonmarServerInfo {
    char SERVER_CODE[6];
    char SERVER_IP[16];
};

// ---------------------------------------------------------------- GWBX modules
struct s_gvStack {
    TSipKitHandle hRvRegClientMgr;
    TSipKitHandle hRvCallLegMgr;
    TSipKitHandle hRvAuthenticatorMgr;
    TSipKitHandle hRvLog;
    TSipKitHandle hRvTransportMgr;
    TSipKitHandle hRvTlsServerEngine;
    TSipKitHandle hRvTlsClientEngine;
    TSipKitHandle hRvAppConn;
    TSipKitHandle hRvConn;
    TSipKitHandle hRvFrom;
    TSipKitHandle hRvTo;
    TSipKitHandle hRvExpires;
    TSipKitHandle hRvContact1;
    TSipKitHandle hRvContact2;
    TSipKitHandle hRvRegistrar;
    TSipKitHandle hRvRegClient;
    uint16_t g_port;
    uint16_t g_portTls;
    char g_pRegFrom[2048];
    char g_pRegTo[2048];
    char g_pRegistrar[2048];
    char g_pContact1[2048];
    char desired_id[10];
    char desired_number[10];
    char pass[21];  // secret: never logged in clear
    char tot_ch[5];
    char mpb[20];
    int SYSTEM_ID;
    char SYSTEM_CODE[10];
    int g_TLS;
    int lastMsgTime;
    int siplogin;
    int expire_time;
    int STATUS_PING_TIME;
    int loginTime;
    int syslogin;
    int login_err;
    int ext_cnt;
    bool registeredYnSinceStartup;
    bool bRetrySIPConnection;
    bool bResetSIPConnection;
    bool bFirstRegister;
    bool bSecondRegister;
    bool bUnauthorized;
    bool bSetExpireTime;
};

// ---------------------------------------------------------------- process record
struct TGlobalVariable {
    CTalveroPacketBuffer* PktBuffer;  // MAX_CHANNEL entries, owned by the recording engine
    CTalveroRtpBuffer* RtpBuffer;     // MAX_CHANNEL entries, owned by the recording engine
    int nArgIndex[MAX_EVENT_LIST];
    pthread_mutex_t Lock_Event[MAX_EVENT_LIST];
    pthread_mutex_t Lock_CallBack;  // held by the CTI callback for each whole callback
    TSipKitHandle hRvAppPool;
    TSipKitHandle hRvStackMgr;
    bool bRvSipStackConstruct;
};

// ---------------------------------------------------------------- the globals
extern TConfig GConfig;
extern char bKeepAlive[2];     // SYSTEM/IPKTS_KEEP_ALIVE_CHECK, "N"
extern char SYSTEM_IP[20];     // own address as found in sm_sys_info_zelk
extern char SERVER_CODE[10];   // own system identifier
extern int GW_COUNT;

// Database settings of the recorder's .cfg file (Sonmar_Load_Inifile); the connections use
// pghost .. pgpass, not these.
extern char DB_IP[256];
extern char DB_DSN[256];
extern char DB_USER[256];
extern char DB_PASS[256];  // secret: never logged

extern SonmarChinfo SonmarCH[MAX_CHANNEL];
extern SonmarExinfo SonmarEX[MAX_CHANNEL];
extern SubSonmarChinfo SSonmarCH[MAX_CHANNEL];
extern SonmarInfo SONMAR_CH[MAX_CHANNEL];
extern SonmarUserInfo SonmarUSER[MAX_USER];
extern SonmarBgInfo SonmarBG[MAX_ORG];
extern SonmarMgInfo SonmarMG[MAX_ORG];
extern SonmarSgInfo SonmarSG[MAX_ORG];
extern SonmarServerInfo SonmarSer[MAX_SERVER];
extern s_gvStack gvStack[MAX_GWBX];
extern TGlobalVariable GV;

extern int TOTAL_LINE;
extern int TOTAL_USER;
extern int TOTAL_BG;
extern int TOTAL_MG;
extern int TOTAL_SG;

// Connection parameters of every database connection (from the database settings).
extern char pghost[256];
extern char pgport[256];
extern char pgoptions[256];
extern char dbname[256];
extern char pguser[256];
extern char pgpass[256];  // secret: never logged

// Own identity for the SIP User-Agent and the CTI registration.
extern char myip[10];      // SYSTEM_IP as eight lower-case hex digits
extern char sMacAddr[64];  // capture interface's hardware address, 12 upper-case hex digits
