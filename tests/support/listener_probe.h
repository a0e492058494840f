// Probes of a listener: a client that connects and then holds back, to see whether the
// listener drops it (it sends nothing, or half a request at once, or a request one byte at a
// time), and the check of the line a listener writes once bound.
//
//   auto dropped = fq::test::TimeUntilDropped(port, {.how = Holding::kTrickle, .bytes = req},
//                                             20s);
//   ASSERT_TRUE(dropped) << "kept open";  EXPECT_GE(*dropped, 1s);
//   // or a table of listeners and ways, run at once:
//   fq::test::ExpectDroppedOrKept(cases);
//   fq::test::ExpectSaysWhereItListens(log, "aggregator-server", "", port);  // and warns
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/capture_logger.h"

namespace fq::test {

// A connected TCP socket to 127.0.0.1:port (or a UDP one with SOCK_DGRAM), -1 when refused.
int DialLoopback(uint16_t port, int type = SOCK_STREAM);
// Connects the socket `fd`, made before, to 127.0.0.1:port; false when refused.
bool ConnectLoopback(int fd, uint16_t port);

// This process's listening TCP socket bound to `port`, -1 if none: a test can make it fail under
// the listener that owns it.
int ListeningSocketOf(uint16_t port);

enum class Holding {
  kSilent,   // sends nothing
  kHalf,     // sends `bytes` at once, then nothing
  kTrickle,  // sends `bytes` one byte every `every`, then nothing
};

struct HoldingClient {
  Holding how = Holding::kSilent;
  std::string bytes{};
  // Sent at once right after the connect, before holding back (a whole header ahead of a
  // trickled body).
  std::string prefix{};
  std::chrono::milliseconds every{100};
};

// Dials 127.0.0.1:port and holds back as `client` says, reading and dropping whatever the
// listener sends, until the listener closes the connection or `bound` passes: how long after
// the connect the listener closed it, or nothing when it kept the connection for all of `bound`.
std::optional<std::chrono::milliseconds> TimeUntilDropped(uint16_t port,
                                                          const HoldingClient& client,
                                                          std::chrono::milliseconds bound);

// The name of a way of holding back, for traces.
const char* NameOf(Holding how);

// One listener and one way of holding back, with what the listener must do.
struct HoldingCase {
  std::string listener;
  uint16_t port = 0;
  HoldingClient client{};
  // Present: the listener closes the connection, not before this much time; absent: it keeps
  // the connection.
  std::optional<std::chrono::milliseconds> dropped_after{};
};

// Runs every case at once and checks each: one to be dropped must be dropped no sooner than its
// time and no later than `late` after it (a loaded machine may take that long to get round to
// it); one to be kept must still be open after `kept_for`.
void ExpectDroppedOrKept(std::span<const HoldingCase> cases,
                         std::chrono::milliseconds kept_for = std::chrono::seconds(3),
                         std::chrono::milliseconds late = std::chrono::seconds(6));

// The line a listener writes once bound to `listen` and the port the kernel gave it, and the
// warning it writes exactly when `listen` is every interface (shown then as `every`).
void ExpectSaysWhereItListens(const CaptureLogger& log, std::string_view name,
                              std::string_view listen, uint16_t port,
                              std::string_view every = "0.0.0.0");

}  // namespace fq::test
