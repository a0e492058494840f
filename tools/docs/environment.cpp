// The environment page: every name of the agent's settings table (runtime/env.cpp), in the
// table's order, then the variables that components read straight from the process
// environment. The table holds only names; what each does and its default are written here, one
// entry per name, and a name of the table without an entry shows as undocumented (the pages
// test fails on it).
#include "tools/docs/environment.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fq/runtime/env.h"
#include "tools/docs/pages.h"
#include "tools/docs/text.h"

namespace fq::docs {
namespace {

// Builds the Markdown page on environment variables from three hand-written maps and the names in
// runtime::VarNames(). EnvironmentPage joins fixed prose with one table per map, each drawn by
// Rows, which looks up the names it is handed. The settings table takes its names and their order
// from VarNames, while the other two tables are named and described by their own maps.
// UndocumentedTableVariables and DocumentedVariables give out names as plain lists, so that they
// can be compared without parsing the page. The maps are built at first use and are constant from
// then on.
struct Var {
  // Free text for the page's reader: nothing here compares it with the value the agent really
  // uses, so when a default changes in a component it has to be changed here by hand. Its spelling
  // also decides how it is shown, because Rows looks for a space or a backtick in it.
  std::string def;     // "" when there is none to name
  // Markdown, so backticks and links such as `[operations](operations.md)` can be used. It lands
  // in one row of a table, which leaves no room for lists or paragraphs.
  std::string effect;  // what the variable does
};

// A switch that is on only with the exact value "1".
const std::string kOn = "on only with `1`";
// Shared by the entries of names that are in the table but have no effect. Such an entry still
// counts as documented, so UndocumentedTableVariables does not return it. Nothing here notices
// when a component starts to read the variable; its entry must then get a real text. The string is
// copied into the map at the first call of TableVars, so that call must not come from another
// file's static initialiser, which might run before this string is constructed.
const std::string kUnread =
    "Listed in the settings table and reported with it, but read by no component of this "
    "build.";

// Holds the texts for the names of the settings table, keyed by the exact name. Rows looks entries
// up here for the page, and UndocumentedTableVariables tests for their presence. The key must
// match the name in VarNames letter for letter: a misspelt key leaves the real name undocumented
// and its own text without a row on the page.
const std::map<std::string, Var>& TableVars() {
  // Each entry is the name, then the default, then the effect. The last two are both strings, so
  // swapping them compiles and shows up only on the page. Long effects are split into adjacent
  // literals that the compiler joins with nothing between them, so each piece needs its own
  // trailing space. A name entered twice also compiles, but the map keeps just one of the two
  // texts.
  static const std::map<std::string, Var> vars = {
      {"FQ_AGENT_MODE",
       {"",
        "The agent's mode: `aggregator`, `archiver` or `compactor` (any case); anything else "
        "runs the ordinary agent, which becomes a processor when `FQ_AGGREGATOR_DESTINATION` "
        "is set. Each mode refuses to start without its own settings."}},
      {"FQ_AGENT_STATS_COLLECT_GC_INFO",
       {"", "With `1`, the agent's own statistics include memory-management figures."}},
      {"FQ_AGGREGATOR_DESTINATION",
       {"",
        "Address of the aggregator a processor sends its partial aggregates to; setting it "
        "makes the agent a processor."}},
      {"FQ_AGGREGATOR_ENABLE_SOURCE_MAPPING_PERSISTENCE",
       {"",
        "With `1`, an aggregator keeps its map of sources in the file "
        "`FQ_AGGREGATOR_SRC_MAP_PATH` across restarts."}},
      {"FQ_AGGREGATOR_INSECURE",
       {"",
        "With `1`, an aggregator without `FQ_AGGREGATOR_TOKEN` serves processors without "
        "authentication instead of refusing to start."}},
      {"FQ_AGGREGATOR_LISTEN_PORT",
       {"", "Port of an aggregator's RPC service; required in aggregator mode."}},
      {"FQ_AGGREGATOR_RETRY_INTERVAL",
       {"90s", "Duration between a processor's attempts to reach its aggregator."}},
      {"FQ_AGGREGATOR_SRC_MAP_PATH",
       {"",
        "File of the persisted source map; required with "
        "`FQ_AGGREGATOR_ENABLE_SOURCE_MAPPING_PERSISTENCE`."}},
      {"FQ_AGGREGATOR_SRC_MAP_PATH_FLUSH_INTERVAL_SECONDS",
       {"5", "Seconds between two writes of the persisted source map."}},
      {"FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL",
       {"30s",
        "Duration between two sends of a processor's whole source set to its "
        "aggregator."}},
      {"FQ_AGGREGATOR_TEST_RELOAD_DURATION",
       {"",
        "For tests: a duration after which the process ends, to test a crash and "
        "restart."}},
      {"FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL",
       {"",
        "For tests: a duration at which a processor's sends to the aggregator fail on "
        "purpose."}},
      {"FQ_AGGREGATOR_TLS_CA_FILE",
       {"", "Certificate authorities a processor verifies an `https://` aggregator with."}},
      {"FQ_AGGREGATOR_TLS_CERT_FILE",
       {"",
        "Certificate of an aggregator's listener; with `FQ_AGGREGATOR_TLS_KEY_FILE` (both "
        "or neither) the listener speaks TLS."}},
      {"FQ_ARCHIVER_DESTINATION", {"", kUnread}},
      {"FQ_ARCHIVER_DISK_CONSUMPTION_SIZE_LIMIT",
       {"",
        "Most disk an archiver's staged batches may take, as a size (`10GB`); an invalid "
        "value is warned about."}},
      {"FQ_ARCHIVER_DUMP_FOLDER",
       {"/var/fernquill/archiver",
        "Folder an archiver stages received batches in, and where "
        "archive writers keep their files."}},
      {"FQ_ARCHIVER_ENTRY_CHECK_INTERVAL",
       {"60s", "Duration between an archiver's checks of its staged entries."}},
      {"FQ_ARCHIVER_PORT", {"", "Port of an archiver's HTTP listener; required in archiver mode."}},
      {"FQ_ARCHIVER_READ_BATCH_SIZE", {"1000", "Staged entries an archiver reads at once."}},
      {"FQ_ARCHIVER_RETRY_INTERVAL", {"", kUnread}},
      {"FQ_BACKEND_DISABLED",
       {"",
        "With `1`, the local mode: the configuration comes from the file (`-c` or "
        "`FQ_CONF_PATH`) and the agent talks to no backend, so it needs no API key."}},
      {"FQ_CLUSTERING_ALGO",
       {"",
        "With `distance`, pattern clustering in workflow runs compares lines by edit "
        "distance."}},
      {"FQ_CLUSTER_RETIRE_INTERVAL",
       {"", "Duration after which a workflow run's clustering drops a pattern it has not seen."}},
      {"FQ_COMPACTOR_DATA_DIR",
       {"", "Existing folder a compactor works in; required in compactor mode."}},
      {"FQ_COMPACTOR_INSECURE",
       {"", "With `1`, the compaction service and its clients run without authentication."}},
      {"FQ_COMPACTOR_PORT", {"", "Port of a compactor's RPC service; required in compactor mode."}},
      {"FQ_COMPACTOR_TLS_CERT_FILE",
       {"", "Certificate of a compactor's listener (with `FQ_COMPACTOR_TLS_KEY_FILE`)."}},
      {"FQ_COMPACTOR_TLS_KEY_FILE", {"", "Private key of a compactor's listener."}},
      {"FQ_COMPACTOR_TOKEN", {"", "Token a compactor requires, and its clients send."}},
      {"FQ_COMPACT_SERVICE_ENDPOINT",
       {"",
        "Address of the compaction service; when set, archive destinations send their "
        "records to it."}},
      {"FQ_COMPACT_SERVICE_TLS_CA_FILE",
       {"", "Certificate authorities the compaction clients verify the service with."}},
      {"FQ_CONF_CHECK_INTERVAL",
       {"60s",
        "Duration between two checks of the configuration for a new version; a value "
        "that is not a positive duration is warned about and the default used."}},
      {"FQ_CONF_PATH", {"", "Configuration file of the local mode, when `-c` names none."}},
      {"FQ_CUSTOM_TAGS",
       {"",
        "Attributes added to what the agent reports, as `name:value` pairs separated by "
        "`|`; a pair replaces an attribute of the same name."}},
      {"FQ_DEFAULT_SUPPRESSION_WINDOW", {"", "Suppression window of notifications that set none."}},
      {"FQ_DISABLE_API_TLS_VERIFICATION",
       {"", "With `1`, the backend's certificate is not verified."}},
      {"FQ_DISABLE_BUFFERED_SEPARATOR",
       {"",
        "With `1`, file and network inputs hand on each line as it is read, without "
        "holding back a record that may continue."}},
      {"FQ_DISABLE_CONF_RELOAD",
       {"", "With `1`, the agent never reloads its configuration while it runs."}},
      {"FQ_DISABLE_ORPHANED_LINES_CHECK",
       {"",
        "With `1`, pattern clustering skips its check of lines that belong to no "
        "record."}},
      {"FQ_DISCOVERY_INTERVAL", {"", kUnread}},
      {"FQ_ENABLE_BUFFER_TRACKING_FOR_CURSOR",
       {"",
        "With `1`, a file's cursor never passes a record the input still holds, even "
        "without persisted cursors."}},
      {"FQ_ENABLE_CUSTOM_LABELS",
       {"", "With `1`, metrics sent to the backend carry their custom labels."}},
      {"FQ_ENABLE_FORWARD_ROUTINE",
       {"",
        "With `1`, a file input hands its lines on from a task of its own (a task more "
        "per file)."}},
      {"FQ_ENABLE_FSNOTIFY",
       {"",
        "With `1`, file inputs also follow file-system notifications (a task more per "
        "file)."}},
      {"FQ_ENABLE_PARENT_K8S_CONTROLLER_DISCOVERY",
       {"",
        "With `1`, Kubernetes sources and enrichments also name a pod's owning "
        "controller (deployment, daemon set, ...)."}},
      {"FQ_ENABLE_SEGMENT_TRACKING", {"", kUnread}},
      {"FQ_ENABLE_TRAFFIC_TRACER",
       {"",
        "With `1`, the agent watches the cluster's DNS service address for the traffic "
        "input."}},
      {"FQ_FATAL_SELF_LOG_FLUSH_SLEEP",
       {"100ms",
        "Pause before a fatal error ends the process, so the last log lines are "
        "written."}},
      {"FQ_FILE_TAILER_BUFFER_SIZE",
       {"1000", "Lines a file input buffers between reading and processing."}},
      {"FQ_FORGET_FILE_AFTER",
       {"1h",
        "Duration after which a file that has not changed is no longer followed; a "
        "document's setting wins."}},
      {"FQ_FQPORT_BUFFER_SIZE", {"2000", "Items a port listener queues before its readers wait."}},
      {"FQ_FRESH_FILE_AGE_LIMIT",
       {"",
        "A duration: a new file modified within it is read from its start instead of "
        "its end."}},
      {"FQ_HISTOGRAM_EVICTION_INTERVAL",
       {"5m",
        "Duration after which log-to-metric and ratio nodes drop a histogram that has "
        "seen nothing."}},
      {"FQ_HOSTED_AGENT",
       {"",
        "With `1`, an S3 output with a role but without keys assumes the role as the "
        "hosted agent's user."}},
      {"FQ_HOST_OVERRIDE",
       {"the host's name", "The host name the agent reports and tags its data with."}},
      {"FQ_INIT_HISTOGRAM_FROM_BACKEND",
       {"",
        "With `1`, histograms start from the statistics the backend holds for their "
        "source."}},
      {"FQ_K8S_NODE_NAME", {"the host's name", "Name of the Kubernetes node the agent runs on."}},
      {"FQ_K8S_RESOURCE_NAMESPACE",
       {"the pod's namespace",
        "Namespace of the agent's Kubernetes resources (events, the "
        "leader lease)."}},
      {"FQ_KAFKA_COMMIT_INTERVAL",
       {"", "Duration between two commits of a Kafka input's offsets."}},
      {"FQ_KAFKA_MAX_BYTES", {"1048576", "Most bytes a Kafka input fetches at once."}},
      {"FQ_KAFKA_QUEUE_CAPACITY",
       {"100", "Most records a Kafka input takes from its client at once."}},
      {"FQ_LEADER_ELECTION_ENABLED",
       {"",
        "With `1`, agents of one Kubernetes deployment elect a leader for the work only "
        "one of them does."}},
      {"FQ_LOGPIPE_CHAN_SIZE",
       {"",
        "Above 0: a workflow run's log pipes each run in a task of their own with a "
        "queue of this many lines."}},
      {"FQ_LOG_BUFFER_FLUSH_INTERVAL",
       {"5s",
        "Flush interval of the graph's item buffers, when the document's "
        "`item_buffer_flush_interval` is not set."}},
      {"FQ_LOG_BUFFER_SIZE",
       {"1MiB",
        "Size limit of the graph's item buffers (at most 1 MiB), when the document's "
        "`item_buffer_max_byte_limit` is not set; in workflow runs, the size of the log "
        "buffer (256 KiB by default)."}},
      {"FQ_LOG_FORWARD_DATA_TYPE",
       {"", "With `byte` (any case), workflow log forwarders send raw bytes."}},
      {"FQ_LOG_OBJECT_POOL_ENABLED",
       {"", "With `1`, workflow runs reuse their log records from a pool."}},
      {"FQ_LOG_PIPE_MODE",
       {"",
        "With `sync`, a workflow run's log pipes run their processors in the caller's "
        "task."}},
      {"FQ_MAX_CLUSTER_SAMPLE_BYTE_SIZE",
       {"", "Most bytes of a pattern's sample line in workflow runs."}},
      {"FQ_MAX_FILES_PER_GLOB_PATH",
       {"100", "Most files one path pattern of a file input follows."}},
      {"FQ_MAX_HISTOGRAMS_PER_PROCESSOR", {"", "Most histograms one workflow processor keeps."}},
      {"FQ_MAX_SEEK_SIZE",
       {"80 % of `FQ_TOTAL_SEEK_CAPACITY`", "Most bytes one file is read ahead at a time."}},
      {"FQ_NATS_AGENT_NAME",
       {"",
        "Name of this agent among the agents that share a NATS input's subjects; the "
        "number after its last `-` picks the subjects it reads."}},
      {"FQ_ONBOARDING_OFFSET_DURATION",
       {"",
        "How long after its activation the backend still counts an agent as "
        "onboarding."}},
      {"FQ_ONBOARDING_SOURCE_WAIT_INTERVAL_SECONDS",
       {"10", "Seconds an onboarding agent waits for its sources."}},
      {"FQ_PATTERN_GROUP_EVICTION_INTERVAL",
       {"5m",
        "Duration after which a log-to-pattern node drops a group that has seen "
        "nothing."}},
      {"FQ_PER_SOURCE_PARALLEL_ROUTING",
       {"on",
        "With `0`, a workflow run routes every source's lines in one shared task "
        "instead of one task per source."}},
      {"FQ_PORT_LISTENER_BUFFER_SIZE",
       {"1000", "Items a TCP destination queues before its senders."}},
      {"FQ_PROM_PORT",
       {"8087",
        "Port of the Prometheus page. It serves only while the running document asks "
        "for it: a graph document with `internal_prom_stats_enabled`, a workflow "
        "document with that or `rule_metrics_prom_stats_enabled` (see "
        "[operations](operations.md))."}},
      {"FQ_PUBLIC_DOMAINS_ID", {"", kUnread}},
      {"FQ_PUSHER_PARALLELIZATION_FACTOR",
       {"5", "Connections of a TCP destination whose document sets no `pool_size`."}},
      {"FQ_RECORDING_INTERVAL", {"60s", "Interval of the rule metrics that workflow runs record."}},
      {"FQ_ROUTER_CONF_TEST_MAX_DUR_BETWEEN_LOGS",
       {"",
        "In configuration-test mode, a workflow run ends the test once no line has "
        "arrived for this duration."}},
      {"FQ_ROUTER_PER_SRC_BUFFER_SIZE", {"1000", "Lines a workflow run queues per source."}},
      {"FQ_SELF_CONFIG_CHECK_INTERVAL",
       {"5m", "Duration between two fetches of the agent's own settings from the backend."}},
      {"FQ_SELF_LOG_BUFFER_SIZE", {"1000", "Lines of the agent's own log queued for the backend."}},
      {"FQ_SELF_PPROF_BUCKET", {"", kUnread}},
      {"FQ_SELF_PPROF_INTERVAL", {"", kUnread}},
      {"FQ_SELF_PPROF_PROFILERS", {"", kUnread}},
      {"FQ_SERVICE_DNS_REQUIRED",
       {"",
        "With `1`, the compaction service's name must resolve before it is used; with "
        "the traffic tracer, any value makes the DNS service required."}},
      {"FQ_SKIP_CONF_DOWNLOAD",
       {"", "With `1`, the agent does not download its configuration from the backend."}},
      {"FQ_SKIP_FSM",
       {"",
        "With `1`, pattern clustering in workflow runs prepares lines with regular "
        "expressions instead of its compiled scanner."}},
      {"FQ_SKIP_K8S_TLS_VERIFY", {"", kUnread}},
      {"FQ_SOURCE_DISCOVERY_INTERVAL",
       {"5s",
        "Duration between two discoveries of sources (at least 1s); a document's "
        "`source_discovery_interval` wins."}},
      {"FQ_SUPPRESSION_MODE", {"", "How notifications of the same kind are suppressed."}},
      {"FQ_TOTAL_SEEK_CAPACITY", {"5MiB", "Most bytes all file inputs read ahead at a time."}},
      {"FQ_TRACE_FILES",
       {"", "Source files whose trace lines the agent's log writes, separated by commas."}},
      {"FQ_V3_ALWAYS_COPY_LINK",
       {"", "With `1`, every link of a graph copies the items it passes."}},
      {"FQ_V3_ENABLE_STACK_TRACE_PRINT",
       {"",
        "With `1` and trace logging on, the graph logs every task's stack at an "
        "interval."}},
      {"FQ_V3_GRAPH_DOT_FILE_PATH",
       {"", "File the running graph is drawn into, in the DOT language."}},
      {"FQ_V3_STACK_TRACE_PRINT_INTERVAL", {"1s", "Interval of `FQ_V3_ENABLE_STACK_TRACE_PRINT`."}},
      {"FQ_WORKFLOWS",
       {"",
        "Names of the workflows to run, separated by `:`; with neither this nor "
        "`FQ_WORKFLOW_PREFIXES`, all of them."}},
      {"FQ_WORKFLOW_PREFIXES", {"", "Name prefixes of the workflows to run, separated by `:`."}},
      {"FQ_WRITER_BUFFER_RESET_ENABLED",
       {"", "With `1`, archive writers give back their buffers' memory after each file."}},
      {"LOGGEN_STORE_PORT", {"", kUnread}},
      {"PEER_CACHE_LABEL_SELECTOR", {"", kUnread}},
      {"PEER_CACHE_PORT", {"", kUnread}},
      {"PEER_CACHE_SELF_IP", {"", kUnread}},
      {"PROFILER_LISTEN_ADDRESS",
       {"127.0.0.1",
        "Address of the profiling server; another address is warned about, since "
        "anyone who reaches it can read the agent's memory."}},
      {"PROFILER_PORT", {"6060", "Port of the profiling server (started with `-p`)."}},
      {"STORE_PORT",
       {"",
        "Port of the local statistics server (`0` picks a free port); see "
        "[operations](operations.md)."}},
  };
  // The reference stays valid until the program ends, because the map is a static local. C++
  // initialises it once even if several threads make the first call together, and as it is const
  // afterwards, readers need no lock.
  return vars;
}

// Read straight from the process environment when used, outside the table.
const std::map<std::string, Var>& ProcessVars() {
  // These names have their own map because they are not taken from VarNames: the keys here are the
  // list of names itself. An entry left out is therefore not shown as undocumented, it is simply
  // absent from the page. When a variable moves into the settings table its entry has to move to
  // TableVars, or the page would show it twice, once as undocumented.
  static const std::map<std::string, Var> vars = {
      {"FERNQUILL_AS_DOCKER",
       {"",
        "Set (to anything): the agent runs as in a container, without a service manager, "
        "and writes its log to standard output."}},
      {"FQ_AGGREGATOR_TLS_KEY_FILE",
       {"", "Private key of an aggregator's listener (with `FQ_AGGREGATOR_TLS_CERT_FILE`)."}},
      {"FQ_AGGREGATOR_TOKEN",
       {"",
        "Token an aggregator requires and its processors send; an aggregator refuses to "
        "start without it unless `FQ_AGGREGATOR_INSECURE=1`."}},
      {"FQ_API_ENDPOINT", {"https://api.fernquill.example", "Address of the backend."}},
      {"FQ_API_KEY",
       {"", "The agent's key for the backend; required unless `FQ_BACKEND_DISABLED=1`."}},
      {"FQ_ARCHIVER_TOKEN", {"", "Token an archiver requires of the outputs that send to it."}},
      {"FQ_ARCHIVE_FLUSH_INTERVAL",
       {"30m",
        "Duration after which an archive output writes what it holds, when the "
        "document's `archive_flush_interval` is not set."}},
      {"FQ_ARCHIVE_MAX_BYTE_LIMIT",
       {"16MiB",
        "Size at which an archive output writes what it holds (at most 16 MiB), when "
        "the document's `archive_max_byte_limit` is not set."}},
      {"FQ_CLUSTER_AGENT",
       {"",
        "With `1`, the agent counts as a cluster agent when workflows are picked for "
        "it."}},
      {"FQ_CONFIG_TEST_PERIOD",
       {"",
        "A duration: the agent runs as a configuration test for that long and then "
        "ends (see [operations](operations.md))."}},
      {"FQ_MODE",
       {"",
        "The backend's deployment (`staging`, `local`, ...); with `local` the console "
        "log is coloured."}},
      {"FQ_ORG_ID", {"", "The organisation the agent belongs to."}},
      {"FQ_PERCENTILE_ACCURACY",
       {"0.01", "Relative accuracy of the percentiles the agent computes."}},
      {"FQ_PLACEHOLDER_API_KEY",
       {"",
        "The key that counts as a placeholder: an agent whose key is it does not "
        "start."}},
      {"FQ_PPROF_FLUSH_INTERVAL",
       {"",
        "Interval at which profiles are sent to the backend, over the backend's own "
        "setting."}},
      {"FQ_PPROF_TYPES",
       {"",
        "Profile types sent to the backend, separated by commas; unknown names are "
        "warned about."}},
      {"FQ_ROUTER_PROCESS_METRICS_ENABLED",
       {"", "With `1`, workflow runs measure the time their router spends per line."}},
      {"FQ_SECRET_PROVIDER", {"", "Provider of the secrets store the hosted agent reads."}},
      {"FQ_SELF_LOG_FLUSH_BYTESIZE",
       {"16777216",
        "Bytes of the agent's own log gathered before they are sent to the "
        "backend."}},
      {"FQ_SELF_LOG_FLUSH_INTERVAL",
       {"",
        "Interval at which the agent's own log is sent to the backend, over the "
        "backend's setting."}},
      {"FQ_SELF_LOG_FORMAT",
       {"",
        "Format of the agent's own log files sent to the backend; an unknown one is "
        "warned about."}},
      {"FQ_SOURCE_DETECTION_EVICTION_PERIOD",
       {"15m",
        "Duration after which a workflow run forgets a detected source it has not "
        "seen."}},
      {"FQ_TAG_OVERRIDE", {"", "The agent's tag, over the document's `tag`."}},
      {"FQ_USE_LOCAL_LOGGER", {"", "With `1`, `t` or `true`, the console log is coloured."}},
  };
  // The same lifetime as in TableVars. DocumentedVariables depends on it when it keeps a pointer
  // to the map.
  return vars;
}

// Common variables of the system that the agent also reads.
const std::map<std::string, Var>& SystemVars() {
  // The order written here is not the order shown, since a std::map iterates by key.
  // XDG_CONFIG_HOME is written first but comes out as the last row, after SSLKEYLOGFILE, and HOME
  // ends up well above it. The text of one entry should therefore not lean on its neighbour with
  // words such as "the one above"; HOME names XDG_CONFIG_HOME in full instead.
  static const std::map<std::string, Var> vars = {
      {"XDG_CONFIG_HOME",
       {"`$HOME/.config`", "As a service, the agent logs to the folder `fernquill` below it."}},
      {"HOME", {"", "Where `XDG_CONFIG_HOME` is unset, its default is `$HOME/.config`."}},
      {"KUBERNETES_SERVICE_HOST",
       {"", "Set inside a Kubernetes pod: the agent talks to the cluster's API there."}},
      {"KUBERNETES_SERVICE_PORT", {"", "Port of the cluster's API."}},
      {"K8S_RESOURCE_NAMESPACE", {"", "Read where `FQ_K8S_RESOURCE_NAMESPACE` is unset."}},
      {"DOCKER_HOST", {"the local socket", "Address of the container engine's API."}},
      {"SSLKEYLOGFILE",
       {"",
        "File the TLS session keys of the backend connections are written to, for "
        "debugging."}},
      {"GCE_METADATA_HOST", {"", "Address of the Google Cloud metadata server."}},
      {"AWS_EC2_METADATA_DISABLED",
       {"", "With `true`, the AWS credentials never come from the instance metadata."}},
  };
  // The map's type must stay the same as that of ProcessVars, because DocumentedVariables puts the
  // addresses of both in one braced list.
  return vars;
}

// Draws one Markdown table with a row per name, in the order of `names` and not in the order of
// `docs`. Duplicate names give duplicate rows, and an empty list gives the heading alone. Entries
// of `docs` that `names` does not mention are passed over silently. The result ends with a newline
// but without a blank line, so the caller adds one where more text follows.
std::string Rows(const std::vector<std::string>& names, const std::map<std::string, Var>& docs) {
  // The second line, with its dashes, is what makes Markdown read the first as a table heading.
  // Its number of columns must match the heading and the three cells joined in the loop below.
  std::string out = "| Variable | Default | What it does |\n|---|---|---|\n";
  for (const auto& name : names) {
    // A lookup with find keeps a missing entry apart from one whose default is empty. Indexing
    // with [] would not compile on a const map, and on a mutable one it would insert a blank
    // entry.
    auto it = docs.find(name);
    // The iterator is dereferenced only when it is not end(), here and in the next line. A missing
    // entry and an entry without a default both give an empty string, so the default column alone
    // does not tell them apart.
    const std::string def = it == docs.end() ? "" : it->second.def;
    // This marker can appear only in the settings table. The other two tables pass the keys of the
    // same map as `names`, so each lookup there succeeds.
    const std::string effect = it == docs.end() ? "**Undocumented.**" : it->second.effect;
    // A default that is a value reads as code; one written in words as it is.
    const bool words = def.find(' ') != std::string::npos || def.find('`') != std::string::npos;
    // For example, `90s` has neither a space nor a backtick and goes through Code, and so does the
    // single word `on`. `the host's name` has spaces, and the default of XDG_CONFIG_HOME brings
    // its own backticks, so both go through Cell; wrapping the latter in Code would put code marks
    // around code marks. The effect always goes through Cell: the text of FQ_CUSTOM_TAGS contains
    // a `|`, which is also Markdown's column separator.
    out +=
        "| " + Code(name) + " | " + (words ? Cell(def) : Code(def)) + " | " + Cell(effect) + " |\n";
  }
  return out;
}

// Gives the names in the map's key order, which is byte order: digits come before capital letters,
// and those before `_`. So K8S_RESOURCE_NAMESPACE precedes KUBERNETES_SERVICE_HOST, and
// FQ_ARCHIVER_TOKEN precedes FQ_ARCHIVE_FLUSH_INTERVAL. The names are copies, so the result does
// not depend on the map.
std::vector<std::string> Keys(const std::map<std::string, Var>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

}  // namespace

// Returns the names of the settings table that have no entry in TableVars, in the table's order;
// an empty result means that each name has a text. The comparison goes one way only: an entry
// whose name is no longer in VarNames is not returned here.
std::vector<std::string> UndocumentedTableVariables() {
  std::vector<std::string> out;
  for (std::string_view name : runtime::VarNames()) {
    // The lookup needs a std::string because the map's default comparison takes its key type, and
    // a string_view does not convert to one implicitly. For the same reason the name is added with
    // emplace_back, which may use the explicit constructor, where push_back would not compile.
    if (!TableVars().contains(std::string(name))) out.emplace_back(name);
  }
  return out;
}

// Returns the names that have a text in one of the three maps. It reads the maps and not VarNames,
// so an undocumented name of the table is missing here, while an entry for a name that has left
// the table is still included.
std::vector<std::string> DocumentedVariables() {
  // Each group is sorted in itself but the whole list is not, so a caller must not run a binary
  // search on it. Nothing removes duplicates either: a name entered in two maps would be listed
  // twice.
  std::vector<std::string> out = Keys(TableVars());
  // The list holds pointers because a braced list cannot hold references, and listing the maps by
  // value would copy them. A further map of variables has to be added here as well as to
  // EnvironmentPage, or its names would be missing from one of the two.
  for (const auto* m : {&ProcessVars(), &SystemVars()}) {
    // The vector returned by Keys is a temporary, but the range-for keeps it alive until the loop
    // ends, so `k` stays valid.
    for (const auto& k : Keys(*m)) out.push_back(k);
  }
  return out;
}

// Returns the whole page as one string and writes no file. The text depends on the maps, the prose
// below and VarNames, not on the values of the variables where it runs, so defaults such as `the
// host's name` are described and not filled in.
std::string EnvironmentPage() {
  std::vector<std::string> table;
  // The names come from the agent's own table, not from Keys(TableVars()). That keeps the table's
  // order on the page and lets a name without a text show up as undocumented; with the map's keys
  // it would just vanish.
  for (std::string_view name : runtime::VarNames()) table.emplace_back(name);
  // The banner names the settings table as the source, but that supplies only the names and order
  // of the first section. Wording and defaults are changed in the maps above.
  std::string out = GeneratedBanner("the agent's settings table (src/fq/runtime/env.cpp)");
  out += "# Environment variables\n\n";
  // This prose sets the rule that the entries rely on: a switch needs the exact value `1` unless
  // its text says otherwise. An entry that differs must say so itself, as
  // FQ_PER_SOURCE_PARALLEL_ROUTING does with `0`, FQ_USE_LOCAL_LOGGER with `t` or `true`, and
  // FERNQUILL_AS_DOCKER with any value.
  out +=
      "The agent takes its tuning switches from environment variables. Most of them are in "
      "its settings table: it reads every name of the table once, when the process starts, "
      "so a change takes effect at the next start, and reports them to the backend with its "
      "health. A switch is on only with the exact value `1` unless its line says otherwise. "
      "A value that does not parse is warned about in the agent's log where the line says "
      "so, and the default applies. Where a document setting does the same (the graph "
      "document's `settings`), the document wins.\n\n";
  // Rows already ends its last row with a newline, so the one added here makes a blank line. It
  // closes the Markdown table before the next heading.
  out += "## The settings table\n\n" + Rows(table, TableVars()) + "\n";
  out += "## Read when used\n\n";
  // The section's promise that these names are not reported with the table matters for credentials
  // such as FQ_API_KEY and FQ_AGGREGATOR_TOKEN. If such a name were added to the settings table,
  // this sentence would no longer hold for it.
  out +=
      "These are read from the process environment each time they are needed, and not "
      "reported with the table (credentials are among them).\n\n" +
      Rows(Keys(ProcessVars()), ProcessVars()) + "\n";
  // No extra newline is added here, as nothing follows; the page ends with the newline of the last
  // row.
  out += "## Common variables\n\n" + Rows(Keys(SystemVars()), SystemVars());
  return out;
}

}  // namespace fq::docs
