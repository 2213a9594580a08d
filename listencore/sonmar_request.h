// The controls' side of the "/SONMAR/" live-listen text protocol: the start and stop requests
// (the extension in a fixed-width field, each control with its own width and alignment), the
// reply's digit, and the text arguments a container passes (server port).
#pragma once

#include <cstddef>
#include <cstdint>

namespace listencore {

enum class Align { Right, Left };

struct RequestShape {
    unsigned width;    // the extension's field
    Align align;       // right: padded with spaces on the left ("%14s"); left: "%-14s"
    const char* tail;  // after the field, e.g. "/R/S/0/"
};

// Writes "/SONMAR/" + field + tail into out (no terminator counted, one written when it fits).
// Returns the request's length, or 0 when the extension is longer than the field or out is too
// small: such a request would move the server's fixed positions, so it is never sent.
size_t FormatListenRequest(char* out, size_t cap, const char* ext, const RequestShape& shape);

// The reply's character at pos when it is a decimal digit, else 0.
char ReplyDigit(const char* reply, size_t len, size_t pos);

// A TCP port given as text: leading decimal digits after optional blanks and an optional '+';
// 0 when there are none or the value is not 1 to 65535.
uint16_t ParsePort(const char* text);

// A port text as the SonmarRMX forms read it: all of it decimal digits (after blanks and an
// optional '+') of a value 0 to 65535, else def.
uint16_t PortOrDefault(const char* text, uint16_t def);

}  // namespace listencore
