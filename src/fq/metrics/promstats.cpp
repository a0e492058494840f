/*
 * Counts the agent's own traffic and the statistics of its rules as Prometheus families and serves
 * them as text over HTTP. One process-wide State holds it all: Start switches counting on, fills a
 * registry and launches the server, the update functions then change series that a scrape reads
 * through that registry, and Stop undoes this. Traffic families are built once and survive a
 * restart with their totals, while rule families appear at their first report and are dropped by
 * Stop. Updates made while stopped, or for a kind that is disabled, change nothing. Where both
 * locks are needed, start_mu is taken before rule_mu.
 */
#include "fq/metrics/promstats.h"

#include <locale.h>

#include <atomic>
#include <clocale>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/base/utf8.h"
#include "fq/metrics/internal/promstats_testing.h"
#include "fq/metrics/prom.h"
#include "fq/net/http_server.h"

namespace fq::metrics::promstats {
namespace {

using StringMap = std::map<std::string, std::string>;

// Prefix of the traffic and rule families alike. The subsystem is left empty and so drops out of
// the name: incoming_lines_total is exposed as fernquill_incoming_lines_total.
constexpr std::string_view kNamespace = "fernquill";

struct TrafficVecs {
  std::shared_ptr<prom::CounterVec> incoming_lines, incoming_bytes, outgoing_lines, outgoing_bytes,
      outgoing_uncompressed_bytes, outgoing_raw_bytes, outgoing_success, outgoing_failure,
      outgoing_dropped;
  std::shared_ptr<prom::GaugeVec> open_files;

  // Start registers what this returns, so a family missing from the list would still be counted
  // but never exposed.
  std::vector<std::shared_ptr<prom::Collector>> All() const {
    return {incoming_lines,
            incoming_bytes,
            outgoing_lines,
            outgoing_bytes,
            outgoing_uncompressed_bytes,
            outgoing_raw_bytes,
            outgoing_success,
            outgoing_failure,
            outgoing_dropped,
            open_files};
  }
};

// Label order here is a contract with the update functions, which pass label values by position.
// All values are strings, so a swapped pair would compile and silently file counts under the wrong
// labels.
TrafficVecs MakeTraffic() {
  const std::vector<std::string> out_labels = {"destination", "integration_name", "data_type",
                                               "logical_source"};
  auto counter = [](std::string name, std::string help, std::vector<std::string> labels) {
    return prom::NewCounterVec({std::string(kNamespace), "", std::move(name), std::move(help)},
                               std::move(labels));
  };
  auto opts = [](std::string name, std::string help) {
    return prom::Opts{std::string(kNamespace), "", std::move(name), std::move(help)};
  };
  TrafficVecs v;
  // Families updated together by one call share their series (one lookup per call).
  auto incoming = prom::NewCounterVecGroup({opts("incoming_lines_total", "Count of incoming lines"),
                                            opts("incoming_bytes_total", "Sum of incoming bytes")},
                                           {"logical_source"});
  // The group comes back in the order of the options given, and GroupAdd matches amounts to
  // families by that same index. Reordering the options means reordering both these assignments
  // and the amounts array of the caller.
  v.incoming_lines = incoming[0];
  v.incoming_bytes = incoming[1];
  // Four families is exactly kMaxGroup, so this group has no room for another one.
  auto outgoing = prom::NewCounterVecGroup(
      {opts("outgoing_lines_total", "Count of outgoing lines"),
       opts("outgoing_bytes_total", "Sum of outgoing bytes"),
       opts("outgoing_uncompressed_bytes_total", "Sum of outgoing uncompressed bytes"),
       opts("outgoing_raw_bytes_total", "Sum of outgoing bytes")},
      out_labels);
  v.outgoing_lines = outgoing[0];
  v.outgoing_bytes = outgoing[1];
  v.outgoing_uncompressed_bytes = outgoing[2];
  v.outgoing_raw_bytes = outgoing[3];
  // Success and failure are separate vectors because a stream updates just one of them. A
  // destination that has never failed therefore has no failure series, whereas grouped families
  // always show a series in all members, at 0 if need be.
  v.outgoing_success = counter("outgoing_success_counts", "Count of successful outgoing streams",
                               {"destination", "integration_name"});
  v.outgoing_failure = counter("outgoing_failure_counts", "Count of failed outgoing streams",
                               {"destination", "integration_name"});
  v.outgoing_dropped =
      counter("outgoing_dropped_lines_total",
              "Count of lines a destination gave up on: neither sent nor kept in an output buffer",
              {"destination", "integration_name", "data_type"});
  v.open_files = prom::NewGaugeVec(
      {std::string(kNamespace), "", "open_files_total", "0 or 1 Count if a file is closed or open"},
      {"file_path"});
  return v;
}

// The atomics let the update functions decide without a lock whether to count at all. The registry
// and the rule maps are replaced at run time and need a mutex; the traffic pointers never change
// after construction and need none.
struct State {
  std::atomic<runtime::Logger*> logger{nullptr};
  std::atomic<int32_t> running{0};
  std::atomic<bool> internal_enabled{false};
  std::atomic<bool> rule_enabled{false};
  // Written by Start before serving; Stop and the rule operations read them under start_mu
  // or the rule lock.
  std::mutex start_mu;
  std::shared_ptr<prom::Registry> registry;
  std::unique_ptr<net::HttpServer> server;
  // The configured port, kept after Stop for its log line. bound_port is what the running server
  // reports, and is 0 whenever nothing is listening.
  std::atomic<int> port{0};
  std::atomic<int> bound_port{0};
  const TrafficVecs traffic = MakeTraffic();

  std::mutex rule_mu;
  // An unset optional means rule metrics are not set up, before a Start that enables them or after
  // Stop; an empty map means they are set up but nothing has been reported yet. Keys are metric
  // names without the namespace prefix.
  std::optional<std::map<std::string, std::shared_ptr<prom::CounterVec>>> rule_counters;
  std::optional<std::map<std::string, std::shared_ptr<prom::GaugeVec>>> rule_gauges;

  // Usable before the first Start, when no logger has been stored yet. The acquire load pairs with
  // the release store in Start, so a thread that sees the pointer also sees the logger behind it.
  runtime::Logger& log() {
    runtime::Logger* l = logger.load(std::memory_order_acquire);
    return l != nullptr ? *l : runtime::GetDefaultLogger();
  }
  bool TrafficOn() const {
    return running.load(std::memory_order_acquire) != 0 &&
           internal_enabled.load(std::memory_order_relaxed);
  }
  bool RulesOn() const { return running.load() != 0 && rule_enabled.load(); }
};

State& S() {
  static State* s = new State();  // lives as long as the process, like the traffic vectors
  return *s;
}

// A locale of its own makes the letter test independent of the process locale, which in the plain
// C locale would not accept non-ASCII letters. It is created once and may be null if the system
// lacks it.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool StartsWithLetter(std::string_view s) {
  auto [rune, width] = utf8::DecodeRune(s);
  if (width == 0) return false;
  if (rune < 0x80) {
    const char c = static_cast<char>(rune);
    return ascii::IsAlpha(c);
  }
  // Width 1 marks a byte that is not valid UTF-8. A properly encoded U+FFFD is three bytes wide
  // and goes on to the letter test instead.
  if (rune == utf8::kRuneError && width == 1) return false;
  locale_t loc = Utf8Locale();
  // Without the locale, names starting with a non-ASCII letter are refused rather than guessed at.
  return loc != static_cast<locale_t>(nullptr) && iswalpha_l(static_cast<wint_t>(rune), loc);
}

// Stricter than the exposition format at the start: the first character must be an ASCII letter,
// so neither a digit nor an underscore may lead. Names that pass are used unchanged by
// GetMetricName.
bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!(ascii::IsAlpha(c) || (i > 0 && ascii::IsWord(c)))) return false;
  }
  return true;
}

template <class VecPtr>
std::vector<std::string> LabelNamesOf(const StringMap& labels) {
  std::vector<std::string> names;
  names.reserve(labels.size());
  for (const auto& [k, v] : labels) names.push_back(k);
  return names;
}

}  // namespace

// Unset or unparsable text gives the default port. A number that fits 32 bits is returned even
// when it is no valid port: "70000" comes back as 70000 and it is Start that refuses to listen on
// it.
int GetPromPort(const runtime::Vars& vars, runtime::Logger& logger) {
  const std::string value = vars.Get(kPromPortVar);
  if (value.empty()) return kDefaultPromPort;
  // The port is an int here: a number beyond it is out of range as well.
  const auto port = number::ParseInt(value, 10, 32);
  if (!port) {
    logger.Info("Failed to parse environment variable %s as port, err: %v", value,
                port.Err("Atoi", value));
    return kDefaultPromPort;
  }
  return static_cast<int>(*port);
}

// Takes the part after the last '|' and splits it at its last dot. For "a|b|app.latency.p99" the
// short name is "app.latency.p99" and the type "p99". A dot before the last bar does not count, so
// "a.b|c" is an error.
Result<StatName> GetStatType(std::string_view stat_name) {
  std::string_view short_name = stat_name;
  if (auto bar = stat_name.rfind('|'); bar != std::string_view::npos) {
    short_name = stat_name.substr(bar + 1);
  }
  auto dot = short_name.rfind('.');
  if (dot == std::string_view::npos) {
    return Errorf("invalid metric name: %s. Metric name format is: \"statPrefix.statType\"",
                  short_name);
  }
  return StatName{std::string(short_name), std::string(short_name.substr(dot + 1))};
}

// An override replaces all but the type: "checkout" with type "count" gives "checkout_count".
// Otherwise the short name is used, so "app.latency.count" becomes "app_latency_count". An empty
// result means no usable name, which callers must check before registering. Different inputs can
// end up with the same name, since every replaced character turns into an underscore.
std::string GetMetricName(const StatName& name, std::string_view name_override) {
  const std::string candidate =
      name_override.empty() ? name.short_name : Sprintf("%s_%s", name_override, name.stat_type);
  if (ValidName(candidate)) return candidate;
  if (candidate.empty() || !StartsWithLetter(candidate)) return "";
  std::string out;
  std::string_view rest = candidate;
  while (!rest.empty()) {
    // Walking by rune and not by byte gives one underscore per character: in "café.count" the
    // two-byte é and the dot each become one, giving "caf__count". An invalid byte counts as one
    // character too.
    auto [rune, width] = utf8::DecodeRune(rest);
    if (width == 0) break;
    const char c = rest[0];
    const bool ok = width == 1 && ascii::IsWord(c);
    out.push_back(ok ? c : '_');
    rest.remove_prefix(width);
  }
  return out;
}

namespace {

// Runs inside Stop, with start_mu held and running already 0. That is why it tests rule_enabled
// directly: RulesOn would be false by now and the families would stay registered.
void DeleteAllRuleMetrics() {
  State& s = S();
  if (!s.rule_enabled.load()) {
    s.log().Trace(
        "Not deleting all rule metrics because rule metrics are disabled or prom port is not "
        "started");
    return;
  }
  std::lock_guard lock(s.rule_mu);
  if (!s.registry) {
    s.log().Error("Prometheus registry not found");
    return;
  }
  if (!s.rule_counters || !s.rule_gauges) {
    s.log().Error("Mapping for storage of vecs for rule metrics are not initialized");
    return;
  }
  // The maps still own the vectors during these loops, so each reference stays valid after the
  // registry lets go of its pointer. Clearing the maps has to come last.
  for (const auto& [name, v] : *s.rule_counters) s.registry->Unregister(*v);
  for (const auto& [name, v] : *s.rule_gauges) s.registry->Unregister(*v);
  s.rule_counters.reset();
  s.rule_gauges.reset();
}

}  // namespace

void Start(runtime::Logger& logger, bool internal_metrics_enabled, bool rule_metrics_enabled) {
  State& s = S();
  // Stored before the running check, so a second Start still switches the logger although it
  // changes nothing else. Only the address is kept, so the logger must outlive its use here.
  s.logger.store(&logger, std::memory_order_release);
  std::lock_guard start(s.start_mu);
  int32_t idle = 0;
  // Only the call that moves running from 0 to 1 goes on. It stays 1 even if the server cannot
  // listen, which keeps counting and Exposition working without it.
  if (!s.running.compare_exchange_strong(idle, 1)) return;
  s.internal_enabled.store(internal_metrics_enabled);
  s.rule_enabled.store(rule_metrics_enabled);
  // Each start gets a fresh registry, but the traffic vectors put into it are the same ones as
  // before, so a counter that stood at 500 at Stop continues from 500.
  auto registry = std::make_shared<prom::Registry>();
  if (internal_metrics_enabled) {
    for (const auto& v : s.traffic.All()) {
      if (auto r = registry->Register(v); !r) {
        logger.Error("Failed to register following Prometheus vector: %s, err: %v", v->FQName(),
                     r.error());
      }
    }
  }
  {
    // Rule operations and Exposition read the registry under rule_mu, not start_mu, so publishing
    // it and the maps together here keeps them from seeing one without the other.
    std::lock_guard rules(s.rule_mu);
    s.registry = registry;
    if (rule_metrics_enabled) {
      s.rule_counters.emplace();
      s.rule_gauges.emplace();
    }
  }
  const int port = GetPromPort(runtime::env::ProcessVars(), logger);
  s.port.store(port);
  net::ServerOptions options;
  options.name = "promstats";
  // An out-of-range port wraps in this cast, 70000 to 4464, but the range check below returns
  // before the server is started, so the wrapped port is never opened.
  options.port = static_cast<uint16_t>(port);
  options.header_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(15);
  options.write_timeout = std::chrono::seconds(120);
  options.idle_timeout = std::chrono::seconds(60);
  s.server = std::make_unique<net::HttpServer>(options);
  // Every path answers with the exposition.
  s.server->Handle("", "/", [registry](const net::ServerRequest&, net::ServerResponse& resp) {
    resp.status = 200;
    resp.header.Set("Content-Type", prom::kTextContentType);
    resp.body = registry->Gather();
  });
  logger.Info(
      "Serving metrics in Prometheus format on port :%d. internalMetricsEnabled: %v, "
      "ruleMetricsEnabled: %v",
      port, internal_metrics_enabled, rule_metrics_enabled);
  if (port < 0 || port > 65535) {
    logger.Error("Failed to start internal Prometheus metrics server, err: %v",
                 Sprintf("listen tcp: address %d: invalid port", port));
    s.bound_port.store(0);
    return;
  }
  if (auto started = s.server->Start(); !started) {
    // Statistics are still counted; nobody can read them until the next start.
    logger.Error("Failed to start internal Prometheus metrics server, err: %v", started.error());
    s.bound_port.store(0);
    return;
  }
  s.bound_port.store(s.server->Port());
  logger.Warn(
      "The Prometheus exposition listens on every interface (:%d): anyone who reaches this host "
      "on that port can read the agent's statistics",
      s.server->Port());
}

void Stop() {
  State& s = S();
  {
    // Held until the server is gone and the rule families are removed, so a Start on another
    // thread waits and cannot have its new registry or maps cleared by this shutdown.
    std::lock_guard start(s.start_mu);
    int32_t on = 1;
    // Counting is switched off first, so new updates are turned away while the server winds down.
    // A second Stop finds 0 here and skips to the log line.
    if (s.running.compare_exchange_strong(on, 0)) {
      if (s.server) {
        // Open scrapes finish within the write time-out.
        s.server->Stop(std::chrono::seconds(120));
        s.server.reset();
      }
      s.bound_port.store(0);
      DeleteAllRuleMetrics();
    }
  }
  s.log().Info("Shut down agent for internal metrics in Prometheus format on port :%d",
               s.port.load());
}

bool Running() { return S().running.load() != 0; }

bool RuleMetricsEnabled() { return S().RulesOn(); }

namespace internal {
void ResetLoggerForTesting() { S().logger.store(nullptr, std::memory_order_release); }
void ResetTrafficForTesting() {
  const TrafficVecs& t = S().traffic;
  for (const auto& v : {t.incoming_lines, t.incoming_bytes, t.outgoing_lines, t.outgoing_bytes,
                        t.outgoing_uncompressed_bytes, t.outgoing_raw_bytes, t.outgoing_success,
                        t.outgoing_failure, t.outgoing_dropped}) {
    v->Reset();
  }
  t.open_files->Reset();
}
}  // namespace internal
int BoundPort() { return S().bound_port.load(); }

// Copies the pointer under the lock and renders outside it, so a long exposition does not hold up
// rule updates. Gives an empty string before the first Start; after Stop the last registry is
// still there, without its rule families.
std::string Exposition() {
  State& s = S();
  std::shared_ptr<prom::Registry> registry;
  {
    std::lock_guard rules(s.rule_mu);
    registry = s.registry;
  }
  return registry ? registry->Gather() : "";
}

void AddIncomingStats(std::string_view logical_source, double lines, double bytes) {
  State& s = S();
  if (!s.TrafficOn()) {
    s.log().Trace(
        "Not adding incoming stats because internal metrics are disabled or prom port is not "
        "started");
    return;
  }
  const std::string_view values[] = {logical_source};
  const double amounts[] = {lines, bytes};
  // One call on either member updates both families: amounts of {3, 120} add 3 to the lines and
  // 120 to the bytes of this source. A source that is not valid UTF-8 is not counted.
  s.traffic.incoming_lines->GroupAdd(values, amounts);
}

void AddOutgoingStats(std::string_view destination, std::string_view integration_name,
                      std::string_view logical_source, std::string_view data_type, double lines,
                      double bytes, double uncompressed_bytes, double raw_bytes) {
  State& s = S();
  if (!s.TrafficOn()) {
    s.log().Trace(
        "Not adding outgoing stats because internal metrics are disabled or prom port is not "
        "started");
    return;
  }
  // Follows the label order of MakeTraffic, not that of the parameters, where logical_source comes
  // before data_type.
  const std::string_view values[] = {destination, integration_name, data_type, logical_source};
  const double amounts[] = {lines, bytes, uncompressed_bytes, raw_bytes};
  s.traffic.outgoing_lines->GroupAdd(values, amounts);
}

void AddOutgoingStatus(bool success, std::string_view destination,
                       std::string_view integration_name) {
  State& s = S();
  if (!s.TrafficOn()) {
    s.log().Trace(
        "Not adding outgoing status because internal metrics are disabled or prom port is not "
        "started");
    return;
  }
  const std::string_view values[] = {destination, integration_name};
  auto& vec = success ? s.traffic.outgoing_success : s.traffic.outgoing_failure;
  if (auto c = vec->WithLabelValues(values)) c->Inc();
}

void AddOutgoingDropped(std::string_view destination, std::string_view integration_name,
                        std::string_view data_type, double lines) {
  State& s = S();
  if (!s.TrafficOn()) return;
  const std::string_view values[] = {destination, integration_name, data_type};
  // Counter::Add refuses a negative or NaN number of lines, which leaves the total as it was.
  if (auto c = s.traffic.outgoing_dropped->WithLabelValues(values)) c->Add(lines);
}

void IncrementOpenFiles(std::string_view file_path) {
  State& s = S();
  if (!s.TrafficOn()) {
    s.log().Trace(
        "Not incrementing open files because internal metrics are disabled or prom port is not "
        "started");
    return;
  }
  const std::string_view values[] = {file_path};
  if (auto g = s.traffic.open_files->WithLabelValues(values)) g->Inc();
}

// Closing a file lowers its gauge but keeps the series, so an opened and closed file remains
// exposed at 0. Opens and closes must use the same path text, or they land on different series.
void DecrementOpenFiles(std::string_view file_path) {
  State& s = S();
  if (!s.TrafficOn()) {
    s.log().Trace(
        "Not decrementing open files because internal metrics are disabled or prom port is not "
        "started");
    return;
  }
  const std::string_view values[] = {file_path};
  if (auto g = s.traffic.open_files->WithLabelValues(values)) g->Dec();
}

void AddRuleMetrics(const std::map<std::string, double>& stats, const StringMap& labels,
                    std::string_view name_override) {
  State& s = S();
  runtime::Logger& log = s.log();
  if (!s.RulesOn()) {
    log.Trace(
        "Not adding rule metrics because rule metrics are disabled or prom port is not started");
    return;
  }
  // Held for the whole batch, so looking up, registering and storing a family is one step to other
  // callers, and Stop cannot clear the maps halfway. A call that passed the check above just
  // before Stop finds them unset below and gives up.
  std::lock_guard lock(s.rule_mu);
  if (!s.registry) {
    log.Error("prometheus registry not found, cannot register rule metrics");
    return;
  }
  if (!s.rule_counters || !s.rule_gauges) {
    log.Error("mapping for storage of vecs for rule metrics are not initialized");
    return;
  }
  // The labels are a sorted map, so names come out in the same order however the caller built it.
  std::vector<std::string> label_names;
  for (const auto& [k, v] : labels) label_names.push_back(k);
  for (const auto& [stat, value] : stats) {
    auto type = GetStatType(stat);
    if (!type) {
      log.Error("Skipping processing following metric name %s and val %.2f, err: %v", stat, value,
                type.error());
      continue;
    }
    const std::string metric_name = GetMetricName(*type, name_override);
    // Counts and sums accumulate, the other types replace: reports of 5 and then 3 leave a "count"
    // at 8 but an "avg" at 3.
    const bool is_counter = type->stat_type == "count" || type->stat_type == "sum";
    auto refuse_name = [&] {
      log.Error(
          "Fail to format metric name because of invalid format, original metric name: %s, "
          "nameOverride: %s",
          type->short_name, name_override);
    };
    if (is_counter) {
      // Written as a negated comparison so that NaN, which fails every comparison, is caught as
      // well.
      if (!(value >= 0)) {
        // Counters only grow: a negative report would corrupt every rate computed from it.
        log.Error("Skipping negative value %.2f for counter %s with tags %v", value, metric_name,
                  labels);
        continue;
      }
      // Looking up an empty name is harmless: it is refused before anything is stored, so it never
      // matches and always reaches the check below.
      auto it = s.rule_counters->find(metric_name);
      if (it == s.rule_counters->end()) {
        if (metric_name.empty()) {
          refuse_name();
          continue;
        }
        auto vec = prom::NewCounterVec({std::string(kNamespace), "", metric_name, ""}, label_names);
        // Registered before it is stored, so a refused family leaves no entry and the next report
        // tries again. The name must be free across the whole registry: "x_a.count" and the gauge
        // "x.a_count" both become x_a_count, and whichever comes second is refused.
        if (auto r = s.registry->Register(vec); !r) {
          log.Error(
              "Fail to register new counter vector of stat: %s, metricName: %s and tags: "
              "%v, err: %v",
              stat, metric_name, labels,
              Errorf("failed to register following Prometheus vector: %s, err: %v", metric_name,
                     r.error()));
          continue;
        }
        if (log.TraceOn()) {
          log.Trace("Registered new counter vec for stat %s with name %s and dimensions %v", stat,
                    metric_name, label_names);
        }
        it = s.rule_counters->emplace(metric_name, std::move(vec)).first;
      }
      // The first report of a name fixes its label names. If that had only "host" and a later one
      // brings "host" and "rule", the later one gets an error here and is skipped, while the other
      // statistics of the batch go on.
      auto series = it->second->GetMetricWith(labels);
      if (!series) {
        log.Error("Cannot get counter for counter vector of stat: %s, tags: %v, err: %v", stat,
                  labels, series.error());
        continue;
      }
      log.Trace("Adding %.2f to counter %s with tags %v", value, metric_name, labels);
      (*series)->Add(value);
    } else {
      // Gauges take any value, negative ones and NaN included, so there is no check like the one
      // for counters.
      auto it = s.rule_gauges->find(metric_name);
      if (it == s.rule_gauges->end()) {
        if (metric_name.empty()) {
          refuse_name();
          continue;
        }
        auto vec = prom::NewGaugeVec({std::string(kNamespace), "", metric_name, ""}, label_names);
        if (auto r = s.registry->Register(vec); !r) {
          log.Error(
              "Fail to register new gauge vector of stat: %s, metricName: %s and tags: %v, "
              "err: %v",
              stat, metric_name, labels,
              Errorf("failed to register following Prometheus vector: %s, err: %v", metric_name,
                     r.error()));
          continue;
        }
        if (log.TraceOn()) {
          log.Trace("Registered new gauge vec for stat %s with name %s and dimensions %v", stat,
                    metric_name, label_names);
        }
        it = s.rule_gauges->emplace(metric_name, std::move(vec)).first;
      }
      auto series = it->second->GetMetricWith(labels);
      if (!series) {
        log.Error("Cannot get gauge for gauge vector of stat: %s, tags: %v, err: %v.", stat, labels,
                  series.error());
        continue;
      }
      // A gauge reports the statistic of the last interval: it is set, not accumulated.
      log.Trace("Setting gauge %s with tags %v to %.2f", metric_name, labels, value);
      (*series)->Set(value);
    }
  }
}

// Needs the same override and exact label set as the AddRuleMetrics call that made the series,
// since both functions derive the metric name from them in the same way. Only the series goes; its
// family stays registered, and a later report for these labels starts a new one from 0.
void DeleteLabels(std::span<const std::string> stat_names, std::string_view name_override,
                  const StringMap& labels) {
  State& s = S();
  runtime::Logger& log = s.log();
  if (!s.RulesOn()) {
    log.Trace(
        "Not deleting rule metrics labels because rule metrics are disabled or prom port is not "
        "started");
    return;
  }
  std::lock_guard lock(s.rule_mu);
  if (!s.registry) {
    log.Error("Prometheus registry not found");
    return;
  }
  if (!s.rule_counters || !s.rule_gauges) {
    log.Error("Mapping for storage of vecs for rule metrics are not initialized");
    return;
  }
  for (const auto& stat : stat_names) {
    auto type = GetStatType(stat);
    if (!type) {
      log.Trace("Skipping deleting following stat %s and label %v, err: %v", stat, labels,
                type.error());
      continue;
    }
    const std::string metric_name = GetMetricName(*type, name_override);
    bool deleted = false;
    // Must match the counter test in AddRuleMetrics, or the lookup would search the wrong map and
    // find nothing to delete.
    if (type->stat_type == "count" || type->stat_type == "sum") {
      auto it = s.rule_counters->find(metric_name);
      if (it == s.rule_counters->end()) {
        log.Trace("Counter vector for stat %s not found, cannot delete labels", stat);
        continue;
      }
      deleted = it->second->Delete(labels);
    } else {
      auto it = s.rule_gauges->find(metric_name);
      if (it == s.rule_gauges->end()) {
        log.Trace("Gauge vector for stat %s not found, cannot delete labels", stat);
        continue;
      }
      deleted = it->second->Delete(labels);
    }
    if (deleted) {
      log.Trace("Deleted labels %v for metric name %s", labels, stat);
    } else {
      log.Trace("No matching labels found in stat %s and labels %v", stat, labels);
    }
  }
}

}  // namespace fq::metrics::promstats
