// Test peer: plays a file of G.711 audio as an SRTP stream, the way a module protects its call:
// AES_CM_128_HMAC_SHA1_80 on libsrtp2 or ARIA_CM_128_HMAC_SHA1_80 on srtp_aria, with the
// base64 inline key of the module's SDP offer.
//
//   srtpsend ADDR PORT FILE --suite aes|aria --key KEY [options]
//     --from-port N   source port (default 40000)
//     --seq N         first sequence number (default 1000)
//     --ssrc N        SSRC (default 0x5A5A0001)
//     --interval N    milliseconds between packets (default 20)
//     --count N       packets to send (default: the whole file)
//     --key2 KEY      a second key (a re-INVITE's) ...
//     --pause-at N    ... after N packets: print "paused", wait for SIGUSR1, then go on with
//                     KEY2 (sequence numbers and timestamps continue), printing "resumed"
//     --pause-at usr2 ... the same at the first packet after SIGUSR2 (a test's word that the
//                     first key has done its part, however long that took)
// Packet i carries bytes i*160 .. i*160+159 of the file (160-byte payloads, type 0), sequence
// number SEQ+i. SIGTERM ends the stream between two packets (a test's word, so that no stream
// ends before the test's steps are done). Prints the packets sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "srtp_aria.h"
#include "utils.h"

namespace {

constexpr int kPayload = 160;

int Usage()
{
    fprintf(stderr,
            "usage: srtpsend ADDR PORT FILE --suite aes|aria --key KEY [--from-port N] [--seq N] [--ssrc N] "
            "[--interval MS] [--count N] [--key2 KEY --pause-at N|usr2]\n");
    return 2;
}

void AddMs(struct timespec& t, long ms)
{
    t.tv_nsec += ms * 1000000L;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
}

// Sleeps until the monotonic time; true when SIGTERM (blocked, in the set) came first.
// A SIGUSR2 (blocked, in the set) on the way sets *pUsr2.
bool WaitUntil(const struct timespec& until, const sigset_t& term, bool* pUsr2)
{
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long ns = (until.tv_sec - now.tv_sec) * 1000000000LL + (until.tv_nsec - now.tv_nsec);
        if (ns <= 0)
            return false;
        struct timespec left {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
        int sig = sigtimedwait(&term, nullptr, &left);
        if (sig == SIGTERM)
            return true;
        if (sig == SIGUSR2)
            *pUsr2 = true;
    }
}

// One sending session of either suite.
class CSession {
public:
    bool Open(bool bAria, const char* pszKey, uint32_t ssrc)
    {
        Close();
        unsigned char key[30];
        if (ast_base64decode(key, pszKey, 30) != 30) {
            fprintf(stderr, "srtpsend: the key must give 30 bytes\n");
            return false;
        }
        m_bAria = bAria;
        int st;
        if (bAria) {
            srtp_aria::srtp_policy_t p{};
            srtp_aria::crypto_policy_set_aria_cm_128_hmac_sha1_80(&p.rtp);
            srtp_aria::crypto_policy_set_aria_cm_128_hmac_sha1_80(&p.rtcp);
            p.ssrc = {srtp_aria::ssrc_specific, ssrc};
            p.key = key;
            st = srtp_aria::srtp_create(&m_aria, &p);
        } else {
            srtp_policy_t p{};
            srtp_crypto_policy_set_rtp_default(&p.rtp);
            srtp_crypto_policy_set_rtcp_default(&p.rtcp);
            p.ssrc.type = ssrc_specific;
            p.ssrc.value = ssrc;
            p.key = key;
            st = srtp_create(&m_aes, &p);
        }
        memset(key, 0, sizeof key);
        if (st != 0)
            fprintf(stderr, "srtpsend: cannot create the SRTP session (%d)\n", st);
        return st == 0;
    }
    int Protect(unsigned char* p, int* len)
    {
        return m_bAria ? static_cast<int>(srtp_aria::srtp_protect(m_aria, p, len))
                       : static_cast<int>(srtp_protect(m_aes, p, len));
    }
    void Close()
    {
        if (m_aes)
            srtp_dealloc(m_aes);
        if (m_aria)
            srtp_aria::srtp_dealloc(m_aria);
        m_aes = nullptr;
        m_aria = nullptr;
    }
    ~CSession() { Close(); }

private:
    bool m_bAria = false;
    srtp_t m_aes = nullptr;
    srtp_aria::srtp_t m_aria = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return Usage();
    const char* addr = argv[1];
    const int port = atoi(argv[2]);
    const char* file = argv[3];
    std::string suite, key, key2;
    int fromPort = 40000, interval = 20;
    long count = -1, pauseAt = -1;
    bool bPauseOnUsr2 = false;
    unsigned long ssrc = 0x5A5A0001UL, seq0 = 1000;
    for (int i = 4; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        const char* v = argv[i + 1];
        if (opt == "--suite")
            suite = v;
        else if (opt == "--key")
            key = v;
        else if (opt == "--key2")
            key2 = v;
        else if (opt == "--pause-at" && strcmp(v, "usr2") == 0)
            bPauseOnUsr2 = true;
        else if (opt == "--pause-at")
            pauseAt = atol(v);
        else if (opt == "--from-port")
            fromPort = atoi(v);
        else if (opt == "--seq")
            seq0 = strtoul(v, nullptr, 0);
        else if (opt == "--ssrc")
            ssrc = strtoul(v, nullptr, 0);
        else if (opt == "--interval")
            interval = atoi(v);
        else if (opt == "--count")
            count = atol(v);
        else
            return Usage();
    }
    if ((suite != "aes" && suite != "aria") || key.empty() ||
        (pauseAt >= 0 || bPauseOnUsr2) != !key2.empty())
        return Usage();

    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "srtpsend: cannot read %s\n", file);
        return 1;
    }
    std::vector<unsigned char> audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long packets = static_cast<long>(audio.size()) / kPayload;
    if (count >= 0 && count < packets)
        packets = count;

    // SIGUSR1 (at the pause), SIGUSR2 (asks for the pause) and SIGTERM (at any time) are taken
    // with sigwait.
    sigset_t usr1, term;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigaddset(&usr1, SIGTERM);
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    sigprocmask(SIG_BLOCK, &term, nullptr);

    if (srtp_init() != srtp_err_status_ok) {
        fprintf(stderr, "srtpsend: srtp_init failed\n");
        return 1;
    }
    const bool bAria = suite == "aria";
    CSession session;
    if (!session.Open(bAria, key.c_str(), static_cast<uint32_t>(ssrc)))
        return 1;

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in src {};
    src.sin_family = AF_INET;
    src.sin_port = htons(static_cast<uint16_t>(fromPort));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        perror("srtpsend: socket");
        return 1;
    }
    struct sockaddr_in dst {};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr, &dst.sin_addr) != 1) {
        fprintf(stderr, "srtpsend: bad address %s\n", addr);
        return 2;
    }

    unsigned char pkt[12 + kPayload + SRTP_MAX_TRAILER_LEN];
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint16_t seq = static_cast<uint16_t>(seq0);
    uint32_t ts = 8000;
    long sent = 0;
    bool stopped = false;
    bool bUsr2 = false;
    for (long i = 0; i < packets && !stopped; ++i) {
        if (i == pauseAt || (bPauseOnUsr2 && bUsr2)) {
            bPauseOnUsr2 = false;
            printf("paused at seq %u\n", seq);
            fflush(stdout);
            int sig = 0;
            sigwait(&usr1, &sig);
            if (sig == SIGTERM) {
                stopped = true;
                break;
            }
            if (!session.Open(bAria, key2.c_str(), static_cast<uint32_t>(ssrc)))
                return 1;
            printf("resumed at seq %u\n", seq);
            fflush(stdout);
            clock_gettime(CLOCK_MONOTONIC, &next);
        }
        pkt[0] = 0x80;
        pkt[1] = 0;
        pkt[2] = static_cast<unsigned char>(seq >> 8);
        pkt[3] = static_cast<unsigned char>(seq);
        for (int k = 0; k < 4; ++k) {
            pkt[4 + k] = static_cast<unsigned char>(ts >> (24 - 8 * k));
            pkt[8 + k] = static_cast<unsigned char>(ssrc >> (24 - 8 * k));
        }
        memcpy(pkt + 12, audio.data() + i * kPayload, kPayload);
        int len = 12 + kPayload;
        if (int st = session.Protect(pkt, &len); st != 0) {
            fprintf(stderr, "srtpsend: protect failed (%d)\n", st);
            return 1;
        }
        if (sendto(fd, pkt, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == len)
            ++sent;
        ++seq;
        ts += kPayload;
        if (interval > 0) {
            AddMs(next, interval);
            stopped = WaitUntil(next, term, &bUsr2);
        } else {
            struct timespec zero {};
            int sig = sigtimedwait(&term, nullptr, &zero);
            stopped = sig == SIGTERM;
            bUsr2 = bUsr2 || sig == SIGUSR2;
        }
    }
    close(fd);
    printf("sent %ld packets\n", sent);
    return sent == packets || stopped ? 0 : 1;
}
