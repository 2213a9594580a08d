// The directory loaders and lookups over rows: channel numbering over known systems only,
// the ACR/Y flags with NULLs, expiry defaults, capacity limits that keep the first rows,
// organisation names, user binding by extension, the channel reset and the lookups.
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Two modules: index 0 at 192.0.2.20 (system GW001), index 1 at 192.0.2.30 (GW002).
void TwoModules()
{
    ResetCoreState();
    ApplySipAccountRows({{"192.0.2.20", "2000", "pw", "0", "5060"}, {"192.0.2.30", "3000", "pw", "0", "5062"}});
    // The expiry column covers a set value (1800), zero and an empty text. ModuleSystemsAndExpiry
    // expects 0 to become 3600, as its log line shows.
    ApplySysInfoRows({{"GW001", "192.0.2.20", "1800"}, {"GW002", "192.0.2.30", "0"}, {"GW009", "192.0.2.99", ""}});
}

// Builds one channel row in the nine-column order the channel loader reads: number, system code,
// extension, MAC, key, IP, then the auto, record and log flags. The flags default to not-ACR,
// record and log.
std::vector<std::string> Ch(const std::string& num, const std::string& sys, const std::string& ext,
                            const std::string& autoYn = "N", const std::string& recYn = "Y",
                            const std::string& logYn = "Y")
{
    return {num, sys, ext, "MAC" + ext, "KEY", "192.0.2.1" + num, autoYn, recYn, logYn};
}

TEST(ZelkDirectoryTest, ModuleSystemsAndExpiry)
{
    TwoModules();
    EXPECT_STREQ(gvStack[0].SYSTEM_CODE, "GW001");
    EXPECT_EQ(gvStack[0].expire_time, 1800);
    EXPECT_STREQ(gvStack[1].SYSTEM_CODE, "GW002");
    EXPECT_EQ(gvStack[1].expire_time, 3600);  // 0 means one hour
    // SonmarSer is filled from entry 1 in row order, so GW001 sits at 1 and GW009 at 3.
    EXPECT_STREQ(SonmarSer[1].SERVER_CODE, "GW001");
    EXPECT_STREQ(SonmarSer[3].SERVER_IP, "192.0.2.99");
    EXPECT_STREQ(SonmarSer[0].SERVER_CODE, "");  // filled from entry 1
    EXPECT_NE(PrintLogText().find("Set default expire time. DB[0] Set[3600]"), std::string::npos);
}

TEST(ZelkDirectoryTest, MoreSystemRowsThanTheTableStillReachTheirModules)
{
    ResetCoreState();
    TDbRows accounts, systems;
    // Twelve systems against a SonmarSer that keeps nine rows from entry 1. S0 to S8 fill entries
    // 1 to 9 and S9 onward are logged as not kept, but all twelve modules still get their system
    // code.
    for (int i = 0; i < 12; ++i) {
        std::string ip = Cat("10.0.0.", i), code = Cat("S", i);
        accounts.push_back({ip, "id", "pw", "0", "5060"});
        systems.push_back({code, ip, "600"});
    }
    ApplySipAccountRows(accounts);
    ApplySysInfoRows(systems);
    // Entry 1 holds S0, so entry 9 holds the ninth row, S8.
    EXPECT_STREQ(SonmarSer[9].SERVER_CODE, "S8");  // nine rows kept, from entry 1
    EXPECT_STREQ(gvStack[11].SYSTEM_CODE, "S11");
    EXPECT_NE(PrintLogText().find("sm_sys_info table full (9). Row not kept: CODE[S9]"), std::string::npos);
}

TEST(ZelkDirectoryTest, ChannelsAreNumberedDenselyOverKnownSystems)
{
    TwoModules();
    // Channels take indexes 1, 2, 3 … in row order, skipping the GW999 row, so the five rows give
    // four channels. CH_NUM keeps the row's own number ("3", "9") rather than the index.
    ApplyChannelRows({
        Ch("1", "GW001", "2001", "ACR"),
        Ch("2", "GW999", "2099"),                // unknown system: skipped
        Ch("3", "GW002", "3001", "Y", "Y", "Y"), // NULL r_auto_yn reads as "Y": not ACR
        Ch("9", "GW001", "2002", "ACR", "N", "N"),
        Ch("10", "GW001", "200345678901234", "ACRX"),  // a 15-character extension is cut to 14
    });
    ASSERT_EQ(TOTAL_LINE, 4);
    EXPECT_STREQ(SonmarCH[1].EXT_NUM, "2001");
    EXPECT_STREQ(SonmarCH[2].EXT_NUM, "3001");
    EXPECT_STREQ(SonmarCH[2].CH_NUM, "3");
    EXPECT_STREQ(SonmarCH[3].CH_NUM, "9");
    EXPECT_EQ(SonmarCH[1].AUTO_REC, 1);
    EXPECT_EQ(SonmarCH[2].AUTO_REC, 0);
    EXPECT_EQ(SonmarCH[4].AUTO_REC, 0);  // only the whole "ACR"
    EXPECT_EQ(SonmarCH[3].REC_YN, 0);
    EXPECT_EQ(SonmarCH[3].LOG_YN, 0);
    EXPECT_EQ(SonmarCH[2].REC_YN, 1);
    EXPECT_STREQ(SonmarCH[4].EXT_NUM, "20034567890123");
    EXPECT_STREQ(SonmarEX[4].EXT_NUM, "20034567890123");
    // SONMAR_CH's PHONE_NUM holds only the first nine characters of the 14-character extension.
    EXPECT_STREQ(SONMAR_CH[4].PHONE_NUM, "200345678");
    EXPECT_STREQ(SONMAR_CH[1].IPADDR, "192.0.2.11");
    EXPECT_STREQ(SonmarCH[2].V_SYS_CODE, "GW002");
    EXPECT_STREQ(SonmarCH[2].S_SYS_CODE, "GW002");
    EXPECT_STREQ(SonmarCH[2].T_SYS_CODE, "GW002");
    // Position among the module's channels.
    EXPECT_EQ(SonmarCH[1].sysindex, 0);
    // chindex counts from 1 within a module in channel order. Channel 4 is GW001's third channel
    // after channels 1 and 3, hence 3, and ext_cnt for GW001 is 3.
    EXPECT_EQ(SonmarCH[1].chindex, 1);
    EXPECT_EQ(SonmarCH[2].sysindex, 1);
    EXPECT_EQ(SonmarCH[2].chindex, 1);
    EXPECT_EQ(SonmarCH[4].chindex, 3);
    EXPECT_EQ(gvStack[0].ext_cnt, 3);
    EXPECT_EQ(gvStack[1].ext_cnt, 1);
    std::string log = PrintLogText();
    EXPECT_NE(log.find("continue SER_CODE[GW999]"), std::string::npos);
    EXPECT_NE(log.find("IDX[2] CH[2] EXT=[3001] (1)(1)"), std::string::npos);
    EXPECT_NE(log.find("TOTAL EXTENSION = [4]"), std::string::npos);
}

TEST(ZelkDirectoryTest, AReloadResetsLoadedChannelsAndCountsAgain)
{
    // No guard is installed here, so a reload treats every channel as idle.
    TwoModules();
    // Two channels are loaded, then call state is written into channel 1 and its companion
    // SSonmarCH record. The reload with one row must drop channel 2, recount ext_cnt from 2 to 1
    // and clear that call state.
    ApplyChannelRows({Ch("1", "GW001", "2001"), Ch("2", "GW001", "2002")});
    strcpy(SonmarCH[1].CALL_ID1, "abc@host");
    strcpy(SSonmarCH[1].REC_MEMO, "memo");
    ApplyChannelRows({Ch("1", "GW001", "2001")});
    EXPECT_EQ(TOTAL_LINE, 1);
    EXPECT_EQ(gvStack[0].ext_cnt, 1);
    EXPECT_STREQ(SonmarCH[1].CALL_ID1, "");
    EXPECT_STREQ(SSonmarCH[1].REC_MEMO, "");
}

// Channels the guard reports as recording a call, and the channels it was asked about.
bool g_bInCall[MAX_CHANNEL];
std::vector<int> g_Guarded;
// The guard hands the loader's callback the channel and whether it is in a call, synchronously,
// with the loader's own context. The bounds check keeps g_bInCall from being indexed with 0 or an
// out-of-range channel.
void TestGuard(int ch, TChannelLoadFn fn, void* ctx)
{
    g_Guarded.push_back(ch);
    fn(ch, ch > 0 && ch < MAX_CHANNEL && g_bInCall[ch], ctx);
}

// Installs the test guard for one test, and the destructor removes it. A failed ASSERT still
// returns through the destructor, so later tests run without a guard.
struct ReloadGuardScope {
    ReloadGuardScope()
    {
        memset(g_bInCall, 0, sizeof g_bInCall);
        g_Guarded.clear();
        SetChannelReloadGuard(TestGuard);
    }
    ~ReloadGuardScope() { SetChannelReloadGuard(nullptr); }
};

TEST(ZelkDirectoryTest, AReloadKeepsTheCallOfAChannelBeingRecorded)
{
    TwoModules();
    ReloadGuardScope guard;
    ApplyChannelRows({Ch("1", "GW001", "2001"), Ch("2", "GW001", "2002"), Ch("3", "GW001", "2003")});
    // Fills the call-related fields of a channel and marks it as recording. Ports follow 6300 + 2
    // × (ch − 1), so channel 1 gets 6300 and channel 3 gets 6304.
    auto call = [](int ch) {
        SonmarChinfo& c = SonmarCH[ch];
        strcpy(c.CALL_ID1, "call@host");
        c.PortNo = 6300 + 2 * (ch - 1);
        c.RemotePortNo = 40000;
        c.MON = 1;
        c.monclient[0].MonFlag = 1;
        strcpy(c.monclient[0].IPAddress, "192.0.2.40");
        strcpy(c.NOW_STATUS, "5");
        strcpy(SSonmarCH[ch].BUFFER1, "buf");
        g_bInCall[ch] = true;
    };
    call(1);
    call(3);
    strcpy(SonmarCH[2].CALL_ID1, "idle@host");

    // Same extensions, new settings: the recorded calls stay, their settings change.
    ApplyChannelRows({Ch("1", "GW001", "2001", "ACR", "Y", "N"), Ch("2", "GW001", "2002", "ACR"),
                      Ch("3", "GW001", "2003", "ACR")});
    EXPECT_EQ(TOTAL_LINE, 3);
    EXPECT_STREQ(SonmarCH[1].CALL_ID1, "call@host");
    EXPECT_EQ(SonmarCH[1].PortNo, 6300);
    EXPECT_EQ(SonmarCH[1].RemotePortNo, 40000);
    EXPECT_EQ(SonmarCH[1].MON, 1);
    EXPECT_STREQ(SonmarCH[1].monclient[0].IPAddress, "192.0.2.40");
    EXPECT_STREQ(SonmarCH[1].NOW_STATUS, "5");
    EXPECT_STREQ(SSonmarCH[1].BUFFER1, "buf");
    EXPECT_EQ(SonmarCH[1].AUTO_REC, 1);
    EXPECT_EQ(SonmarCH[1].LOG_YN, 0);
    EXPECT_STREQ(SonmarCH[2].CALL_ID1, "");  // idle: reset as ever
    EXPECT_EQ(SonmarCH[2].AUTO_REC, 1);
    EXPECT_EQ(gvStack[0].ext_cnt, 3);
    EXPECT_EQ(SonmarCH[3].chindex, 3);
    EXPECT_NE(PrintLogText().find("CH[1] EXT[2001] is recording a call: settings reloaded, the call stays"),
              std::string::npos);

    // A row of another extension at channel 1, and channel 3 gone: both recorded calls keep
    // their channels (the BYE still finds channel 3), the idle channel 2 takes its new row.
    ApplyChannelRows({Ch("1", "GW001", "2101"), Ch("2", "GW001", "2102")});
    // Channel 3 has no row now but is still recording, so TOTAL_LINE stays 3. Channel 1 keeps
    // extension 2001 and its call instead of taking row 2101. ext_cnt counts only channel 2, the
    // one row actually loaded.
    EXPECT_EQ(TOTAL_LINE, 3);
    EXPECT_STREQ(SonmarCH[1].EXT_NUM, "2001");
    EXPECT_STREQ(SonmarEX[1].EXT_NUM, "2001");
    EXPECT_STREQ(SonmarCH[1].CALL_ID1, "call@host");
    EXPECT_STREQ(SonmarCH[2].EXT_NUM, "2102");
    EXPECT_STREQ(SonmarCH[3].EXT_NUM, "2003");
    EXPECT_STREQ(SonmarCH[3].CALL_ID1, "call@host");
    EXPECT_EQ(FindChannelByCallID("call@host"), 1);
    EXPECT_EQ(gvStack[0].ext_cnt, 1);  // only the row that was loaded
    EXPECT_NE(PrintLogText().find("CH[1] EXT[2001] is recording a call: kept until a reload after the call, row "
                                  "EXT[2101] not loaded"),
              std::string::npos);

    // Once the calls are over, the next reload loads the rows and the table shrinks.
    g_bInCall[1] = g_bInCall[3] = false;
    g_Guarded.clear();
    ApplyChannelRows({Ch("1", "GW001", "2101"), Ch("2", "GW001", "2102")});
    EXPECT_EQ(TOTAL_LINE, 2);
    EXPECT_STREQ(SonmarCH[1].EXT_NUM, "2101");
    EXPECT_STREQ(SonmarCH[1].CALL_ID1, "");
    EXPECT_EQ(SonmarCH[1].MON, 0);
    EXPECT_EQ(g_Guarded, (std::vector<int>{1, 2, 3}));  // every channel passed the guard
}

TEST(ZelkDirectoryTest, AReloadBelowAChannelInACallEmptiesTheIdleChannelsBetween)
{
    TwoModules();
    ReloadGuardScope guard;
    ApplyChannelRows({Ch("1", "GW001", "2001"), Ch("2", "GW001", "2002"), Ch("3", "GW001", "2003"),
                      Ch("4", "GW001", "2004")});
    // Only channel 3 is recording when the reload brings one row. TOTAL_LINE must stretch to 3 to
    // keep that call, channel 2 between is emptied in both SonmarCH and SonmarEX, and channel 4
    // falls outside TOTAL_LINE, so lookups miss 2002 and 2004.
    g_bInCall[3] = true;
    ApplyChannelRows({Ch("1", "GW001", "2001")});
    EXPECT_EQ(TOTAL_LINE, 3);
    EXPECT_STREQ(SonmarCH[2].EXT_NUM, "");  // no stale row left in the loops
    EXPECT_STREQ(SonmarEX[2].EXT_NUM, "");
    EXPECT_EQ(FindChannelByDN("2002"), 0);
    EXPECT_EQ(FindChannelByDN("2003"), 3);
    EXPECT_EQ(FindChannelByDN("2004"), 0);
}

TEST(ZelkDirectoryTest, MoreChannelsThanTheTableKeepsTheFirst)
{
    TwoModules();
    TDbRows rows;
    // Five rows more than the table. Index 0 is never a channel, so MAX_CHANNEL − 1 rows load and
    // the last kept extension is 10000 + 599 = 10599 by the logged count.
    for (int i = 1; i <= MAX_CHANNEL + 5; ++i)
        rows.push_back(Ch(std::to_string(i), "GW001", std::to_string(10000 + i)));
    ApplyChannelRows(rows);
    EXPECT_EQ(TOTAL_LINE, MAX_CHANNEL - 1);
    EXPECT_STREQ(SonmarCH[MAX_CHANNEL - 1].EXT_NUM, "10599");
    EXPECT_NE(PrintLogText().find("Channel table full (599). Row not loaded: CH[600] EXT[10600]"), std::string::npos);
}

TEST(ZelkDirectoryTest, UsersGetTheirOrganisationNames)
{
    ResetCoreState();
    ApplyBgRows({{"B01", "Head Office"}, {"B02", "Branch"}});
    // Middle units are keyed by the pair (top code, middle code), and the lowest units by all
    // three codes. That is why the same M01 gives different names under B01 and B02, and why u4
    // under the unknown B09 gets no middle name.
    ApplyMgRows({{"B01", "M01", "Service"}, {"B02", "M01", "Branch Service"}});
    ApplySgRows({{"B01", "M01", "S01", "Team A"}, {"B02", "M01", "S01", "Branch Team"}});
    ApplyUserRows({
        {"u1", "One", "B01", "M01", "S01", "2001", "E1", "C1"},
        {"u2", "Two", "B02", "M01", "S01", " ", " ", " "},
        {"u3", "Three", "B01", "M09", "S01", "2003", "E3", "C3"},  // unknown middle unit
        {"u4", "Four", "B09", "M01", "S01", "", "", ""},           // unknown top unit
    });
    ASSERT_EQ(TOTAL_USER, 4);
    EXPECT_EQ(TOTAL_BG, 2);
    EXPECT_STREQ(SonmarUSER[0].BG_NAME, "Head Office");
    EXPECT_STREQ(SonmarUSER[0].MG_NAME, "Service");
    EXPECT_STREQ(SonmarUSER[0].SG_NAME, "Team A");
    EXPECT_STREQ(SonmarUSER[1].MG_NAME, "Branch Service");  // the pair of codes decides
    EXPECT_STREQ(SonmarUSER[1].SG_NAME, "Branch Team");
    EXPECT_STREQ(SonmarUSER[1].EXT_NO, " ");
    EXPECT_STREQ(SonmarUSER[2].BG_NAME, "Head Office");
    EXPECT_STREQ(SonmarUSER[2].MG_NAME, "");
    EXPECT_STREQ(SonmarUSER[2].SG_NAME, "");
    EXPECT_STREQ(SonmarUSER[3].BG_NAME, "");
    EXPECT_STREQ(SonmarUSER[3].MG_NAME, "");  // a middle unit needs its top unit's code too
    EXPECT_STREQ(SonmarUSER[0].EMP_ID, "E1");
    EXPECT_STREQ(SonmarUSER[0].CTI_ID, "C1");
    EXPECT_STREQ(SonmarUSER[0].REC_KIND, "");
}

TEST(ZelkDirectoryTest, OrganisationAndUserTablesKeepTheirFirstRows)
{
    ResetCoreState();
    TDbRows bg, users;
    // MAX_ORG + 2 organisation rows and MAX_USER + 2 user rows. Each table keeps its first rows up
    // to its limit, so B0 to B99 and user0 to user1499 stay by the logged counts.
    for (int i = 0; i < MAX_ORG + 2; ++i)
        bg.push_back({Cat("B", i), Cat("Unit ", i)});
    for (int i = 0; i < MAX_USER + 2; ++i)
        users.push_back({Cat("user", i), "N", "B0", "", "", "", "", ""});
    ApplyBgRows(bg);
    ApplyUserRows(users);
    EXPECT_EQ(TOTAL_BG, MAX_ORG);
    EXPECT_EQ(TOTAL_USER, MAX_USER);
    EXPECT_STREQ(SonmarUSER[MAX_USER - 1].USER_ID, "user1499");
    std::string log = PrintLogText();
    EXPECT_NE(log.find("sm_bg_info table full (100). Row not loaded: BG[B100]"), std::string::npos);
    EXPECT_NE(log.find("sm_ruser_info table full (1500). Row not loaded: ID[user1501]"), std::string::npos);
}

TEST(ZelkDirectoryTest, UsersAreBoundToChannelsByExtension)
{
    TwoModules();
    // Channel 3's extension is a single blank, which a user's blank extension then matches like
    // any other text.
    ApplyChannelRows({Ch("1", "GW001", "2001"), Ch("2", "GW001", "2002"), Ch("3", "GW001", " ")});
    ApplyBgRows({{"B01", "Head Office"}});
    ApplyUserRows({
        {"nobody", "Empty", "B01", "", "", "", "", ""},
        {"first", "First", "B01", "", "", "2001", "", ""},
        {"second", "Second", "B01", "", "", "2001", "", ""},
        {"blank", "Blank", "B01", "", "", " ", "", ""},
    });
    strcpy(SonmarCH[2].USER_NAME, "kept");
    // Binding compares extension text exactly. "first" and "second" both name 2001 and the earlier
    // row wins. "nobody" with an empty extension matches no channel, and channel 2's preset name
    // survives because no user names 2002.
    MatchingChannelInfo();
    EXPECT_STREQ(SonmarCH[1].USER_ID, "first");  // the earlier user wins
    EXPECT_STREQ(SonmarCH[1].USER_NAME, "First");
    EXPECT_STREQ(SonmarCH[1].BG_NAME, "Head Office");
    EXPECT_STREQ(SonmarCH[2].USER_NAME, "kept");  // no user: unchanged
    EXPECT_STREQ(SonmarCH[3].USER_ID, "blank");  // a blank is an extension text like any other

    // FindLoginID returns 1 after copying the named user's details into the given channel, except
    // USER_ID. It returns -1 for an unknown user or a channel index of MAX_CHANNEL.
    EXPECT_EQ(FindLoginID("second", 2), 1);
    EXPECT_STREQ(SonmarCH[2].USER_NAME, "Second");
    EXPECT_STREQ(SonmarCH[2].USER_ID, "");  // left to the caller
    EXPECT_EQ(FindLoginID("missing", 2), -1);
    EXPECT_EQ(FindLoginID("second", MAX_CHANNEL), -1);
}

TEST(ZelkDirectoryTest, Lookups)
{
    TwoModules();
    // Channels 2 and 3 share extension 2002, so FindChannelByDN returning 2 shows the lower
    // channel is found first.
    ApplyChannelRows({Ch("1", "GW001", "2001"), Ch("2", "GW001", "2002"), Ch("3", "GW001", "2002")});
    SonmarCH[1].PortNo = 6300;
    SonmarCH[1].RemotePortNo = 40000;
    SonmarCH[2].PortNo = 6302;
    SonmarCH[2].RemotePortNo = 40002;
    strcpy(SonmarCH[2].CALL_ID1, "abc123@192.0.2.20");
    strcpy(SonmarCH[2].USER_ID, "agent");

    EXPECT_EQ(FindChannelByDN("2002"), 2);
    // The DN lookups need the whole extension: "200" finds nothing. They report no match as 0,
    // while the port, agent and index lookups report -1.
    EXPECT_EQ(FindChannelByDN("200"), 0);
    EXPECT_EQ(FindChannelByDN("9999"), 0);
    EXPECT_EQ(FindChannelByDN2("2001"), 1);
    EXPECT_EQ(FindChannelByDN2(""), 0);
    EXPECT_EQ(FindChannelByPortNo(6302, 40002), 2);
    EXPECT_EQ(FindChannelByPortNo(6302, 40000), -1);
    // With the remote port left out, only the local port is compared.
    EXPECT_EQ(FindChannelByPortNo(6300), 1);
    EXPECT_EQ(FindChannelByPortNo(7000), -1);
    EXPECT_EQ(FindChannelByCallID("abc123"), 2);  // the given text is a prefix of the Call-ID
    EXPECT_EQ(FindChannelByCallID("abc123@192.0.2.20-more"), 0);
    EXPECT_EQ(FindChannelByCallID(""), 0);  // an empty Call-ID never matches
    EXPECT_EQ(FindChannelByCallID(nullptr), 0);
    EXPECT_EQ(FindChannelByAgent("agent"), 2);
    EXPECT_EQ(FindChannelByAgent(""), -1);
    // The index code: no loader fills it, so nothing matches until it is set.
    EXPECT_EQ(FindChannelByIndex("IDX7"), -1);
    strcpy(SonmarCH[3].INDEX_CODE, "IDX7");
    strcpy(SonmarCH[2].INDEX_CODE, "IDX70");
    EXPECT_EQ(FindChannelByIndex("IDX7"), 3);
    EXPECT_EQ(FindChannelByIndex("IDX"), -1);
    EXPECT_EQ(FindChannelByIndex(""), -1);  // the empty code of every channel names none
    EXPECT_EQ(FindChannelByIndex(nullptr), -1);
    // Entries above TOTAL_LINE are outside every lookup.
    strcpy(SonmarCH[4].EXT_NUM, "2004");
    strcpy(SonmarCH[4].INDEX_CODE, "IDX4");
    EXPECT_EQ(FindChannelByDN("2004"), 0);
    EXPECT_EQ(FindChannelByIndex("IDX4"), -1);
}

TEST(ZelkDirectoryTest, ChannelResetClearsTheCallAndKeepsTheRest)
{
    ResetCoreState();
    // Fills channel 7 with call fields that SonmarChinit must clear, next to fields it must keep.
    // Channel 8's companion record shows that only the given index is touched.
    SonmarChinfo& ch = SonmarCH[7];
    strcpy(ch.EXT_NUM, "2007");
    strcpy(ch.CALL_ID1, "call");
    strcpy(ch.RTPKEY, "key");
    strcpy(ch.CO_NUM, "0212345678");
    strcpy(ch.S_FILENOEXT, "stem");   // not among the reset fields
    strcpy(ch.PARTNAME, "part");
    ch.NOW_RECORD = 1;
    ch.PortNo = 6312;
    ch.SECRET = 1;
    ch.last_rtp_send_seqno = 77;
    ch.nRtpOpenPortNo = 6312;         // kept: the channel's session port
    ch.REC_YN = 1;
    ch.monclient[0].MonFlag = 1;
    strcpy(SSonmarCH[7].BUFFER1, "b1");
    strcpy(SSonmarCH[7].R_MANAGER, "m");
    strcpy(SSonmarCH[8].BUFFER1, "other");

    SonmarChinit(7);
    EXPECT_STREQ(ch.EXT_NUM, "");
    EXPECT_STREQ(ch.CALL_ID1, "");
    EXPECT_STREQ(ch.RTPKEY, "");
    EXPECT_STREQ(ch.CO_NUM, "");
    EXPECT_EQ(ch.NOW_RECORD, 0);
    EXPECT_EQ(ch.PortNo, 0);
    EXPECT_EQ(ch.SECRET, 0);
    EXPECT_EQ(ch.last_rtp_send_seqno, 0);
    EXPECT_STREQ(ch.S_FILENOEXT, "stem");
    EXPECT_STREQ(ch.PARTNAME, "part");
    EXPECT_EQ(ch.nRtpOpenPortNo, 6312);
    EXPECT_EQ(ch.REC_YN, 1);
    EXPECT_EQ(ch.monclient[0].MonFlag, 1);
    EXPECT_STREQ(SSonmarCH[7].BUFFER1, "");
    EXPECT_STREQ(SSonmarCH[7].R_MANAGER, "");
    EXPECT_STREQ(SSonmarCH[8].BUFFER1, "other");

    // Out-of-range indexes and a null record change nothing.
    strcpy(SonmarCH[0].EXT_NUM, "0");
    SonmarChinit(-1);
    SonmarChinit(MAX_CHANNEL);
    // The pointer overload is given null, which must change nothing.
    SonmarChinit(static_cast<SonmarChinfo*>(nullptr));
    EXPECT_STREQ(SonmarCH[0].EXT_NUM, "0");
    SonmarChinit(0);
    EXPECT_STREQ(SonmarCH[0].EXT_NUM, "");
}

}  // namespace
