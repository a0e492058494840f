// The Event Hubs AMQP 1.0 client the Event Hubs input reads with: one connection, a
// shared-access-signature token put on the claims-based-security node ("$cbs") before any
// link and put again before it expires, partition receivers from an offset, and the hub's
// partition ids from its management node. The AMQP library stays behind the source file.
//
//   auto hub = eventhub::AmqpClient::Connect(config);           // connection and first token
//   (*hub)->Receive("$Default", "0", "-1", on_event);           // from the stream's start
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::runtime {
class Logger;
}

namespace fq::ingest::cloud::eventhub {

// The parts of a connection string the client needs.
struct ConnectionParts {
  std::string host;  // from Endpoint "sb://<host>[:port]/"
  int port = 0;      // 0: 5671 with TLS, 5672 for the development emulator
  std::string hub;   // EntityPath
  std::string key_name;
  std::string key;
  bool emulator = false;  // "UseDevelopmentEmulator=true": plain AMQP, no TLS
};
// "failed to parse event hub connection string, err: %v" names what is missing.
Result<ConnectionParts> ParseConnectionString(std::string_view conn);

// "SharedAccessSignature sr=<resource>&sig=<signature>&se=<expiry>&skn=<key name>": the
// HMAC-SHA256 of the encoded resource and the expiry (Unix seconds), keyed with the key.
std::string SASToken(std::string_view resource, std::string_view key_name, std::string_view key,
                     int64_t expiry_unix);

struct Event {
  std::string body;
  std::string offset;  // "x-opt-offset"
  int64_t sequence = 0;
};
// Called in the client's task for each event, in partition order; an error leaves the event
// unaccepted (released back to the hub).
using EventHandler = std::function<Result<void>(const Event&)>;

struct ClientConfig {
  ConnectionParts parts;
  Clock* clock = nullptr;
  runtime::Logger* logger = nullptr;
  Duration token_ttl = std::chrono::hours(1);
  // A token is put again once it expires within this.
  Duration renew_before = std::chrono::minutes(5);
  // How often the client looks at the clock for the renewal.
  Duration renew_check = std::chrono::seconds(1);
  Duration timeout = std::chrono::seconds(20);  // of each step
  // Asked of the hub in the connection's open: a hub silent for this long (a peer that went
  // away without closing its socket) fails the connection, which is then dialled again.
  Duration idle_timeout = std::chrono::seconds(60);
  int credit = 100;
};

// "amqp.annotation.x-opt-offset > '<offset>'" (the events after it); "-1" is the stream's start.
std::string OffsetFilter(std::string_view offset);

class AmqpClient {
 public:
  // Opens the connection and puts the first token.
  static Result<std::unique_ptr<AmqpClient>> Connect(ClientConfig config);
  ~AmqpClient();
  AmqpClient(const AmqpClient&) = delete;
  AmqpClient& operator=(const AmqpClient&) = delete;

  // Opens the receiver of one partition from the events after `offset`; returns once the hub
  // attached the link (or refused it).
  Result<void> Receive(const std::string& consumer_group, const std::string& partition,
                       const std::string& offset, EventHandler handler);
  // Closes the receivers of a partition; events already delivered are released to the hub.
  void StopReceiving(const std::string& partition);
  // The hub's partition ids, from its management node.
  Result<std::vector<std::string>> PartitionIDs();
  // Closes the connection and ends the client's task.
  Result<void> Close();
  // Tokens the security node accepted.
  int64_t TokensPut() const;
  // "sb://<host>/<hub>", the audience of the tokens.
  const std::string& audience() const;

  struct Impl;

 private:
  explicit AmqpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fq::ingest::cloud::eventhub
