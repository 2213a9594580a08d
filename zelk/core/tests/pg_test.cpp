// The loaders of one channel and one user against a real server (see with_cluster.sh): the
// row of an extension into its channel or a new one, through the reload guard, and the user
// row refreshed and bound again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>
#include <string>

#include "test_util.h"

namespace {

std::set<int> g_InCall;  // channels the test guard reports as recording a call

void TestGuard(int ch, TChannelLoadFn fn, void* ctx)
{
    fn(ch, g_InCall.count(ch) > 0, ctx);
}

class ZelkPgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("PGHOST") || !*getenv("PGHOST"))
            GTEST_SKIP() << "run through with_cluster.sh";
        SetConnectionParams();
        ResetCoreState();
        g_InCall.clear();
        SetChannelReloadGuard(TestGuard);
        Sql("delete from sm_ch_info; delete from sm_ruser_info; delete from sm_bg_info; delete from sm_mg_info;"
            "delete from sm_sg_info; delete from sm_sys_info");
        Sql("insert into sm_sys_info (r_sys_id, r_sys_ip, r_sys_ping) values ('GW001', '192.0.2.20', 600),"
            "('GW002', '192.0.2.30', 600)");
        Sql("insert into sm_ch_info values (1, 'GW001', '2001', 'm1', 'k1', '192.0.2.101', 'N', 'Y', 'Y'),"
            "(2, 'GW001', '2002', 'm2', 'k2', '192.0.2.102', 'N', 'Y', 'Y'),"
            "(3, 'GW002', '3001', 'm3', 'k3', '192.0.2.103', 'ACR', 'Y', 'Y')");
        Sql("insert into sm_bg_info values ('B1', 'Sales'), ('B2', 'Support')");
        Sql("insert into sm_ruser_info values ('kim', 'Kim', 'B1', '', '', '2001', 'e1', 'c1'),"
            "('park', 'Park', 'B2', '', '', '3001', 'e2', 'c2')");
        ApplySipAccountRows({{"192.0.2.20", "2000", "pw", "0", "5060"}, {"192.0.2.30", "3000", "pw", "0", "5062"}});
        ASSERT_EQ(DBGetChannelInfo(), 1);
        ASSERT_EQ(DBGetUserInfo(), 1);
        MatchingChannelInfo();
        ASSERT_EQ(TOTAL_LINE, 3);
    }
    void TearDown() override { SetChannelReloadGuard(nullptr); }

    static void Sql(const std::string& stmt)
    {
        PGconn* c = ZelkConnect();
        ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        PGresult* r = PQexec(c, stmt.c_str());  // several statements at once
        EXPECT_TRUE(ZelkResultOk(r)) << stmt << ": " << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
    }
};

TEST_F(ZelkPgTest, TheRowOfOneExtensionGoesIntoItsChannelOrANewOne)
{
    Sql("update sm_ch_info set r_auto_yn = 'ACR', r_ext_ip = '192.0.2.222' where r_ext_num = '2002'");
    Sql("insert into sm_ch_info values (9, 'GW002', '3009', 'm9', 'k9', '192.0.2.109', null, null, 'N'),"
        "(8, 'GW999', '2099', '', '', '', 'N', 'Y', 'Y'), (10, 'GW001', '3009', 'x', 'x', 'x', 'N', 'Y', 'Y')");
    strcpy(SonmarCH[2].CALL_ID1, "idle-leftover");

    // A known extension: its channel takes the row and keeps its place.
    EXPECT_EQ(DBGetChannelInfoByExt("2002"), 1);
    EXPECT_EQ(TOTAL_LINE, 3);
    EXPECT_EQ(SonmarCH[2].AUTO_REC, 1);
    EXPECT_STREQ(SonmarCH[2].EXT_IP, "192.0.2.222");
    EXPECT_STREQ(SonmarCH[2].CALL_ID1, "") << "an idle channel is reset";
    EXPECT_EQ(SonmarCH[2].sysindex, 0);
    EXPECT_EQ(SonmarCH[2].chindex, 2);
    EXPECT_EQ(gvStack[0].ext_cnt, 2);

    // A new extension (its first row by r_ch_num): appended as channel 4, last of its module.
    EXPECT_EQ(DBGetChannelInfoByExt("3009"), 1);
    EXPECT_EQ(TOTAL_LINE, 4);
    EXPECT_STREQ(SonmarCH[4].EXT_NUM, "3009");
    EXPECT_STREQ(SonmarEX[4].EXT_NUM, "3009");
    EXPECT_STREQ(SonmarCH[4].CH_NUM, "9");
    EXPECT_STREQ(SonmarCH[4].V_SYS_CODE, "GW002");
    EXPECT_EQ(SonmarCH[4].AUTO_REC, 0);  // NULL reads as "Y", not ACR
    EXPECT_EQ(SonmarCH[4].REC_YN, 1);
    EXPECT_EQ(SonmarCH[4].LOG_YN, 0);
    EXPECT_EQ(SonmarCH[4].sysindex, 1);
    EXPECT_EQ(SonmarCH[4].chindex, 2);
    EXPECT_EQ(FindChannelByDN("3009"), 4);
    // Loaded again: the same channel, not a fifth.
    EXPECT_EQ(DBGetChannelInfoByExt("3009"), 1);
    EXPECT_EQ(TOTAL_LINE, 4);
    EXPECT_EQ(SonmarCH[4].chindex, 2);

    // Nothing to load: no row, a row of no module's system, an empty extension.
    EXPECT_EQ(DBGetChannelInfoByExt("7777"), 0);
    EXPECT_EQ(DBGetChannelInfoByExt("2099"), 0);
    EXPECT_NE(PrintLogText().find("continue SER_CODE[GW999]"), std::string::npos);
    EXPECT_EQ(DBGetChannelInfoByExt(""), -1);
    EXPECT_EQ(DBGetChannelInfoByExt(nullptr), -1);
    EXPECT_EQ(TOTAL_LINE, 4);

    // A quote in the extension is a value, not SQL.
    EXPECT_EQ(DBGetChannelInfoByExt("2001' or '1'='1"), 0);
}

TEST_F(ZelkPgTest, AChannelRecordingACallKeepsItAndTakesOnlyTheSettings)
{
    strcpy(SonmarCH[1].CALL_ID1, "call-in-progress");
    SonmarCH[1].PortNo = 6300;
    g_InCall.insert(1);
    Sql("update sm_ch_info set r_rec_yn = 'N', r_ext_mac = 'newmac' where r_ext_num = '2001'");
    EXPECT_EQ(DBGetChannelInfoByExt("2001"), 1);
    EXPECT_STREQ(SonmarCH[1].CALL_ID1, "call-in-progress");
    EXPECT_EQ(SonmarCH[1].PortNo, 6300);
    EXPECT_EQ(SonmarCH[1].REC_YN, 0);
    EXPECT_STREQ(SonmarCH[1].EXT_MAC, "newmac");

    // The row now names the other module: the channel moves there, call and all.
    Sql("update sm_ch_info set r_sys_code = 'GW002' where r_ext_num = '2001'");
    EXPECT_EQ(DBGetChannelInfoByExt("2001"), 1);
    EXPECT_EQ(SonmarCH[1].sysindex, 1);
    EXPECT_STREQ(SonmarCH[1].CALL_ID1, "call-in-progress");
}

// Each module's channels hold the positions 1 .. ext_cnt once each, in channel order (the
// numbering of the extension list the module is sent), so that the CTI's lookup by module and
// position finds every one of them.
TEST_F(ZelkPgTest, AChannelMovedToAnotherModuleLeavesNoGapInEither)
{
    auto positions = [](int k) {
        std::vector<int> v;  // channel of each position, in channel order
        for (int ch = 1; ch <= TOTAL_LINE; ++ch)
            if (SonmarCH[ch].sysindex == k)
                v.push_back(SonmarCH[ch].chindex);
        return v;
    };
    auto lookup = [](int k, int pos) {  // as the CTI finds a channel
        for (int ch = 1; ch <= TOTAL_LINE; ++ch)
            if (SonmarCH[ch].sysindex == k && SonmarCH[ch].chindex == pos)
                return ch;
        return 0;
    };
    struct TMove {
        const char* ext;
        const char* module;
        bool inCall;
        std::vector<int> want0, want1;  // channels of module 0 and 1 by position
    };
    const TMove moves[] = {
        {"2001", "GW002", false, {2}, {1, 3}},
        {"2002", "GW002", true, {}, {1, 2, 3}},
        {"2001", "GW001", false, {1}, {2, 3}},
    };
    for (const TMove& m : moves) {
        SCOPED_TRACE(std::string(m.ext) + " to " + m.module);
        g_InCall.clear();
        if (m.inCall)
            g_InCall.insert(FindChannelByDN(m.ext));
        Sql(std::string("update sm_ch_info set r_sys_code = '") + m.module + "' where r_ext_num = '" + m.ext + "'");
        ASSERT_EQ(DBGetChannelInfoByExt(m.ext), 1);
        EXPECT_EQ(TOTAL_LINE, 3);
        const std::vector<int>* want[] = {&m.want0, &m.want1};
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(gvStack[k].ext_cnt, static_cast<int>(want[k]->size()));
            std::vector<int> inOrder(want[k]->size());
            for (size_t i = 0; i < inOrder.size(); ++i)
                inOrder[i] = static_cast<int>(i) + 1;
            EXPECT_EQ(positions(k), inOrder);
            for (size_t i = 0; i < want[k]->size(); ++i)
                EXPECT_EQ(lookup(k, static_cast<int>(i) + 1), (*want[k])[i]);
        }
    }
}

TEST_F(ZelkPgTest, AnAgentUpdateRefreshesItsChannelAndUserAndBindsAgain)
{
    EXPECT_STREQ(SonmarCH[1].USER_NAME, "Kim");
    // kim moves to 2002 under a new name; lee is new, at a new extension 2010.
    Sql("update sm_ruser_info set r_ext_no = '2002', r_user_name = 'Kim Min' where r_user_id = 'kim'");
    Sql("insert into sm_ruser_info values ('lee', 'Lee', 'B2', '', '', '2010', 'e3', 'c3')");
    Sql("insert into sm_ch_info values (11, 'GW001', '2010', 'm', 'k', '192.0.2.110', 'N', 'Y', 'Y')");

    EXPECT_EQ(UpdateAgentInfomation("2010", "lee"), 1);
    EXPECT_EQ(TOTAL_USER, 3);
    EXPECT_STREQ(SonmarUSER[2].USER_ID, "lee");
    EXPECT_STREQ(SonmarUSER[2].BG_NAME, "Support");
    EXPECT_EQ(TOTAL_LINE, 4);
    EXPECT_STREQ(SonmarCH[4].EXT_NUM, "2010");
    EXPECT_STREQ(SonmarCH[4].USER_ID, "lee");
    EXPECT_STREQ(SonmarCH[4].BG_NAME, "Support");

    EXPECT_EQ(UpdateAgentInfomation("", "kim"), 1);
    EXPECT_EQ(TOTAL_USER, 3);
    EXPECT_STREQ(SonmarUSER[0].USER_NAME, "Kim Min");
    EXPECT_STREQ(SonmarUSER[0].EXT_NO, "2002");
    EXPECT_STREQ(SonmarCH[2].USER_ID, "kim");
    EXPECT_STREQ(SonmarCH[2].USER_NAME, "Kim Min");
    EXPECT_STREQ(SonmarCH[2].BG_NAME, "Sales");

    // A user no longer in the table keeps its entry.
    Sql("delete from sm_ruser_info where r_user_id = 'park'");
    EXPECT_EQ(UpdateAgentInfomation(nullptr, "park"), 1);
    EXPECT_STREQ(SonmarUSER[1].USER_ID, "park");
    EXPECT_EQ(TOTAL_USER, 3);
}

TEST_F(ZelkPgTest, AServerThatCannotBeReachedChangesNothing)
{
    char szHost[256];
    strcpy(szHost, pghost);
    strcpy(pghost, "/nonexistent-socket-folder");
    EXPECT_EQ(DBGetChannelInfoByExt("2001"), -1);
    EXPECT_EQ(UpdateAgentInfomation("2001", "kim"), -1);
    EXPECT_EQ(UpdateAgentInfomation("", "kim"), -1);
    strcpy(pghost, szHost);
    EXPECT_EQ(TOTAL_LINE, 3);
    EXPECT_STREQ(SonmarCH[1].USER_NAME, "Kim");
}

}  // namespace
