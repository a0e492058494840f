/*
 * Keeps sockets to one address for reuse, so that a sender need not dial for each write.
 * CreateChannelPool fills the idle list by dialling; Get takes from that list or dials; the
 * PooledConn it returns owns the descriptor until its Close passes it to GiveBack, which keeps or
 * closes it. The mutex guards the idle list and the closed flag, while a PooledConn has no lock of
 * its own and is meant for one thread at a time. A connection refers to its pool weakly, so either
 * may be destroyed first.
 */
#include "fq/net/tcp_pool.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "fq/base/format.h"

namespace fq::net {
namespace {

std::string Errno(std::string_view op, int err) {
  return Sprintf("%s: %s", op, std::strerror(err));
}

// An idle connection whose receiver has closed it (or sent something unexpected) would take the
// next write into the kernel's buffer and lose it; such connections are not handed out.
bool StillOpen(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // The zero timeout makes this a look without waiting; 0 means that no event is pending on the
  // socket.
  if (::poll(&p, 1, 0) == 0) return true;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

Result<std::shared_ptr<ChannelPool>> CreateChannelPool(int size, std::string_view address,
                                                       ChannelPoolOptions options) {
  if (size <= 0) return Errorf("invalid capacity settings");
  // The constructor is private, so make_shared cannot reach it. A shared_ptr must own the pool
  // before Get runs, because Get relies on weak_from_this.
  std::shared_ptr<ChannelPool> pool(new ChannelPool(size, std::string(address), options));
  for (int i = 0; i < size; ++i) {
    auto fd = pool->Dial();
    if (!fd) {
      pool->Close();
      return Errorf("factory is not able to fill the pool: %s", fd.error().message());
    }
    std::lock_guard lock(pool->mu_);
    pool->idle_.push_back(*fd);
  }
  runtime::Logger& log = options.logger ? *options.logger : runtime::GetDefaultLogger();
  log.Debug("TCP connection pool was created, size: %d", pool->Len());
  return pool;
}

ChannelPool::~ChannelPool() { Close(); }

Result<int> ChannelPool::Dial() const {
  // An IPv6 literal has colons of its own, so the split is at the last one. Its brackets are
  // stripped below because getaddrinfo does not accept them.
  const size_t colon = address_.rfind(':');
  if (colon == std::string::npos) return Errorf("dial tcp %s: missing port in address", address_);
  std::string host = address_.substr(0, colon);
  const std::string port = address_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Errorf("dial tcp %s: %s", address_, ::gai_strerror(rc));
  }
  int last_err = 0;
  int fd = -1;
  // The addresses are tried in the resolver's order until one connects; if none does, the error of
  // the last attempt is reported.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    last_err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Errorf("dial tcp %s: %s", address_, Errno("connect", last_err));
  const int one = 1;
  // Whole seconds, rounded down: 1500 ms becomes 1. Anything below one second becomes 0, which
  // Linux refuses, so Dial would fail.
  const int period = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(options_.keep_alive).count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof(period)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof(period)) != 0) {
    const int err = errno;
    ::close(fd);
    return Errorf("dial tcp %s: %s", address_, Errno("set keep-alive", err));
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

Result<std::unique_ptr<PooledConn>> ChannelPool::Get() {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Errorf("pool is closed");
    // The most recently returned connection is tried first. Dead ones are closed and fd goes back
    // to -1, which keeps the loop going until a live one is found or the list is empty.
    while (!idle_.empty() && fd < 0) {
      fd = idle_.back();
      idle_.pop_back();
      if (!StillOpen(fd)) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  if (fd < 0) {
    // Dialling happens outside the lock, so a slow connect does not hold up other users of the
    // pool. Capacity bounds the idle connections, not those in use.
    auto dialled = Dial();
    if (!dialled) return dialled.error();
    fd = *dialled;
  }
  return std::unique_ptr<PooledConn>(new PooledConn(weak_from_this(), fd, options_.write_timeout));
}

void ChannelPool::GiveBack(int fd, bool unusable) {
  {
    std::lock_guard lock(mu_);
    // With a capacity of 5 and 5 idle already, a sixth connection given back is closed instead of
    // kept.
    if (!unusable && !closed_ && static_cast<int>(idle_.size()) < capacity_) {
      idle_.push_back(fd);
      return;
    }
  }
  ::close(fd);
}

void ChannelPool::Close() {
  std::vector<int> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Emptied under the same lock that sets closed_, so a concurrent GiveBack either lands in this
    // swap or sees the flag and closes its socket itself.
    idle.swap(idle_);
  }
  for (int fd : idle) ::close(fd);
}

int ChannelPool::Len() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

PooledConn::~PooledConn() { Close(); }

void PooledConn::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before the hand-over, so a second Close, or the destructor after Close, cannot give
  // the same descriptor back twice.
  fd_ = -1;
  if (auto pool = pool_.lock()) {
    pool->GiveBack(fd, unusable_);
  } else {
    ::close(fd);
  }
}

Result<size_t> PooledConn::Write(std::string_view data) {
  size_t sent = 0;
  return Write(data, sent);
}

Result<size_t> PooledConn::Write(std::string_view data, size_t& sent) {
  return Write(data, sent, Context());
}

Result<size_t> PooledConn::Write(std::string_view data, size_t& sent, const Context& ctx) {
  // How long a wait for room lasts before the context is looked at again.
  constexpr int64_t kCancelCheckMs = 50;
  const bool cancellable = ctx.CanBeCancelled();
  sent = 0;
  if (fd_ < 0) return Errorf("write on a closed connection");
  // The send is tried first: while the socket has room it takes the bytes at once, and only a
  // full socket needs the wait (with the deadline) for room.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // An alias, so the caller's count is current at every return, including the error ones.
  size_t& off = sent;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a SIGPIPE, which would end the process by default, into EPIPE;
    // MSG_DONTWAIT is needed because the socket itself is blocking.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EPIPE || err == ECONNRESET) {
      return Errorf("write tcp: connection closed by the receiver");
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return Errorf("write tcp: %s", Errno("send", err));
    // Set once, at the first full socket, and not moved by later progress: a receiver that
    // trickles cannot stretch the write.
    if (!deadline) deadline = std::chrono::steady_clock::now() + write_timeout_;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            *deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return Errorf("write tcp: i/o timeout after %d bytes", off);
      if (cancellable && ctx.IsDone()) {
        return Errorf("write tcp: given up after %d bytes: %v", off, *ctx.Err());
      }
      pollfd p{fd_, POLLOUT, 0};
      // With 120 ms left and a cancellable context the waits are about 50, 50 and 20 ms. The first
      // two expire with wait < left and loop to check the context; the last has wait == left and
      // is the timeout.
      const int64_t wait = cancellable ? std::min<int64_t>(left, kCancelCheckMs) : left;
      int ready = ::poll(&p, 1, static_cast<int>(wait));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Errorf("write tcp: %s", Errno("poll", errno));
      }
      if (ready == 0) {
        if (wait < left) continue;
        return Errorf("write tcp: i/o timeout after %d bytes", off);
      }
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return Errorf("write tcp: connection closed by the receiver");
      }
      break;
    }
  }
  return off;
}

}  // namespace fq::net
