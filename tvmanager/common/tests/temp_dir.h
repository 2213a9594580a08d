// A temporary folder removed with the test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Holds a fresh directory from mkdtemp for the object's lifetime and removes it with everything
// inside on destruction; when mkdtemp fails the path is empty.
class TempDir {
public:
    TempDir()
    {
        char szTemplate[] = "/tmp/tvmtest.XXXXXX";
        m_strPath = mkdtemp(szTemplate) ? szTemplate : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code form reports failure in ec instead of throwing, so the destructor never
        // throws.
        std::filesystem::remove_all(m_strPath, ec);
    }
    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }
    void Write(const std::string& strName, const std::string& strText) const
    {
        // The temporary stream truncates an existing file, writes the bytes and closes at the end
        // of the statement.
        std::ofstream(File(strName), std::ios::binary) << strText;
    }
    std::string Read(const std::string& strName) const
    {
        std::ifstream in(File(strName), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string m_strPath;
};
