// The kernel's randomness: the random source "/dev/urandom", the statistical tests of FIPS
// 140-2 that it and the generator must pass at start, and the counter-mode generator on ARIA
// counter mode.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "srtp_aria.h"

namespace srtp_aria {

debug_module_t mod_stat = {0, "stat test"};

// ---------------------------------------------------------------- random source

namespace {

std::mutex g_sourceMutex;
int g_nSourceFd = -1;

}  // namespace

err_status_t rand_source_init()
{
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    if (g_nSourceFd >= 0)
        return err_status_ok;
    g_nSourceFd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    return g_nSourceFd >= 0 ? err_status_ok : err_status_init_fail;
}

err_status_t rand_source_get_octet_string(void* dest, uint32_t len)
{
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    if (g_nSourceFd < 0 || (len && !dest))
        return err_status_fail;
    auto* p = static_cast<uint8_t*>(dest);
    for (uint32_t got = 0; got < len;) {
        const ssize_t n = read(g_nSourceFd, p + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return err_status_fail;
        got += static_cast<uint32_t>(n);
    }
    return err_status_ok;
}

err_status_t rand_source_deinit()
{
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    if (g_nSourceFd >= 0)
        close(g_nSourceFd);
    g_nSourceFd = -1;
    return err_status_ok;
}

// ---------------------------------------------------------------- statistical tests

// Each test passes when its statistic lies within the bounds, both included.
err_status_t stat_test_monobit(const uint8_t* data)
{
    int ones = 0;
    for (int i = 0; i < STAT_TEST_DATA_LEN; ++i)
        ones += __builtin_popcount(data[i]);
    return ones >= 9725 && ones <= 10275 ? err_status_ok : err_status_algo_fail;
}

err_status_t stat_test_poker(const uint8_t* data)
{
    int f[16] = {};
    for (int i = 0; i < STAT_TEST_DATA_LEN; ++i) {
        ++f[data[i] >> 4];
        ++f[data[i] & 0x0F];
    }
    double sum = 0;
    for (int v : f)
        sum += static_cast<double>(v) * v;
    const double x = 16.0 / 5000.0 * sum - 5000.0;
    return x >= 2.16 && x <= 46.17 ? err_status_ok : err_status_algo_fail;
}

// Runs of ones and of zeros (bits taken from the most significant of each byte), counted by
// length 1 to 5 and 6 or more; a run of 26 bits or more fails at once.
err_status_t stat_test_runs(const uint8_t* data)
{
    static const int kLow[6] = {2315, 1114, 527, 240, 103, 103};
    static const int kHigh[6] = {2685, 1386, 723, 384, 209, 209};
    int runs[2][6] = {};
    int bitNow = -1, length = 0;
    auto close = [&]() {
        if (length > 0)
            ++runs[bitNow][std::min(length, 6) - 1];
    };
    for (int i = 0; i < STAT_TEST_DATA_LEN; ++i) {
        for (int b = 7; b >= 0; --b) {
            const int bit = (data[i] >> b) & 1;
            if (bit == bitNow) {
                if (++length >= 26)
                    return err_status_algo_fail;
            } else {
                close();
                bitNow = bit;
                length = 1;
            }
        }
    }
    close();
    for (const auto& r : runs)
        for (int i = 0; i < 6; ++i)
            if (r[i] < kLow[i] || r[i] > kHigh[i])
                return err_status_algo_fail;
    return err_status_ok;
}

err_status_t stat_test_rand_source(rand_source_func_t source)
{
    if (!source)
        return err_status_bad_param;
    uint8_t data[STAT_TEST_DATA_LEN];
    err_status_t st = source(data, sizeof data);
    if (st == err_status_ok)
        st = stat_test_monobit(data);
    if (st == err_status_ok)
        st = stat_test_poker(data);
    if (st == err_status_ok)
        st = stat_test_runs(data);
    OPENSSL_cleanse(data, sizeof data);
    if (mod_stat.on)
        fprintf(stderr, "%s: rand source test: %d\n", mod_stat.name, static_cast<int>(st));
    return st;
}

err_status_t stat_test_rand_source_with_repetition(rand_source_func_t source, uint32_t num_trials)
{
    err_status_t st = err_status_algo_fail;
    for (uint32_t i = 0; i < num_trials; ++i) {
        st = stat_test_rand_source(source);
        if (st == err_status_ok)
            return st;
    }
    return st;
}

// ---------------------------------------------------------------- counter-mode generator

namespace {

constexpr uint32_t MAX_PRNG_OUT_LEN = 0xFFFFFFFFu;
// The most one counter-mode call may be asked for: its block counter is 16 bits.
constexpr uint32_t MAX_PIECE = 0xFFFF;

struct TCtrPrng {
    std::mutex mutex;
    uint32_t octet_count = 0;
    aria_icm_ctx_t state{};
    rand_source_func_t rand = nullptr;
};

TCtrPrng& Prng()
{
    static TCtrPrng p;
    return p;
}

// Bytes 0-15 of the seed are the ARIA key, 16-29 the counter offset.
err_status_t SeedLocked(TCtrPrng& p)
{
    if (!p.rand)
        return err_status_init_fail;
    uint8_t seed[32];
    p.octet_count = 0;
    err_status_t st = p.rand(seed, sizeof seed);
    if (st == err_status_ok)
        st = aria_icm_context_init(&p.state, seed);
    OPENSSL_cleanse(seed, sizeof seed);
    return st;
}

}  // namespace

err_status_t ctr_prng_init(rand_source_func_t random_source)
{
    if (!random_source)
        return err_status_bad_param;
    TCtrPrng& p = Prng();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.rand = random_source;
    return SeedLocked(p);
}

err_status_t ctr_prng_get_octet_string(void* dest, uint32_t len)
{
    if (len && !dest)
        return err_status_bad_param;
    TCtrPrng& p = Prng();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.rand)
        return err_status_init_fail;
    if (p.octet_count > MAX_PRNG_OUT_LEN - len)
        if (err_status_t st = SeedLocked(p); st != err_status_ok)
            return st;
    p.octet_count += len;
    auto* out = static_cast<uint8_t*>(dest);
    for (uint32_t left = len; left > 0;) {
        const uint32_t piece = std::min(left, MAX_PIECE);
        err_status_t st = aria_icm_output(&p.state, out, static_cast<int>(piece));
        if (st == err_status_terminus) {
            // The context stops long before the count's limit (after about 1 MiB): a new seed
            // gives a fresh counter, and the count starts again with what is still owed.
            if ((st = SeedLocked(p)) != err_status_ok)
                return st;
            p.octet_count = left;
            st = aria_icm_output(&p.state, out, static_cast<int>(piece));
        }
        if (st != err_status_ok)
            return st;
        out += piece;
        left -= piece;
    }
    return err_status_ok;
}

namespace detail {

// The kernel's shutdown: the generator forgets its key and its source.
void ctr_prng_clear()
{
    TCtrPrng& p = Prng();
    std::lock_guard<std::mutex> lock(p.mutex);
    OPENSSL_cleanse(&p.state, sizeof p.state);
    p.octet_count = 0;
    p.rand = nullptr;
}

}  // namespace detail

uint32_t ctr_prng_octet_count()
{
    TCtrPrng& p = Prng();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.octet_count;
}

void ctr_prng_set_octet_count(uint32_t count)
{
    TCtrPrng& p = Prng();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.octet_count = count;
}

}  // namespace srtp_aria
