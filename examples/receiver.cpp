// The quick start's receiver: listens on a loopback TCP port for the agent's port-protocol
// records (JSON, one record a line) and prints one line per record: a pattern with its count and
// sample, a metric with its name, statistic and value, anything else as it came.
//
//   fq_receiver --port N                         print every record
//   fq_receiver --port N --count latency_count   count records, sum the named metric's count;
//                                                the totals are printed on SIGINT/SIGTERM and
//                                                every second to the file --summary names
//
// The quick start gives it the port of examples/quickstart.yml's receiver node.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/format.h"
#include "fq/codec/json.h"

namespace {

std::atomic<bool> stopping{false};

void OnSignal(int) { stopping = true; }

struct Totals {
  std::mutex mu;
  int64_t records = 0;
  int64_t patterns = 0;
  int64_t metrics = 0;
  double metric_sum = 0;
  std::string Line() {
    std::lock_guard lock(mu);
    return fq::Sprintf("records=%d patterns=%d metrics=%d metric_sum=%v", records, patterns,
                       metrics, metric_sum);
  }
};

std::string Text(const fq::ValueMap& m, std::string_view key) {
  const fq::Value* v = m.Find(key);
  if (v == nullptr) return "";
  if (auto t = v->AsText()) return std::string(*t);
  return fq::Sprintf("%v", *v);
}

// Counts one record and, unless counting, prints its line.
void Handle(std::string_view line, const std::string& count_metric, bool counting, Totals& totals) {
  auto parsed = fq::codec::ParseJson(line);
  if (!parsed || parsed->AsMap() == nullptr) {
    if (!counting) std::printf("unreadable record (%zu bytes): not a JSON object\n", line.size());
    return;
  }
  const fq::ValueMap& m = *parsed->AsMap();
  // The agent's records name their kind in "_type": "cluster_pattern" (a pattern and its count),
  // "cluster_sample" (the same with a line it stands for) and "metric".
  // A workflow (v2) document's flattened observations carry "name", "stat_type" and
  // "metric_value" for a metric, and "log_type" "cluster_pattern" or "cluster_sample" with the
  // pattern (or the sample line) in "message" and its count in "custom_tags" for a pattern.
  const std::string type = Text(m, "_type");
  const std::string log_type = type.empty() ? Text(m, "log_type") : std::string();
  const bool observation = type.empty() && m.Find("metric_value") != nullptr;
  const bool flat_pattern = log_type == "cluster_pattern";
  const bool flat_sample = log_type == "cluster_sample";
  const bool pattern = type == "cluster_pattern" || flat_pattern;
  const bool sample = type == "cluster_sample" || flat_sample;
  const bool metric = type == "metric" || observation;
  const std::string name = observation ? Text(m, "name") : Text(m, "_name");
  const std::string stat_type = observation ? Text(m, "stat_type") : Text(m, "_stat_type");
  const std::string value = observation ? Text(m, "metric_value") : Text(m, "_value");
  std::string pattern_count = Text(m, "_pattern_count");
  std::string pattern_text = Text(m, "_pattern");
  std::string sample_text = Text(m, "_sample");
  if (flat_pattern || flat_sample) {
    const fq::Value* tags_value = m.Find("custom_tags");
    const fq::ValueMap* tags = tags_value ? tags_value->AsMap() : nullptr;
    pattern_count = tags ? Text(*tags, "pattern_count") : "";
    if (flat_pattern) {
      pattern_text = Text(m, "message");
    } else {
      pattern_text = tags ? Text(*tags, "pattern") : "";
      sample_text = Text(m, "message");
    }
  }
  {
    std::lock_guard lock(totals.mu);
    totals.records++;
    if (pattern) totals.patterns++;
    if (metric) totals.metrics++;
    if (metric && !count_metric.empty() && name == count_metric && stat_type == "count") {
      totals.metric_sum += std::strtod(value.c_str(), nullptr);
    }
  }
  if (counting) return;
  static std::mutex print_mu;
  std::lock_guard print(print_mu);
  if (pattern) {
    std::printf("pattern count=%s %s\n", pattern_count.c_str(), pattern_text.c_str());
  } else if (sample) {
    std::printf("pattern count=%s %s | sample: %s\n", pattern_count.c_str(),
                pattern_text.c_str(), sample_text.c_str());
  } else if (metric) {
    std::printf("metric %s %s=%s\n", name.c_str(), stat_type.c_str(), value.c_str());
  } else {
    std::printf("record %.*s\n", static_cast<int>(line.size()), line.data());
  }
  std::fflush(stdout);
}

void Serve(int fd, const std::string& count_metric, bool counting, Totals& totals) {
  std::string buffer;
  char chunk[64 * 1024];
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 200);
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
      if (nl > start) {
        Handle(std::string_view(buffer).substr(start, nl - start), count_metric, counting, totals);
      }
      start = nl + 1;
    }
    buffer.erase(0, start);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string count_metric;
  std::string summary;
  bool counting = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--count" && i + 1 < argc) {
      counting = true;
      count_metric = argv[++i];
    } else if (a == "--summary" && i + 1 < argc) {
      summary = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--count METRIC_NAME] [--summary FILE]\n",
                   argv[0]);
      return 2;
    }
  }
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "receiver: --port %d is not a TCP port (usage: %s --port N)\n", port,
                 argv[0]);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // A receiver started again right after the last one ended binds even while that one's
  // connections linger in TIME_WAIT.
  const int reuse = 1;
  if (listener >= 0) ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "receiver: cannot listen on 127.0.0.1:%d: %s%s\n", port,
                 std::strerror(errno),
                 errno == EADDRINUSE
                     ? " (a program listens on it: an earlier receiver or agent still running, "
                       "or another program; stop it, or change the receiver's port in "
                       "examples/quickstart.yml)"
                     : "");
    return 1;
  }
  std::fprintf(stderr, "receiver: listening on 127.0.0.1:%d\n", port);

  Totals totals;
  std::vector<std::thread> connections;
  auto last_summary = std::chrono::steady_clock::now();
  while (!stopping) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        connections.emplace_back(Serve, fd, count_metric, counting, std::ref(totals));
      }
    }
    if (!summary.empty() &&
        std::chrono::steady_clock::now() - last_summary > std::chrono::seconds(1)) {
      std::ofstream(summary, std::ios::trunc) << totals.Line() << "\n";
      last_summary = std::chrono::steady_clock::now();
    }
  }
  ::close(listener);
  for (auto& t : connections) t.join();
  if (!summary.empty()) std::ofstream(summary, std::ios::trunc) << totals.Line() << "\n";
  std::fprintf(stderr, "receiver: %s\n", totals.Line().c_str());
  return 0;
}
