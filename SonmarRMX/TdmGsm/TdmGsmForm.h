// TSonmarRMX of SonmarRMXTdmGsm: the form's methods behind the dual interface, apart from COM.
// MonInit connects the control socket, activates the converter `ACMC`, opens the player `ACMO`
// and UDP 5800, whose datagrams arrive as the form's socket message (WMSocketRead) and are
// collected and played in pieces of 6500 bytes (100 GSM 6.10 blocks, 4 s); MonStart asks with a
// five-character key and waits for the reply digit.
//
// Threads: the methods run on the container's thread; WMSocketRead runs where the host's
// ReadWatch calls it (on Windows the container's thread too, on Linux the watch's own), so the
// collected audio and the player are guarded by a lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ACM.h"
#include "GsmPlayer.h"
#include "RmxForm.h"
#include "platform.h"
#include "read_watch.h"

namespace sonmarrmx::tdmgsm {

constexpr uint16_t kAudioPort = 5800;
constexpr size_t kMaxDatagram = 4096;
constexpr size_t kReplyDigitAt = 18;
// The longest MonStart waits for the connection, the send and the reply.
constexpr unsigned kReplyWaitMs = 3000;
constexpr unsigned kSocketMessage = 0x401;

class Host : public FormHost {
public:
    // `ACMO`: plays GSM 6.10 pieces.
    virtual GsmPlayer& Player() = 0;
    // Opens `ACMC`'s conversion streams.
    virtual AcmOpener Converter() = 0;
    // Delivers the UDP socket's notifications (on Windows as message 0x401 to a hidden window).
    virtual listencore::ReadWatch& SocketWatch() = 0;
    // A message box on Windows.
    virtual void ShowMessage(const std::string& text) = 0;
};

class TSonmarRMX final : public TSonmarRMXForm {
public:
    explicit TSonmarRMX(Host& host);
    ~TSonmarRMX() override;

    bool MonInit(const char* ip, const char* port);
    void MonFinal();
    int32_t MonStart(const char* extension);
    void MonStop(const char* extension) override;

    // The socket message: for kReadEvent one datagram of at most 4096 bytes is received and
    // appended; each complete 6500-byte piece is played and the rest kept.
    void WMSocketRead(int event);

    TACMConvertor& ACMC() { return m_acmc; }

    // For tests and the listening tool.
    size_t Collected();
    bool Receiving() const { return m_udp != nullptr; }

private:
    // The start request for key and the value of the reply's digit; 0 when the control socket is
    // not active (nothing is sent), no reply comes in time or it carries no digit there.
    int32_t SendStartRequest(const std::string& key);
    static void OnSocketMessage(void* self, int event);
    void CloseUdp();

    Host& m_host;
    TACMConvertor m_acmc;
    std::unique_ptr<listencore::UdpSocket> m_udp;
    listencore::Mutex m_mu;  // the collected audio and the player, between WMSocketRead and the methods
    std::vector<uint8_t> m_collected;
    bool m_haveStream = false;
};

}  // namespace sonmarrmx::tdmgsm
