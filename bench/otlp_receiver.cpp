// 1M OTLP log records (1000 requests of 1000) from their serialised bytes through the receiver's
// Export, its queue, the size estimate and the message to a counting ingester, against parsing
// the same requests alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fq/ingest/otlp/internal/services.h"
#include "fq/ingest/otlp/receiver.h"
#include "fq/model/health.h"
#include "ratio_reporter.h"

namespace {

namespace collector = opentelemetry::proto::collector::logs::v1;
using fq::ingest::otlp::Tailer;

// The product, 1,000,000 records, is what each iteration adds to the total it waits for.
// Requests() must build exactly this many records.
constexpr int kRequests = 1000;
constexpr int kRecordsPerRequest = 1000;

// Serialised once and kept, so building the requests stays out of both benchmarks' timing. The
// outer index doesn't enter the content: all requests carry the same records.
const std::vector<std::string>& Requests() {
  static const std::vector<std::string> requests = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kRequests; ++i) {
      collector::ExportLogsServiceRequest request;
      for (int j = 0; j < kRecordsPerRequest; ++j) {
        // Every record gets its own resource and scope entry instead of sharing one, so a request
        // holds 1000 resources with one record each. Parser and receiver both have to go through
        // the full nesting for every record.
        auto* rl = request.add_resource_logs();
        auto* attr = rl->mutable_resource()->add_attributes();
        attr->set_key("service.name");
        attr->mutable_value()->set_string_value("checkout");
        auto* r = rl->add_scope_logs()->add_log_records();
        // Timestamps within a request differ by one nanosecond per record.
        r->set_time_unix_nano(1'700'000'000'000'000'000ull + j);
        r->set_severity_text("INFO");
        r->mutable_body()->set_string_value("GET /api/cart/items 200 in 12 ms user=4711 region=eu");
        // OTLP trace ids are 16 bytes and span ids 8, so these repeated letters have the valid
        // lengths.
        r->set_trace_id(std::string(16, 't'));
        r->set_span_id(std::string(8, 's'));
      }
      out.push_back(request.SerializeAsString());
    }
    return out;
  }();
  return requests;
}

class View final : public fq::ingest::otlp::ReceiverView {
 public:
  std::shared_ptr<fq::model::HealthManager> GetHealthManager() const override {
    return fq::model::NoOpHealthManager();
  }
  std::string GetTag() const override { return "bench"; }
  fq::runtime::Logger& Logger() const override { return *logger_; }
  fq::Clock& GetClock() const override { return fq::SystemClock(); }

 private:
  std::shared_ptr<fq::runtime::Logger> logger_{fq::runtime::NewDefaultLogger()};
};

// The count is never reset; WaitFor is given a running total instead. That avoids a reset between
// iterations that would have to be coordinated with the receiver's delivery.
class CountingIngester final : public fq::model::Ingester {
 public:
  void Ingest(const fq::model::Message& m) override {
    // Summed outside the lock, which is why this field is atomic while the two counters rely on
    // the mutex.
    bytes_ += m.CustomSize;
    std::lock_guard lock(mu_);
    // Until WaitFor raises want_ for the current iteration, the old target is already met and each
    // call notifies. This does no harm, because a waiter tests the count again under the lock.
    if (++count_ >= want_) cv_.notify_all();
  }
  std::string Name() const override { return "counting"; }
  fq::Result<void> Stop(const fq::Context&) override { return fq::Ok(); }
  // n counts from the ingester's creation, not from the last call: the second iteration waits for
  // 2,000,000. If the records are already in, it returns without sleeping.
  void WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    want_ = n;
    cv_.wait(lock, [&] { return count_ >= want_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  int64_t want_ = 0;
  std::atomic<int64_t> bytes_ = 0;
};

void BM_OTLPReceiver(benchmark::State& state) {
  const auto& requests = Requests();
  auto ingester = std::make_shared<CountingIngester>();
  fq::model::SourceDef source;
  source.Type = "otlp";
  source.Listen = "127.0.0.1";
  source.DataType = "otlp_log";
  auto tailer = fq::ingest::otlp::NewTailer(std::make_shared<View>(), ingester, source);
  if (!tailer->Start(fq::Context())) {
    state.SkipWithError("the receiver did not start");
    return;
  }
  // The benchmark calls Export on this object directly, so no client or network connection is part
  // of the measured path. It refers to the tailer, which is started first.
  fq::ingest::otlp::internal::LogService service(*tailer, fq::ingest::otlp::internal::kLogsExport);
  int64_t total = 0;
  for (auto _ : fq::bench::Counted(state)) {
    for (const auto& bytes : requests) {
      // What the transport hands the service: the request's bytes in a buffer.
      grpc::Slice slice(bytes);
      // Building the slice copies the request's bytes, and that copy is timed here; BM_ParseOnly
      // reads the stored string directly.
      grpc::ByteBuffer body(&slice, 1);
      (void)service.Export(body);
    }
    total += int64_t{kRequests} * kRecordsPerRequest;
    // Export hands records to a queue, so its return doesn't mean they have been delivered.
    // Waiting inside the loop charges that work to the iteration that caused it and lets the next
    // one start with nothing outstanding.
    ingester->WaitFor(total);
  }
  state.SetItemsProcessed(total);
  (void)tailer->Stop(fq::Context());
}
// Wall time includes the wait for records handled on other threads, which CPU time of this thread
// would leave out.
BENCHMARK(BM_OTLPReceiver)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseOnly(benchmark::State& state) {
  const auto& requests = Requests();
  int64_t total = 0;
  for (auto _ : fq::bench::Counted(state)) {
    for (const auto& bytes : requests) {
      // A new message for each request means its allocations and destruction count towards the
      // baseline; nothing is reused between requests.
      collector::ExportLogsServiceRequest request;
      request.ParseFromString(bytes);
      benchmark::DoNotOptimize(request);
    }
    total += int64_t{kRequests} * kRecordsPerRequest;
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Both benchmarks handle the same million records per iteration, so their times per iteration
  // compare directly. Wall time is read for both, matching UseRealTime above.
  return fq::bench::RunWithRatios(argc, argv,
                                  [](const fq::bench::RatioReporter& r) {
                                    // the receiver's throughput as a share of parsing alone
                                    fq::bench::PrintSpeedRatio(
                                        "otlp_receiver", r.RealPerIteration("BM_OTLPReceiver"),
                                        r.RealPerIteration("BM_ParseOnly"));
                                  },
                                  {"--benchmark_repetitions=5",
                                   "--benchmark_enable_random_interleaving=true"});
}
