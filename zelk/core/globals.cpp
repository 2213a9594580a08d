// The process-wide records of ZELK, zero-filled at start.
#include "SonmarConf.h"
#include "zelkcore.h"

TConfig GConfig;
char bKeepAlive[2];
char SYSTEM_IP[20];
char SERVER_CODE[10];
int GW_COUNT;
char DB_IP[256];
char DB_DSN[256];
char DB_USER[256];
char DB_PASS[256];

// Indexed by channel number, with 0 left unused by loads and lookups. SonmarEX, SSonmarCH and
// SONMAR_CH are parallel to SonmarCH by index.
SonmarChinfo SonmarCH[MAX_CHANNEL];
SonmarExinfo SonmarEX[MAX_CHANNEL];
SubSonmarChinfo SSonmarCH[MAX_CHANNEL];
SonmarInfo SONMAR_CH[MAX_CHANNEL];
SonmarUserInfo SonmarUSER[MAX_USER];
SonmarBgInfo SonmarBG[MAX_ORG];
SonmarMgInfo SonmarMG[MAX_ORG];
SonmarSgInfo SonmarSG[MAX_ORG];
SonmarServerInfo SonmarSer[MAX_SERVER];
s_gvStack gvStack[MAX_GWBX];
TGlobalVariable GV;

// Channels 1 to TOTAL_LINE are valid. The other tables are valid from 0 to their count minus 1.
int TOTAL_LINE;
int TOTAL_USER;
int TOTAL_BG;
int TOTAL_MG;
int TOTAL_SG;

// Filled by SetConnectionParams and read by ZelkConnect at every connect.
char pghost[256];
char pgport[256];
char pgoptions[256];
char dbname[256];
char pguser[256];
char pgpass[256];

char myip[10];
char sMacAddr[64];

PGconn* conn;
PGconn* dummyconn;
PGconn* logconn;
std::mutex GLock_Conn;
std::mutex GLock_CallLeg;
