/*
 * Measures how long a listener puts up with a client that holds back, and runs tables of such
 * cases in parallel. A probe dials, sends what its way of holding back calls for, then polls until
 * the peer closes or the bound runs out; an empty result means that the connection outlived the
 * bound. Separate helpers find a listening descriptor in this process and check the log lines
 * about the bound address.
 */
#include "support/listener_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <vector>

namespace fq::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// False once the listener has closed the connection (or reset it).
bool StillOpen(int fd, milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // A negative timeout would make poll wait for ever, and the caller's time left can dip below
  // zero after its loop check, so it is clamped to 0.
  const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
  if (ready <= 0) return true;
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  if (n > 0) return true;  // what the listener says (a greeting, an error page) is dropped
  // A recv of 0 is an orderly close and gives false here, as does a reset; the errors listed only
  // mean that nothing could be read yet.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace

bool ConnectLoopback(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

int DialLoopback(uint16_t port, int type) {
  const int fd = ::socket(AF_INET, type, 0);
  if (!ConnectLoopback(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ListeningSocketOf(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int listening = 0;
    socklen_t optlen = sizeof(listening);
    // Connections accepted from the listener share its local port; SO_ACCEPTCONN tells them apart.
    // Numbers that are closed or no socket fail getsockname and are passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening != 0) {
      return fd;
    }
  }
  return -1;
}

std::optional<milliseconds> TimeUntilDropped(uint16_t port, const HoldingClient& client,
                                             milliseconds bound) {
  const auto start = Clock::now();
  const auto end = start + bound;
  const int fd = DialLoopback(port);
  // A refused dial counts as dropped after 0 ms, so it fails a case due at 1 s as well as one to
  // be kept.
  if (fd < 0) return milliseconds(0);
  auto elapsed = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); };
  auto left = [&] { return std::chrono::duration_cast<milliseconds>(end - Clock::now()); };
  size_t sent = 0;
  if (!client.prefix.empty()) {
    ::send(fd, client.prefix.data(), client.prefix.size(), MSG_NOSIGNAL);
  }
  if (client.how == Holding::kHalf) {
    ::send(fd, client.bytes.data(), client.bytes.size(), MSG_NOSIGNAL);
    sent = client.bytes.size();
  }
  std::optional<milliseconds> dropped;
  while (Clock::now() < end) {
    const bool trickling = client.how == Holding::kTrickle && sent < client.bytes.size();
    if (trickling && ::send(fd, client.bytes.data() + sent, 1, MSG_NOSIGNAL) != 1) {
      dropped = elapsed();
      break;
    }
    if (trickling) ++sent;
    // With 3 bytes and 100 ms between them, and a silent listener, sends fall at about 0, 100 and
    // 200 ms; after that the wait covers all the time left.
    if (!StillOpen(fd, trickling ? std::min(client.every, left()) : left())) {
      dropped = elapsed();
      break;
    }
  }
  ::close(fd);
  return dropped;
}

void ExpectDroppedOrKept(std::span<const HoldingCase> cases, milliseconds kept_for,
                         milliseconds late) {
  std::vector<std::future<std::optional<milliseconds>>> outcomes;
  for (const auto& c : cases) {
    // Each case gets its own thread, so the table takes about as long as its longest case: one due
    // at 1 s with 6 s of grace is watched for up to 7 s. The futures' destructors wait for their
    // threads, so the captured references stay valid even when an assertion returns early.
    outcomes.push_back(std::async(std::launch::async, [&c, kept_for, late] {
      return TimeUntilDropped(c.port, c.client,
                              c.dropped_after ? *c.dropped_after + late : kept_for);
    }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.listener + " / " + NameOf(c.client.how));
    const auto dropped = outcomes[i].get();
    if (c.dropped_after) {
      ASSERT_TRUE(dropped) << "still open " << late.count() << " ms after its time-out";
      EXPECT_GE(*dropped, *c.dropped_after) << "dropped before its time-out";
    } else {
      EXPECT_FALSE(dropped) << "dropped after " << dropped->count() << " ms";
    }
  }
}

void ExpectSaysWhereItListens(const CaptureLogger& log, std::string_view name,
                              std::string_view listen, uint16_t port, std::string_view every) {
  const std::string bound =
      std::string(listen.empty() ? every : listen) + ":" + std::to_string(port);
  const std::string said = std::string(name) + " is listening on ";
  EXPECT_TRUE(log.Has(said + bound)) << "no line saying " << said << bound;
  EXPECT_EQ(log.Has(said + "every interface (" + bound + ")"), listen.empty())
      << "the every-interface warning for " << bound;
}

const char* NameOf(Holding how) {
  switch (how) {
    case Holding::kSilent:
      return "silent";
    case Holding::kHalf:
      return "half";
    case Holding::kTrickle:
      return "trickle";
  }
  return "?";
}

}  // namespace fq::test
