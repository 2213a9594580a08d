// The conversion with the real sox program: finished mu-law and A-law recordings become
// GSM 6.10 WAV files in the recording folder whose audio matches, a failing sox leaves the
// source in the temporary tree, and option text never reaches a shell.
#include <gtest/gtest.h>

#include <cmath>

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
        unsigned char hdr[WAV_HEADER_SIZE];
        BuildWavHeader(hdr, tag, static_cast<long long>(data.size()));
        std::string path = m_temp + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(hdr), sizeof hdr);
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

}  // namespace
