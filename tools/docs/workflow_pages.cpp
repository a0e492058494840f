// The pages of the workflow generation's inputs and streams that the README names (Kafka, NATS,
// OTLP, Pub/Sub, S3 through SQS, CloudWatch Logs and Event Hubs inputs; Kafka, Loki, InfluxDB
// and OTLP streams), each with what it reads or sends, an example that loads and its keys as
// the records decode them.
#include <map>
#include <string>

#include "fq/config/v2/config.h"
#include "fq/destinations/influxdb/influxdb.h"
#include "fq/destinations/kafka/kafka.h"
#include "fq/destinations/loki/loki.h"
#include "fq/destinations/otlp/otlp.h"
#include "tools/docs/pages.h"
#include "tools/docs/text.h"
#include "tools/docs/workflow_texts.h"

namespace fq::docs {
namespace {

namespace v2 = config::v2;

// The table in Kinds keeps pointers to these descriptors for as long as the program runs, so
// DescriptorOf must return an object that lasts as long.
template <class T>
const codec::RecordBase& Of() {
  return codec::DescriptorOf<T>();
}

// One row of the table in Kinds, from which Page makes a whole page.
struct KindPage {
  std::string file;     // "docs/workflow/<file>.md"
  // It does three jobs in Page: it finds the example, picks the sentence above the keys and, for
  // an input, is printed there. For a stream it ends in the type, as in "outputs.streams[].kafka",
  // which names the example and is not a path in the document.
  std::string section;  // its example's section
  std::string title;
  // Not owned; Page reads it without a null test, so each row must set it.
  const codec::RecordBase* record;
  std::string what;  // what it reads or sends, where reading starts
};

// Puts the page together from the banner, the title, the description, the example and the key
// table. The required keys are worked out from the example, so it is looked up before the table is
// made.
std::string Page(const KindPage& k) {
  std::string out =
      GeneratedBanner("the workflow document's records and tools/docs/workflow_pages.cpp");
  out += "# " + k.title + "\n\n" + k.what + "\n\n";
  const WorkflowExample* example = ExampleOf(k.section);
  // Stays empty when the section has no example; the table then marks as required only what the
  // key texts say.
  std::set<std::string> required;
  if (example != nullptr) {
    required = RequiredKeys(*example);
    // The version line is added here, so the example's document must not have one of its own: a
    // key given twice refuses the document. Its text must also end with a newline, to leave the
    // closing fence on its own line.
    out += "A workflow document with one, which loads as it is:\n\n```yaml\nversion: v2\n" +
           example->document + "```\n\n";
  }
  out += "## Keys\n\n";
  // A stream's record describes the settings of its type, so the keys that belong to the
  // destination entry itself are named in this sentence instead. An input's record is the entry
  // itself and its table needs no such addition.
  if (k.section.starts_with("outputs.")) {
    out +=
        "Besides `name` (which the workflows' `destinations` list), `type` and `features` (the "
        "data kinds it takes), an entry of `outputs.streams` of this type reads:\n\n";
  } else {
    out += "An entry of `" + k.section + "` takes:\n\n";
  }
  // This call also turns the links to the shared sections towards the workflow page one folder up,
  // where those sections are listed.
  out += WorkflowKeysTable(*k.record, required);
  out +=
      "A key `a.b` is the key `b` inside `a`; `a[].b` is the key `b` of each entry of the list "
      "`a`. The whole workflow document is on [its page](../workflow.md).\n";
  return out;
}

// Built once, on the first call. A new row is enough to make a page, but the links to it in
// WorkflowPage are written by hand and must use the same file name. A stream's settings record
// finds the shared destination texts only if its type name ends in "Settings".
const std::vector<KindPage>& Kinds() {
  static const std::vector<KindPage> kinds = {
      {"input-kafka", "inputs.kafkas[]", "Kafka input (`inputs.kafkas`)", &Of<v2::KafkaConsumer>(),
       "Consumes a Kafka topic as a member of a consumer group (`group_id`); every message is "
       "one line (one record) of the input. Reading starts where the group's committed offsets "
       "stand, and a group without offsets starts at the newest messages."},
      {"input-nats", "inputs.nats[]", "NATS JetStream input (`inputs.nats`)",
       &Of<v2::NATSConsumer>(),
       "Consumes a subject of a JetStream stream, by pulling (`consumer_mode: pull`) or by "
       "push; in `distributed` mode several agents share numbered subjects. Each message is a "
       "record (split into lines with `should_split_lines`) and is acknowledged once handed on, "
       "unless `disable_acks`."},
      {"input-otlp", "inputs.otlp[]", "OTLP input (`inputs.otlp`)", &Of<v2::InputOTLP>(),
       "Receives OTLP logs, traces or metrics (`data_type`) on a gRPC collector service at "
       "`port`, from the moment it listens. An OTLP input has no labels: workflows take its "
       "records through the OTLP sources it makes, and the `otlp` stream sends them on unchanged."},
      {"input-pubsub", "inputs.pubsubs[]", "Pub/Sub input (`inputs.pubsubs`)",
       &Of<v2::PubSubConsumer>(),
       "Receives the messages of a Google Cloud Pub/Sub subscription (`project_id`, `sub_id`), "
       "with service-account credentials given inline (`key`) or in a file (`key_path`); each "
       "message is a record, acknowledged once handed on."},
      {"input-s3-sqs", "inputs.s3_sqs[]", "S3 through SQS input (`inputs.s3_sqs`)",
       &Of<v2::S3SQS>(),
       "Reads the SQS queue `sqs_url` for notices of new S3 objects and reads each object it "
       "names, line by line (`log_type`: plain lines, load-balancer access logs or CloudTrail "
       "records); a notice is deleted once its object was read."},
      {"input-cloudwatch", "inputs.cloudwatches[]", "CloudWatch Logs input (`inputs.cloudwatches`)",
       &Of<v2::InputCloudwatch>(),
       "Reads the events of the log groups and streams its patterns match, in the regions "
       "`region` matches, every `interval`. A stream without a stored position is read from "
       "`lookback` ago; the positions are kept between runs."},
      {"input-eventhubs", "inputs.eventhubs[]", "Event Hubs input (`inputs.eventhubs`)",
       &Of<v2::EventHubCollector>(),
       "Consumes an Azure event hub (`connection_string`) in a consumer group: either shared "
       "with other agents through leases and checkpoints in a storage account, or reading "
       "exactly `partition_ids` with checkpoints in files under `checkpoint_dir`. Each event is "
       "a record."},
      {"stream-kafka", "outputs.streams[].kafka", "Kafka stream (`type: kafka`)",
       &Of<destinations::kafka::Settings>(),
       "Produces one Kafka record per line, pattern, metric or alert to `topic` on the brokers "
       "of `endpoint`: lines as they are with `send_as_is`, everything else as a JSON document. "
       "A record waits at most the message time-out for its delivery."},
      {"stream-loki", "outputs.streams[].loki", "Loki stream (`type: loki`)",
       &Of<destinations::loki::Settings>(),
       "Pushes each batch to the push API at `endpoint` (basic authentication with `user` and "
       "`api_key`): one stream per group, labelled by the rendered `custom_tags`, each line a "
       "JSON object of the record's tags, the `message_template` fields and the line."},
      {"stream-influxdb", "outputs.streams[].influxdb", "InfluxDB stream (`type: influxdb`)",
       &Of<destinations::influxdb::Settings>(),
       "Writes metrics (and lines, and alerts as lines) as points: `version: 1.x` posts line "
       "protocol to `/write?db=<db>`, `version: 2.x` writes to `bucket` of `organization` with "
       "`token`."},
      {"stream-otlp", "outputs.streams[].otlp", "OTLP stream (`type: otlp`)",
       &Of<destinations::otlp::Settings>(),
       "Sends the OTLP records an OTLP input received (spans, logs, metrics) on, unchanged, to "
       "an OTLP receiver over gRPC at `host` and `port`: one export per kind and batch, the "
       "receiver's certificate verified unless `insecure`."},
  };
  return kinds;
}

}  // namespace

// AllPages merges this map with the others.
std::map<std::string, std::string> WorkflowKindPages() {
  std::map<std::string, std::string> pages;
  // The file "input-kafka" becomes "docs/workflow/input-kafka.md". File names must differ between
  // rows, since a repeated one would replace the earlier page. GeneratedFolders names this folder
  // as wholly generated, so a page written there by hand counts as stale.
  for (const auto& k : Kinds()) pages["docs/workflow/" + k.file + ".md"] = Page(k);
  return pages;
}

}  // namespace fq::docs
