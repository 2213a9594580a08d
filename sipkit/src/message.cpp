// Messages: received ones keep their exact text and are read by a small header
// parser; outgoing ones are composed from a start line, the kit's headers, the
// application's headers and the body, in the order the wire will carry them.
#include "message.h"

#include <array>
#include <utility>

#include "text.h"

namespace sipkit {

using text::iequals;
using text::trim;

namespace {

// One compact header letter and the long name it stands for. Each letter appears only once in
// kCompact, so the linear search in canonicalHeaderName has a single possible hit.
struct Compact {
  char c;
  std::string_view name;
};
constexpr std::array<Compact, 20> kCompact{{
    {'i', "Call-ID"},      {'m', "Contact"},           {'e', "Content-Encoding"},
    {'l', "Content-Length"}, {'c', "Content-Type"},    {'f', "From"},
    {'s', "Subject"},      {'k', "Supported"},         {'t', "To"},
    {'v', "Via"},          {'o', "Event"},             {'r', "Refer-To"},
    {'b', "Referred-By"},  {'x', "Session-Expires"},   {'u', "Allow-Events"},
    {'a', "Accept-Contact"}, {'j', "Reject-Contact"},  {'d', "Request-Disposition"},
    {'y', "Identity"},     {'n', "Identity-Info"},
}};

// Compares case-insensitively after expanding a one-letter compact form, so "f", "F" and "from"
// all match "From"; longer names are compared as written.
bool sameHeader(std::string_view a, std::string_view b) {
  return iequals(canonicalHeaderName(a), canonicalHeaderName(b));
}

// Headers whose presence and form the kit (or libre) owns.
bool isStructural(std::string_view name) {
  // Compact forms are caught as well, so addHeader and setHeader also refuse "v", "l" or "c".
  for (std::string_view s : {"Via", "From", "To", "Call-ID", "CSeq", "Content-Length", "Content-Type"})
    if (sameHeader(name, s)) return true;
  return false;
}

}  // namespace

// Only one-character names are looked up, lowercased first, so "I" becomes "Call-ID". An unknown
// letter, an empty name or any longer name comes back unchanged, and then the view points into the
// caller's string rather than into kCompact.
std::string_view canonicalHeaderName(std::string_view name) {
  if (name.size() == 1) {
    char c = text::lower(name[0]);
    for (const auto& e : kCompact)
      if (e.c == c) return e.name;
  }
  return name;
}

// Returns the index-th match (counting from 0) in stored order, e.g. with headers Via, v, To,
// find("Via", 1) gives the one written "v". Returns null when there are fewer matches. The pointer
// goes into the headers vector, so any later push_back or erase invalidates it.
const Message::Impl::Header* Message::Impl::find(std::string_view name, std::size_t index) const {
  for (const auto& h : headers) {
    if (sameHeader(h.name, name)) {
      if (index == 0) return &h;
      --index;
    }
  }
  return nullptr;
}

// Keeps only headers whose kit flag is false, in stored order. A kit header overwritten through
// setHeader keeps kit set, so it is still left out.
std::string Message::Impl::appHeaderBlock() const {
  std::string out;
  for (const auto& h : headers)
    if (!h.kit) out += h.name + ": " + h.value + "\r\n";
  return out;
}

// Content-Type and Content-Length are never stored headers of an outgoing message; they are
// written here after all stored headers. Content-Type appears when it is set and either the body
// is non-empty or contentTypeOnlyWithBody is false. Content-Length is always written, so a 5-byte
// body gives "Content-Length: 5" and an empty one gives 0.
std::string Message::Impl::compose() const {
  std::string out = startLine + "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  if (!contentType.empty() && (!body.empty() || !contentTypeOnlyWithBody))
    out += "Content-Type: " + contentType + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// The kit's header list is taken as given. bodyAllowed, headersLocked and contentTypeOnlyWithBody
// keep their defaults (false, false, true), so setBody is refused until the caller sets
// bodyAllowed on the Impl.
Message makeOutgoing(bool request, std::string startLine, std::vector<Message::Impl::Header> headers) {
  Message m;
  auto& i = m.impl();
  i.outgoing = true;
  i.request = request;
  i.startLine = std::move(startLine);
  i.headers = std::move(headers);
  return m;
}

Message::Message() : impl_(std::make_unique<Impl>()) {}
// Copies duplicate the whole Impl, so a copy can be changed without touching the original.
Message::Message(const Message& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Message& Message::operator=(const Message& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
// The moved-from side gets a fresh Impl rather than a null pointer, so every member that
// dereferences impl_ still works on it, and it then reports empty().
Message::Message(Message&& other) noexcept : impl_(std::move(other.impl_)) {
  other.impl_ = std::make_unique<Impl>();
}
Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    impl_ = std::move(other.impl_);
    other.impl_ = std::make_unique<Impl>();
  }
  return *this;
}
Message::~Message() = default;
Message::Impl& Message::impl() { return *impl_; }
const Message::Impl& Message::impl() const { return *impl_; }

// The head ends at the first blank line; without one, the whole input is head and the body is
// empty. Parsing fails on an empty start line, a bad request or status line, a folded line before
// any header, or a header line with no colon or a non-token name.
std::optional<Message> Message::parse(std::string_view wire) {
  Message m;
  auto& i = m.impl();
  i.wire = std::string(wire);

  std::size_t headEnd = wire.find("\r\n\r\n");
  std::size_t bodyStart;
  if (headEnd == std::string_view::npos) {
    headEnd = wire.size();
    bodyStart = wire.size();
  } else {
    bodyStart = headEnd + 4;
  }
  std::string_view head = wire.substr(0, headEnd);

  std::size_t lineEnd = head.find("\r\n");
  i.startLine = std::string(head.substr(0, lineEnd));
  if (i.startLine.empty()) return std::nullopt;
  // Anything not starting "SIP/2.0 " is a request and must read "METHOD uri SIP/2.0" with a second
  // space. "INVITE sip:x SIP/2.0" passes; "INVITE sip:x" fails because there is no second space.
  i.request = !text::istartsWith(i.startLine, "SIP/2.0 ");
  if (i.request) {
    std::string_view sl = i.startLine;
    std::size_t sp1 = sl.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : sl.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !text::isToken(sl.substr(0, sp1)) ||
        sl.substr(sp2 + 1) != "SIP/2.0")
      return std::nullopt;
  } else if (i.startLine.size() < 11 || !text::parseUnsigned(i.startLine.substr(8, 3), 699)) {
    // "SIP/2.0 " takes 8 characters, so the code sits at offsets 8..10 and needs at least 11
    // characters, e.g. "SIP/2.0 200 OK" gives 200. 699 is passed to parseUnsigned as its bound.
    return std::nullopt;
  }

  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    if (line.empty()) continue;
    // The continuation is trimmed and appended after one space, so "Subject: a" followed by "  b"
    // gives "a b".
    if (text::isSpace(line.front())) {  // folded continuation
      if (i.headers.empty()) return std::nullopt;
      i.headers.back().value += " ";
      i.headers.back().value += std::string(trim(line));
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(line.substr(0, colon));
    if (!text::isToken(name)) return std::nullopt;
    // Names and values are stored trimmed, with both flags false. Compact names are kept as
    // written and resolved only at lookup.
    i.headers.push_back({std::string(name), std::string(trim(line.substr(colon + 1))), false, false});
  }

  std::string_view body = wire.substr(bodyStart);
  // Content-Length can only shorten the body: a value of 5 with 8 bytes left keeps 5. A larger,
  // unparsable or missing value keeps everything after the blank line.
  if (const auto* cl = i.find("Content-Length", 0)) {
    auto n = text::parseUnsigned(trim(cl->value), 0xFFFFFFFFu);
    if (n && *n < body.size()) body = body.substr(0, *n);
  }
  i.body = std::string(body);
  return m;
}

bool Message::empty() const { return impl_->startLine.empty(); }
bool Message::isRequest() const { return impl_->request; }
bool Message::isOutgoing() const { return impl_->outgoing; }

// For a response, the method is the CSeq text after its number, so "314 INVITE" gives "INVITE". A
// CSeq without a space or tab gives an empty string.
std::string Message::method() const {
  if (impl_->request) return impl_->startLine.substr(0, impl_->startLine.find(' '));
  std::string c = cseq();
  std::size_t sp = c.find_first_of(" \t");
  return sp == std::string::npos ? std::string{} : std::string(trim(std::string_view(c).substr(sp)));
}

// With the code fixed at offsets 8..10 and the reason starting at 12, "SIP/2.0 486 Busy Here"
// gives 486 and "Busy Here". Requests and start lines that are too short give 0 or an empty
// string.
int Message::statusCode() const {
  if (impl_->request || impl_->startLine.size() < 11) return 0;
  auto v = text::parseUnsigned(std::string_view(impl_->startLine).substr(8, 3), 699);
  return v ? static_cast<int>(*v) : 0;
}

std::string Message::reasonPhrase() const {
  if (impl_->request || impl_->startLine.size() < 12) return {};
  return impl_->startLine.substr(12);
}

std::string Message::requestUri() const {
  if (!impl_->request) return {};
  std::string_view sl = impl_->startLine;
  std::size_t sp1 = sl.find(' ');
  std::size_t sp2 = sl.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return {};
  return std::string(sl.substr(sp1 + 1, sp2 - sp1 - 1));
}

// An outgoing message also reports its pending Content-Type as index 0 of "Content-Type" or "c"
// while it has a body, because compose writes that line without storing it.
std::optional<std::string> Message::header(std::string_view name, std::size_t index) const {
  if (const auto* h = impl_->find(name, index)) return h->value;
  if (impl_->outgoing && iequals(canonicalHeaderName(name), "Content-Type") && index == 0 &&
      !impl_->contentType.empty() && !impl_->body.empty())
    return impl_->contentType;
  return std::nullopt;
}

// Uses the same matching as find, so every index below this count is valid for header(). The
// composed Content-Type and Content-Length are not counted.
std::size_t Message::headerCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : impl_->headers)
    if (sameHeader(h.name, name)) ++n;
  return n;
}

std::string Message::callId() const { return header("Call-ID").value_or(std::string{}); }
std::string Message::cseq() const { return header("CSeq").value_or(std::string{}); }

// Reads the digits before the first space or tab, so "42 REGISTER" gives 42. A missing or
// unparsable CSeq also gives 0.
std::uint32_t Message::cseqNumber() const {
  std::string c = cseq();
  auto v = text::parseUnsigned(std::string_view(c).substr(0, c.find_first_of(" \t")), 0xFFFFFFFFu);
  return v ? static_cast<std::uint32_t>(*v) : 0;
}

std::optional<NameAddr> Message::from() const {
  auto h = header("From");
  return h ? NameAddr::parse(*h) : std::nullopt;
}

std::optional<NameAddr> Message::to() const {
  auto h = header("To");
  return h ? NameAddr::parse(*h) : std::nullopt;
}

// An empty user part is treated like a missing From.
std::optional<std::string> Message::fromUser() const {
  auto f = from();
  if (!f || f->uri.user.empty()) return std::nullopt;
  return f->uri.user;
}

std::string Message::fromDisplayName() const {
  auto f = from();
  return f ? f->displayName : std::string{};
}

std::optional<std::string> Message::toUser() const {
  auto t = to();
  if (!t || t->uri.user.empty()) return std::nullopt;
  return t->uri.user;
}

// Appends even when the name is already present, so repeated calls give repeated headers, placed
// after the kit's headers in call order.
Status Message::addHeader(std::string_view name, std::string_view value) {
  if (!impl_->outgoing) return Status::badState;
  if (impl_->headersLocked) return Status::notSupported;
  if (!text::isToken(name) || !text::isSafeValue(value)) return Status::badArgument;
  if (isStructural(name)) return Status::notSupported;
  impl_->headers.push_back({std::string(name), std::string(trim(value)), false, false});
  return Status::ok;
}

// Also refused when a kit header of that name is not replaceable. Otherwise the first match, kit
// or not and in any compact form, takes the trimmed value in place and keeps its position and
// flags; later matches are erased. With no match, the header is appended, so setHeader("m", x)
// overwrites a replaceable kit Contact.
Status Message::setHeader(std::string_view name, std::string_view value) {
  if (!impl_->outgoing) return Status::badState;
  if (impl_->headersLocked) return Status::notSupported;
  if (!text::isToken(name) || !text::isSafeValue(value)) return Status::badArgument;
  if (isStructural(name)) return Status::notSupported;
  auto& hs = impl_->headers;
  for (const auto& h : hs)
    if (h.kit && !h.replaceable && sameHeader(h.name, name)) return Status::notSupported;
  bool placed = false;
  for (auto it = hs.begin(); it != hs.end();) {
    if (sameHeader(it->name, name)) {
      if (!placed) {
        it->value = std::string(trim(value));
        placed = true;
        ++it;
      } else {
        it = hs.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) hs.push_back({std::string(name), std::string(trim(value)), false, false});
  return Status::ok;
}

// A non-empty body needs a non-blank type. An empty body clears the stored type, so compose writes
// "Content-Length: 0" and, by default, no Content-Type.
Status Message::setBody(std::string_view body, std::string_view contentType) {
  if (!impl_->outgoing) return Status::badState;
  if (!impl_->bodyAllowed) return Status::notSupported;
  if (!text::isSafeValue(contentType) || (!body.empty() && trim(contentType).empty()))
    return Status::badArgument;
  impl_->body = std::string(body);
  impl_->contentType = body.empty() ? std::string{} : std::string(trim(contentType));
  return Status::ok;
}

std::string_view Message::body() const { return impl_->body; }

// Outgoing messages report the type that compose would write; received ones report the first
// Content-Type header, "c" included.
std::string Message::contentType() const {
  if (impl_->outgoing) return impl_->body.empty() ? std::string{} : impl_->contentType;
  return header("Content-Type").value_or(std::string{});
}

// Outgoing messages are recomposed on every call, so header changes made later show up; received
// ones return the stored text unchanged.
std::string Message::text() const { return impl_->outgoing ? impl_->compose() : impl_->wire; }

}  // namespace sipkit
