/*
 * Holds environment settings in a lockable name-to-value table that starts with each listed name
 * present and empty. The process-wide instance copies the environment once, and reads through it
 * see that copy plus whatever Set stored later. Readers share the lock and a writer takes it
 * alone. Lookup goes around the table to the live environment, and TableOrProcess joins the two,
 * with a non-empty table value winning.
 */
#include "fq/runtime/env.h"

#include <array>
#include <cstdlib>
#include <mutex>

namespace fq::runtime {
namespace {

// The size has to follow the list: too small does not compile, and too large leaves empty names at
// the end, which the constructor would add as an entry.
constexpr std::array<std::string_view, 112> kVarNames = {
    "FQ_AGENT_MODE",
    "FQ_AGENT_STATS_COLLECT_GC_INFO",
    "FQ_AGGREGATOR_DESTINATION",
    "FQ_AGGREGATOR_ENABLE_SOURCE_MAPPING_PERSISTENCE",
    "FQ_AGGREGATOR_INSECURE",
    "FQ_AGGREGATOR_LISTEN_PORT",
    "FQ_AGGREGATOR_RETRY_INTERVAL",
    "FQ_AGGREGATOR_SRC_MAP_PATH",
    "FQ_AGGREGATOR_SRC_MAP_PATH_FLUSH_INTERVAL_SECONDS",
    "FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL",
    "FQ_AGGREGATOR_TEST_RELOAD_DURATION",
    "FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL",
    "FQ_AGGREGATOR_TLS_CA_FILE",
    "FQ_AGGREGATOR_TLS_CERT_FILE",
    "FQ_ARCHIVER_DESTINATION",
    "FQ_ARCHIVER_DISK_CONSUMPTION_SIZE_LIMIT",
    "FQ_ARCHIVER_DUMP_FOLDER",
    "FQ_ARCHIVER_ENTRY_CHECK_INTERVAL",
    "FQ_ARCHIVER_PORT",
    "FQ_ARCHIVER_READ_BATCH_SIZE",
    "FQ_ARCHIVER_RETRY_INTERVAL",
    "FQ_BACKEND_DISABLED",
    "FQ_CLUSTERING_ALGO",
    "FQ_CLUSTER_RETIRE_INTERVAL",
    "FQ_COMPACTOR_DATA_DIR",
    "FQ_COMPACTOR_INSECURE",
    "FQ_COMPACTOR_PORT",
    "FQ_COMPACTOR_TLS_CERT_FILE",
    "FQ_COMPACTOR_TLS_KEY_FILE",
    "FQ_COMPACTOR_TOKEN",
    "FQ_COMPACT_SERVICE_ENDPOINT",
    "FQ_COMPACT_SERVICE_TLS_CA_FILE",
    "FQ_CONF_CHECK_INTERVAL",
    "FQ_CONF_PATH",
    "FQ_CUSTOM_TAGS",
    "FQ_DEFAULT_SUPPRESSION_WINDOW",
    "FQ_DISABLE_API_TLS_VERIFICATION",
    "FQ_DISABLE_BUFFERED_SEPARATOR",
    "FQ_DISABLE_CONF_RELOAD",
    "FQ_DISABLE_ORPHANED_LINES_CHECK",
    "FQ_DISCOVERY_INTERVAL",
    "FQ_ENABLE_BUFFER_TRACKING_FOR_CURSOR",
    "FQ_ENABLE_CUSTOM_LABELS",
    "FQ_ENABLE_FORWARD_ROUTINE",
    "FQ_ENABLE_FSNOTIFY",
    "FQ_ENABLE_PARENT_K8S_CONTROLLER_DISCOVERY",
    "FQ_ENABLE_SEGMENT_TRACKING",
    "FQ_ENABLE_TRAFFIC_TRACER",
    "FQ_FATAL_SELF_LOG_FLUSH_SLEEP",
    "FQ_FILE_TAILER_BUFFER_SIZE",
    "FQ_FORGET_FILE_AFTER",
    "FQ_FQPORT_BUFFER_SIZE",
    "FQ_FRESH_FILE_AGE_LIMIT",
    "FQ_HISTOGRAM_EVICTION_INTERVAL",
    "FQ_HOSTED_AGENT",
    "FQ_HOST_OVERRIDE",
    "FQ_INIT_HISTOGRAM_FROM_BACKEND",
    "FQ_K8S_NODE_NAME",
    "FQ_K8S_RESOURCE_NAMESPACE",
    "FQ_KAFKA_COMMIT_INTERVAL",
    "FQ_KAFKA_MAX_BYTES",
    "FQ_KAFKA_QUEUE_CAPACITY",
    "FQ_LEADER_ELECTION_ENABLED",
    "FQ_LOGPIPE_CHAN_SIZE",
    "FQ_LOG_BUFFER_FLUSH_INTERVAL",
    "FQ_LOG_BUFFER_SIZE",
    "FQ_LOG_FORWARD_DATA_TYPE",
    "FQ_LOG_OBJECT_POOL_ENABLED",
    "FQ_LOG_PIPE_MODE",
    "FQ_MAX_CLUSTER_SAMPLE_BYTE_SIZE",
    "FQ_MAX_FILES_PER_GLOB_PATH",
    "FQ_MAX_HISTOGRAMS_PER_PROCESSOR",
    "FQ_MAX_SEEK_SIZE",
    "FQ_NATS_AGENT_NAME",
    "FQ_ONBOARDING_OFFSET_DURATION",
    "FQ_ONBOARDING_SOURCE_WAIT_INTERVAL_SECONDS",
    "FQ_PATTERN_GROUP_EVICTION_INTERVAL",
    "FQ_PER_SOURCE_PARALLEL_ROUTING",
    "FQ_PORT_LISTENER_BUFFER_SIZE",
    "FQ_PROM_PORT",
    "FQ_PUBLIC_DOMAINS_ID",
    "FQ_PUSHER_PARALLELIZATION_FACTOR",
    "FQ_RECORDING_INTERVAL",
    "FQ_ROUTER_CONF_TEST_MAX_DUR_BETWEEN_LOGS",
    "FQ_ROUTER_PER_SRC_BUFFER_SIZE",
    "FQ_SELF_CONFIG_CHECK_INTERVAL",
    "FQ_SELF_LOG_BUFFER_SIZE",
    "FQ_SELF_PPROF_BUCKET",
    "FQ_SELF_PPROF_INTERVAL",
    "FQ_SELF_PPROF_PROFILERS",
    "FQ_SERVICE_DNS_REQUIRED",
    "FQ_SKIP_CONF_DOWNLOAD",
    "FQ_SKIP_FSM",
    "FQ_SKIP_K8S_TLS_VERIFY",
    "FQ_SOURCE_DISCOVERY_INTERVAL",
    "FQ_SUPPRESSION_MODE",
    "FQ_TOTAL_SEEK_CAPACITY",
    "FQ_TRACE_FILES",
    "FQ_V3_ALWAYS_COPY_LINK",
    "FQ_V3_ENABLE_STACK_TRACE_PRINT",
    "FQ_V3_GRAPH_DOT_FILE_PATH",
    "FQ_V3_STACK_TRACE_PRINT_INTERVAL",
    "FQ_WORKFLOWS",
    "FQ_WORKFLOW_PREFIXES",
    "FQ_WRITER_BUFFER_RESET_ENABLED",
    "LOGGEN_STORE_PORT",
    "PEER_CACHE_LABEL_SELECTOR",
    "PEER_CACHE_PORT",
    "PEER_CACHE_SELF_IP",
    "PROFILER_LISTEN_ADDRESS",
    "PROFILER_PORT",
    "STORE_PORT",
};

}  // namespace

std::span<const std::string_view> VarNames() { return kVarNames; }

// Each listed name gets an entry up front, which gives FromEnvironment its keys to walk and makes
// size() count names that are unset too.
Vars::Vars() {
  entries_.reserve(kVarNames.size());
  for (std::string_view name : kVarNames) entries_.emplace(std::string(name), std::string());
}

Vars Vars::FromEnvironment() {
  Vars vars;
  for (auto& [name, value] : vars.entries_) {
    const char* v = std::getenv(name.c_str());
    // An unset variable and one set to nothing both end up as "", so the table cannot tell them
    // apart; Lookup can.
    value = v == nullptr ? "" : v;
  }
  return vars;
}

// Written by hand because a shared_mutex cannot be copied. Only the source is locked, since no
// other thread can see the new object yet; it starts with a mutex of its own.
Vars::Vars(const Vars& other) {
  std::shared_lock lock(other.mu_);
  entries_ = other.entries_;
}

Vars& Vars::operator=(const Vars& other) {
  if (this == &other) return *this;
  std::unordered_map<std::string, std::string> copy;
  {
    // The source's lock is released before this object's is taken. Holding both could deadlock
    // when one thread runs a = b while another runs b = a.
    std::shared_lock lock(other.mu_);
    copy = other.entries_;
  }
  std::unique_lock lock(mu_);
  entries_ = std::move(copy);
  return *this;
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later Set.
std::string Vars::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? std::string() : it->second;
}

bool Vars::IsEnabled(std::string_view name) const { return Get(name) == "1"; }

void Vars::Set(std::string_view name, std::string_view value) {
  std::unique_lock lock(mu_);
  // A name outside the list is accepted and from then on is found by Get and visited by ForEach.
  entries_[std::string(name)] = std::string(value);
}

void Vars::ForEach(
    const std::function<void(std::string_view name, std::string_view value)>& visit) const {
  // The lock is held through all the visits, so the visitor must not call back into this table:
  // Set would wait for a lock its own thread holds. The views it receives point into the entries
  // and must be copied to be kept.
  std::shared_lock lock(mu_);
  for (const auto& [name, value] : entries_) visit(name, value);
}

std::size_t Vars::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

namespace env {

Vars& ProcessVars() {
  // A function-local static is built on the first call, even when that call comes from another
  // file's static initialisation, and concurrent first calls wait for it.
  static Vars vars = Vars::FromEnvironment();
  return vars;
}

namespace {
// Fills the table during static initialisation, so a later change of the process environment
// is never seen through it.
[[maybe_unused]] const bool kFilledAtStart = (ProcessVars(), true);
}  // namespace

std::optional<std::string> Lookup(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string TableOrProcess(const Vars& vars, const char* name) {
  // An empty table value counts as not set. A variable that is "x" in the process environment
  // therefore still reads as "x" after Set(name, "").
  if (std::string v = vars.Get(name); !v.empty()) return v;
  return Lookup(name).value_or("");
}

}  // namespace env
}  // namespace fq::runtime
