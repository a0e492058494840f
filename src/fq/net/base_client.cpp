#include "fq/net/base_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/net/internal/curl_library.h"
#include "fq/net/internal/dns_resolver.h"
#include "fq/net/internal/openssl_tls.h"

namespace fq::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl's functions, from the library the first round trip loaded (a transport makes no
// handle before that). Each is an object named as the library's function, so that the calls
// below read as curl's own and the checks of an option's value that curl's headers wrap
// curl_easy_setopt and curl_easy_getinfo in still apply; being objects, they also keep the
// library's own declarations out of the lookup.
template <auto kFunction>
struct CurlCall {
  template <typename... Args>
  auto operator()(Args... args) const {
    return ((**internal::LoadCurlLibrary()).*kFunction)(args...);
  }
};
using internal::CurlLibrary;
constexpr CurlCall<&CurlLibrary::easy_init> curl_easy_init;
constexpr CurlCall<&CurlLibrary::easy_cleanup> curl_easy_cleanup;
constexpr CurlCall<&CurlLibrary::easy_setopt> curl_easy_setopt;
constexpr CurlCall<&CurlLibrary::easy_getinfo> curl_easy_getinfo;
constexpr CurlCall<&CurlLibrary::easy_pause> curl_easy_pause;
constexpr CurlCall<&CurlLibrary::easy_strerror> curl_easy_strerror;
constexpr CurlCall<&CurlLibrary::multi_init> curl_multi_init;
constexpr CurlCall<&CurlLibrary::multi_cleanup> curl_multi_cleanup;
constexpr CurlCall<&CurlLibrary::multi_add_handle> curl_multi_add_handle;
constexpr CurlCall<&CurlLibrary::multi_remove_handle> curl_multi_remove_handle;
constexpr CurlCall<&CurlLibrary::multi_info_read> curl_multi_info_read;
constexpr CurlCall<&CurlLibrary::multi_perform> curl_multi_perform;
constexpr CurlCall<&CurlLibrary::multi_poll> curl_multi_poll;
constexpr CurlCall<&CurlLibrary::multi_wakeup> curl_multi_wakeup;
constexpr CurlCall<&CurlLibrary::multi_strerror> curl_multi_strerror;
constexpr CurlCall<&CurlLibrary::slist_append> curl_slist_append;
constexpr CurlCall<&CurlLibrary::slist_free_all> curl_slist_free_all;

std::string EnvFirst(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(b); v != nullptr && *v != '\0') return v;
  return {};
}

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;
};

ParsedURL ParseURL(std::string_view url) {
  ParsedURL out;
  size_t se = url.find("://");
  if (se == std::string_view::npos) return out;
  out.scheme = ascii::ToLower(url.substr(0, se));
  std::string_view rest = url.substr(se + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    out.host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') out.port = rest.substr(close + 2);
  } else {
    size_t colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) out.port = rest.substr(colon + 1);
  }
  out.host = ascii::ToLower(out.host);
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  return out;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") ||
         host == "::1";
}

// Literal addresses and the local host never go to the DNS server.
bool NeedsLookup(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return false;
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1;
}

Error KindError(TransportErrorKind kind, std::string text) {
  return Error(std::move(text)).WithDetail(std::make_shared<TransportErrorDetail>(kind));
}

std::string MethodName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = ascii::ToLower(method);
  out[0] = ascii::ToUpper(out[0]);
  return out;
}

// One pooled connection: an easy handle with its own multi handle, whose connection cache
// keeps the connection alive between requests to the same host. The handle keeps the
// transport's fixed options from its first request on, so an exchange sets only its own.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  SteadyClock::time_point last_used;
  bool configured = false;
  bool served = false;  // a request ran on the handle: its per-request options need undoing
  char errbuf[CURL_ERROR_SIZE] = {};
  // The request header lines the handle was last given, each ended by '\0', and curl's list of
  // them: the requests of one connection mostly carry the same headers.
  std::string header_text;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

class CurlTransport;

// The state of one exchange; lives until the response body is closed.
class Exchange final : public Body {
 public:
  Exchange(std::shared_ptr<CurlTransport> owner, std::unique_ptr<Slot> slot, const Request& req,
           ParsedURL url);
  ~Exchange() override;

  Result<Response> Start(const Request& req);
  Result<size_t> Read(std::span<char> out) override;
  Result<void> Close() override;

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* data, size_t size, size_t n, void* self);
  static int OnSocket(void* self, curl_socket_t fd, curlsocktype purpose);

  // Sets the method, the body and the headers of `req` on the handle.
  Result<void> SetRequest(const Request& req);
  // Drives the transfer until `ready()` holds, the transfer ends or the context is done.
  template <class Ready>
  Result<void> Drive(Ready ready);
  // Collects finished-transfer messages; true when the transfer is done.
  bool CollectDone();
  // The error of a TLS handshake that outlasted its bound (the transfer is ended); else how
  // long the transfer loop may wait for the connection before looking again.
  std::optional<Error> HandshakeOverdue(long& wait_ms);
  Error MakeError(CURLcode code);
  Error PrefixedError(TransportErrorKind kind, std::string_view text) const;
  void Release(bool reusable);

  std::shared_ptr<CurlTransport> owner_;
  std::unique_ptr<Slot> slot_;
  // What the exchange needs of its request after it started.
  std::string method_;
  std::string url_text_;
  ParsedURL url_;
  std::shared_ptr<Body> body_;
  int64_t content_length_ = 0;
  Context ctx_;
  // The socket of a connection this exchange opens (-1 on a reused one), and when it was first
  // seen connected: the TLS handshake's bound runs from there.
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  std::optional<SteadyClock::time_point> tcp_connected_;

  // Response being received.
  int status_ = 0;
  std::string status_line_;
  std::string proto_;
  Headers response_headers_;
  std::optional<int64_t> header_content_length_;
  bool headers_done_ = false;
  std::string pending_;
  size_t pending_pos_ = 0;
  bool paused_ = false;
  bool discarding_ = false;
  std::string inline_body_;

  bool added_ = false;
  bool done_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> body_error_;
  std::optional<Error> final_error_;

  // Wakes the transfer loop when the context ends. The callback may still be running in the
  // cancelling thread after RemoveOnDone gave up on it, so what it touches is shared with it
  // rather than owned by the exchange.
  struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;  // null once the exchange let go of its handle
  };
  std::shared_ptr<Waker> waker_;
  Context::CallbackId wake_id_ = 0;
};

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportOptions options)
      : options_(std::move(options)), tls_(options_.tls ? *options_.tls : DefaultTLSConfig()) {
    http_proxy_ = EnvFirst("HTTP_PROXY", "http_proxy");
    https_proxy_ = EnvFirst("HTTPS_PROXY", "https_proxy");
    no_proxy_ = EnvFirst("NO_PROXY", "no_proxy");
  }

  Result<Response> RoundTrip(const Request& request) override {
    if (request.ctx.IsDone()) {
      return ContextError(request.method, request.url, *request.ctx.Err());
    }
    if (const auto& curl = internal::LoadCurlLibrary(); !curl) {
      return KindError(TransportErrorKind::kOther, Sprintf("%s %q: %v", MethodName(request.method),
                                                           request.RedactedURL(), curl.error()));
    }
    ParsedURL url = ParseURL(request.url);
    if (url.scheme != "http" && url.scheme != "https") {
      return KindError(TransportErrorKind::kOther,
                       Sprintf("%s %q: unsupported protocol scheme %q", MethodName(request.method),
                               request.RedactedURL(), url.scheme));
    }
    std::string key = url.scheme + "://" + url.host + ":" + url.port;
    auto slot = Acquire(key);
    auto exchange =
        std::make_shared<Exchange>(shared_from_this(), std::move(slot), request, std::move(url));
    auto response = exchange->Start(request);
    if (!response) return response.error();
    response->body = std::move(exchange);
    return response;
  }

  void CloseIdleConnections() override {
    std::deque<std::unique_ptr<Slot>> drop;
    std::lock_guard lock(mu_);
    drop.swap(idle_);
  }

  void Return(std::unique_ptr<Slot> slot) {
    std::unique_ptr<Slot> drop;
    std::lock_guard lock(mu_);
    slot->last_used = SteadyClock::now();
    int same = 0;
    for (const auto& s : idle_) same += s->key == slot->key ? 1 : 0;
    if (same >= options_.max_idle_conns_per_host) return;  // dropped on scope exit
    if (static_cast<int>(idle_.size()) >= options_.max_idle_conns) {
      drop = std::move(idle_.front());
      idle_.pop_front();
    }
    idle_.push_back(std::move(slot));
  }

  // The options every request of the transport shares, set once on a new handle.
  void Configure(Slot& slot, const ParsedURL& url) const {
    CURL* e = slot.easy;
    const auto& o = options_;
    auto ms = [](Duration d) {
      return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot.errbuf);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(o.connect_timeout));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    long keepalive = static_cast<long>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(o.tcp_keepalive).count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepalive);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepalive);
    curl_easy_setopt(
        e, CURLOPT_MAXAGE_CONN,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(o.idle_conn_timeout).count()));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, ms(o.expect_continue_timeout));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     o.allow_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!o.keep_alive) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (!o.unix_socket.empty()) {
      curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
    }
    // A handle serves one scheme, host and port, so its proxy is fixed too.
    std::string proxy = o.unix_socket.empty() ? ProxyFor(url) : std::string();
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" switches curl's own lookup off
    // Set even when empty: curl would otherwise read the environment again on every request.
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
    // TLS: the configuration is applied to every new connection's context.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::OnSslCtx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<CurlTransport*>(this));
    if (tls_.insecure_skip_verify) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (tls_.root_cas) {
      // The configured roots alone: curl would load its built-in bundle and folder into the
      // context's store, which is the pool's own, shared by every connection. That adds the
      // system's roots to the ones configured, and changes the shared store from several
      // connections at once.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
  }

  static Error ContextError(std::string_view method, std::string_view url, const Error& ctx_err) {
    bool deadline = ctx_err.Is(ErrDeadlineExceeded());
    return KindError(deadline ? TransportErrorKind::kTimeout : TransportErrorKind::kCanceled,
                     Sprintf("%s %q: %v", MethodName(method), RedactURL(url), ctx_err));
  }

  const TransportOptions& options() const { return options_; }
  internal::DnsResolver* resolver() const { return resolver_.get(); }

 private:
  static CURLcode OnSslCtx(CURL* /*easy*/, void* ssl_ctx, void* p) {
    auto* self = static_cast<const CurlTransport*>(p);
    auto applied = internal::ApplyTlsConfig(static_cast<SSL_CTX*>(ssl_ctx), self->tls_,
                                            internal::TlsRole::kClient);
    return applied ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
  }

  std::string ProxyFor(const ParsedURL& url) const {
    if (IsLoopback(url.host)) return {};
    return url.scheme == "https" ? https_proxy_ : http_proxy_;
  }

  std::unique_ptr<Slot> Acquire(const std::string& key) {
    std::vector<std::unique_ptr<Slot>> expired;
    std::unique_ptr<Slot> found;
    {
      std::lock_guard lock(mu_);
      auto cutoff = SteadyClock::now() - options_.idle_conn_timeout;
      for (auto it = idle_.begin(); it != idle_.end();) {
        if ((*it)->last_used < cutoff) {
          expired.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      // The most recently used connection to the host is the likeliest to be alive.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!found) {
      found = std::make_unique<Slot>();
      found->key = key;
    }
    return found;
  }

  TransportOptions options_;
  TlsConfig tls_;
  // Fixed when the transport is built: a later SetDNSResolverIP leaves it alone.
  std::shared_ptr<internal::DnsResolver> resolver_ = internal::CurrentDnsResolver();
  std::string http_proxy_, https_proxy_, no_proxy_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Slot>> idle_;
};

// ---- Exchange -------------------------------------------------------------------------------

constexpr size_t kPauseAbove = 1 << 20;
constexpr int64_t kInlineBodyLimit = 256 << 10;

Exchange::Exchange(std::shared_ptr<CurlTransport> owner, std::unique_ptr<Slot> slot,
                   const Request& req, ParsedURL url)
    : owner_(std::move(owner)),
      slot_(std::move(slot)),
      method_(req.method.empty() ? std::string("GET") : req.method),
      url_text_(req.url),
      url_(std::move(url)),
      body_(req.body),
      content_length_(req.content_length),
      ctx_(req.ctx) {}

Exchange::~Exchange() {
  if (!closed_) (void)Close();
}

size_t Exchange::OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    self->response_headers_ = Headers();
    self->response_headers_.Reserve(8);
    self->header_content_length_.reset();
    std::string_view rest = line;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    size_t sp = rest.find(' ');
    self->proto_ = std::string(rest.substr(0, sp));
    if (self->proto_ == "HTTP/2") self->proto_ = "HTTP/2.0";
    std::string_view after = sp == std::string_view::npos ? "" : rest.substr(sp + 1);
    self->status_ = std::atoi(std::string(after.substr(0, 3)).c_str());
    std::string_view reason = after.size() > 4 ? after.substr(4) : "";
    if (reason.empty()) reason = StatusText(self->status_);
    self->status_line_ = std::to_string(self->status_);
    self->status_line_.push_back(' ');
    self->status_line_.append(reason);
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    if (self->status_ >= 200 || self->status_ == 101) self->headers_done_ = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    self->response_headers_.Add(name, value);
    if (!self->header_content_length_ && HeaderNameEqual(name, "Content-Length")) {
      self->header_content_length_ = std::atoll(std::string(value).c_str());
    }
  }
  return size * n;
}

size_t Exchange::OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Exchange*>(p);
  if (self->discarding_) return size * n;
  if (self->pending_.size() - self->pending_pos_ > kPauseAbove) {
    // The reader is behind: let curl hold the data until it catches up.
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (self->pending_pos_ > 0 && self->pending_pos_ == self->pending_.size()) {
    self->pending_.clear();
    self->pending_pos_ = 0;
  }
  self->pending_.append(data, size * n);
  return size * n;
}

size_t Exchange::OnRead(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Exchange*>(p);
  if (!self->body_) return 0;
  auto got = self->body_->Read(std::span<char>(data, size * n));
  if (!got) {
    self->body_error_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

Result<void> Exchange::SetRequest(const Request& req) {
  CURL* e = slot_->easy;
  if (slot_->served) {
    // Back to a plain GET, whatever the handle's previous request was. POSTFIELDS switches to
    // POST and UPLOAD 0 back to GET, so the order matters.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<void*>(nullptr));
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  }
  slot_->served = true;

  const std::string& method = method_;
  bool has_body = body_ != nullptr && content_length_ != 0;
  bool wants_length = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  bool inline_body = false;
  bool streamed_body = false;
  if (has_body && content_length_ > 0 && content_length_ <= kInlineBodyLimit) {
    // A small body goes out with the headers in one write instead of a second round of
    // read callbacks, which saves the server a wake-up per request.
    auto bytes = ReadAll(*body_);
    if (!bytes) {
      body_error_ = bytes.error();
      return MakeError(CURLE_ABORTED_BY_CALLBACK);
    }
    inline_body_ = std::move(*bytes);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(inline_body_.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, inline_body_.data());
    inline_body = true;
  } else if (has_body || (wants_length && method != "HEAD")) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(has_body ? content_length_ : 0));
    streamed_body = true;
  }

  // The header lines, each ended by '\0'.
  std::string text;
  text.reserve(slot_->header_text.size());
  bool has_accept = false, has_expect = false, has_content_type = false;
  // Appends one line, cut at an embedded NUL as a C string would be.
  auto add_line = [&text](std::initializer_list<std::string_view> pieces) {
    size_t start = text.size();
    for (auto piece : pieces) text.append(piece);
    if (size_t nul = text.find('\0', start); nul != std::string::npos) text.resize(nul);
    text.push_back('\0');
  };
  for (const auto& [k, v] : req.header.Entries()) {
    if (HeaderNameEqual(k, "Content-Length") || HeaderNameEqual(k, "Transfer-Encoding")) continue;
    has_accept |= HeaderNameEqual(k, "Accept");
    has_expect |= HeaderNameEqual(k, "Expect");
    has_content_type |= HeaderNameEqual(k, "Content-Type");
    if (v.empty()) {
      add_line({k, ";"});
    } else {
      add_line({k, ": ", v});
    }
  }
  // Only what the caller asked for: no implicit Accept or Expect headers. curl offers
  // "Expect: 100-continue" only for bodies it streams, never for one sent with the headers.
  if (!has_accept) add_line({"Accept:"});
  if (!has_expect && streamed_body) add_line({"Expect:"});
  if (inline_body && !has_content_type) add_line({"Content-Type:"});
  if (slot_->headers == nullptr || text != slot_->header_text) {
    curl_slist* list = nullptr;
    for (size_t pos = 0; pos < text.size();) {
      const char* line = text.c_str() + pos;
      list = curl_slist_append(list, line);
      pos += std::strlen(line) + 1;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_slist_free_all(slot_->headers);
    slot_->headers = list;
    slot_->header_text = std::move(text);
  }
  return Ok();
}

Result<Response> Exchange::Start(const Request& req) {
  CURL* e = slot_->easy;
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Exchange::OnSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
  if (!slot_->configured) {
    owner_->Configure(*slot_, url_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::OnRead);
    slot_->configured = true;
  }
  slot_->errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_URL, url_text_.c_str());
  curl_slist* resolve = nullptr;
  if (auto* resolver = owner_->resolver();
      resolver && owner_->options().unix_socket.empty() && NeedsLookup(url_.host)) {
    auto address = resolver->Lookup(url_.host, ctx_);
    if (!address) {
      Release(false);
      closed_ = true;
      if (ctx_.IsDone()) return CurlTransport::ContextError(method_, url_text_, *ctx_.Err());
      return PrefixedError(TransportErrorKind::kNoSuchHost,
                           Sprintf("dial tcp: %v", address.error()));
    }
    std::string entry = address->find(':') != std::string::npos
                            ? Sprintf("%s:%s:[%s]", url_.host, url_.port, *address)
                            : Sprintf("%s:%s:%s", url_.host, url_.port, *address);
    resolve = curl_slist_append(nullptr, entry.c_str());
  }
  if (resolve != nullptr || slot_->resolve != nullptr) {
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    curl_slist_free_all(slot_->resolve);
    slot_->resolve = resolve;
  }
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_READDATA, this);
  if (auto set = SetRequest(req); !set) {
    Release(false);
    closed_ = true;
    return set.error();
  }

  if (ctx_.CanBeCancelled()) {
    waker_ = std::make_shared<Waker>();
    waker_->multi = slot_->multi;
    wake_id_ = ctx_.OnDone([waker = waker_] {
      std::lock_guard lock(waker->mu);
      if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
    });
  }
  curl_multi_add_handle(slot_->multi, e);
  added_ = true;

  auto driven = Drive([this] { return headers_done_; });
  if (!driven) {
    Release(false);
    closed_ = true;
    return driven.error();
  }
  if (!headers_done_) {
    // The transfer ended without a final status line.
    Error err = MakeError(result_ == CURLE_OK ? CURLE_GOT_NOTHING : result_);
    Release(false);
    closed_ = true;
    return err;
  }

  const bool head = method_ == "HEAD";
  Response resp;
  resp.status_code = status_;
  resp.status = std::move(status_line_);
  resp.proto = proto_.empty() ? "HTTP/1.1" : std::move(proto_);
  resp.header = std::move(response_headers_);
  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  resp.content_length = head ? -1 : length;
  if (!head && header_content_length_) resp.content_length = *header_content_length_;
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  resp.connection.reused = connects == 0;
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
  if (ip != nullptr && *ip != '\0') {
    std::string& addr = resp.connection.remote_addr;
    bool v6 = std::strchr(ip, ':') != nullptr;
    if (v6) addr.push_back('[');
    addr.append(ip);
    if (v6) addr.push_back(']');
    addr.push_back(':');
    addr.append(std::to_string(port));
  }
  auto us = [&](CURLINFO info) {
    curl_off_t v = 0;
    curl_easy_getinfo(e, info, &v);
    return std::chrono::nanoseconds(std::chrono::microseconds(v));
  };
  resp.connection.dns = us(CURLINFO_NAMELOOKUP_TIME_T);
  resp.connection.connect = us(CURLINFO_CONNECT_TIME_T);
  resp.connection.tls_handshake = us(CURLINFO_APPCONNECT_TIME_T);
  resp.connection.request_written = us(CURLINFO_PRETRANSFER_TIME_T);
  resp.connection.first_response_byte = us(CURLINFO_STARTTRANSFER_TIME_T);
  resp.request_method = method_;
  resp.request_url = url_text_;
  return resp;
}

bool Exchange::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  return done_;
}

template <class Ready>
Result<void> Exchange::Drive(Ready ready) {
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot_->multi, &running);
    if (mc != CURLM_OK) {
      done_ = true;
      result_ = CURLE_FAILED_INIT;
      return PrefixedError(TransportErrorKind::kOther, curl_multi_strerror(mc));
    }
    CollectDone();
    if (ready()) return Ok();
    if (done_) {
      if (result_ != CURLE_OK) return MakeError(result_);
      return Ok();
    }
    if (ctx_.IsDone()) return CurlTransport::ContextError(method_, url_text_, *ctx_.Err());
    long wait_ms = 1000;
    if (auto overdue = HandshakeOverdue(wait_ms)) return *overdue;
    curl_multi_poll(slot_->multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

int Exchange::OnSocket(void* self, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Exchange*>(self)->socket_ = fd;
  return CURL_SOCKOPT_OK;
}

// libcurl bounds the connection as a whole, not its TLS handshake: the time from the TCP
// connection to the end of the handshake is watched here.
std::optional<Error> Exchange::HandshakeOverdue(long& wait_ms) {
  const Duration bound = owner_->options().tls_handshake_timeout;
  if (url_.scheme != "https" || bound <= Duration::zero() || socket_ == CURL_SOCKET_BAD) {
    return std::nullopt;
  }
  curl_off_t handshaken_us = 0;
  curl_easy_getinfo(slot_->easy, CURLINFO_APPCONNECT_TIME_T, &handshaken_us);
  if (handshaken_us != 0) return std::nullopt;
  const auto now = SteadyClock::now();
  if (!tcp_connected_) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      wait_ms = std::min<long>(wait_ms, 50);  // still connecting: look again soon
      return std::nullopt;
    }
    tcp_connected_ = now;
  }
  const auto handshaking = now - *tcp_connected_;
  if (handshaking >= bound) {
    done_ = true;
    result_ = CURLE_SSL_CONNECT_ERROR;  // the connection is not kept
    return PrefixedError(TransportErrorKind::kTls, "net/http: TLS handshake timeout");
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - handshaking);
  wait_ms = std::min<long>(wait_ms, static_cast<long>(left.count()) + 1);
  return std::nullopt;
}

Error Exchange::PrefixedError(TransportErrorKind kind, std::string_view text) const {
  return KindError(kind, Sprintf("%s %q: %s", MethodName(method_), RedactURL(url_text_), text));
}

Error Exchange::MakeError(CURLcode code) {
  const char* errbuf = slot_ ? slot_->errbuf : "";
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  if (body_error_) {
    return PrefixedError(TransportErrorKind::kBody,
                         Sprintf("failed to read request body: %v", *body_error_));
  }
  if (ctx_.IsDone()) return CurlTransport::ContextError(method_, url_text_, *ctx_.Err());
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return PrefixedError(TransportErrorKind::kNoSuchHost,
                           Sprintf("dial tcp: lookup %s: no such host", url_.host));
    case CURLE_COULDNT_CONNECT:
      return PrefixedError(TransportErrorKind::kConnect,
                           Sprintf("dial tcp %s:%s: %s", url_.host, url_.port, detail));
    case CURLE_OPERATION_TIMEDOUT:
      return PrefixedError(TransportErrorKind::kTimeout, Sprintf("i/o timeout: %s", detail));
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(slot_->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
          verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
          verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
          verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
        return PrefixedError(TransportErrorKind::kUnknownAuthority,
                             "x509: certificate signed by unknown authority");
      }
      return PrefixedError(TransportErrorKind::kCertificate,
                           Sprintf("x509: certificate is not valid: %s", detail));
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return PrefixedError(TransportErrorKind::kTls, Sprintf("tls: %s", detail));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return PrefixedError(TransportErrorKind::kProtocol, detail);
    case CURLE_ABORTED_BY_CALLBACK:
      return PrefixedError(TransportErrorKind::kCanceled, "context canceled");
    default:
      return PrefixedError(TransportErrorKind::kOther, detail);
  }
}

Result<size_t> Exchange::Read(std::span<char> out) {
  if (closed_) return Error("http: read on closed response body");
  if (final_error_) return *final_error_;
  if (pending_pos_ == pending_.size()) {
    if (paused_) {
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
    if (!done_) {
      auto driven = Drive([this] { return pending_pos_ < pending_.size(); });
      if (!driven) {
        final_error_ = driven.error();
        return driven.error();
      }
    }
    if (pending_pos_ == pending_.size() && done_ && result_ != CURLE_OK) {
      final_error_ = MakeError(result_);
      return *final_error_;
    }
  }
  size_t n = std::min(out.size(), pending_.size() - pending_pos_);
  std::memcpy(out.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  return n;
}

Result<void> Exchange::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (added_ && !done_ && result_ == CURLE_OK) {
    // The rest of a small answer is often already in the socket: finish it without waiting,
    // so that the connection can serve the next request.
    discarding_ = true;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
    for (int i = 0; i < 4 && !done_; ++i) {
      int running = 0;
      if (curl_multi_perform(slot_->multi, &running) != CURLM_OK) break;
      if (!CollectDone()) curl_multi_poll(slot_->multi, nullptr, 0, 0, nullptr);
    }
  }
  // A connection goes back to the pool only after a complete exchange; curl closes it
  // otherwise when the handle leaves the multi handle.
  Release(done_ && result_ == CURLE_OK);
  return Ok();
}

void Exchange::Release(bool reusable) {
  if (wake_id_ != 0) {
    ctx_.RemoveOnDone(wake_id_);
    wake_id_ = 0;
  }
  if (waker_) {
    std::lock_guard lock(waker_->mu);
    waker_->multi = nullptr;
  }
  if (!slot_) return;
  if (added_) {
    curl_multi_remove_handle(slot_->multi, slot_->easy);
    added_ = false;
  }
  if (reusable && owner_->options().keep_alive) {
    owner_->Return(std::move(slot_));
  } else {
    slot_.reset();
  }
  body_.reset();
}

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

// ---- HttpClient ---------------------------------------------------------------------------------

namespace {

// Keeps the client time-out's context alive until the caller is done with the body.
class CancelOnClose final : public Body {
 public:
  CancelOnClose(std::shared_ptr<Body> inner, CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~CancelOnClose() override {
    if (cancel_) cancel_();
  }
  Result<size_t> Read(std::span<char> out) override { return inner_->Read(out); }
  Result<void> Close() override {
    auto r = inner_->Close();
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    return r;
  }

 private:
  std::shared_ptr<Body> inner_;
  CancelFunc cancel_;
};

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (ascii::IsUrlUnreserved(static_cast<char>(c))) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendF(out, "%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string EncodeForm(const std::map<std::string, std::vector<std::string>>& form) {
  std::string out;
  for (const auto& [k, values] : form) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

HttpClient::HttpClient(std::shared_ptr<Transport> transport, Duration timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

Result<Response> HttpClient::Do(Request request) const {
  if (timeout_ <= Duration::zero()) return transport_->RoundTrip(request);
  auto [ctx, cancel] = WithTimeout(request.ctx, timeout_);
  request.ctx = ctx;
  auto resp = transport_->RoundTrip(request);
  if (!resp) {
    cancel();
    return resp;
  }
  resp->body = std::make_shared<CancelOnClose>(std::move(resp->body), cancel);
  return resp;
}

Result<Response> HttpClient::Get(const Context& ctx, std::string url) const {
  Request req = NewRequest("GET", std::move(url));
  req.ctx = ctx;
  return Do(std::move(req));
}

Result<Response> HttpClient::Head(const Context& ctx, std::string url) const {
  Request req = NewRequest("HEAD", std::move(url));
  req.ctx = ctx;
  return Do(std::move(req));
}

Result<Response> HttpClient::Post(const Context& ctx, std::string url,
                                  std::string_view content_type, std::string body) const {
  Request req = NewRequest("POST", std::move(url), std::move(body));
  req.ctx = ctx;
  req.header.Set("Content-Type", content_type);
  return Do(std::move(req));
}

Result<Response> HttpClient::PostForm(
    const Context& ctx, std::string url,
    const std::map<std::string, std::vector<std::string>>& form) const {
  return Post(ctx, std::move(url), "application/x-www-form-urlencoded", EncodeForm(form));
}

void HttpClient::CloseIdleConnections() const { transport_->CloseIdleConnections(); }

std::shared_ptr<Transport> DefaultTransport(std::optional<TlsConfig> tls) {
  TransportOptions options;
  options.tls = std::move(tls);
  return NewCurlTransport(std::move(options));
}

std::shared_ptr<HttpClient> DefaultClient(Duration timeout) {
  return std::make_shared<HttpClient>(DefaultTransport(std::nullopt), timeout);
}

std::shared_ptr<HttpClient> DefaultClientNoTimeout() { return DefaultClient(Duration::zero()); }

std::shared_ptr<HttpClient> CustomTLSClient(std::optional<TlsConfig> tls, Duration timeout) {
  bool off = tls && tls->insecure_skip_verify;
  auto client = std::make_shared<HttpClient>(DefaultTransport(std::move(tls)), timeout);
  client->set_tls_verification_off(off);
  return client;
}

std::shared_ptr<HttpClient> CustomTLSClientNoTimeout(std::optional<TlsConfig> tls) {
  return CustomTLSClient(std::move(tls), Duration::zero());
}

}  // namespace fq::net
