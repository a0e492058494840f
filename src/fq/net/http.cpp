/*
 * Provides the building blocks of HTTP messages: header lists, in-memory bodies, request building,
 * URL checking and redaction, Retry-After parsing and error classification. A request built from
 * text shares one immutable string between its body and get_body, so a resend gets a fresh body
 * over the same bytes. ReadAll and Discard rely on Read returning 0 at the end of a body.
 * NewCheckedRequest puts the URL check in front of NewRequest, which does none itself.
 */
#include "fq/net/http.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "fq/base/ascii.h"
#include "fq/base/format.h"

namespace fq::net {

namespace {

// Reads bytes it shares with whoever made it: replays of one request body copy nothing.
class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> out) override {
    if (closed_) return Error("http: read on closed response body");
    // Bounded by what is left, so pos_ never passes the end; there n is 0, which readers take as
    // the end of the body.
    size_t n = std::min(out.size(), data_->size() - pos_);
    std::memcpy(out.data(), data_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }
  // Hands over the unread rest without copying and leaves the body at its end. The view points
  // into data_ and lives only as long as some owner keeps that string. A closed body gives
  // nullopt, one already read to its end an empty view.
  std::optional<std::string_view> TakeHeld() override {
    if (closed_) return std::nullopt;
    std::string_view rest = std::string_view(*data_).substr(pos_);
    pos_ = data_->size();
    return rest;
  }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

bool HeaderNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && ascii::ToLower(a[i]) != ascii::ToLower(b[i])) return false;
  }
  return true;
}

// Upper-cases the first letter and each letter after a hyphen and lower-cases the rest:
// x-request-ID becomes X-Request-Id.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    // Names with characters outside the token set stay as they are.
    if (c == ' ' || c == ':' || static_cast<unsigned char>(c) >= 0x80) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::ToUpper(c) : ascii::ToLower(c);
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

// Removes all entries of that name, whatever their letter case, then appends, so the field moves
// to the end of the list. The arguments must not view strings held in entries_, since Del runs
// before Add reads them.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return HeaderNameEqual(e.first, name); });
}

// Gives the first value only. An absent field and an empty value both come back as an empty
// string; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (HeaderNameEqual(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return HeaderNameEqual(e.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (HeaderNameEqual(k, name)) out.push_back(v);
  }
  return out;
}

std::shared_ptr<Body> StringBody(std::string data) {
  return StringBody(std::make_shared<const std::string>(std::move(data)));
}

std::shared_ptr<Body> StringBody(std::shared_ptr<const std::string> data) {
  return std::make_shared<MemoryBody>(std::move(data));
}

// Puts no limit on the size. On an error the bytes read so far are dropped, and the body is left
// open either way.
Result<std::string> ReadAll(Body& body) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Consumes at most limit bytes: with 5000, the first read asks for up to 4096 and, if that is
// filled, the next for 904. A result equal to limit does not tell whether the body ended there.
Result<size_t> Discard(Body& body, size_t limit) {
  size_t total = 0;
  char buf[4096];
  while (total < limit) {
    auto n = body.Read(std::span<char>(buf, std::min(sizeof buf, limit - total)));
    if (!n) return n.error();
    if (*n == 0) break;
    total += *n;
  }
  return total;
}

// An empty body text leaves get_body unset, so a caller must test it before replaying the request.
Request NewRequest(std::string method, std::string url, std::string body) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!body.empty()) {
    req.content_length = static_cast<int64_t>(body.size());
    auto data = std::make_shared<const std::string>(std::move(body));
    req.get_body = [data]() -> Result<std::shared_ptr<Body>> { return StringBody(data); };
    req.body = StringBody(data);
  }
  return req;
}

namespace {

bool IsHex(char c) { return ascii::IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The first malformed %-escape of `s`, as the error quotes it: "%" and at most two bytes after.
std::optional<std::string_view> BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape cut off by the end of the text is bad too; substr clamps, so a%4 is quoted as %4.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return s.substr(i, 3);
    i += 2;
  }
  return std::nullopt;
}

// Bytes a host name may hold besides letters and digits (and %-escapes, and bytes from 0x80 on).
bool HostByte(char c) {
  return ascii::IsAlnum(c) ||
         std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool UserinfoByte(char c) {
  return ascii::IsAlnum(c) ||
         std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return ascii::IsDigit(c); });
}

// Splits off the port and checks what remains. A bracketed host ends at its last ], so [::1]:8080
// gives the port :8080 and the colons inside are left alone; otherwise the last colon starts the
// port, and db:80x fails on :80x.
std::optional<std::string> CheckHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Sprintf("invalid port %q after host", port);
    name = host.substr(0, close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Sprintf("invalid port %q after host", port);
    name = host.substr(0, colon);
  }
  if (auto bad = BadEscape(name)) return Sprintf("invalid URL escape %q", *bad);
  for (char c : name) {
    if (c != '%' && static_cast<unsigned char>(c) < 0x80 && !HostByte(c)) {
      return Sprintf("invalid character %q in host name", std::string_view(&c, 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> URLProblem(std::string_view url) {
  // Unsigned, so that bytes from 0x80 on do not turn negative and count as control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::string("net/url: invalid control character in URL");
  }
  std::string_view rest = url;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto bad = BadEscape(rest.substr(hash + 1))) return Sprintf("invalid URL escape %q", *bad);
    rest = rest.substr(0, hash);
  }
  if (rest == "*") return std::nullopt;
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  bool scheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (ascii::IsAlpha(c)) continue;
    if (ascii::IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with these, so 1a:80/x has none and is turned down below for the
      // colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::string("missing protocol scheme");
      scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is dropped unread, so a malformed escape in it is not reported.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    // This is how db:80/x passes, with db taken as its scheme.
    if (scheme) return std::nullopt;  // opaque: nothing more is read of it
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return std::string("first path segment in URL cannot contain colon");
    }
  }
  if (scheme && rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last @ ends the userinfo: u:p@q@h gives u:p@q and the host h.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      if (!std::all_of(user.begin(), user.end(), UserinfoByte)) {
        return std::string("net/url: invalid userinfo");
      }
      authority = authority.substr(at + 1);
    }
    if (auto bad = CheckHost(authority)) return bad;
  }
  if (auto bad = BadEscape(rest)) return Sprintf("invalid URL escape %q", *bad);
  return std::nullopt;
}

}  // namespace

Result<void> CheckRequestURL(std::string_view url) {
  if (auto problem = URLProblem(url)) return Errorf("parse %q: %s", url, *problem);
  return Ok();
}

Result<Request> NewCheckedRequest(std::string method, std::string url, std::string body) {
  if (auto r = CheckRequestURL(url); !r) return std::unexpected(r.error());
  return NewRequest(std::move(method), std::move(url), std::move(body));
}

std::string Request::RedactedURL() const { return RedactURL(url); }

// Decodes in one pass and never fails: a malformed or cut-off escape is copied as it stands, and a
// plus sign stays a plus. a%2Fb%zz gives a/b%zz, and %252F gives %2F because decoded characters
// are not looked at again.
std::string PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (ascii::IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t path_start = url.find_first_of("/?#", host_start);
  std::string_view authority =
      url.substr(host_start, path_start == std::string_view::npos ? std::string_view::npos
                                                                  : path_start - host_start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string out(url.substr(0, host_start));
  out.append(authority);
  if (path_start != std::string_view::npos && url[path_start] == '/') {
    size_t path_end = url.find_first_of("?#", path_start);
    out.append(url.substr(path_start, path_end == std::string_view::npos ? std::string_view::npos
                                                                         : path_end - path_start));
  }
  return out;
}

std::string RedactURLToHost(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t path_start = url.find_first_of("/?#", host_start);
  std::string_view authority =
      url.substr(host_start, path_start == std::string_view::npos ? std::string_view::npos
                                                                  : path_start - host_start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string out(url.substr(0, host_start));
  out.append(authority);
  return out;
}

}  // namespace fq::net

namespace fq::net {

// Digits are a number of seconds, and a date is turned into its distance from now. Zero means the
// moment has come or passed, unlike nullopt, which stands for other statuses, a missing field or
// text in none of the known forms.
std::optional<Duration> RetryAfter(const Response& response,
                                   std::chrono::system_clock::time_point now) {
  if (response.status_code != 429 && response.status_code != 503) return std::nullopt;
  // A string of its own, since Get returns a temporary and strptime needs terminated text.
  const std::string text(ascii::TrimSpace(response.header.Get("Retry-After")));
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return ascii::IsDigit(c); })) {
    // Far beyond any retry budget; bounded so that the duration cannot overflow.
    constexpr int64_t kLongest = 100LL * 365 * 24 * 3600;
    int64_t seconds = 0;
    for (char c : text) {
      seconds = seconds * 10 + (c - '0');
      if (seconds > kLongest) {
        seconds = kLongest;
        break;
      }
    }
    return std::chrono::seconds(seconds);
  }
  // The three forms of an HTTP date: IMF-fixdate, the obsolete RFC 850 form and asctime's.
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each form, so fields set by a failed attempt do not carry over into the next.
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
    // A date 30 seconds ahead gives 30 s; one in the past is raised to zero instead of giving a
    // negative pause.
    return std::max<Duration>(std::chrono::duration_cast<Duration>(at - now), Duration::zero());
  }
  return std::nullopt;
}

// The views point at string literals and so stay valid; a code not listed, such as 599, gives an
// empty one.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// An error without a TransportErrorDetail counts as kOther, so IsTimeout is false for it whatever
// its text says.
TransportErrorKind KindOf(const Error& err) {
  if (const auto* d = err.Find<TransportErrorDetail>()) return d->kind;
  return TransportErrorKind::kOther;
}

bool IsTimeout(const Error& err) { return KindOf(err) == TransportErrorKind::kTimeout; }

}  // namespace fq::net
