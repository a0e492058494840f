#include "fq/net/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/net/internal/loop.h"
#include "fq/net/internal/openssl_tls.h"

namespace fq::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  HeaderCheck check;
};

}  // namespace

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Called on the session's strand: closes the connection when it waits for a request.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

struct HttpServer::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {
    // One loop per thread: a connection stays on one thread, so a request and its answer
    // never hop between threads.
    int n = std::max(1, options.threads);
    for (int i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(loops.back()->get_executor());
      busy.push_back(std::make_unique<std::atomic<int>>(0));
    }
    // Accepting has a loop of its own, so that a handler that blocks never stops new
    // connections from coming in.
    accept_loop = std::make_unique<asio::io_context>(1);
    guards.emplace_back(accept_loop->get_executor());
    acceptor.emplace(*accept_loop);
    accept_pause.emplace(*accept_loop);
  }

  ServerOptions options;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::unique_ptr<asio::io_context> accept_loop;
  // Handlers running on each loop: a new connection goes to a loop that is not inside one.
  std::vector<std::unique_ptr<std::atomic<int>>> busy;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  // On the accept loop: the wait after a failed accept, doubling from 5 ms to 1 s while the
  // failures go on; Stop cuts it short.
  std::optional<asio::steady_timer> accept_pause;
  std::chrono::milliseconds accept_pause_for{0};
  size_t next_loop = 0;
  std::optional<ssl::context> ssl_ctx;
  std::vector<Route> routes;
  std::vector<Task> threads;
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> accepted{0};
  uint16_t port = 0;
  std::string bound_host;
  BoundAddress local;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<SessionBase>> sessions;

  const Route* Match(const std::string& method, const std::string& path, bool& path_known) const;
  void Dispatch(ServerRequest& req, ServerResponse& resp) const;
  // False when the route's header check refused the request into `resp`.
  bool CheckHeaders(const ServerRequest& head, ServerResponse& resp) const;
  void Accept();
  void Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    sessions.insert(s);
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (it->get() == s) {
        sessions.erase(it);
        break;
      }
    }
    cv.notify_all();
  }
};

const Route* HttpServer::Impl::Match(const std::string& method, const std::string& path,
                                     bool& path_known) const {
  const Route* best = nullptr;
  size_t best_len = 0;
  path_known = false;
  for (const Route& r : routes) {
    bool exact = r.path == path;
    bool subtree = !exact && r.path.ends_with('/') && path.starts_with(r.path);
    if (!exact && !subtree) continue;
    size_t len = exact ? r.path.size() + 1 : r.path.size();
    if (len < best_len) continue;
    if (len > best_len) path_known = false;
    path_known = true;
    if (!r.method.empty() && r.method != method && !(r.method == "GET" && method == "HEAD")) {
      continue;
    }
    best = &r;
    best_len = len;
  }
  return best;
}

void HttpServer::Impl::Dispatch(ServerRequest& req, ServerResponse& resp) const {
  bool path_known = false;
  const Route* route = Match(req.method, req.path, path_known);
  if (route == nullptr) {
    resp.status = path_known ? 405 : 404;
    resp.header.Set("Content-Type", "text/plain; charset=utf-8");
    resp.body = path_known ? "Method Not Allowed\n" : "404 page not found\n";
    return;
  }
  try {
    route->handler(req, resp);
  } catch (const std::exception& e) {
    resp = ServerResponse{};
    resp.status = 500;
    resp.header.Set("Content-Type", "text/plain; charset=utf-8");
    resp.body = "Internal Server Error\n";
  }
}

bool HttpServer::Impl::CheckHeaders(const ServerRequest& head, ServerResponse& resp) const {
  bool path_known = false;
  const Route* route = Match(head.method, head.path, path_known);
  if (route == nullptr || !route->check) return true;
  try {
    return route->check(head, resp);
  } catch (const std::exception&) {
    resp = ServerResponse{};
    resp.status = 500;
    resp.header.Set("Content-Type", "text/plain; charset=utf-8");
    resp.body = "Internal Server Error\n";
    return false;
  }
}

namespace {

// An I/O operation's handler with its type erased, bound to the connection's executor (which a
// TLS stream's operations post through).
using AnyIoHandler = asio::any_completion_handler<void(beast::error_code, size_t)>;
using IoHandler = asio::executor_binder<AnyIoHandler, beast::tcp_stream::executor_type>;

// Gives `Derived` the reads and writes that Beast and the TLS stream call, for any buffer
// sequence and handler: each copies the buffer list (its first kMaxBuffers buffers, as many as
// a socket operation takes at once), erases the handler and calls Derived's ReadSome or
// WriteSome, which are compiled once whoever the caller.
template <class Derived>
class ErasedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto&& handler, const Buffers& b) {
          Self().ReadSome(Gather(b, read_buffers_), Erase(std::move(handler)));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto&& handler, const Buffers& b) {
          Self().WriteSome(Gather(b, write_buffers_), Erase(std::move(handler)));
        },
        token, buffers);
  }

 protected:
  static constexpr size_t kMaxBuffers = 64;
  using MutableBuffers = std::span<const asio::mutable_buffer>;
  using ConstBuffers = std::span<const asio::const_buffer>;

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }

  template <class Buffers, class Buffer>
  static std::span<const Buffer> Gather(const Buffers& buffers,
                                        std::array<Buffer, kMaxBuffers>& out) {
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < kMaxBuffers; ++it) {
      out[n++] = Buffer(*it);
    }
    return {out.data(), n};
  }

  template <class Handler>
  IoHandler Erase(Handler&& handler) {
    return IoHandler(asio::executor_arg, Self().get_executor(),
                     AnyIoHandler(std::forward<Handler>(handler)));
  }

  // At most one read and one write are under way; the buffer lists they were given are kept
  // here while they run.
  std::array<asio::mutable_buffer, kMaxBuffers> read_buffers_;
  std::array<asio::const_buffer, kMaxBuffers> write_buffers_;
};

// A connection's TCP stream: the plain connection's, and the one under TLS, so that both kinds
// of connection share one set of TCP operations whoever calls them.
class TcpLayer : public ErasedStream<TcpLayer> {
 public:
  using lowest_layer_type = tcp::socket;

  explicit TcpLayer(tcp::socket socket) : tcp_(std::move(socket)) {}

  executor_type get_executor() { return tcp_.get_executor(); }
  lowest_layer_type& lowest_layer() { return tcp_.socket(); }
  const lowest_layer_type& lowest_layer() const { return tcp_.socket(); }
  beast::tcp_stream& Tcp() { return tcp_; }

  void ReadSome(MutableBuffers buffers, IoHandler handler) {
    tcp_.async_read_some(buffers, std::move(handler));
  }
  void WriteSome(ConstBuffers buffers, IoHandler handler) {
    tcp_.async_write_some(buffers, std::move(handler));
  }

 private:
  beast::tcp_stream tcp_;
};

// A connection's byte stream, plain or TLS, behind one type: the HTTP reads and writes above it
// are compiled once for both kinds of connection, and the TLS stream below it once, for one
// erased handler type, instead of once per handler.
class ServerStream : public ErasedStream<ServerStream> {
 public:
  ServerStream(tcp::socket socket, ssl::context* tls) {
    if (tls != nullptr) {
      tls_.emplace(std::move(socket), *tls);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  executor_type get_executor() { return Lowest().get_executor(); }

  bool Tls() const { return tls_.has_value(); }
  beast::tcp_stream& Lowest() { return Layer().Tcp(); }

  template <class Handler>
  void AsyncHandshake(Handler&& handler) {
    tls_->async_handshake(ssl::stream_base::server, std::forward<Handler>(handler));
  }

  // Reads the connection's raw bytes, below TLS.
  template <class Handler>
  void ReadRawSome(asio::mutable_buffer buffer, Handler&& handler) {
    Layer().async_read_some(buffer, std::forward<Handler>(handler));
  }

  void ReadSome(MutableBuffers buffers, IoHandler handler);
  void WriteSome(ConstBuffers buffers, IoHandler handler);

 private:
  TcpLayer& Layer() { return tls_ ? tls_->next_layer() : *plain_; }

  std::optional<TcpLayer> plain_;
  std::optional<beast::ssl_stream<TcpLayer>> tls_;
};

void ServerStream::ReadSome(MutableBuffers buffers, IoHandler handler) {
  if (tls_) {
    tls_->async_read_some(buffers, std::move(handler));
  } else {
    plain_->ReadSome(buffers, std::move(handler));
  }
}

void ServerStream::WriteSome(ConstBuffers buffers, IoHandler handler) {
  if (tls_) {
    tls_->async_write_some(buffers, std::move(handler));
  } else {
    plain_->WriteSome(buffers, std::move(handler));
  }
}

class Session final : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, tcp::socket socket, ssl::context* tls, std::string remote,
          std::atomic<int>& busy)
      : server_(server), stream_(std::move(socket), tls), remote_(std::move(remote)), busy_(busy) {
    // Reads take what the buffer has room for (at least 512 bytes): room for a typical request
    // takes it in one read instead of one read, one poll and one timer reset per 512 bytes.
    buffer_.reserve(kReadRoom);
  }

  ~Session() override = default;

  void Run() {
    if (!stream_.Tls()) {
      // Direct writes must never block the loop: the socket reports what it cannot take.
      beast::error_code ec;
      Lowest().socket().non_blocking(true, ec);
      direct_writes_ = !ec;
      ReadNext();
      return;
    }
    StartRequestClock();
    ExpireAt(header_deadline_ != kNever ? header_deadline_
                                        : Steady::now() + std::chrono::seconds(10));
    stream_.AsyncHandshake([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Finish();
      self->ReadNext();
    });
  }

  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->CloseSocket();
    });
  }

  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

 private:
  static constexpr size_t kReadRoom = 8 << 10;

  beast::tcp_stream& Lowest() { return stream_.Lowest(); }

  using Steady = std::chrono::steady_clock;
  static constexpr Steady::time_point kNever = Steady::time_point::max();

  void SetExpiry(Duration d) {
    if (d > Duration::zero()) {
      Lowest().expires_after(d);
    } else {
      Lowest().expires_never();
    }
  }

  void ExpireAt(Steady::time_point t) {
    if (t == kNever) {
      Lowest().expires_never();
    } else {
      Lowest().expires_at(t);
    }
  }

  // A request starts: its headers and its body must be in by these, however slowly they come.
  void StartRequestClock() {
    const auto& o = server_.options;
    const auto now = Steady::now();
    body_deadline_ = o.read_timeout > Duration::zero() ? now + o.read_timeout : kNever;
    header_deadline_ = o.header_timeout > Duration::zero()
                           ? std::min(now + o.header_timeout, body_deadline_)
                           : body_deadline_;
  }

  void ReadNext() {
    if (server_.stopping) return Finish();
    parser_.emplace();
    parser_->body_limit(server_.options.max_body_bytes);
    parser_->header_limit(1 << 20);
    // Parse the body too from what one read brought in: a small request then completes in
    // one step instead of a second read operation that finds its bytes already buffered.
    parser_->eager(true);
    idle_ = true;
    const auto& o = server_.options;
    if (served_ == 0) {
      // The first request's clock runs from the accept: a peer that sends nothing is closed
      // when its headers are due.
      if (!stream_.Tls()) StartRequestClock();
      ExpireAt(header_deadline_);
    } else {
      SetExpiry(o.idle_timeout > Duration::zero() ? o.idle_timeout : o.read_timeout);
    }
    // The first bytes of a later request end the idle wait and start that request's clock.
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnFirstBytes(ec); });
  }

  void OnFirstBytes(beast::error_code ec) {
    idle_ = false;
    if (ec) return OnReadError(ec);
    if (served_ > 0) StartRequestClock();
    if (!parser_->is_header_done()) {
      ExpireAt(header_deadline_);
      http::async_read_header(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                if (ec) return self->OnReadError(ec);
                                self->OnHeader();
                              });
      return;
    }
    OnHeader();
  }

  // The headers are in: a route's header check may refuse the request before its body is read.
  void OnHeader() {
    {
      ServerRequest head = MakeRequest(false);
      ServerResponse refusal;
      if (!server_.CheckHeaders(head, refusal)) {
        ++served_;
        refused_ = true;
        return Respond(std::move(refusal), head.method == "HEAD", false);
      }
    }
    if (parser_->is_done()) return OnRequest();
    ExpireAt(body_deadline_);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->OnRequest();
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) return WriteError(413, "Request Entity Too Large");
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
        ec.category() == asio::error::get_ssl_category() ||
        ec == asio::ssl::error::stream_truncated) {
      return Finish();
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return WriteError(400, "Bad Request");
    }
    Finish();
  }

  void WriteError(int status, std::string_view text) {
    auto& res = response_.emplace();
    res.result(static_cast<unsigned>(status));
    res.version(11);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = Sprintf("%d %s", status, text);
    res.prepare_payload();
    res.keep_alive(false);
    Write(false, false);
  }

  ServerRequest MakeRequest(bool with_body) {
    auto& msg = parser_->get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.header.Reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& field : msg) {
      req.header.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                     std::string_view(field.value().data(), field.value().size()));
    }
    if (with_body) req.body = std::move(msg.body());
    req.remote_addr = remote_;
    req.tls = stream_.Tls();
    return req;
  }

  void OnRequest() {
    ServerRequest req = MakeRequest(true);
    const bool keep_alive = parser_->get().keep_alive();

    ServerResponse resp;
    busy_.fetch_add(1, std::memory_order_relaxed);
    server_.Dispatch(req, resp);
    busy_.fetch_sub(1, std::memory_order_relaxed);
    ++served_;
    Respond(std::move(resp), req.method == "HEAD", keep_alive);
  }

  void Respond(ServerResponse resp, bool head, bool keep_alive) {
    auto& res = response_.emplace();
    res.result(static_cast<unsigned>(resp.status));
    res.version(parser_->get().version());
    for (const auto& [k, v] : resp.header.Entries()) res.insert(k, v);
    if (!resp.body.empty() && !resp.header.Has("Content-Type")) {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    size_t body_size = resp.body.size();
    if (!head) res.body() = std::move(resp.body);
    // A handler that answers "Connection: close" ends the connection after its answer.
    keep_alive = keep_alive && !resp.close_connection && !server_.stopping &&
                 !ascii::EqualFold(resp.header.Get("Connection"), "close");
    res.keep_alive(keep_alive);
    if (head) {
      res.content_length(body_size);
    } else {
      res.prepare_payload();
    }
    Write(keep_alive, head);
  }

  // Writes response_.
  void Write(bool keep_alive, bool header_only) {
    auto& sr = serializer_.emplace(*response_);
    // Plain connections only: TLS writes always go through the loop.
    if (direct_writes_ && !header_only) {
      // An answer that fits the socket's send buffer (nearly all do) is written at once, and
      // the connection goes straight back to reading instead of first passing through the
      // loop; only what the socket refuses is left to an asynchronous write.
      beast::error_code ec;
      http::write(Lowest().socket(), sr, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        return OnWritten(ec, keep_alive);
      }
    }
    SetExpiry(server_.options.write_timeout);
    if (header_only) {
      // A HEAD answer carries the length of the body it leaves out.
      http::async_write_header(
          stream_, sr, [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
            self->OnWritten(ec, keep_alive);
          });
      return;
    }
    http::async_write(stream_, sr,
                      [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                        self->OnWritten(ec, keep_alive);
                      });
  }

  void OnWritten(beast::error_code ec, bool keep_alive) {
    serializer_.reset();
    response_.reset();
    if (!ec && refused_) return DrainThenFinish();
    if (ec || !keep_alive) return Finish();
    ReadNext();
  }

  // After a refusal the body was never read: the sending side is shut and what the peer still
  // sends is read and dropped for a moment (at most 1 MiB), so that closing with unread bytes
  // does not reset the connection before the peer has read the answer.
  void DrainThenFinish() {
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    Lowest().expires_after(std::chrono::seconds(1));
    DrainSome();
  }

  void DrainSome() {
    if (!drain_) drain_ = std::make_unique<std::array<char, 16384>>();
    stream_.ReadRawSome(asio::buffer(*drain_),
                        [self = shared_from_this()](beast::error_code ec, size_t n) {
                          self->drained_ += n;
                          if (ec || self->drained_ >= (1u << 20) || self->server_.stopping) {
                            return self->Finish();
                          }
                          self->DrainSome();
                        });
  }

  void CloseSocket() {
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().socket().close(ec);
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    // No TLS close_notify exchange: the peer may be gone, and waiting for it would hold the stop.
    CloseSocket();
    server_.Unregister(this);
  }

  HttpServer::Impl& server_;
  ServerStream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The answer being written; both live in the session, so an answer costs no allocation of
  // its own.
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::atomic<int>& busy_;
  bool idle_ = false;
  bool finished_ = false;
  bool direct_writes_ = false;
  bool refused_ = false;
  std::unique_ptr<std::array<char, 16384>> drain_;
  size_t drained_ = 0;
  uint64_t served_ = 0;
  Steady::time_point header_deadline_ = kNever;
  Steady::time_point body_deadline_ = kNever;
};

}  // namespace

void HttpServer::Impl::Accept() {
  size_t index = next_loop++ % loops.size();
  for (size_t i = 0; i < loops.size(); ++i) {
    size_t candidate = (index + i) % loops.size();
    if (busy[candidate]->load(std::memory_order_relaxed) == 0) {
      index = candidate;
      break;
    }
  }
  asio::io_context& loop = *loops[index];
  acceptor->async_accept(loop, [this, index](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (stopping || !acceptor->is_open()) return;
      if (options.on_accept_error) options.on_accept_error(Error(ec.message()));
      // The failure comes back at once while its cause lasts (with no descriptor left the
      // pending connection stays), so accepting waits before it tries again.
      accept_pause_for = std::clamp(accept_pause_for * 2, std::chrono::milliseconds(5),
                                    std::chrono::milliseconds(1000));
      accept_pause->expires_after(accept_pause_for);
      accept_pause->async_wait([this](const beast::error_code& waited) {
        if (!waited && !stopping && acceptor->is_open()) Accept();
      });
      return;
    }
    if (accept_pause_for.count() != 0 && options.on_accept_resumed) options.on_accept_resumed();
    accept_pause_for = std::chrono::milliseconds(0);
    if (stopping) return;
    ++accepted;
    beast::error_code ep_ec;
    auto ep = socket.remote_endpoint(ep_ec);
    std::string remote =
        ep_ec ? std::string() : Sprintf("%s:%d", ep.address().to_string(), ep.port());
    if (ep.address().is_v6()) remote = Sprintf("[%s]:%d", ep.address().to_string(), ep.port());
    socket.set_option(tcp::no_delay(true), ep_ec);
    auto session = std::make_shared<Session>(
        *this, std::move(socket), ssl_ctx ? &*ssl_ctx : nullptr, std::move(remote), *busy[index]);
    Register(session);
    session->Run();
    Accept();
  });
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() { Stop(Duration::zero()); }

void HttpServer::Handle(std::string method, std::string path, Handler handler) {
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler), nullptr});
}

void HttpServer::Handle(std::string method, std::string path, Handler handler,
                        HeaderCheck check) {
  impl_->routes.push_back(
      {std::move(method), std::move(path), std::move(handler), std::move(check)});
}

Result<void> HttpServer::Start() {
  if (impl_->started.exchange(true)) return Ok();
  const auto& o = impl_->options;
  std::string host = o.address.empty() ? "0.0.0.0" : o.address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string listen_addr = Sprintf("%s:%d", o.address, o.port);
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Errorf("listen tcp %s: invalid address %q", listen_addr, o.address);
  for (auto& loop : impl_->loops) {
    if (auto opened = internal::OpenLoop(*loop); !opened) {
      return Errorf("listen tcp %s: %v", listen_addr, opened.error());
    }
  }

  if (o.tls) {
    impl_->ssl_ctx.emplace(ssl::context::tls_server);
    if (o.tls->certificates.empty()) {
      return Errorf("listen tcp %s: TLS needs a certificate and key", listen_addr);
    }
    if (auto applied = internal::ApplyTlsConfig(impl_->ssl_ctx->native_handle(), *o.tls,
                                                internal::TlsRole::kServer);
        !applied) {
      return Errorf("listen tcp %s: %v", listen_addr, applied.error());
    }
  }

  tcp::endpoint endpoint(address, o.port);
  auto& acc = *impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    acc.bind(endpoint, ec);
    if (ec) return Errorf("listen tcp %s: bind: %s", listen_addr, ec.message());
  }
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp %s: %s", listen_addr, ec.message());
  const auto local = acc.local_endpoint();
  impl_->port = local.port();
  const auto& real = local.address();
  impl_->local = {real.is_v6() ? Sprintf("[%s]:%d", real.to_string(), impl_->port)
                               : Sprintf("%s:%d", real.to_string(), impl_->port),
                  real.is_unspecified()};
  impl_->bound_host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  if (address.is_unspecified()) impl_->bound_host = "127.0.0.1";

  impl_->Accept();
  for (size_t i = 0; i < impl_->loops.size(); ++i) {
    impl_->threads.push_back(
        StartNamedTask(Sprintf("%s-%d", o.name, i), [l = impl_->loops[i].get()] { l->run(); }));
  }
  impl_->threads.push_back(
      StartNamedTask(o.name + "-accept", [l = impl_->accept_loop.get()] { l->run(); }));
  return Ok();
}

uint16_t HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Address() const { return Sprintf("%s:%d", impl_->bound_host, impl_->port); }

BoundAddress HttpServer::Local() const { return impl_->local; }

const ServerOptions& HttpServer::options() const { return impl_->options; }

std::string HttpServer::URL() const {
  return Sprintf("%s://%s", impl_->options.tls ? "https" : "http", Address());
}

bool HttpServer::Stopping() const { return impl_->stopping.load(); }

uint64_t HttpServer::ConnectionsAccepted() const { return impl_->accepted.load(); }

void HttpServer::Stop(Duration grace) {
  auto& impl = *impl_;
  if (!impl.started || impl.stopping.exchange(true)) return;
  if (impl.threads.empty()) return;  // Start failed: nothing runs
  // New connections are refused from here on: the close runs on the accept loop, which never
  // runs a handler, and is waited for.
  {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(impl.acceptor->get_executor(), [&impl, closed] {
      beast::error_code ec;
      impl.acceptor->close(ec);
      impl.accept_pause->cancel();
      closed->set_value();
    });
    done.wait();
  }
  std::vector<std::shared_ptr<SessionBase>> sessions;
  {
    std::lock_guard lock(impl.mu);
    sessions.assign(impl.sessions.begin(), impl.sessions.end());
  }
  for (auto& s : sessions) s->CloseIfIdle();
  sessions.clear();
  {
    std::unique_lock lock(impl.mu);
    impl.cv.wait_for(lock, grace, [&] { return impl.sessions.empty(); });
    sessions.assign(impl.sessions.begin(), impl.sessions.end());
  }
  for (auto& s : sessions) s->ForceClose();
  sessions.clear();
  {
    // Closed sockets end their pending operations promptly; give them a moment to unwind
    // before the loop is stopped under them.
    std::unique_lock lock(impl.mu);
    impl.cv.wait_for(lock, std::chrono::seconds(1), [&] { return impl.sessions.empty(); });
  }
  impl.guards.clear();
  for (auto& loop : impl.loops) loop->stop();
  impl.accept_loop->stop();
  for (auto& t : impl.threads) t.Join();
  std::lock_guard lock(impl.mu);
  impl.sessions.clear();
}

HttpServerComponent::HttpServerComponent(ServerOptions options)
    : name_(options.name), server_(std::move(options)) {}

Result<void> HttpServerComponent::Start(const Context&) {
  std::lock_guard lock(mu_);
  // The server binds once; asking it again would answer "started" without serving.
  if (attempted_) return last_error_.empty() ? Ok() : Result<void>(Error(last_error_));
  attempted_ = true;
  if (auto started = server_.Start(); !started) {
    last_error_ = started.error().message();
    return started;
  }
  running_ = true;
  return Ok();
}

Result<void> HttpServerComponent::Stop(const Context& deadline) {
  std::lock_guard lock(mu_);
  server_.Stop(TimeLeft(deadline, std::chrono::seconds(5)));
  running_ = false;
  return Ok();
}

fq::Health HttpServerComponent::Health() {
  std::lock_guard lock(mu_);
  fq::Health h = LifecycleHealth("http_server", running_, last_error_);
  if (running_) h.Metrics.Set("address", Value(server_.Address()));
  return h;
}

}  // namespace fq::net
