// Served connections are fibers that switch stacks. Under a sanitizer they switch through
// ucontext, telling the sanitizer of every switch; otherwise through Boost.Context's own
// assembly.
#if defined(__SANITIZE_ADDRESS__)
#define FQ_FIBERS_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define FQ_FIBERS_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FQ_FIBERS_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define FQ_FIBERS_TSAN 1
#endif
#endif
#if defined(FQ_FIBERS_ASAN) || defined(FQ_FIBERS_TSAN)
#define BOOST_USE_UCONTEXT
#if defined(FQ_FIBERS_ASAN)
#define BOOST_USE_ASAN
#endif
#if defined(FQ_FIBERS_TSAN)
#define BOOST_USE_TSAN
#endif
#endif

#include "fq/net/listener.h"

#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_set>

#include "fq/base/format.h"
#include "fq/net/internal/loop.h"
#include "fq/net/internal/openssl_tls.h"
#include "fq/runtime/logger.h"

#if defined(FQ_FIBERS_ASAN) || defined(FQ_FIBERS_TSAN)
// The installed Boost.Context library is built for its assembly switch, so it has no record of a
// thread's own context for the ucontext switch that the sanitizer builds use: each thread's is
// made here, on first use, as the top-level context the fibers switch back to. It stays out of
// line, as it is in the library: inlined, the switch code would keep the address of the thread's
// record from before a switch and, in a fiber resumed on another thread, read the first thread's.
namespace boost::context::detail {
__attribute__((noinline, noipa)) fiber_activation_record*&
fiber_activation_record::current() noexcept {
  thread_local fiber_activation_record thread_context;
  thread_local fiber_activation_record* current = &thread_context;
  return current;
}
}  // namespace boost::context::detail
#endif

namespace fq::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

const Error& ErrEndOfStream() {
  static const Error err = Error::Sentinel("EOF");
  return err;
}
const Error& ErrReadTimeout() {
  static const Error err = Error::Sentinel("i/o timeout");
  return err;
}
const Error& ErrConnectionClosed() {
  static const Error err = Error::Sentinel("use of closed network connection");
  return err;
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Errorf("address %s: missing port in address", address);
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Errorf("address %s: invalid port", address);
  }
  return std::pair{host, static_cast<uint16_t>(port)};
}

bool IsEveryInterface(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

void LogListening(runtime::Logger& logger, std::string_view name, const BoundAddress& bound) {
  logger.Info("%s is listening on %s", name, bound.address);
  if (bound.every_interface) {
    logger.Warn(
        "%s is listening on every interface (%s): any host that can reach this one can send "
        "to it; set a listen address to narrow it",
        name, bound.address);
  }
}

namespace {

// Turns an Asio failure into the errors callers tell apart.
Error FromAsio(const error_code& ec, bool closed) {
  if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return ErrConnectionClosed();
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return ErrEndOfStream();
  return Error(ec.message());
}

// Runs the operation `start` began on `io` until its handler set `done`; when `timeout` passes
// first, `cancel` aborts it and the result is false. Called by the one task that drives `io`.
template <class Cancel>
bool RunUntilDone(asio::io_context& io, Duration timeout, const bool& done, Cancel cancel) {
  if (timeout > Duration::zero()) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done) {
      if (io.run_one_until(deadline) == 0) break;
    }
    if (!done) {
      cancel();
      while (!done) {
        if (io.run_one() == 0) break;
      }
      return false;
    }
    return true;
  }
  while (!done) {
    if (io.run_one() == 0) break;
  }
  return true;
}

Result<asio::ip::address> ResolveHost(const std::string& host) {
  if (host.empty()) return asio::ip::address(asio::ip::address_v4::any());
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return address;
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return Errorf("lookup %s: %s", host, ec ? ec.message() : "no address");
  return results.begin()->endpoint().address();
}

std::string EndpointText(const asio::ip::address& address, uint16_t port) {
  if (address.is_v6()) return Sprintf("[%s]:%d", address.to_string(), port);
  return Sprintf("%s:%d", address.to_string(), port);
}

template <class Endpoint>
BoundAddress BoundOf(const Endpoint& local) {
  return {EndpointText(local.address(), local.port()), local.address().is_unspecified()};
}

// The live connections of a listener, so that closing it closes them.
struct LiveSet {
  std::mutex mu;
  std::unordered_set<TcpConnection::Impl*> live;
  bool closed = false;
};

// A served connection's stack: reserved, not committed, so a connection costs the pages its
// deepest call touched; a guard page below it turns an overflow into a fault, not a write into
// the neighbouring memory.
#if defined(FQ_FIBERS_ASAN) || defined(FQ_FIBERS_TSAN)
constexpr size_t kFiberStack = size_t{4} << 20;
#else
constexpr size_t kFiberStack = size_t{1} << 20;
#endif

struct FiberStack {
  boost::context::stack_context allocate() {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, kFiberStack + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(base, page, PROT_NONE);
    boost::context::stack_context ctx;
    ctx.size = kFiberStack;
    ctx.sp = static_cast<char*>(base) + page + kFiberStack;
    return ctx;
  }
  void deallocate(boost::context::stack_context& ctx) noexcept {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    ::munmap(static_cast<char*>(ctx.sp) - ctx.size - page, ctx.size + page);
  }
};

}  // namespace

struct TcpConnection::Impl : std::enable_shared_from_this<TcpConnection::Impl> {
  asio::io_context io{1};
  // A served connection: its socket belongs to `loop`, and its operations run in its fiber,
  // which `yield` suspends; op_mu is not used then, every operation being on the loop's thread.
  asio::io_context* loop = nullptr;
  std::optional<asio::yield_context> yield;
  std::optional<asio::steady_timer> timer;
  uint64_t op_gen = 0;  // the loop's: which operation a timer's expiry is for
  bool timed_out = false;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  std::shared_ptr<ssl::context> ssl_ctx;
  std::shared_ptr<LiveSet> owner;
  std::string remote;
  std::mutex op_mu;  // one read or write at a time, and Close against them
  std::atomic<bool> closed{false};
  bool handshaken = false;
  std::optional<std::string> peer_cn;
  // Set by SetReadDeadline; guarded by op_mu.
  std::optional<std::chrono::steady_clock::time_point> read_deadline;

  ~Impl() {
    if (owner) {
      std::lock_guard lock(owner->mu);
      owner->live.erase(this);
    }
  }

  tcp::socket& Lowest() { return tls ? tls->next_layer() : *plain; }

  void CloseSocket() {
    error_code ec;
    Lowest().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close(ec);
  }

  void Close() {
    if (closed.exchange(true)) return;
    if (loop) {
      if (loop->get_executor().running_in_this_thread()) {
        CloseSocket();
      } else {
        asio::post(*loop, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->CloseSocket();
        });
      }
      return;
    }
    std::unique_lock lock(op_mu, std::try_to_lock);
    if (lock.owns_lock()) {
      CloseSocket();
      return;
    }
    // A read or write holds the socket: its own loop runs the close and aborts it.
    asio::post(io, [this] { CloseSocket(); });
  }

  // In the fiber: runs `op(yield)`, which suspends the fiber until the operation completes;
  // when `timeout` (if any) passes first, the socket's operations are cancelled (or it is
  // closed, with `close`) and the result is false.
  template <class Op>
  bool Within(Duration timeout, bool close, Op op) {
    const uint64_t gen = ++op_gen;
    timed_out = false;
    if (timeout > Duration::zero()) {
      timer->expires_after(timeout);
      timer->async_wait([weak = weak_from_this(), gen, close](const error_code& ec) {
        auto self = weak.lock();
        if (!self || ec || self->op_gen != gen) return;
        self->timed_out = true;
        if (close) {
          self->CloseSocket();
        } else {
          error_code ignored;
          self->Lowest().cancel(ignored);
        }
      });
    }
    op(*yield);
    ++op_gen;  // an expiry already queued does nothing
    if (timeout > Duration::zero()) timer->cancel();
    return !timed_out;
  }

  // Called with op_mu held (or in the fiber).
  Result<void> Handshake(Duration timeout) {
    error_code result;
    if (loop) {
      if (!Within(timeout, true, [&](asio::yield_context y) {
            tls->async_handshake(ssl::stream_base::server, y[result]);
          })) {
        return ErrReadTimeout();
      }
    } else {
      bool done = false;
      io.restart();
      tls->async_handshake(ssl::stream_base::server, [&](const error_code& ec) {
        result = ec;
        done = true;
      });
      if (!RunUntilDone(io, timeout, done, [&] { CloseSocket(); })) return ErrReadTimeout();
    }
    if (result) return FromAsio(result, closed.load());
    handshaken = true;
    SSL* ssl = tls->native_handle();
    if (SSL_get_verify_result(ssl) == X509_V_OK) {
      if (X509* cert = SSL_get1_peer_certificate(ssl)) {
        char cn[256];
        int n =
            X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
        if (n >= 0) peer_cn = std::string(cn, static_cast<size_t>(n));
        X509_free(cert);
      }
    }
    return Ok();
  }
};

TcpConnection::TcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::~TcpConnection() { impl_->Close(); }

void TcpConnection::SetReadDeadline(Duration total) {
  auto& s = *impl_;
  std::unique_lock lock(s.op_mu, std::defer_lock);
  if (!s.loop) lock.lock();
  if (total > Duration::zero()) {
    s.read_deadline = std::chrono::steady_clock::now() + total;
  } else {
    s.read_deadline.reset();
  }
}

Result<size_t> TcpConnection::Read(std::span<char> buf, Duration timeout) {
  auto& s = *impl_;
  std::unique_lock lock(s.op_mu, std::defer_lock);
  if (!s.loop) lock.lock();
  if (s.closed.load()) {
    s.CloseSocket();
    return ErrConnectionClosed();
  }
  if (s.read_deadline) {
    const auto left =
        std::chrono::ceil<Duration>(*s.read_deadline - std::chrono::steady_clock::now());
    if (left <= Duration::zero()) return ErrReadTimeout();
    if (timeout <= Duration::zero() || left < timeout) timeout = left;
  }
  if (s.tls && !s.handshaken) {
    if (auto shaken = s.Handshake(timeout); !shaken) return shaken.error();
  }
  error_code result;
  size_t got = 0;
  bool in_time = false;
  if (s.loop) {
    in_time = s.Within(timeout, false, [&](asio::yield_context y) {
      if (s.tls) {
        got = s.tls->async_read_some(asio::buffer(buf.data(), buf.size()), y[result]);
      } else {
        got = s.plain->async_read_some(asio::buffer(buf.data(), buf.size()), y[result]);
      }
    });
  } else {
    bool done = false;
    auto handler = [&](const error_code& ec, size_t n) {
      result = ec;
      got = n;
      done = true;
    };
    s.io.restart();
    if (s.tls) {
      s.tls->async_read_some(asio::buffer(buf.data(), buf.size()), handler);
    } else {
      s.plain->async_read_some(asio::buffer(buf.data(), buf.size()), handler);
    }
    in_time = RunUntilDone(s.io, timeout, done, [&] { s.Lowest().cancel(); });
  }
  if (!in_time) {
    if (s.closed.load()) return ErrConnectionClosed();
    return ErrReadTimeout();
  }
  if (got > 0) return got;
  if (result) return FromAsio(result, s.closed.load());
  return got;
}

Result<void> TcpConnection::Write(std::string_view data, Duration timeout) {
  auto& s = *impl_;
  std::unique_lock lock(s.op_mu, std::defer_lock);
  if (!s.loop) lock.lock();
  if (s.closed.load()) {
    s.CloseSocket();
    return ErrConnectionClosed();
  }
  if (s.tls && !s.handshaken) {
    if (auto shaken = s.Handshake(timeout); !shaken) return shaken.error();
  }
  error_code result;
  bool in_time = false;
  if (s.loop) {
    in_time = s.Within(timeout, false, [&](asio::yield_context y) {
      if (s.tls) {
        asio::async_write(*s.tls, asio::buffer(data.data(), data.size()), y[result]);
      } else {
        asio::async_write(*s.plain, asio::buffer(data.data(), data.size()), y[result]);
      }
    });
  } else {
    bool done = false;
    auto handler = [&](const error_code& ec, size_t) {
      result = ec;
      done = true;
    };
    s.io.restart();
    if (s.tls) {
      asio::async_write(*s.tls, asio::buffer(data.data(), data.size()), handler);
    } else {
      asio::async_write(*s.plain, asio::buffer(data.data(), data.size()), handler);
    }
    in_time = RunUntilDone(s.io, timeout, done, [&] { s.Lowest().cancel(); });
  }
  if (!in_time) return Error("write: i/o timeout");
  if (result) return FromAsio(result, s.closed.load());
  return Ok();
}

const std::string& TcpConnection::RemoteAddr() const { return impl_->remote; }
bool TcpConnection::IsTls() const { return impl_->tls.has_value(); }
std::optional<std::string> TcpConnection::VerifiedPeerCommonName() const { return impl_->peer_cn; }
void TcpConnection::Close() { impl_->Close(); }

namespace {

// A serving listener's threads, each running one loop, and the acceptor, which moved to the
// first loop. The threads share it, so that one still running after the listener's
// destructor gave up waiting finds its loop.
struct ServingSet {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  // On the first loop: the pause after an accept failure that passes, which Close cuts short.
  std::optional<asio::steady_timer> pause;
  std::atomic<size_t> serving{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;  // threads whose loop has not returned
};

// The pause after an accept failure that passes doubles from the first to the longest while the
// failures go on, as a descriptor or memory freed elsewhere can take a while.
constexpr Duration kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr Duration kLongestAcceptPause = std::chrono::seconds(1);

// Accept failures that pass once descriptors, memory or the network come back, so accepting
// pauses and goes on; a pending connection's own network error is among them (accept(2)). Any
// other means the socket cannot accept any more.
bool AcceptFailurePasses(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
    case ECONNABORTED:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

// A fiber's failure is rethrown on its loop's thread, whose task reports it.
void RethrowFailure(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

struct TcpListener::Impl : std::enable_shared_from_this<TcpListener::Impl> {
  ListenerOptions options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::shared_ptr<ssl::context> ssl_ctx;
  std::shared_ptr<LiveSet> live = std::make_shared<LiveSet>();
  std::mutex op_mu;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> accepted{0}, refused{0};
  uint16_t port = 0;
  std::string bound;
  BoundAddress local;
  // Set by Serve.
  std::mutex serve_mu;
  std::shared_ptr<ServingSet> served;
  ServeOptions serve;
  std::vector<Task> threads;

  void CloseAcceptor() {
    error_code ec;
    acceptor.close(ec);
  }

  enum class Admission { kAdmitted, kRefused, kClosed };
  // Counts `socket`, just accepted, as `conn`'s unless the listener is closed or at its limit.
  Admission Admit(const std::shared_ptr<TcpConnection::Impl>& conn, tcp::socket socket) {
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    conn->remote = ec ? "" : EndpointText(peer.address(), peer.port());
    {
      std::lock_guard live_lock(live->mu);
      const size_t cap = options.max_connections;
      if (live->closed || (cap > 0 && live->live.size() >= cap)) {
        if (live->closed) {
          socket.close(ec);
          return Admission::kClosed;
        }
        ++refused;
        if (options.on_refused) options.on_refused(conn->remote);
        socket.close(ec);
        return Admission::kRefused;
      }
      live->live.insert(conn.get());
      conn->owner = live;
    }
    ++accepted;
    if (ssl_ctx) {
      conn->ssl_ctx = ssl_ctx;
      conn->tls.emplace(std::move(socket), *ssl_ctx);
    } else {
      conn->plain.emplace(std::move(socket));
    }
    return Admission::kAdmitted;
  }

  // The accepting fiber, on the first loop: each connection goes to the next loop in turn.
  void AcceptServed(const std::shared_ptr<ServingSet>& set, asio::yield_context yield) {
    size_t next = 0;
    Duration pause = Duration::zero();
    for (;;) {
      asio::io_context& loop = *set->loops[next];
      tcp::socket socket(loop);
      error_code ec;
      set->acceptor->async_accept(socket, yield[ec]);
      if (ec) {
        if (closed.load()) return;
        if (ec == asio::error::connection_aborted) continue;
        const bool passes = AcceptFailurePasses(ec);
        if (serve.on_accept_error) serve.on_accept_error(FromAsio(ec, false), passes);
        if (!passes) return;
        // The failure repeats at once while its cause lasts (the pending connection stays),
        // so accepting waits before it tries again.
        pause = pause == Duration::zero() ? kFirstAcceptPause
                                          : std::min(pause * 2, kLongestAcceptPause);
        set->pause->expires_after(pause);
        error_code waited;
        set->pause->async_wait(yield[waited]);
        if (closed.load()) return;
        continue;
      }
      if (pause != Duration::zero() && serve.on_accept_resumed) serve.on_accept_resumed();
      pause = Duration::zero();
      next = (next + 1) % set->loops.size();
      auto conn = std::make_shared<TcpConnection::Impl>();
      const Admission admission = Admit(conn, std::move(socket));
      if (admission == Admission::kClosed) return;
      if (admission == Admission::kRefused) continue;
      conn->loop = &loop;
      conn->timer.emplace(loop);
      ++set->serving;
      // The connection's fiber is made on its own loop's thread and stays there: made here, its
      // first steps would run on this thread and the rest on the other.
      asio::post(loop, [self = shared_from_this(), conn, set, &loop] {
        try {
          asio::spawn(
              loop, std::allocator_arg, FiberStack{},
              [conn, set, fn = self->serve.serve](asio::yield_context fiber) {
                struct Served {
                  ServingSet& set;
                  ~Served() { --set.serving; }
                } served{*set};
                conn->yield.emplace(fiber);
                {
                  auto connection = std::make_shared<TcpConnection>(conn);
                  fn(connection);
                }  // the last TcpConnection closes it
                conn->yield.reset();
              },
              RethrowFailure);
        } catch (const std::bad_alloc&) {
          // No room for its stack: the connection is closed as if over the limit.
          --set->serving;
          ++self->refused;
          if (self->options.on_refused) self->options.on_refused(conn->remote);
          conn->CloseSocket();
        }
      });
    }
  }
};

TcpListener::TcpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpListener::~TcpListener() {
  Close();
  auto& s = *impl_;
  std::shared_ptr<ServingSet> set;
  {
    std::lock_guard lock(s.serve_mu);
    set = s.served;
  }
  if (!set) return;
  // Each loop returns once its fibers have ended, which the closed connections make them do.
  for (auto& guard : set->guards) guard.reset();
  bool ended = false;
  {
    std::unique_lock lock(set->mu);
    ended = set->cv.wait_for(lock, std::chrono::seconds(5), [&] { return set->running == 0; });
  }
  for (auto& thread : s.threads) {
    if (ended) {
      thread.Join();
    } else {
      thread.Detach();
    }
  }
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(ListenerOptions options) {
  auto split = SplitHostPort(options.address);
  if (!split) return split.error();
  auto address = ResolveHost(split->first);
  if (!address) return address.error();
  auto impl = std::make_shared<Impl>();
  if (options.tls) {
    impl->ssl_ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    if (options.tls->certificates.empty()) return Errorf("TLS needs a certificate and key");
    if (auto applied = internal::ApplyTlsConfig(impl->ssl_ctx->native_handle(), *options.tls,
                                                internal::TlsRole::kServer);
        !applied) {
      return applied.error();
    }
  }
  tcp::endpoint endpoint(*address, split->second);
  error_code ec;
  auto& acc = impl->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (ec) return Errorf("socket: %s", ec.message());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(endpoint, ec);
  if (ec) return Errorf("bind: %s", ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen: %s", ec.message());
  const auto local = acc.local_endpoint();
  impl->port = local.port();
  impl->local = BoundOf(local);
  impl->bound = address->is_unspecified() ? Sprintf("127.0.0.1:%d", impl->port)
                                          : EndpointText(*address, impl->port);
  impl->options = std::move(options);
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(impl)));
}

Result<std::shared_ptr<TcpConnection>> TcpListener::Accept() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.serve_mu);
    if (s.served) return Errorf("the listener serves its connections itself");
  }
  std::lock_guard lock(s.op_mu);
  for (;;) {
    if (s.closed.load()) {
      s.CloseAcceptor();
      return ErrConnectionClosed();
    }
    auto conn = std::make_shared<TcpConnection::Impl>();
    tcp::socket socket(conn->io);
    bool done = false;
    error_code result;
    s.io.restart();
    s.acceptor.async_accept(socket, [&](const error_code& ec) {
      result = ec;
      done = true;
    });
    RunUntilDone(s.io, Duration::zero(), done, [] {});
    if (result) {
      if (s.closed.load()) return ErrConnectionClosed();
      if (result == asio::error::connection_aborted) continue;
      return FromAsio(result, false);
    }
    const Impl::Admission admission = s.Admit(conn, std::move(socket));
    if (admission == Impl::Admission::kClosed) return ErrConnectionClosed();
    if (admission == Impl::Admission::kRefused) continue;
    return std::make_shared<TcpConnection>(std::move(conn));
  }
}

Result<void> TcpListener::Serve(ServeOptions options) {
  auto& s = *impl_;
  if (!options.serve) return Errorf("serve: no function to serve connections with");
  std::lock_guard serve_lock(s.serve_mu);
  if (s.served) return Errorf("serve: the listener is serving already");
  std::lock_guard lock(s.op_mu);
  if (s.closed.load()) return ErrConnectionClosed();
  auto set = std::make_shared<ServingSet>();
  const size_t n = std::max<size_t>(1, options.threads);
  for (size_t i = 0; i < n; ++i) {
    set->loops.push_back(std::make_unique<asio::io_context>(1));
    set->guards.push_back(asio::make_work_guard(*set->loops.back()));
    if (auto opened = internal::OpenLoop(*set->loops.back()); !opened) {
      return Errorf("serve: %v", opened.error());
    }
  }
  error_code ec;
  const auto protocol = s.acceptor.local_endpoint(ec).protocol();
  if (ec) return Errorf("serve: %s", ec.message());
  const auto native = s.acceptor.release(ec);
  if (ec) return Errorf("serve: %s", ec.message());
  set->acceptor.emplace(*set->loops[0]);
  set->pause.emplace(*set->loops[0]);
  set->acceptor->assign(protocol, native, ec);
  if (ec) {
    ::close(native);
    return Errorf("serve: %s", ec.message());
  }
  s.serve = std::move(options);
  s.served = set;
  asio::spawn(
      *set->loops[0], std::allocator_arg, FiberStack{},
      [impl = s.shared_from_this(), set](asio::yield_context yield) {
        impl->AcceptServed(set, yield);
      },
      RethrowFailure);
  set->running = n;
  for (size_t i = 0; i < n; ++i) {
    s.threads.push_back(StartNamedTask(
        Sprintf("%s-%d", s.serve.name, i),
        [set, loop = set->loops[i].get()] {
          struct Ended {
            ServingSet& set;
            ~Ended() {
              std::lock_guard lock(set.mu);
              --set.running;
              set.cv.notify_all();
            }
          } ended{*set};
          loop->run();
        },
        s.serve.on_failure));
  }
  return Ok();
}

size_t TcpListener::Serving() const {
  auto& s = *impl_;
  std::lock_guard lock(s.serve_mu);
  return s.served ? s.served->serving.load() : 0;
}

uint16_t TcpListener::Port() const { return impl_->port; }
std::string TcpListener::Address() const { return impl_->bound; }
BoundAddress TcpListener::Local() const { return impl_->local; }
uint64_t TcpListener::Accepted() const { return impl_->accepted.load(); }
uint64_t TcpListener::Refused() const { return impl_->refused.load(); }

void TcpListener::Close() {
  auto& s = *impl_;
  if (!s.closed.exchange(true)) {
    std::shared_ptr<ServingSet> set;
    {
      std::lock_guard lock(s.serve_mu);
      set = s.served;
    }
    if (set) {
      asio::post(*set->loops[0], [set] {
        error_code ec;
        set->acceptor->close(ec);
        set->pause->cancel();
      });
    } else {
      std::unique_lock lock(s.op_mu, std::try_to_lock);
      if (lock.owns_lock()) {
        s.CloseAcceptor();
      } else {
        asio::post(s.io, [&s] { s.CloseAcceptor(); });
      }
    }
  }
  std::lock_guard lock(s.live->mu);
  s.live->closed = true;
  for (auto* conn : s.live->live) conn->Close();
}

struct UdpSocket::Impl {
  asio::io_context io{1};
  udp::socket socket{io};
  std::mutex op_mu;
  std::atomic<bool> closed{false};
  uint16_t port = 0;
  BoundAddress local;

  void CloseSocket() {
    error_code ec;
    socket.close(ec);
  }
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() { Close(); }

Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return split.error();
  auto host = ResolveHost(split->first);
  if (!host) return host.error();
  auto impl = std::make_unique<Impl>();
  udp::endpoint endpoint(*host, split->second);
  error_code ec;
  impl->socket.open(endpoint.protocol(), ec);
  if (ec) return Errorf("socket: %s", ec.message());
  impl->socket.bind(endpoint, ec);
  if (ec) return Errorf("bind: %s", ec.message());
  const auto local = impl->socket.local_endpoint();
  impl->port = local.port();
  impl->local = BoundOf(local);
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

Result<size_t> UdpSocket::ReceiveFrom(std::span<char> buf, std::string& from, Duration timeout) {
  auto& s = *impl_;
  std::lock_guard lock(s.op_mu);
  if (s.closed.load()) {
    s.CloseSocket();
    return ErrConnectionClosed();
  }
  udp::endpoint sender;
  bool done = false;
  error_code result;
  size_t got = 0;
  s.io.restart();
  s.socket.async_receive_from(asio::buffer(buf.data(), buf.size()), sender,
                              [&](const error_code& ec, size_t n) {
                                result = ec;
                                got = n;
                                done = true;
                              });
  if (!RunUntilDone(s.io, timeout, done, [&] { s.socket.cancel(); })) {
    if (s.closed.load()) return ErrConnectionClosed();
    return ErrReadTimeout();
  }
  // A datagram longer than the buffer arrives cut; the rest is lost.
  if (result && result != asio::error::message_size) return FromAsio(result, s.closed.load());
  from = EndpointText(sender.address(), sender.port());
  return got;
}

uint16_t UdpSocket::Port() const { return impl_->port; }
BoundAddress UdpSocket::Local() const { return impl_->local; }

void UdpSocket::Close() {
  auto& s = *impl_;
  if (s.closed.exchange(true)) return;
  std::unique_lock lock(s.op_mu, std::try_to_lock);
  if (lock.owns_lock()) {
    s.CloseSocket();
    return;
  }
  asio::post(s.io, [&s] { s.CloseSocket(); });
}

}  // namespace fq::net
