/*
 * Builds the descriptions of the input nodes' settings, keyed by node type. Rows that several
 * inputs share are constants, which InputForms() mixes with rows written in place; FormBuilder
 * takes them one after the other and Done() yields the finished Component. The numbers given to
 * PortField, GetTLSConfigTemplate and MakeField are places in the form, counted from 1, so a row
 * put in before one of them calls for a new number. No form is kept between calls, so a caller may
 * change or move what it gets.
 */
#include "fq/graph/inputs/forms.h"

#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::nodespec::forms {

namespace {

// The file and Kubernetes forms use this row. The Docker form writes a "line_pattern" row of its
// own without the placeholder, so a change of the help text has to be made there too.
const Row kLinePattern{.name = "line_pattern",
                       .type = "regex",
                       .marks = kHidden,
                       .placeholder = "^MMM dd, yyyy hh:mm:ss",
                       .help = "Pattern of the first line of a multi-line record."};
// Shared by the file, Kubernetes and Docker forms; the hidden mark set here therefore holds for
// all three.
const Row kAutoDetect{.name = "auto_detect_line_pattern",
                      .type = "bool",
                      .marks = kHidden,
                      .help = "Detects where multi-line records start."};
const Row kBoostStacktrace{.name = "boost_stacktrace_detection",
                           .type = "bool",
                           .marks = kHidden,
                           .help = "Keeps stack traces together as one record."};
// Used by the file and Kubernetes forms. The Docker form has no such row.
const Row kPersistCursor{.name = "enable_persisting_cursor",
                         .type = "bool",
                         .marks = kHidden,
                         .help = "Resumes each source where it was left after a restart."};
// Has no required mark, as there is an address to fall back on. The placeholder repeats the
// default that the help text names, so the two have to change together.
const Row kListen{.name = "listen",
                  .type = "text",
                  .placeholder = "0.0.0.0",
                  .help = "The address to listen on for incoming traffic. Default is 0.0.0.0."};
// Required in all five listening forms: TCP, UDP, HTTP, Fluentd and Splunk HEC. A form that needs
// it optional has to pass it through Marked.
const Row kReadTimeout{.name = "read_timeout",
                       .type = "duration",
                       .marks = kRequired,
                       .placeholder = "1m",
                       .help = "Time after which an idle connection is closed."};
// Used by the TCP, UDP and Fluentd forms. The HTTP and Splunk HEC forms leave it out, which moves
// their TLS block one place up.
const Row kReadSize{.name = "read_size",
                    .type = "int",
                    .marks = kHidden,
                    .placeholder = "1",
                    .help = "Number of lines to read from the incoming data. Default is 1."};
// This row and the next carry no marks because their visibility differs by form: the file form
// hides them, the Fluentd form makes them advanced. Each use sets the marks through Marked.
const Row kIngestionTime{.name = "add_ingestion_time",
                         .type = "bool",
                         .help = "Adds the time a line was read to its record."};
const Row kSkipIngestionTime{.name = "skip_ingestion_time_on_failure",
                             .type = "bool",
                             .help = "Leaves the ingestion time out when it cannot be added."};

// Returns a copy of the row with other marks; the shared constant stays as it is, since the row
// comes in by value. The new marks replace the old ones and are not added to them:
// Marked(kReadTimeout, kHidden) would be hidden but no longer required.
Row Marked(Row row, unsigned marks) {
  row.marks = marks;
  return row;
}

// The common form of the four inputs that report statistics or metrics at an interval. It returns
// a finished Component, so a caller with more settings appends them to Features, as the K8s
// metrics form does.
Component StatsInput(std::string title, std::string description) {
  return FormBuilder(std::move(title), std::move(description), true)
      .Field({.name = "report_interval",
              .type = "duration",
              .marks = kAdvanced,
              .placeholder = "1m",
              .help = "Interval to report stats. Default value is 1m."})
      .Done();
}

}  // namespace

// Each form is assigned by key, so a second assignment to the same key would silently replace the
// first. The map sorts by node type, which means the order of the assignments below is not the
// order a caller walks through.
std::map<std::string, Component> InputForms() {
  std::map<std::string, Component> forms;
  // This form and the next two have no settings: the builder goes straight to Done() with a title
  // and a description.
  forms["fq_pipeline_io_stats_input"] =
      FormBuilder("FQ Pipeline IO Stats Input",
                  "Reports the items and bytes that every node of the pipeline took and gave.",
                  true)
          .Done();
  forms["fq_component_health_input"] =
      FormBuilder("FQ Component Health Input", "Reports the health of the agent's components.",
                  true)
          .Done();
  forms["fq_node_health_input"] =
      FormBuilder("FQ Node Health Input", "Reports the health of the pipeline's nodes.", true)
          .Done();
  // Repeats FileInputForm() of the file input's node type row by row; keep the two alike. Both
  // ingestion time rows get the hidden mark here, since the constants have none.
  forms["file_input"] = FormBuilder("File Input", "Tails the files that match a path.", true)
                            .WithDocLink("file_input")
                            .Field({.name = "path",
                                    .type = "filePath",
                                    .marks = kRequired,
                                    .placeholder = "/billing/logfolder1/*.log",
                                    .help = "Path of the files to tail; wildcards are allowed."})
                            .Field({.name = "exclude",
                                    .type = "[]text",
                                    .placeholder = "/billing/logfolder1/dev.log",
                                    .help = "Paths of files not to tail."})
                            .Field(kLinePattern)
                            .Field(kAutoDetect)
                            .Field(kBoostStacktrace)
                            .Field(kPersistCursor)
                            .Field(Marked(kIngestionTime, kHidden))
                            .Field(Marked(kSkipIngestionTime, kHidden))
                            .Field({.name = "docker_mode",
                                    .type = "bool",
                                    .marks = kHidden,
                                    .help = "Reads the files as container engine log files."})
                            .Field({.name = "separate_source",
                                    .type = "bool",
                                    .marks = kHidden,
                                    .help = "Makes every matching file a source of its own."})
                            .Done();
  // Marks are bits joined with |, so one row can carry several. All three rows here are required,
  // as the input has no default for its pace or its errors in this form.
  forms["demo_input"] =
      FormBuilder("Demo Input", "Generates sample lines with errors at an interval.", true)
          .Field({.name = "speed",
                  .type = "duration",
                  .marks = kNoOrder | kRequired,
                  .help = "Time between two lines."})
          .Field({.name = "error_interval",
                  .type = "duration",
                  .marks = kNoOrder | kRequired,
                  .help = "Time between two bursts of errors."})
          .Field({.name = "error_count",
                  .type = "int",
                  .marks = kNoOrder | kRequired,
                  .help = "Error lines in a burst."})
          .Done();
  // Only the command and the interval are required. The script is advanced instead, so a node
  // without one is complete.
  forms["exec_input"] =
      FormBuilder("Exec Input", "Runs a command at an interval and reads its output.", true)
          .Field({.name = "command",
                  .type = "text",
                  .marks = kNoOrder | kRequired,
                  .help = "Command to run."})
          .Field({.name = "run_interval",
                  .type = "duration",
                  .marks = kNoOrder | kRequired,
                  .help = "Time between two runs."})
          .Field({.name = "script",
                  .type = "text",
                  .marks = kNoOrder | kAdvanced,
                  .help = "Script the command runs."})
          .Done();
  // The placeholder of "exclude" is four string literals that the language joins into one text of
  // seven comma-separated expressions. The comma at the end of each of the first three literals is
  // needed: without it two expressions would run together into one.
  forms["kubernetes_input"] =
      FormBuilder("Kubernetes Input", "Reads the logs of the cluster's pods.", true)
          .WithDocLink("kubernetes_input")
          .Field({.name = "include",
                  .type = "[]text",
                  .marks = kInSample,
                  .placeholder = "k8s_namespace=.*",
                  .help = "Pods to read, by namespace, pod, container or controller."})
          .Field({.name = "exclude",
                  .type = "[]text",
                  .marks = kInSample,
                  .placeholder = "k8s_namespace=kube-system,k8s_namespace=kube-public,"
                                 "k8s_namespace=kube-node-lease,k8s_pod_name=fernquill,"
                                 "k8s_pod_name=prometheus,k8s_pod_name=promtail,"
                                 "k8s_pod_name=node-exporter",
                  .help = "Pods not to read."})
          .Field(kLinePattern)
          .Field(kAutoDetect)
          .Field(kBoostStacktrace)
          .Field({.name = "preserve_original_timestamp",
                  .type = "bool",
                  .marks = kHidden,
                  .help = "Keeps the time the container engine gave each line."})
          .Field(kPersistCursor)
          .Done();
  // The port is at 1, followed by listen, read timeout and read size at 2 to 4, which puts the TLS
  // block at 5.
  forms["tcp_input"] = FormBuilder("TCP Input", "Listens for lines over TCP.", true)
                           .WithDocLink("tcp_input")
                           .Add(PortField(1))
                           .Field(kListen)
                           .Field(kReadTimeout)
                           .Field(kReadSize)
                           .Add(GetTLSConfigTemplate(5))
                           .Done();
  // The rows of the TCP form without the TLS block.
  forms["udp_input"] = FormBuilder("UDP Input", "Listens for lines over UDP.", true)
                           .WithDocLink("udp_input")
                           .Add(PortField(1))
                           .Field(kListen)
                           .Field(kReadTimeout)
                           .Field(kReadSize)
                           .Done();
  // Without a read size row only three rows come before the TLS block, hence 4 where the TCP form
  // has 5.
  forms["http_input"] = FormBuilder("HTTP Input", "Listens for lines posted over HTTP.", true)
                            .WithDocLink("http_input")
                            .Add(PortField(1))
                            .Field(kListen)
                            .Field(kReadTimeout)
                            .Add(GetTLSConfigTemplate(4))
                            .Done();
  // Seven rows come before the TLS block: port, shared key, listen, read timeout, read size and
  // the two ingestion time rows. That makes its place 8; the stream features follow without a
  // number.
  forms["fluentd_input"] =
      FormBuilder("Fluentd Input", "Listens for records of the forward protocol.", true)
          .WithDocLink("fluentd_input")
          .Add(PortField(1))
          .Field({.name = "shared_key",
                  .type = "text",
                  .placeholder = "shared key",
                  .help = "Key the senders authenticate with."})
          .Field(kListen)
          .Field(kReadTimeout)
          .Field(kReadSize)
          .Field(Marked(kIngestionTime, kAdvanced))
          .Field(Marked(kSkipIngestionTime, kAdvanced))
          .Add(GetTLSConfigTemplate(8))
          .Add(GetStreamFeatures("fluentd"))
          .Done();
  // The one form here that shows the listen address before the port, so PortField gets 2. With the
  // read timeout at 3, the TLS block is at 4. HecInputForm() holds the same rows and has to be
  // kept in step.
  forms["splunk_hec_input"] =
      FormBuilder("Splunk HEC Input", "Listens for events of the HTTP event collector protocol.",
                  true)
          .WithDocLink("splunk_hec_input")
          .Field(kListen)
          .Add(PortField(2))
          .Field(kReadTimeout)
          .Add(GetTLSConfigTemplate(4))
          .Done();
  // Both filters have the names and types of the Kubernetes log input's, but here they choose pods
  // by whose traffic is read.
  forms["k8s_traffic_input"] =
      FormBuilder("Kubernetes Traffic Input", "Reads the traffic between the cluster's pods.", true)
          .Field({.name = "include",
                  .type = "[]text",
                  .marks = kInSample,
                  .placeholder = "k8s_namespace=.*",
                  .help = "Pods whose traffic is read."})
          .Field({.name = "exclude",
                  .type = "[]text",
                  .marks = kInSample,
                  .placeholder = "k8s_namespace=kube-system",
                  .help = "Pods whose traffic is not read."})
          .Done();
  // Writes its pattern row in place to go without the sample pattern of kLinePattern; the two
  // detection rows are the shared ones.
  forms["docker_input"] =
      FormBuilder("Docker Input", "Reads the logs of the host's containers.", true)
          .Field({.name = "include",
                  .type = "[]text",
                  .marks = kInSample,
                  .placeholder = "docker_image_name=.*",
                  .help = "Containers to read, by image or container name."})
          .Field({.name = "exclude",
                  .type = "[]text",
                  .marks = kInSample,
                  .help = "Containers not to read."})
          .Field(Row{.name = "line_pattern",
                     .type = "regex",
                     .marks = kHidden,
                     .help = "Pattern of the first line of a multi-line record."})
          .Field(kAutoDetect)
          .Field(kBoostStacktrace)
          .Done();
  forms["fq_agent_stats_input"] =
      StatsInput("FQ Agent Stats Input", "Reports the agent's own statistics.");
  forms["fq_system_stats_input"] =
      StatsInput("FQ System Stats Input", "Reports the host's statistics.");
  forms["fq_container_stats_input"] =
      StatsInput("FQ Container Stats Input", "Reports the statistics of the host's containers.");
  // Held in a variable because one more setting is added after StatsInput has finished the form.
  auto k8s_metrics = StatsInput("FQ K8s Metrics Input", "Reports the cluster's metrics.");
  // The report interval is at 1, so this row gets 2. MakeField is called directly, as there is no
  // builder left to take the row.
  k8s_metrics.Features.push_back(MakeField({.name = "exclude",
                                            .type = "option",
                                            .marks = kAdvanced,
                                            .help = "Metric sources not to read.",
                                            .options = {"cadvisor", "node_exporter", "kubelet"}},
                                           2));
  // Moved, not copied: k8s_metrics is not used after this.
  forms["fq_k8s_metrics_input"] = std::move(k8s_metrics);
  return forms;
}

}  // namespace fq::graph::nodespec::forms
