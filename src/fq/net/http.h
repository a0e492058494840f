// HTTP messages shared by the client, its layers and the server: headers, body streams,
// requests and responses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::net {

// "content-type" -> "Content-Type": the canonical form header names are stored and sent in.
std::string CanonicalHeaderKey(std::string_view name);
// Whether two header names are the same, ASCII letters compared without regard to case.
bool HeaderNameEqual(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  void Reserve(size_t n) { entries_.reserve(n); }

 private:
  std::vector<Entry> entries_;
};

// A readable, closable byte stream: request and response bodies.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to out.size() bytes; 0 means the end of the stream.
  virtual Result<size_t> Read(std::span<char> out) = 0;
  // Releases the stream; reading afterwards fails. Closing twice is harmless.
  virtual Result<void> Close() = 0;
  // For a body that holds its bytes in memory: the bytes not yet read, which count as read
  // from then on and stay valid while the body lives, so a reader can use them in place.
  // Nullopt for any other body (and a closed one), which then reads on as before.
  virtual std::optional<std::string_view> TakeHeld() { return std::nullopt; }
};

// A body over bytes held in memory.
std::shared_ptr<Body> StringBody(std::string data);
// The same over bytes it shares: bodies replayed from one buffer copy nothing.
std::shared_ptr<Body> StringBody(std::shared_ptr<const std::string> data);
// Reads the rest of `body` (does not close it).
Result<std::string> ReadAll(Body& body);
// Reads and discards at most `limit` bytes.
Result<size_t> Discard(Body& body, size_t limit);

// A source of fresh, identical request bodies, so that a request can be sent again.
using BodySource = std::function<Result<std::shared_ptr<Body>>()>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers header;
  // Null: no body.
  std::shared_ptr<Body> body;
  // Set when the body can be produced again (bodies made by NewRequest from bytes have one).
  BodySource get_body;
  // Bytes in the body, -1 when unknown (sent chunked).
  int64_t content_length = 0;
  // Cancels the exchange and bounds it in time.
  Context ctx;

  // scheme://host/path, without query string, user information or fragment: the form URLs
  // take in log lines, since query strings carry signatures and tokens.
  std::string RedactedURL() const;
};

// %XX escapes replaced by their bytes ("+" stays "+"); a malformed escape stays as written.
std::string PercentDecode(std::string_view text);

// Query-component escaping: unreserved bytes stay, a space becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);

// Keeps scheme, host and path: user information, query and fragment are dropped.
std::string RedactURL(std::string_view url);
// The URL with its scheme and host (and port) only: path, query, fragment and credentials are
// dropped. For endpoints in error texts and log lines, where a path may carry a token.
std::string RedactURLToHost(std::string_view url);

// A request with a body of bytes (replayable); `body` empty and method GET/HEAD: no body.
Request NewRequest(std::string method, std::string url, std::string body = {});

// What a request refuses of its URL before anything is sent, in the words of the Go-style
// stacks this agent's configurations are written for (`parse "<url>": <reason>`): a control
// character, a malformed %-escape in the host, path or fragment, a host with a character no host
// has or a port that is not a number, a missing "]" of an IPv6 host, a scheme-less first path
// segment with a colon, a ":" with no scheme before it. A URL that is refused would fail every
// attempt alike, so it is no transport error to try again.
Result<void> CheckRequestURL(std::string_view url);
// NewRequest of a URL that CheckRequestURL accepts.
Result<Request> NewCheckedRequest(std::string method, std::string url, std::string body = {});

// Connection facts of one exchange, for tracing.
struct ConnectionInfo {
  bool reused = false;
  std::string remote_addr;  // "ip:port"
  // Phase durations from the start of the exchange; zero when the phase did not happen.
  std::chrono::nanoseconds dns{0};
  std::chrono::nanoseconds connect{0};
  std::chrono::nanoseconds tls_handshake{0};
  std::chrono::nanoseconds request_written{0};
  std::chrono::nanoseconds first_response_byte{0};
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto = "HTTP/1.1";
  Headers header;
  std::shared_ptr<Body> body;   // never null: empty when the response has none
  int64_t content_length = -1;  // -1 when unknown
  ConnectionInfo connection;
  // The request that produced this response (its body is not kept).
  std::string request_method;
  std::string request_url;
};

// How long a 429 or 503 answer asks the client to wait before it tries again: its
// "Retry-After" in whole seconds or as an HTTP date (a date already past: no wait). Nothing for
// other answers and for a header that is absent or reads as neither.
std::optional<Duration> RetryAfter(const Response& response,
                                   std::chrono::system_clock::time_point now);

// Go's http.StatusText: "Not Found" for 404, "" for an unknown code.
std::string_view StatusText(int code);

// What went wrong in a failed exchange, so that callers decide on a class, never on a text.
enum class TransportErrorKind {
  kOther,
  kNoSuchHost,        // name lookup failed
  kConnect,           // connection refused, unreachable, reset while connecting
  kTimeout,           // a connect time-out or the request's deadline
  kCanceled,          // the request's context was cancelled
  kUnknownAuthority,  // the server's certificate chains to no trusted root
  kCertificate,       // another certificate problem (name mismatch, expired, ...)
  kTls,               // handshake failure other than the certificate
  kProtocol,          // malformed answer, connection closed mid-answer
  kBody,              // the request body could not be read
};

struct TransportErrorDetail final : ErrorDetail {
  explicit TransportErrorDetail(TransportErrorKind k) : kind(k) {}
  TransportErrorKind kind;
};

// The kind recorded along the error's wrap chain; kOther when none is.
TransportErrorKind KindOf(const Error& err);
// True for kTimeout.
bool IsTimeout(const Error& err);

// Sends one request and returns its response; the layers of a client are transports too.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Request& request) = 0;
  // Closes pooled idle connections; layers pass it down.
  virtual void CloseIdleConnections() {}
};

}  // namespace fq::net
