// A recording's start and stop: names, folders, headers, events, the keep rule, the
// catalogue row and the per-call reset, driven through the engine's entry points with the
// recording tree below a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "rec_test_util.h"
#include "rtp_frames.h"
#include "utils.h"

namespace {

// n decimal digits (any number when n is 0), nothing else.
bool Digits(const std::string& s, size_t n = 0)
{
    if (s.empty() || (n && s.size() != n))
        return false;
    return s.find_first_not_of("0123456789") == std::string::npos;
}

// The clocks around one call, read by the test: a stop's end time and duration must lie within
// what they show, however long the machine took between the readings.
struct TCallClock {
    uint64_t nBeforeStart = 0, nAfterStart = 0, nBeforeStop = 0, nAfterStop = 0;  // monotonic ms
    time_t tBeforeStop = 0, tAfterStop = 0;
    // HHMMSS of a second from just before the stop to just after it
    bool EndTimeFits(const std::string& s) const
    {
        for (time_t t = tBeforeStop; t <= tAfterStop; ++t) {
            struct tm tm;
            localtime_r(&t, &tm);
            char sz[16];
            snprintf(sz, sizeof sz, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
            if (s == sz)
                return true;
        }
        return false;
    }
    // Whole seconds from the start's second fraction (0 to 999 ms) through the call's length
    bool DurationFits(const std::string& s) const
    {
        if (!Digits(s))
            return false;
        const uint64_t n = std::stoull(s);
        return n >= (nBeforeStop - nAfterStart) / 1000 && n <= (nAfterStop - nBeforeStart + 999) / 1000;
    }
};

class RecordingFilesTest : public RecordingTest {
protected:
    // Appends n bytes through the engine and counts them as the capture path would.
    static void Feed(int ch, unsigned n, uint8_t value = 0x5A)
    {
        std::vector<uint8_t> b(n, value);
        Sonmar_CfileWrite(ch, b.data(), static_cast<int>(n));
        SONMAR_CH[ch].kcnt += n;
    }
    // The conversion workers' part for the recordings the ring holds: their rows, if any.
    static std::vector<TSqlItem> ConvertQueued()
    {
        for (const std::string& name : TakeFileNames())
            EXPECT_TRUE(FinishRecording(name)) << name;
        return TakeStatements();
    }
    static const TEvent* FindEvent(const std::vector<TEvent>& ev, int code)
    {
        for (const TEvent& e : ev)
            if (e.code == code)
                return &e;
        return nullptr;
    }
};

TEST_F(RecordingFilesTest, StartNamesTheFilesAndWritesTheProvisionalHeader)
{
    SetupChannel(1, "2001");
    CopyField(SonmarCH[1].CALL_ID1, "abc@192.0.2.20");
    ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    const SonmarChinfo& c = SonmarCH[1];
    EXPECT_TRUE(Digits(c.REC_DATE, 8) && strncmp(c.REC_DATE, "20", 2) == 0);
    EXPECT_TRUE(Digits(c.REC_TIME, 6));
    EXPECT_EQ(std::string(c.REC_RTIME), std::string(c.REC_TIME, 2));
    EXPECT_STREQ(c.CALL_STIME, c.REC_TIME);
    const std::string stem = std::string(c.V_FILENAME).substr(0, strlen(c.V_FILENAME) - 4);
    EXPECT_TRUE(Digits(stem.substr(0, 17), 17) && stem.substr(17) == "-2001") << c.V_FILENAME;
    EXPECT_EQ(std::string(c.V_FILENAME).substr(stem.size()), ".wav");
    EXPECT_EQ(stem.substr(0, 8), c.REC_DATE);
    EXPECT_EQ(stem.substr(8, 6), c.REC_TIME);
    EXPECT_EQ(std::string(c.T_FILENAME), stem + ".xml");
    EXPECT_STREQ(c.S_FILENAME, ".swf");
    EXPECT_EQ(std::string(c.TMP_FILE_PATH), TempDir(c) + "/" + c.V_FILENAME);
    EXPECT_STREQ(SONMAR_CH[1].TMP_FILE_PATH, c.TMP_FILE_PATH);
    EXPECT_EQ(std::string(c.LISTEN_URL), std::string("http://192.0.2.10/REC/Sonmar_Data/") + c.REC_DATE + "/" +
                                             c.REC_RTIME + "/" + c.V_FILENAME);
    EXPECT_TRUE(std::filesystem::is_directory(FinalDir(c)));
    EXPECT_EQ(rFileChk[1], 1);
    EXPECT_EQ(c.NOW_RECORD, 1);
    EXPECT_STREQ(c.NOW_STATUS, "5");

    fflush(SonmarCH[1].rFIle);
    std::vector<uint8_t> h = ReadFile(c.TMP_FILE_PATH);
    ASSERT_EQ(h.size(), 44u);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
    EXPECT_EQ(Le32(h, 4), 1u);
    EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(Le32(h, 16), 16u);
    EXPECT_EQ(Le16(h, 20), 7);
    EXPECT_EQ(Le16(h, 22), 1);
    EXPECT_EQ(Le32(h, 24), 8000u);
    EXPECT_EQ(Le32(h, 28), 8000u);
    EXPECT_EQ(Le16(h, 32), 1);
    EXPECT_EQ(Le16(h, 34), 8);
    EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
    EXPECT_EQ(Le32(h, 40), 0xFFFFFFFFu);

    auto ev = TakeEvents();
    const TEvent* e = FindEvent(ev, 1001);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ext, "2001");
    EXPECT_EQ(e->text, FinalDir(c) + "/" + c.V_FILENAME);

    // A second start changes nothing; the first file goes on.
    const std::string first = c.TMP_FILE_PATH;
    Feed(1, 10);
    EXPECT_EQ(Sonmar_New_Record_Start(1, "again"), 0);
    EXPECT_EQ(std::string(SonmarCH[1].TMP_FILE_PATH), first);
    fflush(SonmarCH[1].rFIle);
    EXPECT_EQ(ReadFile(first).size(), 54u);
}

TEST_F(RecordingFilesTest, ChannelThatDoesNotRecordStartsNothing)
{
    SetupChannel(1, "2001");
    SonmarCH[1].REC_YN = 0;
    EXPECT_EQ(Sonmar_New_Record_Start(1, "test"), 0);
    EXPECT_EQ(rFileChk[1], 0);
    EXPECT_EQ(Sonmar_New_Record_Stop(1, "test"), 0);
    EXPECT_STREQ(SonmarCH[1].NOW_STATUS, "4");
    EXPECT_TRUE(TakeStatements().empty());
    EXPECT_EQ(Sonmar_New_Record_Start(0, "test"), 0);
    EXPECT_EQ(Sonmar_New_Record_Start(MAX_CHANNEL, "test"), 0);
}

TEST_F(RecordingFilesTest, PatternLettersBuildTheSuffix)
{
    struct {
        const char* pattern;
        const char* kind;
        const char* phone;
        const char* user;
        const char* suffix;
    } cases[] = {
        {"BAC", "Z", "301", "agent7", "-Internal-301-agent7"},
        {"bac", "O", "301", "agent7", "-Outgoing-301-agent7"},
        {"B", "I", "", "", "-Incoming"},
        {"B", "X", "", "", "-"},
        {"B", "", "", "", "-"},
        {" ", "Z", "301", "agent7", ""},
        {"xyz", "Z", "301", "agent7", ""},
        {"CA", "Z", "301", "agent7", "-agent7-301"},
        {"AA", "", "+8210", "", "-+8210-+8210"},
        // Call texts keep only letters, digits and +-_.@: no name leaves its folder.
        {"A", "", "../../etc/passwd", "", "-.._.._etc_passwd"},
        {"C", "", "", "a/b c'd;$(x)", "-a_b_c_d___x_"},
        {"A", "", "\xED\x95\x9C", "", "-___"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pattern + std::string("/") + tc.phone + "/" + tc.user);
        CopyField(GConfig.szCombinationFileName, tc.pattern);
        CopyField(SonmarCH[1].CALL_KIND1, tc.kind);
        CopyField(SonmarCH[1].CUST_PHONE1, tc.phone);
        CopyField(SonmarCH[1].USER_ID, tc.user);
        EXPECT_EQ(CombinationFileName(1), tc.suffix);
    }
}

TEST_F(RecordingFilesTest, LongStemIsCutToANinetyNineCharacterName)
{
    SetupChannel(1, "2001");
    CopyField(GConfig.szCombinationFileName, "AC");
    CopyField(SonmarCH[1].CUST_PHONE1, std::string(49, '7'));
    CopyField(SonmarCH[1].USER_ID, std::string(40, '/'));
    ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    const SonmarChinfo& c = SonmarCH[1];
    EXPECT_EQ(strlen(c.V_FILENAME), 99u);
    EXPECT_EQ(std::string(c.V_FILENAME).substr(95), ".wav");
    EXPECT_EQ(strlen(c.T_FILENAME), 99u);
    EXPECT_EQ(std::string(c.TMP_FILE_PATH), TempDir(c) + "/" + c.V_FILENAME);
    EXPECT_TRUE(std::filesystem::exists(c.TMP_FILE_PATH));
    EXPECT_EQ(std::string(c.V_FILENAME).find('/'), std::string::npos);
}

TEST_F(RecordingFilesTest, KeptStopFinishesTheHeaderAndLeavesTheRowToTheConversion)
{
    SetupChannel(1, "2001");
    CopyField(SonmarCH[1].CUST_PHONE1, "0212345678");
    TCallClock clock;
    clock.nBeforeStart = GetMonotonicMs();
    ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    clock.nAfterStart = GetMonotonicMs();
    const std::string temp = SonmarCH[1].TMP_FILE_PATH;
    Feed(1, 9000);
    TakeEvents();
    // values no stop of this call would write: the stop's own must replace them
    CopyField(SonmarCH[1].CALL_ETIME, "999999");
    CopyField(SonmarCH[1].CALL_TTIME, "99999");
    // a call of more than a second: its duration cannot be 0
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    clock.tBeforeStop = time(nullptr);
    clock.nBeforeStop = GetMonotonicMs();
    ASSERT_EQ(Sonmar_New_Record_Stop(1, "test"), 1);
    clock.nAfterStop = GetMonotonicMs();
    clock.tAfterStop = time(nullptr);

    std::vector<uint8_t> b = ReadFile(temp);
    ASSERT_EQ(b.size(), 44u + 9000u);
    EXPECT_EQ(Le32(b, 4), 9036u);
    EXPECT_EQ(Le16(b, 20), 7);
    EXPECT_EQ(Le32(b, 40), 9000u);
    // No row while the file is not in place: it waits in the note beside the recording.
    EXPECT_TRUE(TakeStatements().empty());
    EXPECT_TRUE(std::filesystem::exists(PendingPathOf(temp)));
    EXPECT_EQ(TakeFileNames(), std::vector<std::string>{temp});
    ASSERT_TRUE(FinishRecording(temp));
    EXPECT_TRUE(std::filesystem::exists(FinalPathOf(temp)));
    EXPECT_FALSE(std::filesystem::exists(PendingPathOf(temp)));
    auto rows = TakeStatements();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].params.at(14), "0212345678");
    EXPECT_TRUE(clock.EndTimeFits(rows[0].params.at(20))) << rows[0].params.at(20);
    EXPECT_TRUE(clock.DurationFits(rows[0].params.at(21))) << rows[0].params.at(21);
    EXPECT_NE(rows[0].params.at(21), "0");
    auto ev = TakeEvents();
    const TEvent* e = FindEvent(ev, 1011);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ext, "2001");
    EXPECT_EQ(e->text, FinalPathOf(temp));
    EXPECT_EQ(FindEvent(ev, 1210), nullptr);

    // The channel is idle and its call data is gone.
    const SonmarChinfo& c = SonmarCH[1];
    EXPECT_EQ(rFileChk[1], 0);
    EXPECT_EQ(c.rFIle, nullptr);
    EXPECT_STREQ(c.NOW_STATUS, "4");
    EXPECT_EQ(c.NOW_RECORD, 0);
    EXPECT_EQ(c.PortNo, 0);
    EXPECT_EQ(c.RemotePortNo, 0);
    EXPECT_STREQ(c.CUST_PHONE1, "");
    EXPECT_EQ(SONMAR_CH[1].kcnt, 0u);
    EXPECT_TRUE(clock.EndTimeFits(c.CALL_ETIME)) << c.CALL_ETIME;
    EXPECT_EQ(std::string(c.CALL_TTIME), rows[0].params.at(21));
}

TEST_F(RecordingFilesTest, KeepRuleAndCatalogueThreshold)
{
    struct {
        const char* name;
        int autoRec;
        int block;
        unsigned bytes;
        bool row;
        bool converted;  // file handed to the conversion
        bool shortEvent;
    } cases[] = {
        {"every call kept, 8000 bytes", 1, 0, 8000, false, true, true},
        {"every call kept, 8001 bytes", 1, 0, 8001, true, true, false},
        {"on demand, not marked", 0, 0, 9000, false, false, false},
        {"on demand, marked", 0, 1, 9000, true, true, false},
        {"on demand, marked, short", 0, 1, 100, false, true, true},
        {"nothing recorded, not kept", 0, 0, 0, false, false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TearDown();
        SetUp();
        SetupChannel(1, "2007", tc.autoRec);
        ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
        SonmarCH[1].BLOCK_YN = tc.block;
        const std::string temp = SonmarCH[1].TMP_FILE_PATH;
        const std::string name = SonmarCH[1].V_FILENAME;
        Feed(1, tc.bytes);
        TakeEvents();
        ASSERT_EQ(Sonmar_New_Record_Stop(1, "test"), 1);
        EXPECT_TRUE(TakeStatements().empty());
        EXPECT_EQ(std::filesystem::exists(temp), tc.converted);
        EXPECT_EQ(std::filesystem::exists(PendingPathOf(temp)), tc.converted);
        EXPECT_FALSE(std::filesystem::exists(FinalPathOf(temp)));
        auto ev = TakeEvents();
        std::vector<std::string> names = TakeFileNames();
        EXPECT_EQ(names.size(), tc.converted ? 1u : 0u);
        for (const std::string& n : names)
            EXPECT_TRUE(FinishRecording(n));
        EXPECT_EQ(TakeStatements().size(), tc.row ? 1u : 0u);
        EXPECT_EQ(std::filesystem::exists(FinalPathOf(temp)), tc.converted);
        const TEvent* e = FindEvent(ev, 1210);
        ASSERT_EQ(e != nullptr, tc.shortEvent);
        if (e) {
            EXPECT_EQ(e->ext, "2007");
            EXPECT_EQ(e->text, "[2007]-FileName: " + name);
        }
        EXPECT_NE(FindEvent(ev, 1011), nullptr);
    }
}

TEST_F(RecordingFilesTest, CatalogueRowCarriesEveryColumnAsParameters)
{
    SetupChannel(3, "2003");
    CopyField(SERVER_CODE, "0001");
    SonmarChinfo& c = SonmarCH[3];
    CopyField(c.BG_CODE, "B01");
    CopyField(c.MG_CODE, "M01");
    CopyField(c.SG_CODE, "S02");
    CopyField(c.USER_ID, "agent01");
    CopyField(c.USER_NAME, "Mina Park");
    CopyField(c.CALL_ID1, "call-1@192.0.2.20");
    CopyField(c.CALL_ID2, "c2");
    CopyField(c.CUST_PHONE1, "02'1234");  // a quote is stored as it is
    CopyField(c.CUST_PHONE2, "p2");
    CopyField(c.CALL_KIND2, "K");
    CopyField(c.REC_KIND, "R");
    CopyField(c.CO_NUM, "070");
    CopyField(c.DID_NUM, "1588");
    CopyField(SSonmarCH[3].BUFFER1, "b1");
    CopyField(SSonmarCH[3].BUFFER2, "b2");
    CopyField(SSonmarCH[3].BUFFER3, "b3");
    TCallClock clock;
    clock.nBeforeStart = GetMonotonicMs();
    ASSERT_EQ(Sonmar_New_Record_Start(3, "test"), 1);
    clock.nAfterStart = GetMonotonicMs();
    c.MARKING2 = 5;
    const std::string date = c.REC_DATE, rtime = c.REC_RTIME, time = c.REC_TIME, url = c.LISTEN_URL,
                      vname = c.V_FILENAME, tname = c.T_FILENAME;
    Feed(3, 8001);
    // values no stop of this call would write: the row must carry the stop's own
    CopyField(c.CALL_ETIME, "999999");
    CopyField(c.CALL_TTIME, "99999");
    clock.tBeforeStop = ::time(nullptr);
    clock.nBeforeStop = GetMonotonicMs();
    ASSERT_EQ(Sonmar_New_Record_Stop(3, "test"), 1);
    clock.nAfterStop = GetMonotonicMs();
    clock.tAfterStop = ::time(nullptr);
    auto rows = ConvertQueued();
    ASSERT_EQ(rows.size(), 1u);
    const TSqlItem& r = rows[0];
    EXPECT_EQ(r.SQL,
              "INSERT INTO SM_RECFILE(R_REC_DATE, R_REC_RTIME, R_EXT_NUM, R_REC_TIME, R_BG_CODE, R_MG_CODE, "
              "R_SG_CODE, R_USER_ID, R_CH_NUM, R_USER_NAME, R_CALL_ID1, R_CALL_ID2, R_CALL_ID3, R_CUST_NAME, "
              "R_CUST_PHONE1, R_CUST_PHONE2, R_CUST_PHONE3, R_CALL_KIND1, R_CALL_KIND2, R_CALL_STIME, "
              "R_CALL_ETIME, R_CALL_TTIME, R_SELFDIS_YN, R_V_SYS_CODE, R_V_HDD_FLAG, R_LISTEN_URL, "
              "R_V_FILENAME,R_S_SYS_CODE, R_S_HDD_FLAG, R_SCREEN_URL, R_S_FILENAME,R_T_SYS_CODE, R_T_HDD_FLAG, "
              "R_TEXT_URL, R_T_FILENAME,R_PART_START, R_PART_END, R_REC_VISIBLE, R_REC_MEMO, R_MARKING1, "
              "R_MARKING2, R_MARKING3, R_MARKING4, R_PLAYER_KIND , R_BUFFER1, R_BUFFER2, R_BUFFER3, R_SRTP, R_KEY, "
              "F_KEY, R_SSRC, R_CO_NUM, R_DID_NUM) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,"
              "$17,$18,$19,$20,$21,$22,$23,$24,$25,$26,$27,$28, $29,$30,$31,$32,$33,$34,$35,$36,$37,$38,$39,$40,"
              "$41,$42,$43,$44,$45,$46,$47,$48,$49,$50,$51,$52,$53)");
    const std::vector<std::string> want = {
        date, rtime, "2003", time, "B01", "M01", "S02", "agent01", "3", "Mina Park", "call-1@192.0.2.20", "c2", "",
        "", "02'1234", "p2", "", "O", "K", time, r.params.at(20), r.params.at(21), "", "0001", "", url, vname, "GW001", "",
        "", ".swf", "GW001", "", "", tname, "0", "0", "", "", "0", "5", "0", "0", "R", "b1", "b2", "b3", "0", "",
        "", "0", "070", "1588"};
    EXPECT_EQ(r.params, want);
    EXPECT_TRUE(clock.EndTimeFits(r.params.at(20))) << r.params.at(20);
    EXPECT_TRUE(clock.DurationFits(r.params.at(21))) << r.params.at(21);
}

TEST_F(RecordingFilesTest, CallKindDefaultsAtTheStop)
{
    for (const char* phone : {"", "0212"}) {
        SCOPED_TRACE(phone);
        TearDown();
        SetUp();
        SetupChannel(1, "2001");
        CopyField(SonmarCH[1].CUST_PHONE1, phone);
        ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
        Feed(1, 8001);
        ASSERT_EQ(Sonmar_New_Record_Stop(1, "test"), 1);
        auto rows = ConvertQueued();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].params.at(17), phone[0] ? "O" : "I");
    }
}

TEST_F(RecordingFilesTest, HttpStopKeepsTheCallForALaterStart)
{
    SetupChannel(1, "2001");
    SonmarChinfo& c = SonmarCH[1];
    CopyField(c.CUST_PHONE1, "0212");
    c.monclient[0].MonFlag = 1;
    CopyField(c.monclient[0].IPAddress, "192.0.2.30");
    c.MON = 1;
    EXPECT_EQ(Sonmar_New_Record_Stop_CCS(1, "CCS_Stop"), 0);
    ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    const std::string first = c.TMP_FILE_PATH;
    c.PAUSE_YN = 1;
    Feed(1, 100);
    ASSERT_EQ(Sonmar_New_Record_Stop_CCS(1, "CCS_Stop"), 1);
    EXPECT_EQ(rFileChk[1], 0);
    EXPECT_STREQ(c.CUST_PHONE1, "0212");
    EXPECT_EQ(c.PortNo, 6300);
    EXPECT_EQ(c.RemotePortNo, 40000);
    EXPECT_EQ(c.MON, 1);
    EXPECT_EQ(c.monclient[0].MonFlag, 1);
    EXPECT_EQ(c.PAUSE_YN, 0);
    EXPECT_EQ(Sonmar_New_Record_Stop_CCS(1, "CCS_Stop"), 0);
    usleep(2000);  // a new millisecond, so a new name
    ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    EXPECT_NE(std::string(c.TMP_FILE_PATH), first);
    EXPECT_EQ(FindRecordingChannel(6300, 40000), 1);

    // Stopped over HTTP, then the call's BYE: the call's data goes with the call, so a later
    // HTTP start finds no call to record.
    ASSERT_EQ(Sonmar_New_Record_Stop_CCS(1, "CCS_Stop"), 1);
    EXPECT_EQ(Sonmar_New_Record_Stop(1, "bye"), 0);
    EXPECT_EQ(c.PortNo, 0);
    EXPECT_STREQ(c.CUST_PHONE1, "");
    EXPECT_EQ(c.monclient[0].MonFlag, 0);
    EXPECT_EQ(StartRecordingOfKnownCall(1, "CCS_Start"), -2);
    EXPECT_EQ(rFileChk[1], 0);
}

TEST_F(RecordingFilesTest, SrtpRecordingIsMovedAsCaptured)
{
    for (int autoRec : {1, 0}) {
        SCOPED_TRACE(autoRec);
        TearDown();
        SetUp();
        SetupChannel(1, "2001", autoRec);
        SonmarCH[1].SRTP_YN = 1;
        CopyField(SonmarCH[1].RTPKEY, "key1");
        CopyField(SonmarCH[1].FRTPKEY, "key2");
        ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
        const std::string temp = SonmarCH[1].TMP_FILE_PATH;
        TFrameSpec f;
        f.payload.assign(170, 0x3C);
        f.ssrc = 0x01020304;
        std::vector<uint8_t> frame = BuildFrame(f);
        struct pcap_pkthdr h {};
        h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
        for (int i = 0; i < 50; ++i)
            got_packet(nullptr, &h, frame.data());
        EXPECT_EQ(SONMAR_CH[1].kcnt, 50u * 170u);
        ASSERT_EQ(Sonmar_New_Record_Stop(1, "test"), 1);
        EXPECT_FALSE(std::filesystem::exists(temp));
        EXPECT_TRUE(TakeFileNames().empty());
        auto rows = TakeStatements();
        if (!autoRec) {
            EXPECT_FALSE(std::filesystem::exists(FinalPathOf(temp)));
            EXPECT_TRUE(rows.empty());
            continue;
        }
        std::vector<uint8_t> b = ReadFile(FinalPathOf(temp));
        ASSERT_EQ(b.size(), 50u * 182u);
        EXPECT_TRUE(std::equal(b.begin(), b.begin() + 182, frame.begin() + 42));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].params.at(47), "1");
        EXPECT_EQ(rows[0].params.at(48), "key1");
        EXPECT_EQ(rows[0].params.at(49), "key2");
        EXPECT_EQ(rows[0].params.at(50), "67305985");  // 0x04030201
        // The next round may get the same millisecond-stamped name: its check of "no file"
        // must see its own recording only.
        std::filesystem::remove(FinalPathOf(temp));
    }
}

TEST_F(RecordingFilesTest, HeaderFollowsThePayloadType)
{
    struct {
        uint8_t pt;
        uint16_t tag;
        bool moved;
    } cases[] = {{0, 7, false}, {8, 6, false}, {18, 0x83, true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pt);
        TearDown();
        SetUp();
        SetupChannel(1, "2001");
        ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
        const std::string temp = SonmarCH[1].TMP_FILE_PATH;
        TFrameSpec f;
        f.byte1 = tc.pt;
        f.payload.assign(tc.pt == 18 ? 20 : 160, 0x11);
        std::vector<uint8_t> frame = BuildFrame(f);
        struct pcap_pkthdr h {};
        h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
        for (int i = 0; i < 3; ++i)
            got_packet(nullptr, &h, frame.data());
        ASSERT_EQ(Sonmar_New_Record_Stop(1, "test"), 1);
        const std::string path = tc.moved ? FinalPathOf(temp) : temp;
        EXPECT_EQ(TakeFileNames().size(), tc.moved ? 0u : 1u);
        std::vector<uint8_t> b = ReadFile(path);
        ASSERT_EQ(b.size(), 44u + 3u * f.payload.size());
        EXPECT_EQ(Le16(b, 20), tc.tag);
        EXPECT_EQ(Le32(b, 40), 3u * f.payload.size());
        if (tc.pt == 18) {
            EXPECT_EQ(Le32(b, 28), 1000u);
            EXPECT_EQ(Le16(b, 32), 10);
        }
    }
}

TEST_F(RecordingFilesTest, FolderFailuresAreReported)
{
    // /REC is a file: neither tree can be made and the file cannot be opened.
    SetupChannel(1, "2001");
    { std::ofstream(m_base + "/REC") << "x"; }
    EXPECT_EQ(Sonmar_New_Record_Start(1, "test"), -1);
    EXPECT_EQ(rFileChk[1], 0);
    auto ev = TakeEvents();
    std::vector<std::string> texts;
    for (const TEvent& e : ev)
        texts.push_back(std::to_string(e.code) + "|" + e.ext + "|" + e.text);
    const std::string temp = SonmarCH[1].TMP_FILE_PATH;
    EXPECT_EQ(texts, (std::vector<std::string>{"1003||SET FOLDER ERROR 1", "1003||SET FOLDER ERROR 2",
                                               "1002|2001|" + temp}));
    EXPECT_EQ(Sonmar_New_Record_Stop(1, "test"), 0);

    // The part folder of the final tree is a file: only that tree fails, the start goes on.
    std::filesystem::remove(m_base + "/REC");
    std::filesystem::create_directories(m_base + "/REC");
    { std::ofstream(m_base + "/REC/Sonmar_Data") << "x"; }
    EXPECT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    ev = TakeEvents();
    texts.clear();
    for (const TEvent& e : ev)
        texts.push_back(std::to_string(e.code) + "|" + e.text);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "1003|Sonmar_Data");
    EXPECT_EQ(texts[1], "1003|SET FOLDER ERROR 1");
}

TEST_F(RecordingFilesTest, MoveCrossesFileSystems)
{
    struct stat a, b;
    if (stat("/dev/shm", &a) != 0 || stat(m_base.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    ::TempDir shm("/dev/shm");
    const std::string from = shm / "f.wav", to = m_base + "/f.wav";
    { std::ofstream(from, std::ios::binary) << std::string(5000, 'z'); }
    std::string err;
    EXPECT_TRUE(MoveFile(from, to, err)) << err;
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(ReadFile(to).size(), 5000u);
    EXPECT_FALSE(MoveFile(from, to, err));
}

}  // namespace
