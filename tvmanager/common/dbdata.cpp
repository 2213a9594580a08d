#include "dbdata.h"

#include <cstdio>
#include <cstring>

#include "dbdatatype.h"

CDBData::CDBData(int nFieldType, int nBuffSize, unsigned char* bpData)
    : m_nFieldType(nFieldType), m_nBuffSize(bpData ? nBuffSize : 0), m_bpData(bpData)
{
}

CDBData::~CDBData()
{
    m_bpData = nullptr;
}

int CDBData::SetBuffer(unsigned char* bpData, int nSize)
{
    if (!bpData || nSize <= 0)
        return -1;
    m_bpData = bpData;
    m_nBuffSize = nSize;
    return 0;
}

int CDBData::SetData(const void* vpData, int nLength)
{
    if (!vpData || m_nFieldType == 0 || !m_bpData || m_nBuffSize <= 0 || nLength < 0)
        return -1;
    int nCopy = nLength < m_nBuffSize ? nLength : m_nBuffSize - 1;
    memcpy(m_bpData, vpData, static_cast<size_t>(nCopy));
    m_bpData[nCopy] = '\0';
    m_nFieldLen = nCopy;
    return nCopy;
}

int CDBData::SetFieldLen(int n)
{
    m_nFieldLen = n < m_nFieldSize ? n : m_nFieldSize;
    return m_nFieldLen;
}

std::string CDBData::Text() const
{
    if (!m_bpData || m_nBuffSize <= 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(m_bpData),
                       strnlen(reinterpret_cast<const char*>(m_bpData), static_cast<size_t>(m_nBuffSize)));
}

int CDBData::MakeInteger() const
{
    // Digits only, no sign; unsigned arithmetic so a long text wraps instead of overflowing.
    unsigned int uValue = 0;
    for (char c : Text())
        uValue = uValue * 10u + static_cast<unsigned int>(c - '0');
    return static_cast<int>(uValue);
}

void CDBData::ResetData()
{
    m_nNull = 0;
    m_nFieldType = 0;
    m_nFieldSize = 0;
    m_nFieldLen = 0;
    if (m_bpData && m_nBuffSize > 0)
        memset(m_bpData, 0, static_cast<size_t>(m_nBuffSize));
}

int CDBData::ConvertBindType() const
{
    switch (m_nFieldType) {
    case DTCHAR:
    case DTVARCHAR:
    case DTTEXT:
        return m_nFieldSize < 2 ? CHARBIND : NTBSTRINGBIND;
    case DTDATETIMN: return NTBSTRINGBIND;
    case DTINT1: return TINYBIND;
    case DTINT2: return SMALLBIND;
    case DTINT4: return INTBIND;
    case DTFLT4: return FLT4BIND;
    case DTFLT8: return FLT8BIND;
    case DTDATETIME: return DATETIMEBIND;
    case DTBIT: return BITBIND;
    case DTDATETIME4: return SMALLDATETIMEBIND;
    case DTBINARY: return BINARYBIND;
    case DTNUMERIC: return NUMERICBIND;
    case DTDECIMAL: return DECIMALBIND;
    default: return -1;
    }
}

const std::string& CDBData::GetQueryData()
{
    if (m_nNull) {
        m_tOutput = "NULL";
        return m_tOutput;
    }
    switch (ConvertBindType()) {
    case NTBSTRINGBIND:
    case CHARBIND:
    case STRINGBIND:
    case VARYCHARBIND:
    case SMALLDATETIMEBIND:
    case DATETIMEBIND:
        m_tOutput = "'" + CheckSpecialCharcter('\'') + "'";
        break;
    case FLT8BIND:
        m_tOutput = CheckDecimalValue();
        break;
    default:
        m_tOutput = Text();
        break;
    }
    return m_tOutput;
}

std::string CDBData::CheckDecimalValue() const
{
    std::string strText = Text();
    if (static_cast<int>(strText.size()) <= m_nFieldSize)
        return strText;
    size_t nPoint = strText.find('.');
    if (nPoint == std::string::npos)
        return strText;
    size_t nZeros = strText.find("00", nPoint + 1);
    if (nZeros != std::string::npos)
        strText.erase(nZeros);
    return strText;
}

const std::string& CDBData::CheckSpecialCharcter(char c)
{
    m_tCheck.clear();
    for (char ch : Text()) {
        m_tCheck += ch;
        if (ch == c)
            m_tCheck += ch;
    }
    return m_tCheck;
}

int CDBData::RemoveWith(unsigned char b)
{
    if (!m_bpData)
        return -1;
    int nLimit = m_nFieldLen < m_nBuffSize ? m_nFieldLen : m_nBuffSize;
    for (int i = 0; i < nLimit; ++i) {
        if (m_bpData[i] == b) {
            m_bpData[i] = '\0';
            m_nFieldLen = i;
            return 0;
        }
    }
    return -1;
}

void CDBData::PrintData(int nKind) const
{
    if (!m_bpData)
        return;
    if (m_nFieldType == DTCHAR || m_nFieldType == DTVARCHAR) {
        for (int i = 0; i < m_nBuffSize; ++i)
            printf(" %c", m_bpData[i]);
        return;
    }
    int nLimit = m_nFieldSize < m_nBuffSize ? m_nFieldSize : m_nBuffSize;
    for (int i = 0; i < nLimit; ++i)
        printf(nKind == 10 ? " %02d" : " %02X", m_bpData[i]);
}

const std::string& CDBData::ConvertIntToStr(int nValue)
{
    m_tOutput.insert(0, std::to_string(nValue));
    return m_tOutput;
}
