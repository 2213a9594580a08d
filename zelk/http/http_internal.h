// Internals of the HTTP command interface shared by its files, its tests and its fuzz target.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "TalveroHTTPServer.h"

// A request body is read up to this many bytes; a larger one is refused (413).
inline constexpr size_t REQUEST_BODY_MAX = 64 * 1024;
// ... and within this time from the first byte asked for; a slower one is refused (408).
inline constexpr std::chrono::milliseconds REQUEST_BODY_TIME{10000};

// The time the XML handler gives a body (REQUEST_BODY_TIME; tests shorten it).
std::chrono::milliseconds RequestBodyTime();
void SetRequestBodyTimeForTest(std::chrono::milliseconds time);

// A request head (request line and header fields, up to the empty line) must arrive within
// this time from the connection's acceptance (else 408) and hold at most this many bytes
// (else 431); at most this many connections wait for their head (the oldest is closed for a
// new one).
inline constexpr std::chrono::milliseconds REQUEST_HEAD_TIME{10000};
inline constexpr size_t REQUEST_HEAD_MAX = 16 * 1024;
inline constexpr size_t REQUEST_HEAD_WAITING_MAX = 1024;
std::chrono::milliseconds RequestHeadTime();
void SetRequestHeadTimeForTest(std::chrono::milliseconds time);
// Where the request head in the bytes ends (just after its empty line), or 0 while it is not
// complete. A line may end in CR LF or LF.
size_t RequestHeadEnd(const char* pBytes, size_t nLength);

enum class EBodyRead {
    Ok,        // the whole body is in the text
    TooLarge,  // more than REQUEST_BODY_MAX bytes (announced or sent)
    TooSlow,   // not complete within the time
    Failed,    // the connection failed
};

// How a request body is to be read: its announced length (-1: none), whether it comes in
// chunks, and the function that sets the socket's receive time-out (none for a request
// that is not on a socket).
struct TBodySource {
    std::istream* pStream = nullptr;
    long long nContentLength = -1;
    bool bChunked = false;
    std::function<void(std::chrono::milliseconds)> fnSetReceiveTimeout;
};

// Reads the body of a request into stBody, bounded in size and time. A request that
// announces neither a length nor chunks has no body.
EBodyRead ReadRequestBody(const TBodySource& src, std::string& stBody,
                          size_t nMax = REQUEST_BODY_MAX, std::chrono::milliseconds time = REQUEST_BODY_TIME);

// A text as the value of an XML attribute between double quotes: & < > " ' as references,
// tab, line feed and carriage return as character references, other control bytes and
// bytes that are no UTF-8 as "?", so that no value changes a reply's structure.
std::string XmlAttrEscape(const std::string& s);

// One reply: "<?xml version='1.0'?><child" + ` NAME="value"` for each attribute + "></child>".
std::string BuildReply(const std::vector<std::pair<std::string, std::string>>& attrs);

// The first channel (1 .. TOTAL_LINE) whose call's calling party is the number, else 0.
int FindChannelByCaller(const std::string& number);
