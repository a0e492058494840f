/*
 * Turns endpoint text into URL fields and query strings into pairs, and writes both back out.
 * ParseURL narrows one string view from the left, scheme first, then authority, then path and
 * query, and returns an error at the first part it rejects. Path and query stay encoded there;
 * decoding happens only in ParseQuery, and EncodeQuery builds its text through UriEncode.
 */
#include "fq/stores/url.h"

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/net/http.h"

namespace fq::stores {

std::string URL::HostPort() const {
  // A colon in the host can only mean IPv6 here, so the brackets ParseURL removed come back: host
  // "::1" with port "8080" gives "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::Origin() const { return scheme + "://" + HostPort(); }

Result<URL> ParseURL(std::string_view text, std::string_view default_scheme) {
  URL u;
  std::string_view rest = ascii::TrimSpace(text);
  if (rest.empty()) return Errorf("parse %q: empty url", std::string(text));
  if (auto pos = rest.find("://"); pos != std::string_view::npos) {
    u.scheme = ascii::ToLower(rest.substr(0, pos));
    rest.remove_prefix(pos + 3);
  } else {
    u.scheme = std::string(default_scheme);
  }
  if (u.scheme != "http" && u.scheme != "https") {
    return Errorf("parse %q: unsupported protocol scheme %q", std::string(text), u.scheme);
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // With no delimiter, end is npos and substr(end) would throw, hence the separate empty case.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User info goes before the colon searches below, or "u:p@h" would be split inside it; the last
  // "@" counts.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return Errorf("parse %q: missing ']' in host", std::string(text));
    u.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(":")) u.port = std::string(authority.substr(1));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.host = std::string(authority);
  }
  if (u.host.empty()) return Errorf("parse %q: missing host", std::string(text));
  // Read as unsigned so that bytes from 0x80 up pass; as signed chars they would compare below the
  // space.
  for (unsigned char c : u.host) {
    if (c <= ' ' || c == 0x7f || c == '\\') {
      return Errorf("parse %q: invalid character in host %q", std::string(text), u.host);
    }
  }
  for (char c : u.port) {
    if (!ascii::IsDigit(c)) return Errorf("parse %q: invalid port %q", std::string(text), u.port);
  }
  // The fragment is cut before the query is looked for, so "/p#a?b" gives path "/p" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  return u;
}

std::string UriEncode(std::string_view text, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (ascii::IsUrlUnreserved(c) || (c == '/' && !encode_slash)) {
      out.push_back(c);
    } else {
      // The unsigned value keeps both table indexes within 0 to 15: byte 0xC3 becomes "%C3".
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

QueryParams ParseQuery(std::string_view query) {
  QueryParams out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::string name, value;
    // Only the first "=" separates, so "a=b=c" gives name "a" and value "b=c".
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      name = std::string(piece.substr(0, eq));
      value = std::string(piece.substr(eq + 1));
    } else {
      name = std::string(piece);
    }
    // Plus signs are replaced before percent-decoding; the other way round, a "%2B" would end up
    // as a space.
    for (auto* s : {&name, &value}) {
      for (char& c : *s) {
        if (c == '+') c = ' ';
      }
      *s = net::PercentDecode(*s);
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Even a pair of empty strings writes "=", so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += UriEncode(k, true);
    out.push_back('=');
    out += UriEncode(v, true);
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (ascii::EqualFold(host, "localhost") || host == "::1") return true;
  return host.starts_with("127.");
}

}  // namespace fq::stores
