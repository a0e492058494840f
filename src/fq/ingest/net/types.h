// The contracts between the port listener and its schema strategies: the decoded unit on its
// way to the forwarding task, the strategy a schema implements, the listener's settings as a
// strategy reads them, and the listener's view of the run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/ingest/framing/runtime.h"
#include "fq/model/enrichment.h"
#include "fq/model/health.h"
#include "fq/model/log.h"
#include "fq/model/observation.h"
#include "fq/runtime/env.h"

namespace fq::net {
class TcpConnection;
class UdpSocket;
struct ServerRequest;
struct ServerResponse;
}  // namespace fq::net

namespace fq::ingest {
class FactoryView;
}

namespace fq::ingest::net {

// How long a listener's Stop waits for its tasks at most, whatever deadline it is given.
inline constexpr Duration kStopBudget = std::chrono::seconds(5);
// Threads that accept and read a listener's TCP connections, however many there are.
inline constexpr size_t kServingThreads = 2;

// Framed lines with one Unix-nanosecond time per line, owned: their bytes one after another
// and where each one ends, so a line costs no allocation of its own.
struct Lines {
  std::string Bytes;
  std::vector<size_t> Ends;
  std::vector<int64_t> TimeStamp;
  size_t size() const { return Ends.size(); }
  bool empty() const { return Ends.empty(); }
  std::string_view Line(size_t i) const {
    const size_t begin = i == 0 ? 0 : Ends[i - 1];
    return std::string_view(Bytes).substr(begin, Ends[i] - begin);
  }
  void Add(std::string_view line, int64_t time) {
    Bytes.append(line);
    Ends.push_back(Bytes.size());
    TimeStamp.push_back(time);
  }
  void Reserve(size_t lines, size_t bytes) {
    Ends.reserve(lines);
    TimeStamp.reserve(lines);
    Bytes.reserve(bytes);
  }
};

// One event of a forward message: its time in Unix nanoseconds and its record.
struct ForwardEntry {
  int64_t Time = 0;
  ValueMap Record;
};

// One received forward message.
struct FluentdForward {
  std::string Tag;
  std::vector<ForwardEntry> Messages;
  std::optional<ValueMap> Options;
  // Answered {"ack": chunk} once the message is queued; empty when the sender asked for none.
  std::string Chunk;
};

// One decoded unit; exactly one of Observations, Data and Forward is filled.
struct IncomingData {
  std::string Host;  // the sending host as the strategy knows it; may be empty
  std::vector<model::FlattenedObservation> Observations;
  int64_t ObservationsSize = 0;  // bytes of the payload that carried Observations
  std::optional<Lines> Data;
  std::optional<FluentdForward> Forward;
};

using IncomingQueue = Channel<IncomingData>;

// The listener's settings as its strategy reads them; fixed at construction.
struct ListenerSettings {
  std::string Address;    // "listen:port"
  std::string GroupName;  // the source's group name: the identity of its messages
  std::string Name;       // the listener's name in logs
  std::string SourceName;
  int64_t ReadSize = 0;     // lines per item
  // How long a connection is read from its accept, however slowly its bytes come (a forward
  // message: from the end of the one before); zero: no limit.
  Duration ReadTimeout{0};
  // Bytes of one line (or one JSON array line) at most; a longer one passes on in pieces.
  size_t MaxLineBytes = 1 << 20;
  // Bytes of one forward message at most.
  size_t MaxMessageBytes = 16 << 20;
};

// Where a strategy hands its items.
class Sink {
 public:
  virtual ~Sink() = default;
  // Puts an item on the listener's queue, waiting while it is full; false once the listener
  // has stopped (the item is dropped then).
  virtual bool Put(IncomingData item) = 0;
  // Counts a limit that was hit and logs it, once per connection or peer.
  virtual void LimitHit(std::string_view what, std::string_view remote) = 0;
};

// A schema: decodes what arrives on each transport into items and items into messages.
class Strategy {
 public:
  virtual ~Strategy() = default;
  // Called by the forwarding task, once per item; the messages are the strategy's until the
  // next call.
  virtual std::span<model::Message> ConvertToMsgs(IncomingData& item) = 0;
  // Called by the HTTP server for each request on the collect route.
  virtual void HTTPCollect(const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  // Returns when the strategy has finished its own work, waiting at most until `deadline`.
  virtual Result<void> Stop(const Context& deadline) = 0;
  // Owns the connection and reads it until it ends, in the connection's own fiber on one of the
  // listener's serving threads: its reads and writes suspend only that fiber, but any other wait
  // (a full queue) holds the thread and the connections that share it.
  virtual void TCPCollect(const std::shared_ptr<fq::net::TcpConnection>& conn) = 0;
  virtual void UDPCollect(fq::net::UdpSocket& socket) = 0;
};

// The from-logs step of source enrichment, when the run has one.
class LogEnricher {
 public:
  virtual ~LogEnricher() = default;
  // One message's data for the source group `group_name`; the enricher keeps its state per group.
  // True: the message is dropped (the source's enrichment failed under "drop_source").
  virtual bool FromLogEnrichment(const model::Enrichments& def, std::span<const uint8_t> raw,
                                 std::string_view group_name) = 0;
};

// What the network inputs take of the run.
class ListenerView : public framing::SeparatorRuntime {
 public:
  virtual std::string GetConfigID() const = 0;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual const runtime::Vars& GetVars() const = 0;
  // Absent: messages are not enriched from their content.
  virtual std::shared_ptr<LogEnricher> GetLogEnricher() const { return nullptr; }
};

// The view over the input factory's runtime.
std::shared_ptr<const ListenerView> RuntimeFrom(std::shared_ptr<const ingest::FactoryView> runtime);

}  // namespace fq::ingest::net
