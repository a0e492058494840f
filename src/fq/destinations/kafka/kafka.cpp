/*
 * Turns observations and alerts into JSON or raw text records and produces them to one Kafka topic
 * through librdkafka. NewPusher checks the brokers, security settings and topic before it builds
 * the producer, so a bad configuration fails early. Convert and Alert share the encoding and size
 * checks and yield record lists, which Send copies into the client's queue. Delivery happens
 * later: failures come back through a callback that adds to the same drop counters as the size
 * checks, and the health report reads those. StopExtras flushes the queue and must come last,
 * because it destroys the producer that Send uses.
 */
#include "fq/destinations/kafka/kafka.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/names.h"
#include "fq/model/health.h"
#include "fq/net/tls.h"
#include "fq/output/config_id.h"

namespace fq::destinations::kafka {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "Kafka-Pusher:%s";
  v.core.streamer_name = "kafka";
  v.core.stopped_format = "%s is stopped";
  v.alert_checks_data_set = false;
  return v;
}

// The cast drops fractions of a millisecond, so 1.9 ms becomes 1 and anything under 1 ms becomes
// 0.
int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One producer configuration with what every connection of the destination shares.
struct Conf {
  // Owned here until Release sets it to null. rd_kafka_new takes over the configuration it is
  // given, so destroying it here as well would free it twice.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  ~Conf() {
    if (conf != nullptr) rd_kafka_conf_destroy(conf);
  }
  Result<void> Set(const char* key, const std::string& value) {
    char err[512];
    if (rd_kafka_conf_set(conf, key, value.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
      return Errorf("%s: %s", key, err);
    }
    return Ok();
  }
  // Hands the configuration over to the handle made with it.
  rd_kafka_conf_t* Release() { return std::exchange(conf, nullptr); }
};

// The security settings of every connection: TLS files and SASL.
Result<void> Secure(Conf& c, const Settings& s) {
  const bool tls = s.TLS.has_value();
  // SASL settings without a user name count as no SASL at all. With TLS present, for example, the
  // protocol below is then "ssl" and not "sasl_ssl".
  const bool sasl = s.SASL.has_value() && !s.SASL->Username.empty();
  if (sasl) {
    // An empty mechanism means PLAIN, and letter case is ignored: "scram-sha-256" is accepted and
    // passed on in upper case. The error message shows the spelling that was configured.
    std::string mechanism = s.SASL->Mechanism.empty() ? "PLAIN" : ascii::ToUpper(s.SASL->Mechanism);
    if (mechanism != "PLAIN" && mechanism != "SCRAM-SHA-256" && mechanism != "SCRAM-SHA-512") {
      return Errorf("invalid sasl config %v",
                    Errorf("invalid SASL mechanism: %s supported mechanisms: %s/%s/%s",
                           s.SASL->Mechanism, "PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"));
    }
    if (auto r = c.Set("sasl.mechanisms", mechanism); !r) return r;
    if (auto r = c.Set("sasl.username", s.SASL->Username); !r) return r;
    if (auto r = c.Set("sasl.password", s.SASL->Password); !r) return r;
  }
  if (auto r = c.Set("security.protocol",
                     tls ? (sasl ? "sasl_ssl" : "ssl") : (sasl ? "sasl_plaintext" : "plaintext"));
      !r) {
    return r;
  }
  if (tls) {
    const auto& t = *s.TLS;
    // Only the files that are named get set, so an empty path leaves the client's own default in
    // place. Certificate verification likewise stays at its default unless DisableVerify is set.
    if (!t.CAFile.empty()) {
      if (auto r = c.Set("ssl.ca.location", t.CAFile); !r) return r;
    }
    if (!t.CRTFile.empty()) {
      if (auto r = c.Set("ssl.certificate.location", t.CRTFile); !r) return r;
    }
    if (!t.KeyFile.empty()) {
      if (auto r = c.Set("ssl.key.location", t.KeyFile); !r) return r;
    }
    if (!t.KeyPassword.empty()) {
      if (auto r = c.Set("ssl.key.password", t.KeyPassword); !r) return r;
    }
    if (t.DisableVerify) {
      if (auto r = c.Set("enable.ssl.certificate.verification", "false"); !r) return r;
    }
  }
  return c.Set("socket.connection.setup.timeout.ms", std::to_string(Millis(kDialTimeout)));
}

// Whether the broker knows the topic, asked over a connection of its own.
Result<bool> TopicExists(const Settings& s, const std::string& broker) {
  // The three results stay distinct: an error when the broker can't be asked, false when it
  // answers without a usable topic, true when the topic is there. NewPusher words its message by
  // this difference.
  Conf c;
  if (auto r = Secure(c, s); !r) return r.error();
  if (auto r = c.Set("bootstrap.servers", broker); !r) return r.error();
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, c.Release(), err, sizeof(err));
  if (rk == nullptr) return Errorf("failed to dial kafka, err: %v", std::string(err));
  const rd_kafka_metadata_t* md = nullptr;
  // The 1 asks for all topics of the cluster rather than a named one, and the call blocks for at
  // most the dial time-out. The metadata is filled in only on success, which is why it is read and
  // freed in the success branch alone.
  rd_kafka_resp_err_t got =
      rd_kafka_metadata(rk, 1, nullptr, &md, static_cast<int>(Millis(kDialTimeout)));
  Result<bool> out = false;
  if (got != RD_KAFKA_RESP_ERR_NO_ERROR) {
    out = Errorf("failed to read partitions, err: %v", std::string(rd_kafka_err2str(got)));
  } else {
    for (int i = 0; i < md->topic_cnt; ++i) {
      const auto& t = md->topics[i];
      // A listed topic counts only if it carries no error of its own and has at least one
      // partition to write to.
      if (s.Topic == t.topic && t.err == RD_KAFKA_RESP_ERR_NO_ERROR && t.partition_cnt > 0) {
        out = true;
      }
    }
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_destroy(rk);
  return out;
}

}  // namespace

// The producer of the destination and what its delivery reports count.
struct Pusher::Producer {
  // The struct's address is given to librdkafka as the callbacks' opaque pointer, so it lives on
  // the heap and must not move while the handle exists. The owner is a plain back pointer to the
  // pusher that holds this struct.
  rd_kafka_t* rk = nullptr;
  rd_kafka_topic_t* topic = nullptr;
  Pusher* owner = nullptr;
  std::mutex poll_mu;
  ~Producer() {
    // librdkafka wants topic objects released before the handle they were made from, so this order
    // matters.
    if (topic != nullptr) rd_kafka_topic_destroy(topic);
    if (rk != nullptr) rd_kafka_destroy(rk);
  }
};

// What the health manager holds instead of the pusher itself. Health keeps the lock during the
// whole report, so Detach waits for a running one, and once it returns no later report can reach
// the pusher. From then on the answer is a fixed "not running" health.
class Pusher::Reporter final : public model::Reporter {
 public:
  explicit Reporter(Pusher* p) : p_(p) {}
  model::Health Health() override {
    std::lock_guard lock(mu_);
    return p_ != nullptr ? p_->HealthReport() : LifecycleHealth("pusher", false);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    p_ = nullptr;
  }

 private:
  std::mutex mu_;
  Pusher* p_;
};

// The record is built once, on the first call, and shared after that. The password is marked as
// secret, a mark that has to stay if the fields are rearranged.
const codec::Record<SASL>& DescribeRecord(const SASL*) {
  static const auto r = codec::Record<SASL>("KafkaSASL")
                            .Field("username", "Username", &SASL::Username)
                            .Field("password", "Password", &SASL::Password, codec::kSecret)
                            .Field("mechanism", "Mechanism", &SASL::Mechanism)
                            .Done();
  return r;
}

// The first name of each field is its key in the configuration, so renaming one breaks settings
// already written with it.
const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("KafkaSettings")
                            .Field("endpoint", "Endpoint", &Settings::Endpoint)
                            .Field("topic", "Topic", &Settings::Topic)
                            .Field("tls", "TLS", &Settings::TLS)
                            .Field("sasl", "SASL", &Settings::SASL)
                            .Field("required_acks", "RequiredAcks", &Settings::RequiredAcks)
                            .Field("batch_size", "BatchSize", &Settings::BatchSize)
                            .Field("batch_bytes", "BatchBytes", &Settings::BatchBytes)
                            .Field("batch_timeout", "BatchTimeout", &Settings::BatchTimeout)
                            .Field("async", "Async", &Settings::Async)
                            .Field("max_message_size", "MaxMessageSize", &Settings::MaxMessageSize)
                            .Field("custom_tags", "CustomTags", &Settings::CustomTags)
                            .Field("send_as_is", "SendAsIs", &Settings::SendAsIs)
                            .Done();
  return r;
}

// Splits at commas, trims white space and skips empty parts: " a:9092, ,b:9092" gives "a:9092" and
// "b:9092". An endpoint with nothing left after that is an error, so a successful result holds at
// least one broker.
Result<std::vector<std::string>> Brokers(std::string_view endpoint) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes the size itself, since a trailing comma leaves start there. For "a:9092,"
  // the comma is at 6 and start becomes 7, the size; that pass finds an empty part and sets start
  // to 8, which ends the loop.
  while (start <= endpoint.size()) {
    size_t comma = endpoint.find(',', start);
    if (comma == std::string_view::npos) comma = endpoint.size();
    std::string_view part = endpoint.substr(start, comma - start);
    while (!part.empty() && ascii::IsSpace(part.front())) part.remove_prefix(1);
    while (!part.empty() && ascii::IsSpace(part.back())) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    start = comma + 1;
  }
  if (out.empty()) {
    return Errorf("invalid kafka config, no valid broker found in Kafka endpoint: %q", endpoint);
  }
  return out;
}

Pusher::Pusher(const Made& made)
    : Destination(made, Frame()), conf_id_(output::PublicConfigID(made.view.output.config_id)) {
  // Resolved once, so that the producer's batch size and the check in Fits work from the same
  // number.
  batch_bytes_ = settings_.BatchBytes.value_or(kDefaultBatchBytes);
}

// An empty string value still qualifies, because only its presence is tested, whereas bytes must
// be non-empty. Either way the data set has to be enabled.
bool Pusher::CanSendAsMessage(const model::Observation& o, std::string_view data_set) const {
  return (o.StringValue.has_value() || !o.Bytes.empty()) && features().Contains(data_set);
}

bool Pusher::CanSendAsMetric(const model::Observation& o, std::string_view name) const {
  return frame::CanSendAsMetric(features(), o, name);
}

// The status is OK whatever the drop count; losses show only in the two figures, which carry the
// same number. If the ten-minute counter could not be built, both fall back to the running total.
fq::Health Pusher::HealthReport() const {
  fq::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics["component"] = Value("pusher");
  h.Metrics["running"] = Value(running());
  // The drops of the last ten minutes: the figure falls back once the destination recovers.
  const double recent = dropped_10m_ ? dropped_10m_->Get() : static_cast<double>(dropped_.load());
  h.Metrics["dropped_message_count"] = Value(recent);
  h.Metrics["dropped_message_10m"] = Value(recent);
  return h;
}

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings) {
  auto brokers = Brokers(settings.Endpoint);
  if (!brokers) return std::unexpected(brokers.error());
  if (settings.TLS) {
    if (auto tls = net::LoadTLSConfig(*settings.TLS); !tls) {
      return Errorf("invalid tls config %v", tls.error());
    }
  }
  // The security settings are checked before any broker is dialled with them.
  {
    Conf probe;
    if (auto secured = Secure(probe, settings); !secured) return std::unexpected(secured.error());
  }
  // Each listed broker is dialled separately and must know the topic. One unreachable broker
  // therefore fails the whole construction, even when the others would answer.
  for (const auto& broker : *brokers) {
    auto exists = TopicExists(settings, broker);
    if (!exists) return Errorf("failed to fetch topic existence, err: %v", exists.error());
    if (!*exists) {
      return Errorf("failed to create Kafka pusher since given topic %q is not found in broker %q",
                    settings.Topic, broker);
    }
  }
  auto p = frame::New<Pusher>(view, features, name, settings);
  {
    auto attr = std::make_shared<model::ObservationAttributes>();
    attr->Source = metrics::AgentCounterSource(view.output.tag, view.output.HostName());
    attr->SourceType = "agent";
    attr->SourceName = view.output.HostName();
    auto b = metrics::BuildCounter(view.output.Gauges(), {"dropped_message_10m", "count"});
    b.WithAttr(std::move(attr)).WithClock(*view.output.clock).WithRate(metrics::kTenMinutes);
    // A counter that can't be built is no reason to fail. The pointer stays null, and its users
    // test for that.
    if (auto built = b.Build()) p->dropped_10m_ = std::move(*built);
  }
  Conf c;
  if (auto r = Secure(c, settings); !r) return std::unexpected(r.error());
  std::string servers;
  for (const auto& b : *brokers) servers += (servers.empty() ? "" : ",") + b;
  // The lower bounds keep the values usable: a batch size in bytes below 1 becomes 1, and a
  // negative batch time-out becomes 0. With a message time-out of 10 s, say, a batch time-out of
  // 15 s would give a linger of 9000 ms. Send passes no key, and for such records this partitioner
  // picks a partition at random.
  const std::pair<const char*, std::string> values[] = {
      {"bootstrap.servers", servers},
      {"acks", std::to_string(settings.RequiredAcks.value_or(kDefaultRequiredAcks))},
      {"batch.num.messages", std::to_string(settings.BatchSize.value_or(kDefaultBatchSize))},
      {"batch.size", std::to_string(std::max<int64_t>(p->batch_bytes_, 1))},
      // A record's whole wait is bounded by the message time-out, so filling a batch takes
      // less than that: a longer batch time-out is cut to a second under it.
      {"linger.ms", std::to_string(std::clamp<int64_t>(
                        Millis(settings.BatchTimeout.value_or(kDefaultBatchTimeout)), 0,
                        Millis(kMessageTimeout) - 1000))},
      {"message.timeout.ms", std::to_string(Millis(kMessageTimeout))},
      {"partitioner", "murmur2_random"},
  };
  for (const auto& [k, v] : values) {
    if (auto r = c.Set(k, v); !r) return Errorf("invalid kafka config, err: %v", r.error());
  }
  auto producer = std::make_unique<Pusher::Producer>();
  // Set before the handle is created, because librdkafka may log from its own threads as soon as
  // rd_kafka_new starts them. The opaque pointer and both callbacks also have to be in the
  // configuration by then, as the handle takes it over.
  producer->owner = p.get();
  rd_kafka_conf_set_opaque(c.conf, producer.get());
  // Runs inside a poll or flush, on the calling thread. It is where the loss of a record that Send
  // had already reported as queued becomes known, and each such record counts as one drop.
  rd_kafka_conf_set_dr_msg_cb(c.conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    auto* prod = static_cast<Pusher::Producer*>(opaque);
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) return;
    prod->owner->CountDropped(1);
    prod->owner->logger().Error("%s could not deliver a record to topic %q, err: %v",
                                prod->owner->Name(), prod->owner->settings_.Topic,
                                std::string(rd_kafka_err2str(m->err)));
  });
  rd_kafka_conf_set_log_cb(c.conf,
                           [](const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
                             auto* prod = static_cast<Pusher::Producer*>(rd_kafka_opaque(rk));
                             if (prod == nullptr || prod->owner == nullptr) return;
                             // Levels follow syslog, where lower is more severe: 3 is an error,
                             // and 4 and above go to the debug log.
                             if (level <= 3) {
                               prod->owner->logger().Error("kafka %s: %s", fac, buf);
                             } else {
                               prod->owner->logger().Debug("kafka %s: %s", fac, buf);
                             }
                           });
  char err[512];
  producer->rk = rd_kafka_new(RD_KAFKA_PRODUCER, c.Release(), err, sizeof(err));
  if (producer->rk == nullptr)
    return Errorf("failed to create kafka writer, err: %v", std::string(err));
  producer->topic = rd_kafka_topic_new(producer->rk, settings.Topic.c_str(), nullptr);
  // Moving the unique pointer leaves the struct at the same address, so the opaque pointer given
  // to librdkafka stays valid.
  p->producer_ = std::move(producer);
  if (!settings.CustomTags.empty()) {
    if (auto r = p->ParseCustomTags("Kafka", p->templates_); !r) return std::unexpected(r.error());
  }
  p->strategy_ = std::make_unique<port::StrategyElasticObservation>(p.get(), p.get(), &p->logger());
  if (auto r = p->Init(); !r) return std::unexpected(r.error());
  p->reporter_ = std::make_shared<Pusher::Reporter>(p.get());
  // Registered only after Init has succeeded, so a pusher that fails to start leaves no reporter
  // with the health manager.
  if (view.output.health_manager) view.output.health_manager->Register(p->Name(), p->reporter_);
  return p;
}

// Adds to the running total and, if present, to the ten-minute counter. It is const so that const
// methods such as Fits can count; the delivery callback uses it too.
void Pusher::CountDropped(int64_t n) const {
  dropped_ += n;
  if (dropped_10m_) dropped_10m_->Add(static_cast<double>(n));
}

// A false result has already been counted as a drop, so callers must not count it again. The batch
// limit applies to the value plus the record overhead, the optional message limit to the value
// alone. With a limit of 1000 and an overhead of 100, for example, 900 bytes pass and 901 don't.
bool Pusher::Fits(const std::string& value) const {
  const auto size = static_cast<int64_t>(value.size());
  bool fits = size + kRecordOverhead <= batch_bytes_;
  if (settings_.MaxMessageSize && size > settings_.MaxMessageSize->Bytes()) fits = false;
  if (!fits) CountDropped(1);
  return fits;
}

Result<std::string> Pusher::EncodeEntry(const port::ElasticObservation& e) const {
  auto json = codec::EncodeJson(e.Log);
  if (!json) return std::unexpected(json.error());
  // Without custom tags the encoded text is final, which saves parsing it again.
  if (!e.CustomTags || e.CustomTags->empty()) return json;
  auto map = codec::ParseJson(*json);
  if (!map || !map->IsMap()) {
    return Errorf("failed to cast to interface map, err: %v",
                  map ? Errorf("not an object") : map.error());
  }
  ValueMap m = *map->AsMap();
  for (const auto& [k, v] : *e.CustomTags) {
    // Tags go in at the top level and replace a field of the same name, while empty ones are
    // skipped. A log {"host":"a"} with the tags host=b and env="" becomes {"host":"b"}.
    if (!v.empty()) m[k] = Value(v);
  }
  std::string out;
  {
    codec::JsonWriter w(out);
    w.Write(Value::Map(std::move(m)));
    if (!w.ok()) return *w.error();
  }
  return out;
}

// One entry that can't be encoded doesn't hold up the others: its error is collected, and a single
// warning reports them all at the end.
void Pusher::AppendRecords(const port::ElasticEntries& entries, Records& records) const {
  multierr::Error errs;
  for (const auto& e : entries) {
    auto value = EncodeEntry(e);
    if (!value) {
      errs.Append(Errorf("failed to get encoded entry, err: %v", value.error()));
      continue;
    }
    if (Fits(*value)) records.push_back(std::move(*value));
  }
  if (errs.Len() > 0) logger().Warn("Failed to create some messages, err: %v", *errs.ErrorOrNil());
}

Result<std::vector<output::Converted<Records>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions& options) {
  Records records;
  model::Observations rest;
  rest.PushOptions = options;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    // The batch is left untouched. Observations not sent as they are go into a new group that
    // shares the original attributes, and the strategy then sees only those.
    auto copy = std::make_shared<model::ObservationGroup>();
    copy->Attributes = g->Attributes;
    const std::string& kind = g->Attributes->LogType;
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      bool as_is = false;
      // Raw sending needs the setting, a string value and an enabled data set. A "log" then always
      // qualifies, but a "fqac" only with both capture tags present and non-empty; otherwise it
      // takes the encoded path.
      if (settings_.SendAsIs && o.StringValue && features().Contains(kind)) {
        if (kind == "log") {
          as_is = true;
        } else if (kind == "fqac") {
          auto id = o.Tags.find("capture_id");
          auto metric = o.Tags.find("capture_metric_name");
          as_is = id != o.Tags.end() && !id->second.empty() && metric != o.Tags.end() &&
                  !metric->second.empty();
        }
      }
      if (as_is) {
        // An oversized raw text is dropped here and not handed to the strategy as a second try.
        if (Fits(*o.StringValue)) records.push_back(*o.StringValue);
        continue;
      }
      copy->Observations.push_back(op);
    }
    if (!copy->Observations.empty()) rest.Groups.push_back(std::move(copy));
  }
  const std::string host = rt().HostName();
  auto [entries, n] = strategy_->GetEntries(
      rest, tag(), templates_,
      [&host](const model::PushOptions&, const model::ObservationAttributes&) { return host; },
      conf_id_);
  (void)n;
  AppendRecords(entries, records);
  std::vector<output::Converted<Records>> out;
  if (records.empty()) return out;
  // Counted after the size checks, so it covers only records really going out, and read before the
  // move empties the list.
  const auto count = static_cast<int64_t>(records.size());
  out.emplace_back(std::move(records), std::map<std::string, int64_t>{{"", count}});
  return out;
}

Result<void> Pusher::Alert(const model::AlertRecord& alert,
                           const model::ObservationAttributes& attributes) {
  std::map<std::string, std::string> rendered =
      frame::AlertCustomTags(templates_, alert, rt(), conf_id_, /*add_integration=*/true);
  // Without templates the strategy gets a null pointer rather than an empty map.
  auto [entries, options] =
      strategy_->GetAlertEvent(alert, attributes, templates_.empty() ? nullptr : &rendered);
  Records records;
  AppendRecords(entries, records);
  // Nothing is queued when encoding or the size check has removed every record, and the alert
  // still counts as handled.
  if (records.empty()) return Ok();
  const auto n = static_cast<int64_t>(records.size());
  return QueueRequest(output::Converted<Records>(std::move(records), {{"alert", n}}), options);
}

// Success means that the client has accepted the records, not that a broker has. With five
// records, where index 1 is refused and the queue is full at index 3, two are queued, one is
// dropped and the last two come back for a retry.
output::SendOutcome Pusher::Send(const Context&, const Records& records) {
  if (records.empty()) return output::SendOutcome::Sent();
  int64_t bytes = 0;
  int64_t queued = 0;
  std::optional<Error> failed;
  // A record the client refuses for itself (too large) is dropped alone; a full producer queue
  // leaves that record and those after it, the only ones to send again.
  Records refused;
  size_t full_at = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    // Copied by the client: the record's own delivery never depends on the payload's lifetime.
    if (rd_kafka_produce(producer_->topic, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY,
                         const_cast<char*>(r.data()), r.size(), nullptr, 0, nullptr) != 0) {
      const rd_kafka_resp_err_t why = rd_kafka_last_error();
      failed = Errorf("failed to write kafka message, err: %v", std::string(rd_kafka_err2str(why)));
      if (why == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        full_at = i;
        break;
      }
      CountDropped(1);
      refused.push_back(r);
      continue;
    }
    bytes += static_cast<int64_t>(r.size());
    ++queued;
  }
  {
    // Serves waiting delivery reports without blocking. Records keep their place in the client's
    // queue until their report is served, so without this call the queue would fill up. The lock
    // lets one sender poll at a time.
    std::lock_guard lock(producer_->poll_mu);
    rd_kafka_poll(producer_->rk, 0);
  }
  // Asynchronous is the default. When switched off, the call waits up to the message time-out for
  // the queue to empty, and the delivery reports run during that wait.
  if (!settings_.Async.value_or(true)) {
    rd_kafka_flush(producer_->rk, static_cast<int>(Millis(kMessageTimeout)));
  }
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(bytes);
  stats.NumRawBytes = static_cast<int32_t>(bytes);
  stats.NumLines = static_cast<int32_t>(queued);
  if (!failed) return output::SendOutcome::Sent(std::move(stats));
  if (full_at < records.size()) {
    auto retry = output::SendOutcome::Retry(std::move(*failed));
    // The queue was full at the very first record, so the payload is unchanged and can be retried
    // whole.
    if (queued == 0 && refused.empty()) return retry;
    Records left(records.begin() + static_cast<std::ptrdiff_t>(full_at), records.end());
    const auto n = static_cast<int64_t>(left.size());
    return output::SendOutcome::Rest(std::move(retry), std::move(left), {{"", n}},
                                     std::move(stats));
  }
  // Only refused records failed: another attempt would be refused the same.
  auto permanent = output::SendOutcome::Permanent(std::move(*failed));
  // When every record was refused, the whole request fails for good. Otherwise the refused ones
  // are split off with their count, and the statistics cover those that were queued.
  if (queued == 0) return permanent;
  const auto n = static_cast<int64_t>(refused.size());
  return output::SendOutcome::Rest(std::move(permanent), std::move(refused), {{"", n}},
                                   std::move(stats));
}

Result<void> Pusher::StopExtras(const Context& deadline) {
  // Health reporting is cut off first, so that nobody asks the pusher for a report while it is
  // being taken apart.
  if (view().output.health_manager) view().output.health_manager->Deregister(Name());
  if (reporter_) reporter_->Detach();
  if (!producer_) return Ok();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(TimeLeft(deadline, kMessageTimeout));
  // Time left below zero is raised to 0, a flush that doesn't wait, because librdkafka reads -1 as
  // no limit.
  rd_kafka_resp_err_t flushed =
      rd_kafka_flush(producer_->rk, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  std::optional<Error> err;
  if (flushed != RD_KAFKA_RESP_ERR_NO_ERROR) {
    const int undelivered = rd_kafka_outq_len(producer_->rk);
    CountDropped(undelivered);
    err = Errorf("failed to close kafka writer for %q, err: %v", settings_.Topic,
                 Errorf("%d records were not delivered before the deadline", undelivered));
    rd_kafka_purge(producer_->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(producer_->rk, 0);
  }
  producer_.reset();
  // Stopped after the producer is gone, since delivery reports served during the flush still add
  // to this counter.
  if (dropped_10m_) dropped_10m_->Stop();
  if (err) return std::unexpected(*err);
  return Ok();
}

}  // namespace fq::destinations::kafka
