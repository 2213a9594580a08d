// Paths and URLs of one upload, the program runner, and the login that curl receives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "relay_test_util.h"
#include "sendfile.h"

namespace {

// Builds a zeroed file record. snprintf cuts each value to its field and keeps it terminated.
TFTPSendFileInfo File(const char* pszDate, const char* pszTime, const char* pszName)
{
    TFTPSendFileInfo t;
    memset(&t, 0, sizeof t);
    snprintf(t.szREC_DATE, sizeof t.szREC_DATE, "%s", pszDate);
    snprintf(t.szREC_TIME, sizeof t.szREC_TIME, "%s", pszTime);
    snprintf(t.szFILE_NAME, sizeof t.szFILE_NAME, "%s", pszName);
    return t;
}

// A zeroed destination with only address and port set, each cut to its field.
TDB_FTPInfo Server(const char* pszIp, const char* pszPort)
{
    TDB_FTPInfo t;
    memset(&t, 0, sizeof t);
    snprintf(t.szR_FTP_IP, sizeof t.szR_FTP_IP, "%s", pszIp);
    snprintf(t.szR_FTP_PORT, sizeof t.szR_FTP_PORT, "%s", pszPort);
    return t;
}

// Shell characters and a leading dot are plain name characters. Path separators, any "..", a date
// that is not eight digits and a time that does not start with two digits are refused.
TEST(LocalPath, BuiltFromDateHourAndPlainFileName)
{
    const struct {
        const char* pszDate;
        const char* pszTime;
        const char* pszName;
        const char* pszPath;  // null: refused
    } cases[] = {
        {"20240519", "120102", "20240519120102123_2001.wav", "/var/REC/Sonmar_Data/20240519/12/20240519120102123_2001.wav"},
        {"20240519", "23", "a.wav", "/var/REC/Sonmar_Data/20240519/23/a.wav"},
        {"20240519", "120102", "a $(touch x) `id` \"q\" 'r';b&c|d\\e.wav",
         "/var/REC/Sonmar_Data/20240519/12/a $(touch x) `id` \"q\" 'r';b&c|d\\e.wav"},
        {"20240519", "120102", ".hidden.wav", "/var/REC/Sonmar_Data/20240519/12/.hidden.wav"},
        // refused
        {"20240519", "120102", "../../etc/passwd", nullptr},
        {"20240519", "120102", "sub/a.wav", nullptr},
        {"20240519", "120102", "/a.wav", nullptr},
        {"20240519", "120102", "..", nullptr},
        {"20240519", "120102", "a..wav", nullptr},
        {"20240519", "120102", ".", nullptr},
        {"20240519", "120102", "", nullptr},
        {"2024051", "120102", "a.wav", nullptr},
        {"2024-5-1", "120102", "a.wav", nullptr},
        {" ", "120102", "a.wav", nullptr},
        {"20240519", "1", "a.wav", nullptr},
        {"20240519", "/.", "a.wav", nullptr},
        {"20240519", " ", "a.wav", nullptr},
    };
    for (const auto& c : cases) {
        // "unchanged" only marks the starting value. Refused cases check that a reason was given.
        std::string stPath = "unchanged";
        std::string stReason;
        bool bOk = BuildLocalPath("/var/REC/Sonmar_Data/", File(c.pszDate, c.pszTime, c.pszName), stPath, stReason);
        if (c.pszPath) {
            EXPECT_TRUE(bOk) << c.pszName << ": " << stReason;
            EXPECT_EQ(stPath, c.pszPath);
        } else {
            EXPECT_FALSE(bOk) << c.pszDate << " " << c.pszTime << " " << c.pszName;
            EXPECT_FALSE(stReason.empty());
        }
    }
}

TEST(RemoteUrl, HostPortDateAndHourOnly)
{
    const struct {
        const char* pszIp;
        const char* pszPort;
        const char* pszUrl;  // null: refused
    } cases[] = {
        {"127.0.0.1", "2121", "ftp://127.0.0.1:2121/20240519/12/"},
        {"ftp.example.net", "21", "ftp://ftp.example.net:21/20240519/12/"},
        {"192.0.2.20", "", "ftp://192.0.2.20/20240519/12/"},
        {"::1", "2121", "ftp://[::1]:2121/20240519/12/"},
        {"127.0.0.1", "65535", "ftp://127.0.0.1:65535/20240519/12/"},
        // refused
        {"evil.example/x", "21", nullptr},
        {"user@host", "21", nullptr},
        {"host name", "21", nullptr},
        {"-host", "21", nullptr},
        {"$(id)", "21", nullptr},
        {" ", "21", nullptr},
        {"", "21", nullptr},
        {"127.0.0.1", "0", nullptr},
        {"127.0.0.1", "65536", nullptr},
        {"127.0.0.1", "21/x", nullptr},
        {"127.0.0.1", " ", nullptr},
        {"127.0.0.1", "-1", nullptr},
    };
    for (const auto& c : cases) {
        std::string stUrl;
        std::string stReason;
        // The time 121314 yields the hour folder 12, and the file name never appears in the URL.
        bool bOk = BuildRemoteUrl(Server(c.pszIp, c.pszPort), File("20240519", "121314", "a.wav"), stUrl, stReason);
        if (c.pszUrl) {
            EXPECT_TRUE(bOk) << c.pszIp << ":" << c.pszPort << " " << stReason;
            EXPECT_EQ(stUrl, c.pszUrl);
        } else {
            EXPECT_FALSE(bOk) << "[" << c.pszIp << "]:[" << c.pszPort << "]";
        }
    }
    std::string stUrl;
    std::string stReason;
    // A bad date or hour is refused here too, because both builders share one check.
    EXPECT_FALSE(BuildRemoteUrl(Server("127.0.0.1", "21"), File("2024051x", "12", "a.wav"), stUrl, stReason));
    EXPECT_FALSE(BuildRemoteUrl(Server("127.0.0.1", "21"), File("20240519", "x2", "a.wav"), stUrl, stReason));
}

TEST(CurlArgs, PasswordNeverOnTheCommandLine)
{
    // The quote and backslash in the password come back with one backslash before each.
    std::string stConfig = CurlLoginConfig("rec", "s3cr\"t\\x");
    EXPECT_EQ(stConfig, "user = \"rec:s3cr\\\"t\\\\x\"\n");
    for (const auto& args : {CurlCreateDirsArgs("ftp://127.0.0.1:21/20240519/12/"),
                             CurlUploadArgs("/var/REC/Sonmar_Data/20240519/12/a.wav", "ftp://127.0.0.1:21/20240519/12/")}) {
        EXPECT_EQ(args[0], "curl");
        EXPECT_EQ(args[1], "-q");
        // The password must appear in no argument, only in the configuration text.
        EXPECT_EQ(JoinArgs(args).find("s3cr"), std::string::npos);
        EXPECT_NE(std::find(args.begin(), args.end(), "--globoff"), args.end());
    }
}

TEST(RunProgram, ArgumentsReachTheProgramUninterpreted)
{
    TempDir dir;
    std::string stMarker = dir / "MARK";
    // ls reports the one odd name it cannot find: the shell text in it never runs.
    std::string stOdd = dir / ("x$(touch " + stMarker + ");touch " + stMarker + "`touch " + stMarker + "`");
    // ls gets the odd path as one argument and no shell sees it, so the touch commands never run.
    TProgramResult result = RunProgram({"ls", stOdd}, "");
    EXPECT_TRUE(result.bStarted);
    EXPECT_TRUE(result.bExited);
    EXPECT_NE(result.nExitStatus, 0);
    // ls names the missing path in its error output, which shows that the argument reached it
    // unchanged.
    EXPECT_NE(result.stStderr.find(stMarker + ");touch"), std::string::npos) << result.stStderr;
    EXPECT_FALSE(std::filesystem::exists(stMarker));
}

TEST(RunProgram, StdinDeliveredExitStatusAndErrorOutputKept)
{
    // The child copies its standard input to its error output, so the kept error text equals the
    // text fed in. exit 3 shows a non-zero status reaching nExitStatus.
    TProgramResult result = RunProgram({"sh", "-c", "cat >&2; exit 3"}, "user = \"a:b\"\n");
    EXPECT_TRUE(result.bStarted);
    EXPECT_TRUE(result.bExited);
    EXPECT_EQ(result.nExitStatus, 3);
    EXPECT_FALSE(result.Succeeded());
    EXPECT_EQ(result.stStderr, "user = \"a:b\"\n");

    EXPECT_TRUE(RunProgram({"true"}, "").Succeeded());

    // Error output is cut at 1000 bytes, the rest drained so the child is never stuck.
    result = RunProgram({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' e >&2"}, "");
    // 200000 bytes are produced and exactly 1000 are kept. The child still ends successfully
    // because the rest was read.
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ(result.stStderr.size(), 1000u);
}

TEST(RunProgram, ChildThatIgnoresStdinOrDiesIsReported)
{
    // 1 MB of input to a child that reads none: the relay gets EPIPE, not a fatal SIGPIPE.
    std::string stBig(1 << 20, 'x');
    // true exits without reading, so writing the 1 MB fails with EPIPE.
    TProgramResult result = RunProgram({"true"}, stBig);
    EXPECT_TRUE(result.Succeeded());
    sigset_t pending;
    // No SIGPIPE may stay pending after the call, or it would reach the test process once
    // unblocked.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));

    // The shell kills itself with signal 9, so it never exits normally.
    result = RunProgram({"sh", "-c", "kill -9 $$"}, "");
    EXPECT_TRUE(result.bStarted);
    EXPECT_FALSE(result.bExited);
    EXPECT_EQ(result.nSignal, SIGKILL);
    EXPECT_FALSE(result.Succeeded());

    // A missing program is a start failure with ENOENT, not an exit status.
    result = RunProgram({"/nonexistent/curl"}, "");
    EXPECT_FALSE(result.bStarted);
    EXPECT_EQ(result.nErrno, ENOENT);
}

TEST(RunProgram, ChildStartsWithSignalsUnblocked)
{
    // The relay may itself run with every signal blocked (as its supervisor starts it).
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // SigBlk in /proc/self/status is the blocked-signal mask in hex. All zeros means nothing is
    // blocked in the child, even though the parent blocked every signal.
    TProgramResult result = RunProgram({"sh", "-c", "grep SigBlk /proc/self/status >&2"}, "");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_NE(result.stStderr.find("0000000000000000"), std::string::npos) << result.stStderr;
}

// A listener that plays the first steps of an FTP login and keeps what the client sent.
class LoginCatcher {
public:
    // Port 0 lets the kernel pick a free loopback port, which getsockname then reads back. The
    // serving thread starts only after the port is known.
    LoginCatcher()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_fd, 4) != 0)
            throw std::runtime_error("listen failed");
        socklen_t len = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~LoginCatcher()
    {
        // Stop joins the thread before the socket is closed, so Serve never uses a closed
        // descriptor.
        Stop();
        close(m_fd);
    }
    int Port() const { return m_nPort; }
    // Ends the listener's thread (at once once its client is gone); what it kept is read after.
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        // shutdown on the listening socket makes a blocked accept return an error. join then does
        // not wait for a client that never comes.
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
    }
    std::string m_stUser;
    std::string m_stPass;

private:
    // Reads one byte at a time up to '\n' or EOF and drops a trailing '\r'.
    static std::string ReadLine(int fd)
    {
        std::string st;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n')
            st += c;
        if (!st.empty() && st.back() == '\r')
            st.pop_back();
        return st;
    }
    static void Send(int fd, const char* psz) { (void)!write(fd, psz, strlen(psz)); }
    // Serves a single client: greeting, USER line, password request, PASS line, then a refusal and
    // close.
    void Serve()
    {
        int fd = accept(m_fd, nullptr, nullptr);
        if (fd < 0)
            return;
        Send(fd, "220 ready\r\n");
        m_stUser = ReadLine(fd);
        Send(fd, "331 password please\r\n");
        m_stPass = ReadLine(fd);
        // The refusal ends the login before any folder command arrives.
        Send(fd, "530 not today\r\n");
        close(fd);
    }
    int m_fd = -1;
    int m_nPort = 0;
    std::thread m_thread;
};

TEST(CurlLogin, UserAndPasswordArriveExactlyThroughStdin)
{
    // The passwords hold quotes, backslashes, shell text, spaces, a tab, and printf and glob
    // patterns. Each must reach the server byte for byte.
    const char* const passwords[] = {
        "plain", "p\"a$(touch /tmp/x)`id`", "back\\slash\\", "sp ace;&|<>'", "tab\there", "%s%n{a,b}[1-2]",
    };
    for (const char* pszPass : passwords) {
        LoginCatcher catcher;
        std::string stUrl = "ftp://127.0.0.1:" + std::to_string(catcher.Port()) + "/20240519/12/";
        // The user name holds a space, and the whole login goes only through curl's standard
        // input.
        TProgramResult result = RunProgram(CurlCreateDirsArgs(stUrl), CurlLoginConfig("rec user", pszPass));
        ASSERT_TRUE(result.bStarted) << "curl missing";
        EXPECT_TRUE(result.bExited);
        EXPECT_EQ(result.nExitStatus, 67) << result.stStderr;  // login denied
        // The thread is joined before m_stUser and m_stPass are read, so they are never read while
        // Serve writes them.
        catcher.Stop();
        EXPECT_EQ(catcher.m_stUser, "USER rec user");
        EXPECT_EQ(catcher.m_stPass, std::string("PASS ") + pszPass);
        // curl's error output must not echo the password.
        EXPECT_EQ(result.stStderr.find(pszPass), std::string::npos) << result.stStderr;
    }
}

}  // namespace
