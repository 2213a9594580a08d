// The conversion with the real sox program: finished mu-law and A-law recordings become
// GSM 6.10 WAV files in the recording folder whose audio matches, a failing sox leaves the
// source in the temporary tree, and option text never reaches a shell. The conversion workers:
// recordings whose names the full ring refused are found in the temporary tree and finished,
// rows follow their files, what a stop or a crash left is finished at the next start, and
// workers side by side finish each recording once.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "rec_test_util.h"
#include "utils.h"

namespace {

std::vector<short> Tone(size_t n)
{
    std::vector<short> v(n);
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / 8000.0;
        v[i] = static_cast<short>(6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1250 * t));
    }
    return v;
}

unsigned char LinearToAlaw(short s)
{
    int best = 0, bestErr = 1 << 30;
    for (int c = 0; c < 256; ++c) {
        int e = std::abs(alaw2linear(static_cast<unsigned char>(c)) - s);
        if (e < bestErr) {
            bestErr = e;
            best = c;
        }
    }
    return static_cast<unsigned char>(best);
}

// Error of b against a, relative to a's energy (0 = equal).
double RelativeError(const std::vector<short>& a, const std::vector<short>& b)
{
    size_t n = std::min(a.size(), b.size());
    double ee = 0, aa = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = static_cast<double>(a[i]) - b[i];
        ee += d * d;
        aa += static_cast<double>(a[i]) * a[i];
    }
    return aa > 0 ? std::sqrt(ee / aa) : 1;
}

double Correlation(const std::vector<short>& a, const std::vector<short>& b)
{
    size_t n = std::min(a.size(), b.size());
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

class RecordingConvertTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        m_temp = m_base + "/REC/Sonmar_Data_Temp/20240105/09";
        m_final = m_base + "/REC/Sonmar_Data/20240105/09";
        std::filesystem::create_directories(m_temp);
        std::filesystem::create_directories(m_final);
    }
    // A finished recording as the stop leaves it: final header and the coded bytes.
    std::string WriteRecording(const std::string& name, uint16_t tag, const std::vector<unsigned char>& data)
    {
        TWavHeader hdr;
        BuildWavHeader(hdr, tag, static_cast<long long>(data.size()));
        std::string path = m_temp + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&hdr), sizeof hdr);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return path;
    }
    std::vector<short> Decode(const std::string& path)
    {
        std::string raw = m_base + "/decoded.raw";
        EXPECT_EQ(RunProgram({"sox", path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-r", "8000", "-c", "1",
                              raw}),
                  0);
        std::vector<uint8_t> b = ReadFile(raw);
        std::vector<short> s(b.size() / 2);
        memcpy(s.data(), b.data(), s.size() * 2);
        return s;
    }
    std::string m_temp, m_final;
};

TEST_F(RecordingConvertTest, MuLawAndALawBecomeGsmThatSoundsTheSame)
{
    const std::vector<short> tone = Tone(16000);
    for (uint16_t tag : {WAV_FORMAT_MULAW, WAV_FORMAT_ALAW}) {
        SCOPED_TRACE(tag);
        std::vector<unsigned char> coded;
        for (short s : tone)
            coded.push_back(tag == WAV_FORMAT_ALAW ? LinearToAlaw(s) : linear2ulaw(s));
        const std::string name = "20240105090000123-2001-" + std::to_string(tag) + ".wav";
        const std::string temp = WriteRecording(name, tag, coded);
        ASSERT_TRUE(ConvertOneFile(temp));
        const std::string final = m_final + "/" + name;
        ASSERT_TRUE(std::filesystem::exists(final));
        EXPECT_FALSE(std::filesystem::exists(temp));
        EXPECT_FALSE(std::filesystem::exists(replace(temp.c_str(), "wav", "ulaw")));
        std::vector<uint8_t> h = ReadFile(final);
        ASSERT_GT(h.size(), 60u);
        EXPECT_EQ(Le16(h, 20), 0x31);  // GSM 6.10
        std::vector<short> decoded = Decode(final);
        ASSERT_GE(decoded.size(), tone.size());
        EXPECT_GT(Correlation(tone, decoded), 0.9);
        EXPECT_LT(RelativeError(tone, decoded), 0.4);  // GSM 6.10 itself gives about 0.17 here
        if (tag == WAV_FORMAT_ALAW) {
            // Read as mu-law (as a mu-law header would make sox do), the A-law bytes are noise.
            std::vector<short> wrong;
            for (unsigned char c : coded)
                wrong.push_back(ulaw2linear(c));
            EXPECT_GT(RelativeError(tone, wrong), 1.0);
        }
    }
}

TEST_F(RecordingConvertTest, FailedConversionLeavesTheSourceInTheTemporaryTree)
{
    CopyField(GConfig.szSoxOption, "-e no-such-encoding");
    const std::string temp = WriteRecording("20240105090000123-2001.wav", WAV_FORMAT_MULAW,
                                            std::vector<unsigned char>(8000, 0xFF));
    EXPECT_FALSE(ConvertOneFile(temp));
    const std::string source = replace(temp.c_str(), "wav", "ulaw");
    EXPECT_TRUE(std::filesystem::exists(source));
    EXPECT_EQ(ReadFile(source).size(), 44u + 8000u);
    EXPECT_FALSE(std::filesystem::exists(m_final + "/20240105090000123-2001.wav"));
}

TEST_F(RecordingConvertTest, OptionTextIsWordsForSoxNotACommandLine)
{
    const std::string marker = m_base + "/marker";
    CopyField(GConfig.szSoxOption, ("-e gsm-full-rate; touch " + marker).c_str());
    const std::string temp = WriteRecording("20240105090000124-2001.wav", WAV_FORMAT_MULAW,
                                            std::vector<unsigned char>(800, 0xFF));
    EXPECT_FALSE(ConvertOneFile(temp));
    EXPECT_FALSE(std::filesystem::exists(marker));

    CopyField(GConfig.szSoxOption, "  -e\tgsm-full-rate  ");
    const std::string temp2 = WriteRecording("20240105090000125-2001.wav", WAV_FORMAT_MULAW,
                                             std::vector<unsigned char>(800, 0xFF));
    EXPECT_TRUE(ConvertOneFile(temp2));
    EXPECT_EQ(SplitWords("  -e\tgsm-full-rate  "), (std::vector<std::string>{"-e", "gsm-full-rate"}));
    EXPECT_TRUE(SplitWords(" ").empty());
}

TEST_F(RecordingConvertTest, NameWithWavInsideIsStillConverted)
{
    // The first "wav" of the name is replaced for the source, here inside the user id.
    const std::string name = "20240105090000126-2001-wavy.wav";
    const std::string temp = WriteRecording(name, WAV_FORMAT_MULAW, std::vector<unsigned char>(1600, 0xFF));
    ASSERT_TRUE(ConvertOneFile(temp));
    EXPECT_TRUE(std::filesystem::exists(m_final + "/" + name));
    EXPECT_FALSE(std::filesystem::exists(m_temp + "/20240105090000126-2001-ulawy.wav"));
    EXPECT_FALSE(std::filesystem::exists(temp));
}

// A kept call of n bytes on channel 1, stopped: its temporary path.
std::string KeptCall(unsigned n, const char* pszCallId)
{
    SonmarChinfo& c = SonmarCH[1];
    c.REC_YN = 1;
    c.AUTO_REC = 1;
    c.PortNo = 6300;
    c.RemotePortNo = 40000;
    CopyField(c.EXT_NUM, "2001");
    CopyField(SonmarEX[1].EXT_NUM, "2001");
    CopyField(c.CALL_ID1, pszCallId);
    EXPECT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    const std::string temp = c.TMP_FILE_PATH;
    std::vector<uint8_t> b(n, 0xFF);
    Sonmar_CfileWrite(1, b.data(), static_cast<int>(n));
    SONMAR_CH[1].kcnt = n;
    EXPECT_EQ(Sonmar_New_Record_Stop(1, "test"), 1);
    return temp;
}

std::vector<std::string> CallIds(const std::vector<TSqlItem>& rows)
{
    std::vector<std::string> ids;
    for (const TSqlItem& r : rows)
        ids.push_back(r.params.at(10));
    return ids;
}

TEST_F(RecordingConvertTest, FullQueueLosesNoRecordingAndRowsFollowTheirFiles)
{
    // The file-name ring is full (conversions far behind): the stop's name is refused.
    for (int i = 0; i < RING_SLOTS; ++i) {
        std::string name = m_temp + "/gone-" + std::to_string(i) + ".wav";
        ASSERT_EQ(FileQueueWriteRead(1, name), 1);
    }
    const std::string a = KeptCall(9000, "call-1"), b = KeptCall(8500, "call-2");
    EXPECT_EQ(QueuePending(1), RING_SLOTS);
    EXPECT_TRUE(TakeStatements().empty());  // no row before its file
    EXPECT_TRUE(std::filesystem::exists(a) && std::filesystem::exists(PendingPathOf(a)));
    EXPECT_NE(PrintLogText().find("waits in the temporary folder and is converted later"), std::string::npos);

    // The workers empty the ring (names of files that are not there: nothing to do), then
    // look through the temporary tree and finish both, rows in the order of the calls.
    int nSteps = 0;
    while (ConvertNext())
        ++nSteps;
    EXPECT_EQ(nSteps, RING_SLOTS + 1 + 2);
    for (const std::string& t : {a, b}) {
        EXPECT_TRUE(std::filesystem::exists(FinalPathOf(t))) << t;
        EXPECT_FALSE(std::filesystem::exists(t));
        EXPECT_FALSE(std::filesystem::exists(PendingPathOf(t)));
    }
    EXPECT_EQ(CallIds(TakeStatements()), (std::vector<std::string>{"call-1", "call-2"}));
    EXPECT_FALSE(ConvertNext());
}

TEST_F(RecordingConvertTest, WhatAStopLeftIsFinishedAtTheNextStart)
{
    TSqlItem row{"INSERT INTO SM_RECFILE(...) VALUES($1,$2)", {"it's", "x\ny"}};
    // Stopped during the conversion: the source under its .ulaw name, the note.
    const std::string mid = WriteRecording("20240105090000200-2001.wav", WAV_FORMAT_MULAW,
                                           std::vector<unsigned char>(8100, 0xFF));
    ASSERT_EQ(rename(mid.c_str(), replace(mid.c_str(), "wav", "ulaw").c_str()), 0);
    ASSERT_TRUE(WritePendingRecording(mid, EFinish::Convert, &row));
    // Stopped after sox, before the row: the final file and the note.
    const std::string done = m_temp + "/20240105090000201-2001.wav";
    { std::ofstream(FinalPathOf(done)) << "converted"; }
    ASSERT_TRUE(WritePendingRecording(done, EFinish::Convert, &row));
    // A note without any file (the recording was finished by another worker).
    const std::string none = m_temp + "/20240105090000202-2001.wav";
    ASSERT_TRUE(WritePendingRecording(none, EFinish::Convert, &row));
    // A move that had not happened yet, without a row.
    const std::string srtp = WriteRecording("20240105090000203-2001.wav", WAV_FORMAT_MULAW, {1, 2, 3});
    ASSERT_TRUE(WritePendingRecording(srtp, EFinish::Move, nullptr));
    // A conversion that fails (not a WAV file), with its row.
    const std::string bad = m_temp + "/20240105090000204-2001.wav";
    { std::ofstream(bad) << "not audio"; }
    ASSERT_TRUE(WritePendingRecording(bad, EFinish::Convert, &row));

    ConvertLater();  // as at start
    while (ConvertNext()) {
    }
    EXPECT_TRUE(std::filesystem::exists(FinalPathOf(mid)));
    EXPECT_EQ(ReadFile(FinalPathOf(srtp)).size(), 47u);  // moved as it was, header included
    auto rows = TakeStatements();
    ASSERT_EQ(rows.size(), 2u);  // mid and done; none of the note without a file, none of bad
    EXPECT_EQ(rows[0].SQL, row.SQL);
    EXPECT_EQ(rows[0].params, row.params);
    for (const std::string& t : {mid, done, none, srtp})
        EXPECT_FALSE(std::filesystem::exists(PendingPathOf(t))) << t;
    EXPECT_TRUE(std::filesystem::exists(PendingPathOf(bad)));
    EXPECT_FALSE(std::filesystem::exists(FinalPathOf(bad)));
    // The failed one is not tried again in this run, only at the next start.
    ConvertLater();
    EXPECT_FALSE(ConvertNext());
    ResetConversionForTest();
    ConvertLater();
    EXPECT_TRUE(ConvertNext());
}

TEST_F(RecordingConvertTest, WorkersSideBySideFinishEachRecordingOnce)
{
    const size_t nLogBefore = PrintLogText().size();
    std::vector<std::string> temps;
    TSqlItem row{"INSERT", {}};
    for (int i = 0; i < 24; ++i) {
        char name[64];
        snprintf(name, sizeof name, "20240105090001%03d-2001.wav", i);
        temps.push_back(WriteRecording(name, WAV_FORMAT_MULAW, std::vector<unsigned char>(4000, 0xFF)));
        row.params = {std::to_string(i)};
        ASSERT_TRUE(WritePendingRecording(temps.back(), EFinish::Convert, &row));
        std::string n = temps.back();
        ASSERT_EQ(FileQueueWriteRead(1, n), 1);
    }
    ConvertLater();  // the same recordings found in the tree as well
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([] {
            while (ConvertNext()) {
            }
        });
    for (auto& t : workers)
        t.join();
    std::vector<std::string> ids;
    for (const TSqlItem& r : TakeStatements())
        ids.push_back(r.params.at(0));
    std::sort(ids.begin(), ids.end(), [](const std::string& x, const std::string& y) { return std::stoi(x) < std::stoi(y); });
    std::vector<std::string> want;
    for (int i = 0; i < 24; ++i)
        want.push_back(std::to_string(i));
    EXPECT_EQ(ids, want);
    for (const std::string& t : temps)
        EXPECT_TRUE(std::filesystem::exists(FinalPathOf(t)));
    EXPECT_EQ(PrintLogText().find("sox failed", nLogBefore), std::string::npos);
}

}  // namespace
