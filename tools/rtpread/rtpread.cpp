// Test reader: the RTP stream that a capture file holds towards one UDP port, in the clear.
//
//   rtpread PCAP PORT OUT [--suite aes|aria --key KEY]
//
// Takes every IPv4 UDP datagram to PORT (Ethernet or Linux cooked captures), prints one line per
// packet, "PKT src=ADDR:PORT len=N pt=P seq=S ts=T ssrc=X", and writes the payloads one after
// the other to OUT. With --suite each packet is first decrypted and authenticated with the
// base64 inline key (AES_CM_128_HMAC_SHA1_80 on libsrtp2, ARIA_CM_128_HMAC_SHA1_80 on
// srtp_aria) for the SSRC of the first packet; a packet that fails prints "BAD seq=S status=N"
// and makes the exit status 1. Exit status 2: bad arguments or an unreadable capture.
#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <srtp2/srtp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "srtp_aria.h"
#include "utils.h"

namespace {

int Usage()
{
    fprintf(stderr, "usage: rtpread PCAP PORT OUT [--suite aes|aria --key KEY]\n");
    return 2;
}

class CDecryptor {
public:
    bool Make(int nSuite, const unsigned char* key, uint32_t ssrc)
    {
        m_nSuite = nSuite;
        if (nSuite == 1) {
            srtp_policy_t p{};
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
            srtp_crypto_policy_set_rtcp_default(&p.rtcp);
            p.ssrc = {ssrc_specific, ssrc};
            p.key = const_cast<unsigned char*>(key);
            return srtp_create(&m_aes, &p) == srtp_err_status_ok;
        }
        srtp_aria::srtp_policy_t p{};
        srtp_aria::crypto_policy_set_aria_cm_128_hmac_sha1_80(&p.rtp);
        srtp_aria::crypto_policy_set_rtcp_default(&p.rtcp);
        p.ssrc = {srtp_aria::ssrc_specific, ssrc};
        p.key = key;
        return srtp_aria::srtp_create(&m_aria, &p) == srtp_aria::err_status_ok;
    }
    ~CDecryptor()
    {
        if (m_aes)
            srtp_dealloc(m_aes);
        if (m_aria)
            srtp_aria::srtp_dealloc(m_aria);
    }
    int Unprotect(std::vector<unsigned char>& b)
    {
        int len = static_cast<int>(b.size());
        const int st = m_nSuite == 1 ? static_cast<int>(srtp_unprotect(m_aes, b.data(), &len))
                                     : static_cast<int>(srtp_aria::srtp_unprotect(m_aria, b.data(), &len));
        if (st == 0)
            b.resize(static_cast<size_t>(len));
        return st;
    }

private:
    int m_nSuite = 0;
    srtp_t m_aes = nullptr;
    srtp_aria::srtp_t m_aria = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return Usage();
    const char* pszPcap = argv[1];
    const int nPort = atoi(argv[2]);
    const char* pszOut = argv[3];
    int nSuite = 0;
    std::string stKey;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--suite" && i + 1 < argc) {
            const std::string v = argv[++i];
            nSuite = v == "aes" ? 1 : v == "aria" ? 2 : -1;
        } else if (a == "--key" && i + 1 < argc) {
            stKey = argv[++i];
        } else {
            return Usage();
        }
    }
    unsigned char key[30];
    if (nSuite < 0 || nPort < 1 || nPort > 65535 || (nSuite > 0 && ast_base64decode(key, stKey.c_str(), 30) != 30))
        return Usage();
    if (nSuite > 0 && srtp_init() != srtp_err_status_ok)
        return 2;

    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(pszPcap, err);
    if (!p) {
        fprintf(stderr, "rtpread: %s\n", err);
        return 2;
    }
    const int nLink = pcap_datalink(p);
    const size_t nLinkHeader = nLink == DLT_EN10MB ? 14 : nLink == DLT_LINUX_SLL ? 16 : nLink == DLT_RAW ? 0 : 99;
    if (nLinkHeader == 99) {
        fprintf(stderr, "rtpread: link type %d not read\n", nLink);
        return 2;
    }
    FILE* out = fopen(pszOut, "wb");
    if (!out) {
        perror(pszOut);
        return 2;
    }
    auto dec = std::make_unique<CDecryptor>();
    bool bMade = false;
    int rc = 0;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p, &h, &d) == 1) {
        size_t n = h->caplen;
        if (n < nLinkHeader + 20)
            continue;
        const u_char* ip = d + nLinkHeader;
        n -= nLinkHeader;
        const size_t ihl = (ip[0] & 0x0F) * 4u;
        if ((ip[0] >> 4) != 4 || ip[9] != 17 || n < ihl + 8)
            continue;
        const u_char* udp = ip + ihl;
        const int nDst = udp[2] << 8 | udp[3];
        const size_t nUdp = std::min<size_t>(n - ihl, static_cast<size_t>(udp[4] << 8 | udp[5]));
        if (nDst != nPort || nUdp < 8 + 12)
            continue;
        std::vector<unsigned char> rtp(udp + 8, udp + nUdp);
        const unsigned nSeq = rtp[2] << 8 | rtp[3];
        const uint32_t ts = static_cast<uint32_t>(rtp[4]) << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7];
        const uint32_t ssrc = static_cast<uint32_t>(rtp[8]) << 24 | rtp[9] << 16 | rtp[10] << 8 | rtp[11];
        char szSrc[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, ip + 12, szSrc, sizeof szSrc);
        printf("PKT src=%s:%d len=%zu pt=%d seq=%u ts=%u ssrc=%08x\n", szSrc, udp[0] << 8 | udp[1], rtp.size(),
               rtp[1] & 0x7F, nSeq, ts, ssrc);
        if (nSuite > 0) {
            if (!bMade && !(bMade = dec->Make(nSuite, key, ssrc))) {
                fprintf(stderr, "rtpread: no SRTP context\n");
                return 2;
            }
            if (const int st = dec->Unprotect(rtp)) {
                printf("BAD seq=%u status=%d\n", nSeq, st);
                rc = 1;
                continue;
            }
        }
        const size_t nHeader = 12 + 4u * (rtp[0] & 0x0F);
        if (rtp.size() > nHeader)
            fwrite(rtp.data() + nHeader, 1, rtp.size() - nHeader, out);
    }
    pcap_close(p);
    fclose(out);
    dec.reset();
    if (nSuite > 0)
        srtp_shutdown();
    fflush(stdout);
    return rc;
}
