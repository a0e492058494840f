/*
 * Reads one Kafka topic and passes each record to the ingester. KafkaTailer runs a read task that
 * loops over ReadMessage, Ingest and Done; LibraryReader implements those reader calls on
 * librdkafka, and the hooks can put another reader or topic check in its place. Offsets are noted
 * in Done and stored in batches later, so a record counts as consumed only after its Ingest
 * returned. When a reader reports end of stream, the task closes it and builds a new one at
 * intervals. The current reader is shared with Stop and Health under reader_mu_, while mu_
 * serialises Start and Stop.
 */
#include "fq/ingest/queue/kafka.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <deque>

#include "fq/base/duration.h"
#include "fq/base/number_text.h"
#include "fq/ingest/common.h"
#include "fq/ingest/file/trigger.h"
#include "fq/ingest/runtime.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::queue {
namespace {

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
// A message's bytes (its topic's name above all, written when the library made the topic) are
// handed over under the library's own locks, which the race detector cannot see; when the
// writer's stack has left its history, no suppression of the library can match the report.
struct LibraryBytesRead {
  // Reads are ignored from construction to destruction, so the object's scope should hold the
  // copying of the library's bytes and nothing more.
  LibraryBytesRead() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
  ~LibraryBytesRead() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
};
#else
struct LibraryBytesRead {};
#endif

// Narrows the factory's view to what the Kafka tailer needs, and holds a share of it so that the
// references it returns stay valid.
class RuntimeView final : public KafkaRuntime {
 public:
  explicit RuntimeView(std::shared_ptr<const ingest::FactoryView> rt) : rt_(std::move(rt)) {}
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return rt_->GetHealthManager();
  }
  std::string GetTag() const override { return rt_->GetTag(); }
  runtime::Logger& Logger() const override { return rt_->Logger(); }
  const runtime::Vars& GetVars() const override { return rt_->GetVars(); }
  Clock& GetClock() const override { return rt_->GetClock(); }

 private:
  std::shared_ptr<const ingest::FactoryView> rt_;
};

// Empty parts and spaces are kept: "a:1,,b:2" gives three entries with an empty one in the middle,
// and an empty endpoint gives one empty entry. The result therefore has at least one element.
std::vector<std::string> SplitBrokers(const std::string& endpoint) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = endpoint.find(',', start);
    out.push_back(endpoint.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// Sets each (name, value); the first refused one is the error.
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, decltype(&rd_kafka_conf_destroy)>;
// The conf stays the caller's on failure, with the entries before the refused one already set.
Result<void> SetAll(rd_kafka_conf_t* conf,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
  char err[512];
  for (const auto& [k, v] : entries) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
      return Errorf("kafka setting %s: %s", k, std::string(err));
    }
  }
  return Ok();
}

// Security settings shared by the reader and the topic check.
std::vector<std::pair<std::string, std::string>> SecuritySettings(
    const std::optional<model::TLS>& tls, const std::optional<SASLMechanism>& sasl) {
  std::vector<std::pair<std::string, std::string>> out;
  // Two independent choices make the four protocol names: TLS with SASL is "sasl_ssl", SASL alone
  // is "sasl_plaintext".
  const char* protocol =
      tls ? (sasl ? "sasl_ssl" : "ssl") : (sasl ? "sasl_plaintext" : "plaintext");
  out.emplace_back("security.protocol", protocol);
  if (tls) {
    // Empty paths are left out so that the library's defaults stay in force.
    if (!tls->CAFile.empty()) out.emplace_back("ssl.ca.location", tls->CAFile);
    if (!tls->CRTFile.empty()) out.emplace_back("ssl.certificate.location", tls->CRTFile);
    if (!tls->KeyFile.empty()) out.emplace_back("ssl.key.location", tls->KeyFile);
    if (!tls->KeyPassword.empty()) out.emplace_back("ssl.key.password", tls->KeyPassword);
    // Written in both cases, so the outcome does not depend on the library's default.
    out.emplace_back("enable.ssl.certificate.verification", tls->DisableVerify ? "false" : "true");
  }
  if (sasl) {
    out.emplace_back("sasl.mechanisms", sasl->name);
    out.emplace_back("sasl.username", sasl->username);
    out.emplace_back("sasl.password", sasl->password);
  }
  return out;
}

// Fractions of a millisecond are cut off, so a positive duration below one millisecond becomes
// "0".
std::string Millis(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The librdkafka consumer: the group's subscription, or partition 0 of the topic from its end.
// Reads wait on the consumer's queue, which a done context wakes.
class LibraryReader final : public KafkaReader {
 public:
  static Result<std::shared_ptr<KafkaReader>> New(const KafkaReaderConfig& c) {
    ConfPtr conf(rd_kafka_conf_new(), &rd_kafka_conf_destroy);
    // max_bytes bounds both a whole fetch and one partition's part of it. The offset reset applies
    // where the group has no valid committed offset; a reader without a group gets its start
    // position in Begin.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"bootstrap.servers", Join(c.brokers)},
        {"auto.offset.reset", c.from_oldest ? "earliest" : "latest"},
        {"enable.partition.eof", "false"},
        {"fetch.min.bytes", std::to_string(c.min_bytes)},
        {"fetch.max.bytes", std::to_string(c.max_bytes)},
        {"max.partition.fetch.bytes", std::to_string(c.max_bytes)},
        // The client's prefetch queue keeps the library's bounds: below them librdkafka 2.0
        // refills a drained queue only at its broker thread's next wake-up, up to a second
        // later, which held a busy topic to one queue's worth of records a second.
        {"socket.connection.setup.timeout.ms", Millis(c.dial_timeout)},
    };
    if (!c.group_id.empty()) {
      entries.emplace_back("group.id", c.group_id);
      // By default the library marks a message as consumed when it hands it out, which would be
      // before Ingest has returned. With this off, StoreIngested alone decides what may be
      // committed.
      entries.emplace_back("enable.auto.offset.store", "false");
      // A positive interval leaves committing the stored offsets to the library. At 0 its timer is
      // off and StoreIngested sends the commits itself.
      if (c.commit_interval > Duration(0)) {
        entries.emplace_back("enable.auto.commit", "true");
        entries.emplace_back("auto.commit.interval.ms", Millis(c.commit_interval));
      } else {
        entries.emplace_back("enable.auto.commit", "false");
      }
    }
    for (auto& e : SecuritySettings(c.tls_files, c.sasl)) entries.push_back(std::move(e));
    if (auto set = SetAll(conf.get(), entries); !set) return set.error();
    char err[512];
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), err, sizeof(err));
    // On failure the library has not taken the conf, and ConfPtr still frees it.
    if (rk == nullptr) return Errorf("failed to create kafka reader, err: %s", std::string(err));
    conf.release();  // rd_kafka_new owns it now
    auto reader = std::shared_ptr<LibraryReader>(new LibraryReader(rk, c));
    // Close copes with a reader that Begin left half set up, as it checks the queue and topic
    // pointers for null.
    if (auto started = reader->Begin(); !started) {
      (void)reader->Close();
      return started.error();
    }
    return std::shared_ptr<KafkaReader>(reader);
  }

  ~LibraryReader() override { (void)Close(); }

  // May be called repeatedly, as the destructor does after an explicit Close; a null rk_ marks a
  // closed reader. It touches pending_ and ingested_, which have no lock, so no ReadMessage or
  // Done may be running.
  Result<void> Close() override {
    std::lock_guard lock(close_mu_);
    if (rk_ == nullptr) return Ok();
    // The callback holds the bare queue pointer, so it has to be removed before the queue is
    // destroyed below.
    if (done_ctx_) done_ctx_->RemoveOnDone(done_id_);
    // What was ingested since the last round is committed before the group is left.
    StoreIngested();
    // Messages read but not handed out are dropped without noting their offsets, so the group gets
    // them again. They must be freed before the client handle is destroyed.
    for (auto* m : pending_) rd_kafka_message_destroy(m);
    pending_.clear();
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
    if (grouped_) {
      err = rd_kafka_consumer_close(rk_);
    } else if (topic_ != nullptr) {
      rd_kafka_consume_stop(topic_, config_.partition);
    }
    // The queue and topic references have to be released before the handle they belong to.
    if (queue_ != nullptr) rd_kafka_queue_destroy(queue_);
    if (topic_ != nullptr) rd_kafka_topic_destroy(topic_);
    rd_kafka_destroy(rk_);
    rk_ = nullptr;
    // A failed close is reported after everything has been freed, so the caller has nothing left
    // to clean up.
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Errorf("%s", rd_kafka_err2str(err));
    return Ok();
  }

  Result<KafkaRecord> ReadMessage(const Context& ctx) override {
    // The wake-up is registered once, on the first read, so later reads should come with the same
    // context. The callback takes a copy of the queue pointer and thus does not touch the reader
    // itself.
    if (!done_ctx_) {
      done_ctx_ = ctx;
      rd_kafka_queue_t* q = queue_;
      done_id_ = ctx.OnDone([q] { rd_kafka_queue_yield(q); });
    }
    // The records of the last round are ingested now: their offsets go to the group in one
    // request before the next wait.
    if (pending_.empty()) StoreIngested();
    while (pending_.empty()) {
      // Checked in each round, because a yielded queue returns no message and brings the loop back
      // here. Records already pending are still handed out after the context has ended.
      if (ctx.IsDone()) return std::unexpected(ErrCanceled());
      // Waits for one record only: a batch read waits until its batch is full or its time is
      // up, which held every record of a quiet topic, and the last ones of every burst, for
      // that long. The context's end wakes the wait; the bound only keeps a lost wake-up short.
      rd_kafka_message_t* first = rd_kafka_consume_queue(queue_, 1000);
      if (first == nullptr) {
        const auto err = rd_kafka_last_error();
        // A timeout and a wake-up both come back as a null message and are no failure; the loop
        // just looks at the context again.
        if (err == RD_KAFKA_RESP_ERR__TIMED_OUT || err == RD_KAFKA_RESP_ERR_NO_ERROR) continue;
        return Errorf("%s", rd_kafka_err2str(err));
      }
      ++fetches_;
      pending_.push_back(first);
      // Then what is already queued behind it, without waiting: the reader's own queue holds
      // at most the queue capacity.
      rd_kafka_message_t* batch[255];
      // A queue capacity of 100 leaves room for 99 behind the first record, 1000 is cut to the
      // array's 255, and 1 or less gives 0, which skips the batch read.
      const auto room = static_cast<size_t>(
          std::clamp<int64_t>(config_.queue_capacity - 1, 0, std::ssize(batch)));
      // A batch call that fails returns -1, so the loop below does not run and the first record is
      // still delivered.
      const ssize_t n = room == 0 ? 0 : rd_kafka_consume_batch_queue(queue_, 0, batch, room);
      for (ssize_t i = 0; i < n; ++i) pending_.push_back(batch[i]);
    }
    rd_kafka_message_t* m = pending_.front();
    pending_.pop_front();
    // Frees the message on each way out, errors included, so whatever the caller needs is copied
    // into the KafkaRecord first.
    std::unique_ptr<rd_kafka_message_t, decltype(&rd_kafka_message_destroy)> owned(
        m, &rd_kafka_message_destroy);
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      ++errors_;
      // A fatal error leaves the client unusable, so it is passed on as end of stream, which makes
      // the tailer rebuild the reader. Other message errors go out as they are, and the same
      // reader is read again.
      if (m->err == RD_KAFKA_RESP_ERR__FATAL) return std::unexpected(ErrKafkaEndOfStream());
      return Errorf("%s", rd_kafka_message_errstr(m));
    }
    KafkaRecord r;
    {
      [[maybe_unused]] LibraryBytesRead library_bytes;
      r.topic = m->rkt != nullptr ? rd_kafka_topic_name(m->rkt) : config_.topic;
      r.partition = m->partition;
      r.offset = m->offset;
      // A missing key and a missing payload both come out empty, so a record with a null payload
      // looks like one with a value of no bytes.
      if (m->key != nullptr) r.key.assign(static_cast<const char*>(m->key), m->key_len);
      if (m->payload != nullptr) {
        const auto* p = static_cast<const uint8_t*>(m->payload);
        r.value.assign(p, p + m->len);
      }
    }
    ++messages_;
    // Counts the payload alone, not the key.
    bytes_ += static_cast<int64_t>(m->len);
    offset_ = m->offset;
    return r;
  }

  // Notes the record's offset as ingested; the reader stores and commits the offsets noted
  // when it has handed out every record it had read (before it waits for more) and when it
  // closes, so a record is never committed before its Ingest returned.
  void Done(const KafkaRecord& record) override {
    if (!grouped_) return;
    Ingested* at = nullptr;
    // Records mostly follow one another within a partition, so the entry used last is tried before
    // the list is searched. The partition number is compared first because it is cheaper than the
    // topic's text.
    if (last_ingested_ < ingested_.size() &&
        ingested_[last_ingested_].partition == record.partition &&
        ingested_[last_ingested_].topic == record.topic) {
      at = &ingested_[last_ingested_];
    } else {
      for (size_t i = 0; i < ingested_.size() && at == nullptr; ++i) {
        if (ingested_[i].partition == record.partition && ingested_[i].topic == record.topic) {
          at = &ingested_[i];
          last_ingested_ = i;
        }
      }
      if (at == nullptr) {
        // Set before the append, when the size is the new entry's index. An index is kept and not
        // a pointer, since a growing vector moves its entries.
        last_ingested_ = ingested_.size();
        at = &ingested_.emplace_back(Ingested{record.topic, record.partition, 0, false});
      }
    }
    // Kafka's committed offset is the next one to read: after record 41 the entry holds 42. A
    // later record of the partition overwrites it, so one entry stands for all the records before
    // it.
    at->next = record.offset + 1;
    at->noted = true;
    noted_ = true;
  }

  // The counts are taken and reset in one step, so each call reports what happened since the call
  // before. The offset is a position and is not reset. Atomics allow this while the read task is
  // running.
  KafkaStats Stats() override {
    KafkaStats s;
    s.Fetches = fetches_.exchange(0);
    s.Messages = messages_.exchange(0);
    s.Bytes = bytes_.exchange(0);
    s.Errors = errors_.exchange(0);
    s.Offset = offset_.load();
    s.MinBytes = config_.min_bytes;
    s.MaxBytes = config_.max_bytes;
    s.QueueCapacity = config_.queue_capacity;
    s.ClientID = client_id_;
    s.Topic = config_.topic;
    s.Partition = grouped_ ? "" : std::to_string(config_.partition);
    return s;
  }

 private:
  LibraryReader(rd_kafka_t* rk, KafkaReaderConfig c)
      : rk_(rk), config_(std::move(c)), grouped_(!config_.group_id.empty()) {
    client_id_ = rd_kafka_name(rk_);
  }

  Result<void> Begin() {
    if (grouped_) {
      // Sends the client's main queue to the consumer queue, so events of both kinds arrive where
      // ReadMessage waits.
      rd_kafka_poll_set_consumer(rk_);
      auto* topics = rd_kafka_topic_partition_list_new(1);
      rd_kafka_topic_partition_list_add(topics, config_.topic.c_str(), RD_KAFKA_PARTITION_UA);
      auto err = rd_kafka_subscribe(rk_, topics);
      // The subscription keeps its own copy of the list.
      rd_kafka_topic_partition_list_destroy(topics);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        return Errorf("failed to subscribe to topic %q, err: %s", config_.topic,
                      rd_kafka_err2str(err));
      }
      queue_ = rd_kafka_queue_get_consumer(rk_);
      return Ok();
    }
    topic_ = rd_kafka_topic_new(rk_, config_.topic.c_str(), nullptr);
    queue_ = rd_kafka_queue_new(rk_);
    // Without a group there is no committed position to resume from, so each new reader starts at
    // one end of the partition.
    const int64_t start = config_.from_oldest ? RD_KAFKA_OFFSET_BEGINNING : RD_KAFKA_OFFSET_END;
    if (rd_kafka_consume_start_queue(topic_, config_.partition, start, queue_) != 0) {
      return Errorf("failed to read partition %d of topic %q, err: %s", config_.partition,
                    config_.topic, rd_kafka_err2str(rd_kafka_last_error()));
    }
    return Ok();
  }

  // Stores the offsets noted since the last call and, without a commit interval, commits
  // them in one request (the library commits stored offsets at its interval otherwise).
  void StoreIngested() {
    // Leaves early when nothing was ingested since the last call, so an idle reader sends no empty
    // commits.
    if (!noted_) return;
    noted_ = false;
    auto* list = rd_kafka_topic_partition_list_new(static_cast<int>(ingested_.size()));
    for (Ingested& i : ingested_) {
      if (!i.noted) continue;
      // Only the mark is cleared; the entry stays for the partition's next record. If partitions 0
      // and 1 are known and just 1 had new records, the list carries partition 1 alone.
      i.noted = false;
      rd_kafka_topic_partition_list_add(list, i.topic.c_str(), i.partition)->offset = i.next;
    }
    (void)rd_kafka_offsets_store(rk_, list);
    // Asynchronous, so the read task does not wait for the broker's answer before it fetches
    // again.
    if (config_.commit_interval <= Duration(0)) (void)rd_kafka_commit(rk_, list, /*async=*/1);
    rd_kafka_topic_partition_list_destroy(list);
  }

  // The next offset to read of each partition a record was ingested from.
  struct Ingested {
    std::string topic;
    int32_t partition;
    int64_t next;
    bool noted;  // ingested since the offsets were last stored
  };

  // Guards Close against a second Close, not against a read in progress.
  std::mutex close_mu_;
  rd_kafka_t* rk_;
  rd_kafka_topic_t* topic_ = nullptr;
  rd_kafka_queue_t* queue_ = nullptr;
  const KafkaReaderConfig config_;
  const bool grouped_;
  std::string client_id_;
  std::optional<Context> done_ctx_;
  Context::CallbackId done_id_{};
  // Messages owned by the reader, the oldest first; ReadMessage takes from the front and Close
  // frees the rest.
  std::deque<rd_kafka_message_t*> pending_;
  std::vector<Ingested> ingested_;  // the read task's, as pending_
  // Index of the entry Done used last, merely a hint; it may equal the size while the list is
  // empty.
  size_t last_ingested_ = 0;
  // True while at least one entry is marked as noted.
  bool noted_ = false;
  std::atomic<int64_t> fetches_{0}, messages_{0}, bytes_{0}, errors_{0}, offset_{-1};
};

// Gives a map with the same keys for each reader. Figures that KafkaStats does not supply are
// fixed zeros, and the timing and size summaries share one zero triple, so those zeros are not
// measurements.
Value StatsValue(const KafkaStats& s) {
  auto i64 = [](int64_t v) { return Value::Int64(v); };
  ValueMap triple{{"Avg", i64(0)}, {"Min", i64(0)}, {"Max", i64(0)}};
  return Value(ValueMap{
      {"Dials", i64(0)},
      {"Fetches", i64(s.Fetches)},
      {"Messages", i64(s.Messages)},
      {"Bytes", i64(s.Bytes)},
      {"Rebalances", i64(s.Rebalances)},
      {"Timeouts", i64(0)},
      {"Errors", i64(s.Errors)},
      {"DialTime", Value(triple)},
      {"ReadTime", Value(triple)},
      {"WaitTime", Value(triple)},
      {"FetchSize", Value(triple)},
      {"FetchBytes", Value(triple)},
      {"Offset", i64(s.Offset)},
      {"Lag", i64(s.Lag)},
      {"MinBytes", i64(s.MinBytes)},
      {"MaxBytes", i64(s.MaxBytes)},
      {"MaxWait", i64(0)},
      {"QueueLength", i64(s.QueueLength)},
      {"QueueCapacity", i64(s.QueueCapacity)},
      {"ClientID", Value(s.ClientID)},
      {"Topic", Value(s.Topic)},
      {"Partition", Value(s.Partition)},
      {"DeprecatedFetchesWithTypo", i64(s.Fetches)},
  });
}

}  // namespace

const Error& ErrKafkaEndOfStream() {
  // One static instance, so that readers and the tailer refer to the same error when it is tested
  // with Is.
  static const Error e = Error::Sentinel("EOF");
  return e;
}

std::shared_ptr<const KafkaRuntime> KafkaRuntimeFrom(std::shared_ptr<const ingest::FactoryView> rt) {
  return std::make_shared<RuntimeView>(std::move(rt));
}

NewKafkaReader LibraryKafkaReader() { return &LibraryReader::New; }

KafkaTopicExists LibraryTopicExists(Duration dial_timeout) {
  return [dial_timeout](const std::string& broker, const std::string& topic,
                        const model::SourceDef& source) -> Result<bool> {
    // Loaded just to find an unusable configuration early and report it as such; the result is
    // dropped, and the library reads the files itself from the paths in SecuritySettings.
    if (source.TLS) {
      if (auto tls = fq::net::LoadTLSConfig(*source.TLS); !tls) {
        return Errorf("invalid tls config %v", tls.error());
      }
    }
    std::optional<SASLMechanism> sasl;
    if (source.KafkaSASLConfig) {
      auto loaded = LoadSASLConfig(*source.KafkaSASLConfig);
      if (!loaded) return Errorf("invalid sasl config %v", loaded.error());
      sasl = *loaded;
    }
    ConfPtr conf(rd_kafka_conf_new(), &rd_kafka_conf_destroy);
    std::vector<std::pair<std::string, std::string>> entries = {
        {"bootstrap.servers", broker},
        {"socket.connection.setup.timeout.ms", Millis(dial_timeout)},
        {"socket.timeout.ms", Millis(dial_timeout)},
    };
    for (auto& e : SecuritySettings(source.TLS, sasl)) entries.push_back(std::move(e));
    if (auto set = SetAll(conf.get(), entries); !set) {
      return Errorf("failed to dial kafka, err: %v", set.error());
    }
    char err[512];
    // A producer handle suffices for a metadata request and needs no consumer group.
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), err, sizeof(err));
    if (rk == nullptr) return Errorf("failed to dial kafka, err: %s", std::string(err));
    conf.release();
    const rd_kafka_metadata_t* md = nullptr;
    const auto timeout_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(dial_timeout).count());
    // Lists all topics and searches them, because asking for one by name can make a broker that
    // creates topics automatically create it.
    auto got = rd_kafka_metadata(rk, /*all_topics=*/1, nullptr, &md, timeout_ms);
    Result<bool> out = false;
    // Failures to reach the broker are worded as a dial error; other errors mean that it answered
    // but the listing failed.
    if (got == RD_KAFKA_RESP_ERR__TRANSPORT || got == RD_KAFKA_RESP_ERR__TIMED_OUT ||
        got == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || got == RD_KAFKA_RESP_ERR__RESOLVE) {
      out = Errorf("failed to dial kafka, err: dial tcp %s: %s", broker, rd_kafka_err2str(got));
    } else if (got != RD_KAFKA_RESP_ERR_NO_ERROR) {
      out = Errorf("failed to read partitions, err: %s", rd_kafka_err2str(got));
    } else {
      for (int i = 0; i < md->topic_cnt; ++i) {
        // A topic listed without partitions counts as missing, since there is nothing to read from
        // it.
        if (md->topics[i].topic == topic && md->topics[i].partition_cnt > 0) out = true;
      }
    }
    // Freed after the search, which reads the topic names inside it, and before the client handle.
    if (md != nullptr) rd_kafka_metadata_destroy(md);
    rd_kafka_destroy(rk);
    return out;
  };
}

// Checks the topic against the brokers during construction, so it can block on the network. The
// members after runtime_ are initialised from it and not from the moved-from parameter.
KafkaTailer::KafkaTailer(std::shared_ptr<const KafkaRuntime> runtime,
                         std::shared_ptr<model::Ingester> ingester,
                         std::shared_ptr<model::SourceGenerator> generator,
                         const model::SourceDef& source, KafkaHooks hooks)
    : runtime_(std::move(runtime)),
      ingester_(std::move(ingester)),
      generator_(std::move(generator)),
      def_(source),
      hooks_(std::move(hooks)),
      logger_(runtime_->Logger()),
      health_(runtime_->GetHealthManager()),
      name_(Sprintf("kafka-%s-%s", source.ShortGroupName(), "tailer")),
      group_name_(source.GroupName()) {
  if (!hooks_.new_reader) hooks_.new_reader = LibraryKafkaReader();
  if (!hooks_.topic_exists) hooks_.topic_exists = LibraryTopicExists();
  const runtime::Vars& vars = runtime_->GetVars();
  // An unset variable gives the fallback silently, one that does not parse gives it with a
  // warning.
  auto number = [&](const char* name, int64_t fallback) {
    const std::string text = vars.Get(name);
    if (text.empty()) return fallback;
    const auto v = number::ParseInt(text);
    if (!v) {
      logger_.Warn("Invalid %s=%s, will default to %d", name, text, fallback);
      return fallback;
    }
    return *v;
  };
  config_.max_bytes = number("FQ_KAFKA_MAX_BYTES", kDefaultKafkaMaxBytes);
  config_.queue_capacity = number("FQ_KAFKA_QUEUE_CAPACITY", kDefaultKafkaQueueCapacity);
  if (const std::string text = vars.Get("FQ_KAFKA_COMMIT_INTERVAL"); !text.empty()) {
    if (auto d = ParseDuration(text); d) {
      config_.commit_interval = *d;
    } else {
      logger_.Warn("Invalid FQ_KAFKA_COMMIT_INTERVAL=%s, will default to %v", text,
                   FormatDuration(Duration(0)));
    }
  }
  config_.brokers = SplitBrokers(source.KafkaEndpoint);
  config_.group_id = source.KafkaGroupID;
  config_.topic = source.KafkaTopic;

  // The first broker that fails the check ends the loop. Its error is logged and kept for Health;
  // Start does not look at it and still tries to read.
  for (const auto& broker : config_.brokers) {
    auto exists = hooks_.topic_exists(broker, source.KafkaTopic, source);
    if (!exists) {
      startup_error_ = Errorf("failed to fetch topic existence, err: %v", exists.error());
    } else if (!*exists) {
      startup_error_ = Errorf("given topic %q is not found in broker %q for kafka tailer",
                              source.KafkaTopic, broker);
    } else {
      continue;
    }
    logger_.Warn("%s", startup_error_->message());
    break;
  }

  // A counter that cannot be built stays null, which is why each use tests the pointer first.
  if (auto c = metrics::BuildCounter(*runtime_, {"success", "count"})
                   .WithClock(runtime_->GetClock())
                   .Build()) {
    success_count_ = *c;
  }
  auto counters = file::BuildErrorCounters(*runtime_, runtime_->GetClock());
  error_count_ = std::move(counters.count);
  last_ten_min_error_count_ = std::move(counters.ten_minutes);
}

std::shared_ptr<KafkaTailer> NewKafkaTailer(std::shared_ptr<const KafkaRuntime> runtime,
                                            std::shared_ptr<model::Ingester> ingester,
                                            std::shared_ptr<model::SourceGenerator> generator,
                                            const model::SourceDef& source, KafkaHooks hooks) {
  return std::make_shared<KafkaTailer>(std::move(runtime), std::move(ingester),
                                       std::move(generator), source, std::move(hooks));
}

// The read task holds a share of the tailer, so letting go of the last outside reference does not
// end a running one: Stop has to be called.
KafkaTailer::~KafkaTailer() { (void)Stop(Background()); }

// Serves both the first start and the rebuild after end of stream. An existing reader is kept. The
// TLS and SASL settings are loaded anew each time, so changed files take effect with the next
// reader.
Result<void> KafkaTailer::InitReader() {
  std::lock_guard lock(reader_mu_);
  if (reader_) return Ok();
  // Works on a copy, so the loaded credentials do not stay behind in config_.
  KafkaReaderConfig c = config_;
  if (def_.TLS) {
    auto tls = fq::net::LoadTLSConfig(*def_.TLS);
    if (!tls) return Errorf("invalid tls config %v", tls.error());
    c.tls = *tls;
    c.tls_files = def_.TLS;
  }
  if (def_.KafkaSASLConfig) {
    auto sasl = LoadSASLConfig(*def_.KafkaSASLConfig);
    if (!sasl) return Errorf("invalid sasl config %v", sasl.error());
    c.sasl = *sasl;
    // The exchange returns the old value, so the warning appears once however often the reader is
    // rebuilt.
    if (c.sasl && c.sasl->name == "PLAIN" && !def_.TLS && !warned_plain_.exchange(true)) {
      logger_.Warn("%s sends its SASL PLAIN password without TLS", name_);
    }
  }
  auto reader = hooks_.new_reader(c);
  if (!reader) return reader.error();
  reader_ = std::move(*reader);
  return Ok();
}

// A second call while running returns Ok and changes nothing. If the reader cannot be made,
// running_ goes back to false and Start may be called again. The caller's context is not used; the
// read task gets its own, which Stop cancels.
Result<void> KafkaTailer::Start(const Context&) {
  std::lock_guard lock(mu_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  if (auto made = InitReader(); !made) {
    logger_.Error("Failed to initialize kafka reader for %q, err: %v", def_.ShortGroupName(),
                  made.error());
    running_ = false;
    return made;
  }
  logger_.Debug("Successfully initialized kafka reader for %q", def_.ShortGroupName());
  auto [ctx, cancel] = WithCancel(Background(runtime_->GetClock()));
  cancel_ = cancel;
  // The task keeps the tailer: one left behind by a Stop that ran out of time reads nothing
  // freed.
  read_task_ = runtime::StartTask(logger_, name_,
                                  [self = shared_from_this(), ctx = ctx] { self->Read(ctx); });
  if (health_) health_->Register(name_, shared_from_this());
  logger_.Info("Tailer started for kafka %q", def_.ShortGroupName());
  return Ok();
}

// Ends when its context does, or when HandleEOF gives up; any other error is counted and the loop
// goes on.
void KafkaTailer::Read(const Context& ctx) {
  while (true) {
    std::shared_ptr<KafkaReader> reader;
    {
      std::lock_guard lock(reader_mu_);
      // Copies the pointer under the lock and reads without it, since ReadMessage can wait for
      // long and Health needs the same lock.
      reader = reader_;
    }
    if (!reader) {
      if (!HandleEOF(ctx)) return;
      continue;
    }
    auto record = reader->ReadMessage(ctx);
    if (!record) {
      // Comes before the error handling, so a read broken off by Stop is not counted as a failure.
      if (ctx.IsDone() || record.error().Is(ErrCanceled())) {
        logger_.Debug("%s read routine is returning because its context was cancelled", name_);
        return;
      }
      if (record.error().Is(ErrKafkaEndOfStream())) {
        if (!HandleEOF(ctx)) return;
        continue;
      }
      if (error_count_) error_count_->Add(1);
      if (last_ten_min_error_count_) last_ten_min_error_count_->Add(1);
      // This error is already in the count, so the first nine within the window are logged and the
      // tenth is not; a broker that stays down thus does not flood the log.
      if (!last_ten_min_error_count_ || last_ten_min_error_count_->Get() < 10) {
        logger_.Error("Failed to read kafka message, err: %v", record.error());
      }
      continue;
    }
    if (success_count_) success_count_->Add(1);
    logger_.Trace("message at topic: %v partition: %v offset: %v message size: %v %s = %s\n",
                  record->topic, record->partition, record->offset, record->value.size(),
                  record->key,
                  std::string_view(reinterpret_cast<const char*>(record->value.data()),
                                   record->value.size()));
    model::Message msg;
    msg.ID = group_name_;
    // Moves the value out, which is fine for Done below, as it needs just the topic, partition and
    // offset.
    msg.Data = std::move(record->value);
    // Without a route nothing is ingested here, yet the record still passes to Done and is not
    // read again.
    if (auto route =
            ProcessLogWithSourceDetection(logger_, ingester_, generator_.get(), msg, def_)) {
      route->ingester->Ingest(msg);
    }
    // Stored for commit only now: a crash before this point reads the record again.
    reader->Done(*record);
  }
}

// Returns true once a new reader is in place and false when the read task should end.
bool KafkaTailer::HandleEOF(const Context& ctx) {
  if (!running_.load()) {
    logger_.Debug("%s read routine is returning: end of stream while the tailer is not running",
                  name_);
    return false;
  }
  {
    // Held for closing and clearing alone, so Health is not blocked during the waits between
    // attempts; it finds no reader then and leaves out the Kafka figures.
    std::lock_guard lock(reader_mu_);
    if (reader_) {
      if (auto closed = reader_->Close(); !closed) {
        logger_.Error(
            "%s failed to close reader but will ignore this error because a new reader will be "
            "created",
            name_);
      }
      reader_.reset();
    }
  }
  // The first attempt comes after one full interval, not at once, which spaces out rebuilds when
  // each new reader fails immediately.
  auto ticker = runtime_->GetClock().NewTicker(kKafkaRebuildEvery);
  if (!ticker) return false;
  while (true) {
    // Waits for the tick or the end of the context, so Stop does not have to sit out the interval.
    auto tick = (*ticker)->C().Receive(ctx);
    if (!tick) {
      logger_.Debug(
          "%s handleEOF is returning because it got context cancelled. tailer is stopping", name_);
      return false;
    }
    if (auto made = InitReader(); made) {
      logger_.Info("%s was able to reinitialize kafka reader. will continue consuming events",
                   name_);
      return true;
    }
    logger_.Error("%s failed to initialize new kafka reader. will attempt in %v", name_,
                  FormatDuration(kKafkaRebuildEvery));
  }
}

// The order matters: the cancel wakes a waiting read, the join makes sure nobody uses the reader
// any more, and only then is it closed, which also stores the last noted offsets. A call on a
// tailer that is not running returns Ok.
Result<void> KafkaTailer::Stop(const Context& deadline) {
  std::lock_guard lock(mu_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  if (cancel_) cancel_();
  if (read_task_.joinable()) read_task_.Join();
  {
    std::lock_guard rl(reader_mu_);
    if (reader_) {
      if (auto closed = reader_->Close(); !closed) {
        logger_.Error("%s failed to close kafka reader %v", name_, closed.error());
      }
      reader_.reset();
    }
  }
  logger_.Debug("%s read routine has stopped", name_);
  // Follows the join, so no Ingest from the read task can come after the ingester's stop. A
  // failure is logged and the cleanup goes on.
  if (auto stopped = ingester_->Stop(deadline); !stopped) {
    logger_.Error("%s failed stopping ingester: %v", name_, stopped.error());
  }
  if (health_) health_->Deregister(name_);
  if (last_ten_min_error_count_) last_ten_min_error_count_->Stop();
  if (error_count_) error_count_->Stop();
  if (success_count_) success_count_->Stop();
  logger_.Info("%s stopped", name_);
  return Ok();
}

fq::Health KafkaTailer::Health() {
  fq::Health h = LifecycleHealth("tailer", running_.load());
  // A failed topic check keeps the status at not ok even while the tailer is running and reading.
  if (startup_error_) {
    h.Status = std::string(kHealthNOK);
    h.Metrics.Set("error", Value(startup_error_->message()));
  }
  for (const auto& c : {success_count_, error_count_, last_ten_min_error_count_}) {
    if (c) h.Metrics.Set(c->Label(), Value(c->Get()));
  }
  std::shared_ptr<KafkaReader> reader;
  {
    std::lock_guard lock(reader_mu_);
    reader = reader_;
  }
  // Called outside the lock on the copied pointer. Stats resets its counts, so each health query
  // shows the activity since the one before.
  if (reader) h.Metrics.Set("kafka_stats", StatsValue(reader->Stats()));
  return h;
}

}  // namespace fq::ingest::queue
