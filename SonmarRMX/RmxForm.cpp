#include "RmxForm.h"

#include "UDP.h"

namespace sonmarrmx {

using namespace listencore;

TSonmarRMXForm::TSonmarRMXForm(Network& network, unsigned keyWidth, Align keyAlign)
    : m_cs(network, kRequestPaceMs), m_keyWidth(keyWidth), m_keyAlign(keyAlign)
{
}

std::string TSonmarRMXForm::Key(const char* extension) const
{
    std::string key = extension ? extension : "";
    if (key.size() < m_keyWidth)
        key.insert(m_keyAlign == Align::Right ? key.begin() : key.end(), m_keyWidth - key.size(), ' ');
    return key;
}

void TSonmarRMXForm::StopPrevious()
{
    if (!m_monitoring)
        return;
    if (!m_lastKey.empty())
        MonStop(m_lastKey.c_str());
    else
        m_monitoring = 0;
}

void TSonmarRMXForm::OpenControlSocket(const char* ip, const char* port)
{
    m_server = ResolveAddress(ip);
    m_cs.SetAddress(m_server, PortOrDefault(port, kDefaultServerPort));
    m_cs.Open();
}

bool TSonmarRMXForm::SendRequest(const std::string& key, const char* tail, std::string* reply, size_t replyBytes,
                                 unsigned waitMs)
{
    char req[64];
    const size_t n = FormatListenRequest(req, sizeof req, key.c_str(), RequestShape{m_keyWidth, m_keyAlign, tail});
    if (n == 0)
        return false;
    if (reply)
        return m_cs.Request(std::string(req, n), replyBytes, waitMs, reply);
    m_cs.Send(std::string(req, n));
    return true;
}

}  // namespace sonmarrmx
