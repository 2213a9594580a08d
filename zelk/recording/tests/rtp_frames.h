// Crafted Ethernet frames carrying RTP over UDP over IPv4 (optionally 802.1Q tagged), with
// knobs to make each length field lie, and a writer of capture files. Shared by the engine's
// tests and the capture benchmark.
#pragma once

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct TFrameSpec {
    const char* src = "192.0.2.20";
    const char* dst = "192.0.2.10";
    uint16_t sport = 40000;
    uint16_t dport = 6300;
    uint8_t byte0 = 0x80;         // RTP version, padding, extension, CSRC count
    uint8_t byte1 = 0;            // marker and payload type
    uint16_t seq = 1;
    uint32_t ts = 160;
    uint32_t ssrc = 0x11223344;
    std::vector<uint8_t> payload = std::vector<uint8_t>(160, 0x55);
    bool vlan = false;
    int ihlWords = 5;             // IHL; options are zero bytes
    uint8_t proto = 17;
    uint16_t etherType = 0x0800;
    int ipTotalDelta = 0;         // added to the true IP total length
    int udpLenDelta = 0;          // added to the true UDP length
    int cut = 0;                  // bytes of the frame left out of the capture
    int trailer = 0;              // bytes after the IP packet (Ethernet padding)
};

// The frame's bytes (the whole frame, before any cut).
inline std::vector<uint8_t> BuildFrame(const TFrameSpec& f)
{
    std::vector<uint8_t> b;
    auto put8 = [&](uint8_t v) { b.push_back(v); };
    auto put16 = [&](uint16_t v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    };
    auto put32 = [&](uint32_t v) {
        put16(static_cast<uint16_t>(v >> 16));
        put16(static_cast<uint16_t>(v));
    };
    const uint8_t dmac[6] = {0x02, 0, 0, 0, 0, 0x10}, smac[6] = {0x02, 0, 0, 0, 0, 0x20};
    b.reserve(64 + f.payload.size());
    for (uint8_t v : dmac)
        put8(v);
    for (uint8_t v : smac)
        put8(v);
    if (f.vlan) {
        put16(0x8100);
        put16(0x0064);  // VLAN 100
    }
    put16(f.etherType);
    const int ihl = f.ihlWords * 4;
    const int rtpLen = 12 + static_cast<int>(f.payload.size());
    const int udpLen = 8 + rtpLen;
    const int ipTotal = (ihl < 20 ? 20 : ihl) + udpLen;
    put8(static_cast<uint8_t>(0x40 | (f.ihlWords & 0x0F)));
    put8(0);
    put16(static_cast<uint16_t>(ipTotal + f.ipTotalDelta));
    put16(0x1234);
    put16(0x4000);
    put8(64);
    put8(f.proto);
    put16(0);  // checksum: not looked at
    in_addr a{};
    inet_pton(AF_INET, f.src, &a);
    put32(ntohl(a.s_addr));
    inet_pton(AF_INET, f.dst, &a);
    put32(ntohl(a.s_addr));
    for (int i = 20; i < ihl; ++i)
        put8(0);
    put16(f.sport);
    put16(f.dport);
    put16(static_cast<uint16_t>(udpLen + f.udpLenDelta));
    put16(0);
    put8(f.byte0);
    put8(f.byte1);
    put16(f.seq);
    put32(f.ts);
    put32(f.ssrc);
    for (uint8_t v : f.payload)
        put8(v);
    for (int i = 0; i < f.trailer; ++i)
        put8(0xEE);
    return b;
}

// Writes the frames into a capture file (Ethernet link type); each frame's capture length is
// its size minus its cut.
class CPcapWriter {
public:
    explicit CPcapWriter(const std::string& stPath)
    {
        m_dead = pcap_open_dead(DLT_EN10MB, 65535);
        m_dump = m_dead ? pcap_dump_open(m_dead, stPath.c_str()) : nullptr;
    }
    ~CPcapWriter() { Close(); }
    bool Ok() const { return m_dump != nullptr; }
    void Add(const std::vector<uint8_t>& frame, int cut = 0, long usec = 0)
    {
        struct pcap_pkthdr h {};
        h.ts.tv_sec = 1700000000 + usec / 1000000;
        h.ts.tv_usec = usec % 1000000;
        h.len = static_cast<bpf_u_int32>(frame.size());
        h.caplen = static_cast<bpf_u_int32>(cut > 0 && cut < static_cast<int>(frame.size()) ? frame.size() - cut
                                                                                             : frame.size());
        pcap_dump(reinterpret_cast<u_char*>(m_dump), &h, frame.data());
    }
    void Add(const TFrameSpec& f, long usec = 0) { Add(BuildFrame(f), f.cut, usec); }
    void Close()
    {
        if (m_dump)
            pcap_dump_close(m_dump);
        if (m_dead)
            pcap_close(m_dead);
        m_dump = nullptr;
        m_dead = nullptr;
    }

private:
    pcap_t* m_dead = nullptr;
    pcap_dumper_t* m_dump = nullptr;
};
