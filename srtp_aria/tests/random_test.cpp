// The random source, the statistical tests and the counter-mode generator, the generator
// checked against OpenSSL's ARIA-128-CTR with seeds the test hands out.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "oracle.h"
#include "srtp_aria.h"

using namespace srtp_aria;

namespace {

// 2500 bytes that pass: ARIA-CTR keystream under a fixed key.
Bytes GoodData()
{
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t ctr[16] = {};
    return OsslAriaCtrStream(key, ctr, STAT_TEST_DATA_LEN);
}

// A run of n ones from bit position at (most significant bit of each byte first), with a zero
// on either side.
Bytes WithRun(Bytes b, size_t at, size_t n)
{
    auto set = [&b](size_t bit, bool one) {
        uint8_t& x = b[bit / 8];
        const uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
        x = one ? (x | m) : (x & ~m);
    };
    set(at - 1, false);
    for (size_t i = 0; i < n; ++i)
        set(at + i, true);
    set(at + n, false);
    return b;
}

TEST(StatTests, EachCatchesWhatItIsFor)
{
    const Bytes good = GoodData();
    Bytes ones(STAT_TEST_DATA_LEN, 0);
    memset(ones.data(), 0xFF, 1215);
    ones[1215] = 0x1F;  // 9725 ones: the lowest count that passes
    Bytes fewer = ones;
    fewer[1215] = 0x0F;  // 9724
    struct Case {
        const char* name;
        Bytes data;
        err_status_t monobit, poker, runs;
    } cases[] = {
        {"keystream", good, err_status_ok, err_status_ok, err_status_ok},
        {"zeros", Bytes(STAT_TEST_DATA_LEN, 0), err_status_algo_fail, err_status_algo_fail, err_status_algo_fail},
        {"0x55", Bytes(STAT_TEST_DATA_LEN, 0x55), err_status_ok, err_status_algo_fail, err_status_algo_fail},
        {"9725 ones", ones, err_status_ok, err_status_algo_fail, err_status_algo_fail},
        {"9724 ones", fewer, err_status_algo_fail, err_status_algo_fail, err_status_algo_fail},
        {"a run of 25", WithRun(good, 8001, 25), err_status_ok, err_status_ok, err_status_ok},
        {"a run of 26", WithRun(good, 8001, 26), err_status_ok, err_status_ok, err_status_algo_fail},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stat_test_monobit(c.data.data()), c.monobit) << c.name;
        EXPECT_EQ(stat_test_poker(c.data.data()), c.poker) << c.name;
        EXPECT_EQ(stat_test_runs(c.data.data()), c.runs) << c.name;
    }
}

// A source that hands out the test's seeds, then fails.
std::deque<Bytes> g_seeds;
int g_nReads = 0;

err_status_t SeedSource(void* dest, uint32_t len)
{
    ++g_nReads;
    if (g_seeds.empty() || g_seeds.front().size() < len)
        return err_status_fail;
    memcpy(dest, g_seeds.front().data(), len);
    g_seeds.pop_front();
    return err_status_ok;
}

// n bytes of the generator's stream for a seed: OpenSSL's ARIA-CTR, key = seed bytes 0-15,
// counter = seed bytes 16-29 and two zero bytes.
Bytes Stream(const Bytes& seed, size_t n)
{
    uint8_t ctr[16] = {};
    memcpy(ctr, seed.data() + 16, 14);
    return OsslAriaCtrStream(seed.data(), ctr, n);
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Generator : ::testing::Test {
    std::mt19937 rng{77};
    Bytes seed1 = RandomBytes(rng, 32), seed2 = RandomBytes(rng, 32), seed3 = RandomBytes(rng, 32);
    void SetUp() override
    {
        g_seeds = {seed1, seed2, seed3};
        g_nReads = 0;
        ASSERT_EQ(ctr_prng_init(SeedSource), err_status_ok);
    }
    void TearDown() override { crypto_kernel_shutdown(); }  // the kernel seeds it afresh when next used
    Bytes Get(uint32_t n, err_status_t want = err_status_ok)
    {
        Bytes b(n);
        EXPECT_EQ(ctr_prng_get_octet_string(b.data(), n), want);
        return b;
    }
};

TEST_F(Generator, GivesAriaCounterModeOfItsSeed)
{
    Bytes got;
    for (uint32_t n : {5u, 27u, 68u, 1u, 300u})
        got = Cat(got, Get(n));
    EXPECT_EQ(got, Stream(seed1, got.size()));
    EXPECT_EQ(ctr_prng_octet_count(), got.size());
    EXPECT_EQ(g_nReads, 1);
}

TEST_F(Generator, ReseedsBeforeTheCountPassesItsLimit)
{
    Get(20);
    const Bytes stream = Stream(seed1, 36);
    ctr_prng_set_octet_count(0xFFFFFFFFu - 16);
    EXPECT_EQ(Get(16), Bytes(stream.begin() + 20, stream.end()));  // just fits
    EXPECT_EQ(ctr_prng_octet_count(), 0xFFFFFFFFu);
    ctr_prng_set_octet_count(0xFFFFFFFFu - 16);
    EXPECT_EQ(Get(17), Stream(seed2, 17));
    EXPECT_EQ(ctr_prng_octet_count(), 17u);
    EXPECT_EQ(g_nReads, 2);
}

TEST_F(Generator, ReseedsWhenTheCounterModeContextRunsOut)
{
    // 16-byte requests: the context serves 65520 of them (1,048,320 bytes), far below the count's limit
    Bytes got;
    got.reserve(1048320);
    for (int i = 0; i < 65520; ++i)
        got = Cat(std::move(got), Get(16));
    EXPECT_EQ(got, Stream(seed1, 1048320));
    EXPECT_EQ(g_nReads, 1);
    EXPECT_EQ(Get(16), Stream(seed2, 16));
    EXPECT_EQ(g_nReads, 2);
    EXPECT_EQ(ctr_prng_octet_count(), 16u);
}

TEST_F(Generator, ServesALongRequestInPieces)
{
    // 65535 bytes at most per piece; each piece after the first finds the context spent
    const Bytes got = Get(200000);
    const Bytes want = Cat(Cat(Stream(seed1, 65535), Stream(seed2, 65535)), Stream(seed3, 200000 - 2 * 65535));
    EXPECT_EQ(got, want);
    EXPECT_EQ(g_nReads, 3);
}

TEST_F(Generator, ASourceThatFailsIsReported)
{
    g_seeds.clear();
    EXPECT_EQ(ctr_prng_init(SeedSource), err_status_fail);
    EXPECT_EQ(ctr_prng_init(nullptr), err_status_bad_param);
    crypto_kernel_shutdown();  // forgets the source
    Get(8, err_status_init_fail);
}

TEST(RandomSource, GivesDataThatPassesAndFailsOnceClosed)
{
    ASSERT_EQ(rand_source_init(), err_status_ok);
    EXPECT_EQ(stat_test_rand_source_with_repetition(rand_source_get_octet_string, 25), err_status_ok);
    Bytes a(64), b(64);
    ASSERT_EQ(rand_source_get_octet_string(a.data(), 64), err_status_ok);
    ASSERT_EQ(rand_source_get_octet_string(b.data(), 64), err_status_ok);
    EXPECT_NE(a, b);
    ASSERT_EQ(rand_source_deinit(), err_status_ok);
    EXPECT_EQ(rand_source_get_octet_string(a.data(), 64), err_status_fail);
    // the statistical test of a source that fails every trial
    EXPECT_EQ(stat_test_rand_source_with_repetition(rand_source_get_octet_string, 3), err_status_fail);
    crypto_kernel_shutdown();
}

}  // namespace
