// SIP URIs and name-addr texts: parsing the registration texts and the From/To/Contact
// values of messages, and printing them back.
#include "sipkit.h"
#include "text.h"

namespace sipkit {

using text::iequals;
using text::trim;

// Fails on any malformed part rather than guessing. Traced example:
// "sip:alice@[::1]:5070;transport=TCP;lr?x=y" gives user "alice", host "[::1]" with its brackets,
// port 5070, transport "tcp", params ";lr" and headers "x=y".
std::optional<SipUri> SipUri::parse(std::string_view in) {
  std::string_view s = trim(in);
  SipUri u;
  if (text::istartsWith(s, "sips:")) {
    u.scheme = "sips";
    s.remove_prefix(5);
  } else if (text::istartsWith(s, "sip:")) {
    u.scheme = "sip";
    s.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  if (s.empty()) return std::nullopt;

  // The first '@' anywhere in the rest splits user from host, and the user text is kept exactly as
  // written.
  std::size_t at = s.find('@');
  if (at != std::string_view::npos) {
    u.user = std::string(s.substr(0, at));
    s.remove_prefix(at + 1);
  }

  // host[:port] ends at the first ';' or '?'
  std::size_t end = s.find_first_of(";?");
  std::string_view hostport = s.substr(0, end);
  // rest keeps its leading ';' or '?' so that the parameter loop below can strip it uniformly.
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  if (hostport.empty()) return std::nullopt;
  std::string_view portText;
  // An IPv6 reference keeps its brackets in host, and after ']' only ":port" may follow.
  if (hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else {
    std::size_t colon = hostport.find(':');
    u.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = hostport.substr(colon + 1);
      if (portText.empty()) return std::nullopt;
    }
  }
  // Rejects an empty host such as "sip:bob@:5060".
  if (u.host.empty()) return std::nullopt;
  // Whitespace, angle brackets or a double quote in the host rejects the URI.
  for (char c : u.host)
    if (text::isSpace(c) || c == '<' || c == '>' || c == '"') return std::nullopt;
  if (!portText.empty()) {
    // The port must be 1..65535. Zero is refused because text() treats port 0 as "no port".
    auto p = text::parseUnsigned(portText, 65535);
    if (!p || *p == 0) return std::nullopt;
    u.port = static_cast<std::uint16_t>(*p);
  }

  // Headers are everything after the first '?', stored without the '?'.
  std::size_t q = rest.find('?');
  std::string_view params = rest.substr(0, q);
  if (q != std::string_view::npos) u.headers = std::string(rest.substr(q + 1));
  // params is always empty or starts with ';'. Each pass drops that ';' and takes the segment up
  // to the next one, and empty segments from ";;" are skipped.
  while (!params.empty()) {
    params.remove_prefix(1);  // ';'
    std::size_t next = params.find(';');
    std::string_view p = params.substr(0, next);
    params = next == std::string_view::npos ? std::string_view{} : params.substr(next);
    if (p.empty()) continue;
    std::size_t eq = p.find('=');
    // Only "transport=value" is lifted out and lowercased, and a later one overwrites an earlier
    // one. A bare "transport" with no value stays in params.
    if (iequals(p.substr(0, eq), "transport") && eq != std::string_view::npos) {
      u.transport = text::toLower(p.substr(eq + 1));
    } else {
      u.params += ';';
      u.params += p;
    }
  }
  return u;
}

// Prints transport ahead of the other params, so parameter order can differ from the parsed input.
// Port 0 is left out.
std::string SipUri::text() const {
  std::string out = scheme + ":";
  if (!user.empty()) out += user + "@";
  out += host;
  if (port != 0) out += ":" + std::to_string(port);
  if (!transport.empty()) out += ";transport=" + transport;
  out += params;
  if (!headers.empty()) out += "?" + headers;
  return out;
}

void SipUri::setTransport(Transport t) {
  switch (t) {
    case Transport::udp: transport = "udp"; break;
    case Transport::tcp: transport = "tcp"; break;
    case Transport::tls: transport = "tls"; break;
  }
}

// Strips a leading "Name:" with optional whitespace before the colon. For example "Expires : 3600"
// gives "3600". Text that does not start with the name followed by a colon is returned unchanged,
// for example "ExpiresX: 1".
static std::string_view stripHeaderName(std::string_view s, std::string_view name) {
  if (name.empty() || !text::istartsWith(s, name)) return s;
  std::string_view rest = s.substr(name.size());
  while (!rest.empty() && text::isSpace(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != ':') return s;
  return trim(rest.substr(1));
}

// Accepts both a name-addr ("Name" <uri>;p) and a bare addr-spec (uri;p). headerName, when given,
// may prefix the value as "Name:".
std::optional<NameAddr> NameAddr::parse(std::string_view in, std::string_view headerName) {
  std::string_view s = stripHeaderName(trim(in), headerName);
  NameAddr na;
  std::size_t lt = std::string_view::npos;
  std::string_view display;
  // Inside the quotes a backslash takes the next character literally. A missing closing quote
  // rejects the whole value.
  if (!s.empty() && s.front() == '"') {
    // quoted display name, backslash escapes
    std::size_t i = 1;
    std::string name;
    bool closed = false;
    for (; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        name += s[++i];
      } else if (s[i] == '"') {
        closed = true;
        break;
      } else {
        name += s[i];
      }
    }
    if (!closed) return std::nullopt;
    na.displayName = name;
    // A quoted name must be followed, after optional whitespace only, by '<'.
    lt = s.find('<', i + 1);
    if (lt == std::string_view::npos) return std::nullopt;
    if (!trim(s.substr(i + 1, lt - i - 1)).empty()) return std::nullopt;
  } else {
    lt = s.find('<');
    if (lt != std::string_view::npos) {
      display = trim(s.substr(0, lt));
      na.displayName = std::string(display);
    }
  }

  std::string_view uriText;
  if (lt != std::string_view::npos) {
    // Text after '>' must be empty or start with ';'. It becomes the header parameters, for
    // example ";tag=abc".
    std::size_t gt = s.find('>', lt);
    if (gt == std::string_view::npos) return std::nullopt;
    uriText = s.substr(lt + 1, gt - lt - 1);
    std::string_view params = trim(s.substr(gt + 1));
    if (!params.empty() && params.front() != ';') return std::nullopt;
    na.params = std::string(params);
  } else {
    // addr-spec: parameters after the URI belong to the header
    std::size_t semi = s.find(';');
    uriText = s.substr(0, semi);
    if (semi != std::string_view::npos) na.params = std::string(trim(s.substr(semi)));
    // A bare addr-spec containing whitespace or a comma is rejected.
    if (uriText.find_first_of(" \t,") != std::string_view::npos) return std::nullopt;
  }
  auto uri = SipUri::parse(uriText);
  if (!uri) return std::nullopt;
  na.uri = *uri;
  return na;
}

// Always prints angle brackets, so a parsed addr-spec comes back as a name-addr. The display name
// is re-quoted with '"' and '\' escaped.
std::string NameAddr::text() const {
  std::string out;
  if (!displayName.empty()) {
    out += '"';
    for (char c : displayName) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\" ";
  }
  out += "<" + uri.text() + ">" + params;
  return out;
}

// Accepts a bare number or "Expires: n", up to 4294967295.
std::optional<std::uint32_t> parseExpires(std::string_view in) {
  std::string_view s = stripHeaderName(trim(in), "Expires");
  auto v = text::parseUnsigned(s, 0xFFFFFFFFu);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace sipkit
