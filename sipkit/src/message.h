// Message internals shared by the registration client and call legs.
#pragma once

#include <string>
#include <vector>

#include "sipkit.h"

namespace sipkit {

struct Message::Impl {
  struct Header {
    std::string name;
    std::string value;
    bool kit = false;          // put there by the kit (or by libre, for the preview)
    bool replaceable = false;  // a kit header the application may replace
  };

  bool outgoing = false;
  bool request = false;
  std::string startLine;  // without CRLF
  std::vector<Header> headers;
  std::string body;
  std::string contentType;  // outgoing: Content-Type written before Content-Length
  std::string wire;         // received: exact text

  // Outgoing rules.
  bool headersLocked = false;  // libre sends this message without extra headers
  bool bodyAllowed = false;
  bool contentTypeOnlyWithBody = true;

  std::string compose() const;
  std::string appHeaderBlock() const;  // "Name: value\r\n" of the application's headers
  const Header* find(std::string_view name, std::size_t index) const;
};

// An outgoing message with the given start line and kit headers.
Message makeOutgoing(bool request, std::string startLine, std::vector<Message::Impl::Header> headers);

// Canonical (long) form of a header name, for compact forms; else the name itself.
std::string_view canonicalHeaderName(std::string_view name);

}  // namespace sipkit
