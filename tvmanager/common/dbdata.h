// CDBData: one bound column value of the database layer. The caller owns the buffer; the
// layer copies each value's text into it, always NUL-terminated and never past its size.
#pragma once

#include <string>

class CDBData {
public:
    CDBData(int nFieldType = 0, int nBuffSize = 0, unsigned char* bpData = nullptr);
    ~CDBData();
    CDBData(const CDBData&) = delete;
    CDBData& operator=(const CDBData&) = delete;

    int SetBuffer(unsigned char* bpData, int nSize);
    // Copies at most the buffer size - 1 bytes (a longer value is cut) and returns the count.
    int SetData(const void* vpData, int nLength);

    int GetFieldType() const { return m_nFieldType; }
    int GetFieldLength() const { return m_nFieldLen; }
    int GetFieldSize() const { return m_nFieldSize; }
    int GetSize() const { return m_nBuffSize; }
    unsigned char* GetData() const { return m_bpData; }

    CDBData& SetFieldType(int n) { m_nFieldType = n; return *this; }
    CDBData& SetFieldLength(int n) { m_nFieldLen = n; return *this; }
    CDBData& SetFieldSize(int n) { m_nFieldSize = n; return *this; }
    CDBData& SetSize(int n) { m_nBuffSize = n; return *this; }
    int SetFieldLen(int n);

    void SetNull() { m_nNull = 1; }
    void ResetNull() { m_nNull = 0; }
    int IsNull() const { return m_nNull; }

    operator char*() const { return reinterpret_cast<char*>(m_bpData); }
    operator char() const { return m_bpData ? static_cast<char>(m_bpData[0]) : '\0'; }
    operator int() const { return MakeInteger(); }
    int MakeInteger() const;

    void ResetData();

    int ConvertBindType() const;
    // The value as an SQL literal (quotes doubled for the text kinds), kept in m_tOutput.
    const std::string& GetQueryData();
    std::string CheckDecimalValue() const;
    const std::string& CheckSpecialCharcter(char c);
    int RemoveWith(unsigned char b);
    void PrintData(int nKind) const;
    const std::string& ConvertIntToStr(int nValue);

private:
    std::string Text() const;

    int m_nNull = 0;
    int m_nFieldType = 0;
    int m_nFieldSize = 0;
    int m_nFieldLen = 0;
    int m_nBuffSize = 0;
    unsigned char* m_bpData = nullptr;
    std::string m_tOutput;
    std::string m_tCheck;
};
