#include "ACM.h"

namespace sonmarrmx {

bool TACMConvertor::SetActive(bool active)
{
    if (!active) {
        m_stream.reset();
        m_outputBufferSize = 0;
        return true;
    }
    if (m_stream)
        return true;
    m_lastError = 0;
    m_stream = m_opener ? m_opener(InputFormat, OutputFormat, RealTime, &m_lastError) : nullptr;
    if (!m_stream)
        return false;
    m_outputBufferSize = m_stream->OutputSize(InputBufferSize);
    return true;
}

std::vector<uint8_t> TACMConvertor::Convert(const uint8_t* in, size_t len)
{
    std::vector<uint8_t> out;
    if (!m_stream || len > InputBufferSize)
        return out;
    out.resize(m_outputBufferSize);
    const long n = m_stream->Convert(in, len, out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace sonmarrmx
