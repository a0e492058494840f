// The Kafka input (source type "kafka"): reads one topic, as a member of the source's consumer
// group when it has a group id (else partition 0 alone), and hands every record's value to the
// source's ingester, or to the one the dynamic source detector finds for it. A record's offset
// is stored for commit only after its Ingest returned, so a crash delivers it again rather
// than losing it.
//
//   auto tailer = queue::NewKafkaTailer(queue::KafkaRuntimeFrom(runtime), ingester, generator,
//                                       source);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/ingest/queue/kafka_sasl.h"
#include "fq/ingest/tailer.h"
#include "fq/metrics/instruments.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"
#include "fq/net/tls.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::ingest {
class FactoryView;
}  // namespace fq::ingest

namespace fq::ingest::queue {

inline constexpr int64_t kDefaultKafkaMaxBytes = 1048576;
inline constexpr int64_t kDefaultKafkaQueueCapacity = 100;
inline constexpr Duration kKafkaDialTimeout = std::chrono::seconds(10);
inline constexpr Duration kKafkaRebuildEvery = std::chrono::seconds(5);

// The Kafka input's view of the run.
class KafkaRuntime : public metrics::GaugeRuntime {
 public:
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual runtime::Logger& Logger() const = 0;
  virtual const runtime::Vars& GetVars() const = 0;
  virtual Clock& GetClock() const = 0;
};
std::shared_ptr<const KafkaRuntime> KafkaRuntimeFrom(std::shared_ptr<const ingest::FactoryView> rt);

struct KafkaRecord {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  std::string key;
  std::vector<uint8_t> value;
};

// What a reader counts between two Stats calls, and what it was made with.
struct KafkaStats {
  int64_t Fetches = 0, Messages = 0, Bytes = 0, Rebalances = 0, Errors = 0;
  int64_t Offset = -1, Lag = 0, MinBytes = 1, MaxBytes = 0, QueueLength = 0, QueueCapacity = 0;
  std::string ClientID, Topic, Partition;
};

// The end of the reader's stream: it cannot read any more and is made anew.
const Error& ErrKafkaEndOfStream();

// The input's contract over the client library's reader.
class KafkaReader {
 public:
  virtual ~KafkaReader() = default;
  virtual Result<void> Close() = 0;
  // The next record; ErrCanceled() once `ctx` is done, ErrKafkaEndOfStream() when the reader
  // is finished, any other error for a failed read (reading may go on).
  virtual Result<KafkaRecord> ReadMessage(const Context& ctx) = 0;
  // Marks the record ingested: its offset is committed after it, with the other records
  // ingested from the same read (or at the commit interval).
  virtual void Done(const KafkaRecord& record) = 0;
  // The counts since the last call (taking them resets them).
  virtual KafkaStats Stats() = 0;
};

struct KafkaReaderConfig {
  std::vector<std::string> brokers;
  std::string group_id;
  std::string topic;
  int32_t partition = 0;  // without a group id
  int64_t queue_capacity = kDefaultKafkaQueueCapacity;
  int64_t min_bytes = 1;
  int64_t max_bytes = kDefaultKafkaMaxBytes;
  Duration commit_interval{0};
  Duration dial_timeout = kKafkaDialTimeout;
  // Start at the oldest record rather than the newest (replays, benchmarks).
  bool from_oldest = false;
  std::optional<fq::net::TlsConfig> tls;
  std::optional<model::TLS> tls_files;  // the files librdkafka reads itself
  std::optional<SASLMechanism> sasl;
};

using NewKafkaReader =
    std::function<Result<std::shared_ptr<KafkaReader>>(const KafkaReaderConfig& config)>;
// Whether `topic` exists on `broker`: "failed to dial kafka, err: %v", "failed to read
// partitions, err: %v".
using KafkaTopicExists = std::function<Result<bool>(
    const std::string& broker, const std::string& topic, const model::SourceDef& source)>;

// The client library's reader and topic check (librdkafka).
NewKafkaReader LibraryKafkaReader();
KafkaTopicExists LibraryTopicExists(Duration dial_timeout = kKafkaDialTimeout);

struct KafkaHooks {
  NewKafkaReader new_reader;      // empty: LibraryKafkaReader()
  KafkaTopicExists topic_exists;  // empty: LibraryTopicExists()
};

class KafkaTailer final : public ingest::Tailer,
                          public model::Reporter,
                          public std::enable_shared_from_this<KafkaTailer> {
 public:
  KafkaTailer(std::shared_ptr<const KafkaRuntime> runtime,
              std::shared_ptr<model::Ingester> ingester,
              std::shared_ptr<model::SourceGenerator> generator, const model::SourceDef& source,
              KafkaHooks hooks);
  ~KafkaTailer() override;

  // "kafka-<short group name>-tailer"
  std::string Name() const override { return name_; }
  // Fails only when the first reader cannot be made (TLS or SASL settings, the client), and
  // then leaves nothing running.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  // "nok" with "error" when the topic check at construction failed.
  fq::Health Health() override;

  const KafkaReaderConfig& reader_config() const { return config_; }

 private:
  Result<void> InitReader();
  void Read(const Context& ctx);
  bool HandleEOF(const Context& ctx);

  std::shared_ptr<const KafkaRuntime> runtime_;
  std::shared_ptr<model::Ingester> ingester_;
  std::shared_ptr<model::SourceGenerator> generator_;
  model::SourceDef def_;
  KafkaHooks hooks_;
  runtime::Logger& logger_;
  std::shared_ptr<model::HealthManager> health_;
  std::string name_;
  std::string group_name_;
  KafkaReaderConfig config_;
  std::optional<Error> startup_error_;
  std::shared_ptr<metrics::Counter> success_count_;
  std::shared_ptr<metrics::Counter> error_count_;
  std::shared_ptr<metrics::Counter> last_ten_min_error_count_;

  std::mutex mu_;  // serialises Start and Stop
  std::atomic<bool> running_{false};
  std::atomic<bool> warned_plain_{false};
  std::mutex reader_mu_;
  std::shared_ptr<KafkaReader> reader_;
  CancelFunc cancel_;
  Task read_task_;
};

std::shared_ptr<KafkaTailer> NewKafkaTailer(std::shared_ptr<const KafkaRuntime> runtime,
                                            std::shared_ptr<model::Ingester> ingester,
                                            std::shared_ptr<model::SourceGenerator> generator,
                                            const model::SourceDef& source, KafkaHooks hooks = {});

}  // namespace fq::ingest::queue
