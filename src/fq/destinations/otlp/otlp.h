// The workflow generation's OTLP destination (type "otlp"): hands the OTLP records an OTLP
// source forwarded (spans, logs, metrics) on, unchanged, to an OTLP receiver over gRPC, one
// export per kind and batch. The connection verifies the receiver's certificate unless
// `insecure` asks for plaintext. Records a partially accepting answer rejects are logged and
// counted. gRPC stays behind the source file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/model/records.h"

namespace fq::destinations::otlp {

struct Settings {
  std::string Host;
  uint64_t Port = 0;
  // Certificates of the connection; the system's roots and server verification when absent.
  std::optional<model::TLS> TLS;
  // Plaintext, no transport security.
  bool Insecure = false;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

// The largest answer read from the receiver.
inline constexpr int kMaxAnswerBytes = 1 << 20;

// The records of one kind queued as one export; each value holds an OTLP record.
struct SpanRecords {
  std::vector<Value> records;
};
struct LogRecords {
  std::vector<Value> records;
};
struct MetricRecords {
  std::vector<Value> records;
};

// Whether a host names this machine's loopback interface.
bool IsLoopbackHost(std::string_view host);

// One export: the spans, the log records or the metrics of a batch.
using Request = std::variant<SpanRecords, LogRecords, MetricRecords>;

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);
  // "host:port".
  const std::string& target() const { return target_; }
  bool plaintext() const { return plaintext_; }
  // Records (spans, log records, data points) receivers rejected in partial-success answers.
  int64_t Rejected() const { return rejected_.load(); }

  // An export per kind of record the batch's log groups carry: spans, log records, metrics.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One export call of the request's records to its service.
  output::SendOutcome Send(const Context& ctx, const Request& request) override;

  struct Conn;

 private:
  friend Result<std::shared_ptr<Pusher>> NewPusher(const frame::View&, const model::Features&,
                                                   std::string_view, const Settings&);
  Result<void> Alert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return Ok();
  }
  Result<void> StopExtras(const Context& deadline) override;
  // Exports `records` with the service of `Kind`.
  template <class Kind>
  output::SendOutcome Export(const Context& ctx, const std::vector<Value>& records) const;
  void CountRejected(int64_t rejected, std::string_view what, const std::string& message) const;

  std::string target_;
  bool plaintext_ = false;
  std::unique_ptr<Conn> conn_;
  mutable std::atomic<int64_t> rejected_{0};
};

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings);

}  // namespace fq::destinations::otlp
