// URL pieces the store clients, and the other clients that check an endpoint, build requests
// from: parsing an endpoint, RFC 3986 encoding of path segments and query values, and the
// loopback test for plain-HTTP warnings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/error.h"

namespace fq::stores {

struct URL {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6
  std::string port;    // "" for the scheme's default
  std::string path;    // as written (already encoded), "" or starting with "/"
  std::string query;   // without "?"

  // "host" or "host:port" (IPv6 hosts in brackets): the Host header and the signed host.
  std::string HostPort() const;
  // scheme://host[:port]
  std::string Origin() const;
};

// Parses an absolute http(s) URL; a text without a scheme gets `default_scheme`.
Result<URL> ParseURL(std::string_view text, std::string_view default_scheme = "https");

// RFC 3986 percent-encoding with upper-case hexadecimal: every byte but the unreserved ones
// (and "/" unless `encode_slash`).
std::string UriEncode(std::string_view text, bool encode_slash);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// "a=1&b" -> {{"a","1"},{"b",""}}, names and values decoded ("+" read as a space).
QueryParams ParseQuery(std::string_view query);
// Names and values encoded with UriEncode, in the given order.
std::string EncodeQuery(const QueryParams& params);

// localhost, 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace fq::stores
