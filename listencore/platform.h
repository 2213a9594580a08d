// The few platform services the live-listening controls use, behind small interfaces so that the
// same engines run as Windows controls (WinSock, WinMM, Win32 threads) and on Linux in tests
// (BSD sockets, a WAV-file sink on a virtual clock, POSIX threads).
//
// Threads: a TcpSocket belongs to the thread that opened it. A UdpSocket is read by one thread;
// Interrupt() may be called from another to wake that read (every later read fails at once).
// AudioOut may be called from several threads: Write/Held/Buffer from the playing thread,
// the rest from the owner before that thread starts and after it has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace listencore {

// IPv4 addresses are kept in network byte order, as inet_addr gives them.
constexpr uint32_t kNoAddress = 0xffffffffu;

class TcpSocket {
public:
    virtual ~TcpSocket() = default;
    virtual bool Connect(uint32_t addr, uint16_t port) = 0;
    // Connects without blocking longer than sliceMs at a time; gives up when cancelled() says so
    // between slices (false then, as for a refused connection).
    virtual bool ConnectCancellable(uint32_t addr, uint16_t port, unsigned sliceMs, bool (*cancelled)(void*),
                                    void* arg) = 0;
    // 1 when a receive would not block (data, the peer's close or an error), 0 after ms, -1 on an error.
    virtual int WaitReadable(unsigned ms) = 0;
    // One send call: the number of bytes taken, -1 on an error.
    virtual long Send(const void* data, size_t len) = 0;
    virtual bool SetReceiveTimeout(unsigned ms) = 0;
    // One receive call: bytes received, 0 when the peer closed, -1 on an error or the time-out.
    virtual long Receive(void* buf, size_t len) = 0;
    virtual void Close() = 0;
};

class UdpSocket {
public:
    virtual ~UdpSocket() = default;
    // Binds to any local address; port 0 takes a free one (LocalPort tells which).
    virtual bool Bind(uint16_t port) = 0;
    virtual uint16_t LocalPort() const = 0;
    // One datagram to addr:port; the bytes sent or -1.
    virtual long SendTo(const void* data, size_t len, uint32_t addr, uint16_t port) = 0;
    // One blocking receive: the datagram's length (0 for an empty one) and its sender, or -1 on
    // an error; a datagram longer than len is an error and is lost.
    virtual long ReceiveFrom(void* buf, size_t len, uint32_t* from) = 0;
    // 1 when a datagram (or an error) is waiting, 0 after ms, -1 when the socket is gone.
    virtual int WaitReadable(unsigned ms) = 0;
    // Wakes a receive blocked in another thread; the socket cannot receive after it.
    virtual void Interrupt() = 0;
    virtual void Close() = 0;
    // The system's socket (a SOCKET on Windows), for notifications of the window system.
    virtual uintptr_t Native() const = 0;
};

// The socket library; on Windows its life brackets the use of WinSock.
class Network {
public:
    virtual ~Network() = default;
    // The start-up's result: 0 when the library can be used, else its error number.
    virtual int StartupResult() const = 0;
    // The error number of the last socket that could not be made.
    virtual int LastError() const = 0;
    // nullptr when no socket can be created.
    virtual std::unique_ptr<TcpSocket> OpenTcp() = 0;
    virtual std::unique_ptr<UdpSocket> OpenUdp() = 0;
};

// A dotted IPv4 address as inet_addr reads it; kNoAddress when the text is none.
uint32_t ParseDottedAddress(const char* text);

// BSD sockets: POSIX on Linux, WinSock on Windows (the version asked, 2.2 unless said; started
// with the object: a failed start shows in StartupResult and as sockets that cannot be made).
std::unique_ptr<Network> MakeSocketNetwork(uint8_t major = 2, uint8_t minor = 2);

// The audio output device, in the shape of the Windows wave-output functions: a device is opened
// with a PCM format, buffers are prepared once per slot, written, played in the order written and
// then marked done by the device. Results are the wave-output result numbers.
enum : int {
    kAudioOk = 0,
    kAudioError = 1,        // MMSYSERR_ERROR
    kAudioBadDevice = 2,    // MMSYSERR_BADDEVICEID
    kAudioAllocated = 4,    // MMSYSERR_ALLOCATED: the device is in use
    kAudioInvalidHandle = 5,
    kAudioStillPlaying = 33,  // WAVERR_STILLPLAYING
};
constexpr int kWaveMapper = -1;

struct PcmFormat {
    uint16_t channels = 1;
    uint32_t samplesPerSec = 8000;
    uint16_t bitsPerSample = 16;
};

class AudioOut {
public:
    virtual ~AudioOut() = default;
    virtual int Open(int device, const PcmFormat& format) = 0;
    virtual bool IsOpen() const = 0;
    // Slot i's buffer (data, len) stays the caller's and is read by the device between Write and done.
    virtual int Prepare(int slot, void* data, size_t len) = 0;
    virtual int Write(int slot) = 0;
    // Written and not yet marked done by the device.
    virtual bool Held(int slot) const = 0;
    // Stops playback and marks every written buffer done.
    virtual int Reset() = 0;
    virtual int Unprepare(int slot) = 0;
    virtual int Close() = 0;
};

// The audio input device, in the shape of the wave-input functions; the controls keep one beside
// each output and never record.
class AudioIn {
public:
    virtual ~AudioIn() = default;
    virtual int Open(int device, const PcmFormat& format) = 0;
    virtual bool IsOpen() const = 0;
    virtual int Close() = 0;
};

// An input that no device stands behind (the Linux builds): opening it succeeds and nothing comes.
class NullAudioIn final : public AudioIn {
public:
    int Open(int, const PcmFormat&) override
    {
        m_open = true;
        return kAudioOk;
    }
    bool IsOpen() const override { return m_open; }
    int Close() override
    {
        if (!m_open)
            return kAudioInvalidHandle;
        m_open = false;
        return kAudioOk;
    }

private:
    bool m_open = false;
};

// Reports of a playing thread to its owner (on Windows a window message); code and one value.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void Post(int code, intptr_t param) = 0;  // returns at once
    virtual void Send(int code, intptr_t param) = 0;  // returns once the owner has seen it
};

// A notifier that drops every report.
class NullNotifier final : public Notifier {
public:
    void Post(int, intptr_t) override {}
    void Send(int, intptr_t) override {}
};

// One thread running a function; Join waits for it to end.
class Thread {
public:
    using Entry = void (*)(void* arg);
    Thread() = default;
    ~Thread();  // joins a thread still running
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool Start(Entry entry, void* arg);
    bool Running() const { return m_handle != nullptr; }
    // Waits up to ms for the function to return: true when it has (Join then returns at once),
    // or when no thread runs.
    bool Wait(unsigned ms);
    void Join();

private:
    void* m_handle = nullptr;
    std::atomic<bool> m_returned{false};
};

// A plain mutual exclusion lock (a critical section on Windows).
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void Lock();
    void Unlock();

private:
    void* m_impl;
};

class Lock {
public:
    explicit Lock(Mutex& m) : m_m(m) { m_m.Lock(); }
    ~Lock() { m_m.Unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Mutex& m_m;
};

void SleepMs(unsigned ms);

}  // namespace listencore
