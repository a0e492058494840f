// 1M 200-byte records from librdkafka's in-process mock cluster (one broker, 64 partitions)
// through the Kafka input to a counting ingester, against a bare librdkafka consumer loop on
// the same topic. The input runs as a consumer group member committing the records of each
// read once they are ingested (the default), and with the commit interval of
// FQ_KAFKA_COMMIT_INTERVAL=1s; the loop
// is a group member polling with the library's defaults and committing nothing. Every side
// reads the topic from its oldest record, and each side's time runs from its first record to
// its last, so the group join (seconds on the mock cluster) is left out.
// FQ_BENCH_KAFKA_RECORDS sets the record count; FQ_KAFKA_MAX_BYTES, when set, is handed to the
// input as its fetch limit (1 MiB by default). Prints each input row's record rate as a
// multiple of the loop's.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "fq/ingest/queue/kafka.h"
#include "fq/model/health.h"
#include "ratio_reporter.h"

namespace {

using fq::ingest::queue::KafkaReaderConfig;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr const char* kTopic = "bench";
constexpr size_t kValueBytes = 200;
// The mock broker keeps at most 5 MB of a partition's newest records, so the records are
// spread over enough partitions to keep them all.
constexpr int kPartitions = 64;

int64_t Records() {
  const char* v = std::getenv("FQ_BENCH_KAFKA_RECORDS");
  const int64_t n = v != nullptr ? std::atoll(v) : 0;
  return n > 0 ? n : 1'000'000;
}

// The mock cluster, filled once with the records; lives for the process.
class Cluster {
 public:
  static Cluster& Get() {
    static Cluster* c = new Cluster();
    return *c;
  }
  const std::string& bootstraps() const { return bootstraps_; }

 private:
  Cluster() {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    const std::pair<const char*, const char*> settings[] = {
        {"test.mock.num.brokers", "1"},
        {"queue.buffering.max.messages", "1000000"},
        {"linger.ms", "5"},
        {"batch.num.messages", "10000"},
    };
    for (const auto& [k, v] : settings) {
      if (rd_kafka_conf_set(conf, k, v, err, sizeof(err)) != RD_KAFKA_CONF_OK) Fail(err);
    }
    producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    if (producer_ == nullptr) Fail(err);
    auto* mc = rd_kafka_handle_mock_cluster(producer_);
    if (rd_kafka_mock_topic_create(mc, kTopic, kPartitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      Fail("topic not created");
    }
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(mc);
    std::string value(kValueBytes, 'v');
    const int64_t n = Records();
    for (int64_t i = 0; i < n; ++i) {
      const std::string number = std::to_string(i);
      value.replace(0, number.size(), number);
      while (true) {
        const auto produced =
            rd_kafka_producev(producer_, RD_KAFKA_V_TOPIC(kTopic),
                              RD_KAFKA_V_PARTITION(static_cast<int32_t>(i % kPartitions)),
                              RD_KAFKA_V_VALUE(value.data(), value.size()),
                              RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
        if (produced == RD_KAFKA_RESP_ERR_NO_ERROR) break;
        if (produced != RD_KAFKA_RESP_ERR__QUEUE_FULL) Fail(rd_kafka_err2str(produced));
        rd_kafka_poll(producer_, 100);
      }
    }
    if (rd_kafka_flush(producer_, 120'000) != RD_KAFKA_RESP_ERR_NO_ERROR) Fail("flush");
  }
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "mock cluster: %s\n", what);
    std::abort();
  }

  rd_kafka_t* producer_ = nullptr;  // owns the mock cluster
  std::string bootstraps_;
};

std::string NextGroup(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "-" + std::to_string(++n);
}

class View final : public fq::ingest::queue::KafkaRuntime {
 public:
  std::shared_ptr<fq::model::HealthManager> GetHealthManager() const override {
    return fq::model::NoOpHealthManager();
  }
  std::string GetTag() const override { return "bench"; }
  fq::runtime::Logger& Logger() const override { return *logger_; }
  const fq::runtime::Vars& GetVars() const override { return vars; }
  fq::Clock& GetClock() const override { return fq::SystemClock(); }
  fq::runtime::Vars vars;

 private:
  std::shared_ptr<fq::runtime::Logger> logger_ = [] {
    auto l = fq::runtime::NewDefaultLogger();
    l->SetLevelWithName("error");
    return l;
  }();
};

// Counts records and bytes (on the input's read task) and notes the first and the last.
class CountingIngester final : public fq::model::Ingester {
 public:
  explicit CountingIngester(int64_t want) : want_(want) {}
  void Ingest(const fq::model::Message& m) override {
    const auto now = std::chrono::steady_clock::now();
    if (count_ == 0) first_ = now;
    bytes_ += static_cast<int64_t>(m.Data.size());
    if (++count_ == want_) {
      std::lock_guard lock(mu_);
      last_ = now;
      done_ = true;
      cv_.notify_all();
    }
  }
  std::string Name() const override { return "counting"; }
  fq::Result<void> Stop(const fq::Context&) override { return fq::Ok(); }
  // Seconds from the first record to the last; negative when they did not all come.
  double WaitForAll() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::minutes(5), [&] { return done_; })) return -1;
    return std::chrono::duration<double>(last_ - first_).count();
  }
  int64_t bytes() const { return bytes_; }

 private:
  const int64_t want_;
  int64_t count_ = 0;
  int64_t bytes_ = 0;
  SteadyTime first_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  SteadyTime last_;
};

enum class Mode { kGroup, kGroupCommitInterval };

void RunInput(benchmark::State& state, Mode mode) {
  const auto& cluster = Cluster::Get();
  const int64_t n = Records();
  int64_t bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    auto view = std::make_shared<View>();
    if (mode == Mode::kGroupCommitInterval) view->vars.Set("FQ_KAFKA_COMMIT_INTERVAL", "1s");
    if (const char* max_bytes = std::getenv("FQ_KAFKA_MAX_BYTES")) {
      view->vars.Set("FQ_KAFKA_MAX_BYTES", max_bytes);
    }
    fq::model::SourceDef source;
    source.Type = "kafka";
    source.Tag = "bench";
    source.Host = "bench";
    source.KafkaEndpoint = cluster.bootstraps();
    source.KafkaTopic = kTopic;
    source.KafkaGroupID = NextGroup("input");
    auto ingester = std::make_shared<CountingIngester>(n);
    fq::ingest::queue::KafkaHooks hooks{
        .new_reader =
            [](const KafkaReaderConfig& c) {
              KafkaReaderConfig oldest = c;
              oldest.from_oldest = true;
              return fq::ingest::queue::LibraryKafkaReader()(oldest);
            },
        .topic_exists = {},
    };
    auto tailer = fq::ingest::queue::NewKafkaTailer(view, ingester, nullptr, source, hooks);
    if (!tailer->Start(fq::Background())) {
      state.SkipWithError("the input did not start");
      break;
    }
    const double seconds = ingester->WaitForAll();
    (void)tailer->Stop(fq::Background());
    if (seconds < 0) {
      state.SkipWithError("not every record arrived");
      break;
    }
    state.SetIterationTime(seconds);
    bytes += ingester->bytes();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(bytes);
}

void BM_KafkaInputGroup(benchmark::State& state) { RunInput(state, Mode::kGroup); }
void BM_KafkaInputCommitInterval(benchmark::State& state) {
  RunInput(state, Mode::kGroupCommitInterval);
}

void BM_BareConsumerLoop(benchmark::State& state) {
  const auto& cluster = Cluster::Get();
  const int64_t n = Records();
  int64_t bytes = 0;
  for (auto _ : fq::bench::Counted(state)) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    const std::string group = NextGroup("bare");
    const std::pair<const char*, const char*> settings[] = {
        {"bootstrap.servers", cluster.bootstraps().c_str()},
        {"group.id", group.c_str()},
        {"auto.offset.reset", "earliest"},
        {"enable.auto.commit", "false"},
    };
    for (const auto& [k, v] : settings) {
      if (rd_kafka_conf_set(conf, k, v, err, sizeof(err)) != RD_KAFKA_CONF_OK) std::abort();
    }
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
    if (rk == nullptr) std::abort();
    rd_kafka_poll_set_consumer(rk);
    auto* topics = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(topics, kTopic, RD_KAFKA_PARTITION_UA);
    if (rd_kafka_subscribe(rk, topics) != RD_KAFKA_RESP_ERR_NO_ERROR) std::abort();
    rd_kafka_topic_partition_list_destroy(topics);
    int64_t count = 0;
    SteadyTime first, last;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (count < n && std::chrono::steady_clock::now() < give_up) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 1000);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        if (count == 0) first = std::chrono::steady_clock::now();
        bytes += static_cast<int64_t>(m->len);
        if (++count == n) last = std::chrono::steady_clock::now();
      }
      rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
    if (count < n) {
      state.SkipWithError("not every record arrived");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(last - first).count());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_BareConsumerLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KafkaInputGroup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KafkaInputCommitInterval)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  (void)Cluster::Get();  // filled before anything is timed
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double bare = r.RealPerIteration("BM_BareConsumerLoop");
        for (const char* row : {"BM_KafkaInputGroup", "BM_KafkaInputCommitInterval"}) {
          const double input = r.RealPerIteration(row);
          const std::string label = std::string(row) + " / bare consumer loop record rate";
          fq::bench::PrintSpeedRatio(label.c_str(), input, bare);
        }
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
