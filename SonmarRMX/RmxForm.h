// TSonmarRMXForm: what the forms of both SonmarRMX editions share: the form's properties, the
// control socket `CS` to the recorder, monitoring, the last key, the keys ("/SONMAR/" + the
// extension in the edition's field + "/R/S/" or "/R/E/") and the start that first stops the
// previous extension. Each edition's TSonmarRMX derives from it (Orvanta/, TdmGsm/).
#pragma once

#include <cstdint>
#include <string>

#include "ControlSocket.h"
#include "FormProps.h"
#include "platform.h"
#include "sonmar_request.h"

namespace sonmarrmx {

constexpr uint16_t kDefaultServerPort = 10050;
// A request follows the one before once the server answered it, or after this long.
constexpr unsigned kRequestPaceMs = 300;

// What a form needs from where it runs; each edition's Host adds its own.
class FormHost {
public:
    virtual ~FormHost() = default;
    // WinSock 1.1 on Windows.
    virtual listencore::Network& Network() = 0;
};

class TSonmarRMXForm {
public:
    TSonmarRMXForm(listencore::Network& network, unsigned keyWidth, listencore::Align keyAlign);
    virtual ~TSonmarRMXForm() = default;
    TSonmarRMXForm(const TSonmarRMXForm&) = delete;
    TSonmarRMXForm& operator=(const TSonmarRMXForm&) = delete;

    virtual void MonStop(const char* extension) = 0;

    FormProps& Props() { return m_props; }
    // For tests and the listening tool.
    int32_t Monitoring() const { return m_monitoring; }
    const std::string& LastKey() const { return m_lastKey; }
    ControlSocket& CS() { return m_cs; }

protected:
    // The extension padded to the key's field ("%-14s" or "%5s"); a longer one stays as it is.
    std::string Key(const char* extension) const;
    // MonStart's first step: monitoring with a last key sends that key's stop; without one,
    // monitoring is only cleared.
    void StopPrevious();
    // Sets CS's address (the text resolved) and port (its number, else 10050) and opens it.
    void OpenControlSocket(const char* ip, const char* port);
    // The request for key with tail ("/R/S/" or "/R/E/"); never sent when the key is longer
    // than its field (it would move the recorder's fixed positions): false then. With reply,
    // waits up to waitMs for replyBytes of reply; else queues it.
    bool SendRequest(const std::string& key, const char* tail, std::string* reply = nullptr, size_t replyBytes = 0,
                     unsigned waitMs = 0);

    FormProps m_props;
    ControlSocket m_cs;
    uint32_t m_server = listencore::kNoAddress;
    int32_t m_monitoring = 0;
    std::string m_lastKey;

private:
    const unsigned m_keyWidth;
    const listencore::Align m_keyAlign;
};

}  // namespace sonmarrmx
