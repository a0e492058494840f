// 1M lines of 120 bytes over loopback TCP into the raw port listener and, as RFC 5424 frames,
// into the syslog listener, each with a counting ingester, against a plain socket read loop
// that counts the newlines of the same bytes in the same run. The ratios are printed after the
// runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fq/codec/json.h"
#include "fq/ingest/detection/detector.h"
#include "fq/ingest/net/port_listener.h"
#include "fq/ingest/net/syslog_listener.h"
#include "fq/model/health.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"

namespace {

// One iteration moves kLines * kLineBytes = 120,000,000 bytes. The same line count is the target
// the ingester waits for and the number the plain socket run must find.
constexpr size_t kLines = 1'000'000;
constexpr size_t kLineBytes = 120;

// Both variants come out at the same total size, since the syslog head takes the place of padding.
// That is why the report can compare times directly as rates.
std::string Payload(bool syslog) {
  std::string out;
  out.reserve(kLines * kLineBytes);
  const std::string head = syslog ? "<13>1 2024-03-02T10:20:31Z web1 app - - - " : "";
  for (size_t i = 0; i < kLines; ++i) {
    std::string line = head + "request " + std::to_string(i) + " served in 12ms path=/api/v1/items";
    // Pads to 119 bytes, and the line feed makes 120. The longest syslog line has 90 bytes before
    // this (42 of head, 8 of "request ", 6 digits, 34 of tail), so resize only adds and never
    // cuts. A longer head or text must stay within 119 or lines lose their end.
    line.resize(kLineBytes - 1, 'x');
    out += line;
    out += '\n';
  }
  return out;
}

const std::string& Raw() {
  static const std::string s = Payload(false);
  return s;
}
const std::string& Syslog() {
  static const std::string s = Payload(true);
  return s;
}

// Counts messages without a lock and wakes the benchmark thread when the target is reached. Each
// iteration follows the order Reset, send, Wait. The count is of messages, so the listener has to
// deliver one per line for Wait to return.
class Counting final : public fq::model::Ingester {
 public:
  void Ingest(const fq::model::Message&) override {
    // Only the call that lands exactly on the target takes the mutex, which keeps the other
    // 999,999 calls down to one atomic increment. The lock before notify_all matters: a waiter
    // that has just seen too low a count still holds the mutex until it sleeps, so the wake-up
    // can't fall between its test and its sleep.
    if (++n_ == target_) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }
  std::string Name() const override { return "counting"; }
  fq::Result<void> Stop(const fq::Context&) override { return fq::Ok(); }
  // target_ is a plain field that Ingest reads, so this has to run before the data is sent and
  // while no message is still on its way.
  void Reset(size_t target) {
    n_ = 0;
    target_ = target;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so messages that all arrived before this call don't
    // leave it waiting for a notification already given.
    cv_.wait(lock, [&] { return n_.load() >= target_; });
  }

 private:
  std::atomic<size_t> n_{0};
  size_t target_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Fixed settings for the listeners under test. The logger and vars are members handed out by
// reference, so the view has to outlive every listener that uses it.
struct View final : fq::ingest::net::ListenerView {
  fq::runtime::Logger& Logger() const override { return *logger; }
  int64_t GetMaxIncompleteLineBufferSize() const override { return 10000; }
  bool GetRunningConfigTest() const override { return false; }
  fq::Size GetMultilineByteSize() const override { return fq::Size(10000); }
  int64_t GetMultilineSize() const override { return 250; }
  fq::Clock& GetClock() const override { return fq::SystemClock(); }
  std::string GetConfigID() const override { return "bench"; }
  std::shared_ptr<fq::model::HealthManager> GetHealthManager() const override {
    return fq::model::NoOpHealthManager();
  }
  const fq::runtime::Vars& GetVars() const override { return vars; }
  std::unique_ptr<fq::runtime::DefaultLogger> logger = fq::runtime::NewDefaultLogger();
  fq::runtime::Vars vars;
};

// Opens a blocking loopback connection and hands the descriptor to the caller, who closes it. A
// refused connection aborts the whole program, so the port must already be listening.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  return fd;
}

void SendAll(uint16_t port, const std::string& data) {
  int fd = Dial(port);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // send may accept fewer bytes than offered, so the loop advances by what it returned. At up to
    // 1 MiB a call, a payload needs at least 115 calls. MSG_NOSIGNAL turns a connection closed by
    // the peer into an error return, which aborts below, instead of a SIGPIPE.
    ssize_t n = ::send(fd, p, std::min<size_t>(left, 1 << 20), MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// The floor: a thread that accepts one connection and counts newlines as they arrive.
void BM_PlainSocketNewlines(benchmark::State& state) {
  const std::string& data = Raw();
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind. getsockname
  // then reads it back for the sender.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(lfd, 16);
  const uint16_t port = ntohs(addr.sin_port);
  for (auto _ : fq::bench::Counted(state)) {
    size_t lines = 0;
    // A new reader is started for each iteration, so its creation and the accept are part of the
    // floor. SendAll closes its socket when done, which makes recv return 0 and ends the loop.
    std::thread reader([&] {
      int c = ::accept(lfd, nullptr, nullptr);
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        lines += fq::bench::CountNewlines({buf, static_cast<size_t>(n)});
      }
      ::close(c);
    });
    SendAll(port, data);
    // lines belongs to the reader until this join; only afterwards may this thread read it.
    reader.join();
    if (lines != kLines) state.SkipWithError("lines lost");
  }
  ::close(lfd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Runs one payload per iteration through a listener that stays up for the whole benchmark. make
// receives the view and the ingester and returns a pointer to a listener not yet started.
template <class Make>
void ThroughListener(benchmark::State& state, const std::string& data, Make make) {
  View view;
  // The view lives on the stack, so the shared_ptr gets a deleter that does nothing. Declaring
  // view first means it is destroyed last, after the listener and the pointers that refer to it.
  auto rt = std::shared_ptr<const fq::ingest::net::ListenerView>(&view, [](auto*) {});
  auto counting = std::make_shared<Counting>();
  auto listener = make(rt, counting);
  if (!listener->Start(fq::Context())) {
    state.SkipWithError("start failed");
    return;
  }
  for (auto _ : fq::bench::Counted(state)) {
    // The count is cleared before the first byte goes out; clearing it later could lose messages
    // already counted. Wait keeps the iteration open until the last line has reached the ingester,
    // so the time covers the listener's work and not just the sending.
    counting->Reset(kLines);
    SendAll(listener->BoundPort(), data);
    counting->Wait();
  }
  (void)listener->Stop(fq::Context());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// No port is set here; ThroughListener asks the started listener for its BoundPort and dials that.
fq::model::SourceDef Source(std::string type) {
  fq::model::SourceDef s;
  s.Type = std::move(type);
  s.Protocol = "tcp";
  s.Listen = "127.0.0.1";
  s.ReadSize = 100;
  return s;
}

void BM_RawPortListener(benchmark::State& state) {
  ThroughListener(state, Raw(), [](auto rt, auto ingester) {
    return *fq::ingest::net::NewPortTailer(rt, ingester, nullptr, Source("tcp"));
  });
}

void BM_SyslogListener(benchmark::State& state) {
  ThroughListener(state, Syslog(), [](auto rt, auto ingester) {
    return *fq::ingest::net::NewSyslogTailer(rt, ingester, Source("Port"));
  });
}

// The detector's answer for a message of a source it already knows, against parsing the message
// alone.
const std::string& DetectedMessage() {
  static const std::string m =
      R"({"container":{"id":"4f1c9a3b2d7e","image":"nginx:1.25"},"log":"GET /index.html 200 )"
      R"(took 12ms","stream":"stdout","time":"2024-03-02T10:20:31.500Z"})";
  return m;
}

class NullIngester final : public fq::model::Ingester {
 public:
  void Ingest(const fq::model::Message&) override {}
  std::string Name() const override { return "null"; }
  fq::Result<void> Stop(const fq::Context&) override { return fq::Ok(); }
};

// Stands in for the pipeline side of the detector: whatever the definition, Add yields a new
// channel of capacity 1 and CreateIngester an ingester that drops its messages. The channel isn't
// connected to that ingester.
class OneSourceController final : public fq::model::PipelineController {
 public:
  fq::Result<std::shared_ptr<fq::model::MessageChannel>> Add(
      const fq::model::PipelineDef&) override {
    return std::make_shared<fq::model::MessageChannel>(1);
  }
  fq::Result<std::shared_ptr<fq::model::Ingester>> CreateIngester(
      const fq::model::PipelineDef&, std::shared_ptr<fq::model::MessageChannel>) override {
    return std::shared_ptr<fq::model::Ingester>(std::make_shared<NullIngester>());
  }
  void Remove(const fq::model::PipelineDef&) override {}
};

void BM_DetectorKnownSource(benchmark::State& state) {
  auto logger = fq::runtime::NewDefaultLogger();
  fq::ingest::detection::DetectorRuntime rt;
  rt.logger = logger.get();
  rt.clock = &fq::SystemClock();
  auto d = *fq::ingest::detection::NewDynamicSourceDetector(rt);
  d->Start(std::make_shared<OneSourceController>());
  fq::model::PipelineDef parent;
  parent.Workflow = "wf";
  parent.Source.Type = "tcp";
  parent.Source.Port = 4000;
  (void)d->RegisterPipelineDefs({parent});
  auto detection = *fq::model::NewSourceDetection(
      "Docker", false, "json",
      {{"docker_container_id", "container.id"}, {"docker_container_image", "container.image"}});
  const std::string& m = DetectedMessage();
  const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(m.data()), m.size());
  const std::string key = parent.Source.GroupName();
  // This first call is the one that meets a new source, and it must yield an ingester. The timed
  // loop repeats it with the same message and key, so what gets measured is the answer for a
  // source already registered.
  if (auto first = d->RegisterIfNewSrc(raw, detection, key, false); !first || !first->ingester) {
    state.SkipWithError("no source detected");
    return;
  }
  for (auto _ : fq::bench::Counted(state)) {
    auto got = d->RegisterIfNewSrc(raw, detection, key, false);
    benchmark::DoNotOptimize(got);
  }
  (void)d->Stop(fq::Context());
}

void BM_ParseMessageOnly(benchmark::State& state) {
  const std::string& m = DetectedMessage();
  for (auto _ : fq::bench::Counted(state)) {
    // Parses the very string the detector benchmark uses, so the two times differ only by what the
    // detector does with it.
    auto v = fq::codec::ParseJson(m);
    benchmark::DoNotOptimize(v);
  }
}

BENCHMARK(BM_DetectorKnownSource);
BENCHMARK(BM_ParseMessageOnly);
// Wall time is used because much of the work happens on other threads, which the benchmark
// thread's CPU time would miss. Three fixed iterations send 360 MB per repetition.
BENCHMARK(BM_PlainSocketNewlines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawPortListener)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SyslogListener)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        // The detector pair is compared by CPU time and the socket benchmarks below by wall time,
        // in line with how each was registered.
        const double parse = r.CpuPerIteration("BM_ParseMessageOnly");
        const double hit = r.CpuPerIteration("BM_DetectorKnownSource");
        if (parse > 0 && hit > 0) {
          std::printf("%-24s %.2fx the time of parsing the message alone\n",
                      "BM_DetectorKnownSource", hit / parse);
        }
        const double floor = r.RealPerIteration("BM_PlainSocketNewlines");
        // Without a floor there is nothing to divide by, so the listener lines are left out too.
        // Inside the loop a listener without a positive time is skipped on its own.
        if (floor <= 0) return;
        std::printf("plain socket floor %.0f MB/s\n", Raw().size() / floor / 1e6);
        for (const char* name : {"BM_RawPortListener", "BM_SyslogListener"}) {
          const double t = r.RealPerIteration(name);
          if (t <= 0) continue;
          // Equal payload sizes let the times stand for rates: a floor of 0.1 s and a listener at
          // 0.4 s print 0.250x.
          std::printf("%-24s %.3fx the floor's rate\n", name, floor / t);
        }
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
