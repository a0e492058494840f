/*
 * Sends observations to an Elasticsearch index and, for logs tagged as APM data, to an APM server.
 * NewPusherWith checks the settings, makes the repository and clients, and then runs Init. Convert
 * splits a batch into up to three requests: documents, raw lines and APM bodies. Encode and Decode
 * turn a request into bytes and back, and Send picks the submit method by the request's type. The
 * three methods that write to the repository build one entry per record, leave out those that
 * fail, and return counts of the rest as stats.
 */
#include "fq/destinations/elastic/elastic.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/model/source_tags.h"
#include "fq/net/tls.h"
#include "fq/output/config_id.h"
#include "fq/stores/logrepo/repo.h"

namespace fq::destinations::elastic {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "Elastic-Pusher:%s";
  v.core.streamer_name = "Elasticsearch";
  // This default holds unless the settings give a positive worker count, which NewPusherWith puts
  // in its place.
  v.core.workers = kDefaultWorkers;
  // Only the APM intake has an HTTP client of its own, with these retries.
  v.total_timeout = std::chrono::seconds(15);
  v.request_timeout = std::chrono::seconds(5);
  v.initial_interval = std::chrono::milliseconds(250);
  // A stopped pusher still hands batches to its stopped streamer, which refuses them.
  v.core.refuses_when_stopped = false;
  v.core.stopping_format = "";
  v.core.stopped_format = "";  // logged with the store's outcome
  return v;
}

// Made once: a look-up with a literal would make the key text for every observation.
const std::string& ApmLogKey() {
  static const std::string k = "elastic-apm-log";
  return k;
}

// The data-set kinds whose messages are decoded as JSON objects.
bool DecodedKind(std::string_view kind) {
  // For other kinds LogMsgMap returns no map unless told to take any kind, so their message is not
  // nested in a document with metadata.
  return kind == "log" || kind == "fqac" || kind == "cluster_sample";
}

// Counts by (logical source, data type), and their totals.
class Counts {
 public:
  void Add(const std::string& logical, const std::string& type, int64_t bytes, int64_t raw) {
    // Documents of one batch mostly share their key: the last one is looked up first.
    if (last_ == nullptr || last_key_->LogicalSrc != logical || last_key_->DataType != type) {
      // try_emplace leaves an existing entry alone, so a key that comes back after another one
      // goes on adding to its earlier counts.
      auto [it, added] = by_key_.try_emplace(model::OutgoingDataKey{logical, type});
      last_key_ = &it->first;
      last_ = &it->second;
    }
    last_->bytes += bytes;
    last_->raw += raw;
    last_->lines += 1;
  }
  // Gives one entry per (logical source, data type) in GranularStats and the sums over them in the
  // outer fields. Two documents of 10 and 20 bytes under one key show there as 30 bytes and 2
  // lines.
  model::StreamStats Stats() const {
    model::StreamStats out;
    int64_t bytes = 0, raw = 0, lines = 0;
    for (const auto& [key, c] : by_key_) {
      auto s = std::make_shared<model::StreamStats>();
      s->NumBytes = static_cast<int32_t>(c.bytes);
      s->NumRawBytes = static_cast<int32_t>(c.raw);
      s->NumLines = static_cast<int32_t>(c.lines);
      out.GranularStats[key] = std::move(s);
      bytes += c.bytes;
      raw += c.raw;
      lines += c.lines;
    }
    out.NumBytes = static_cast<int32_t>(bytes);
    out.NumRawBytes = static_cast<int32_t>(raw);
    out.NumLines = static_cast<int32_t>(lines);
    return out;
  }

 private:
  struct C {
    int64_t bytes = 0, raw = 0, lines = 0;
  };
  std::map<model::OutgoingDataKey, C> by_key_;
  // Both pointers refer to an element of by_key_. They stay good while keys are added because a
  // std::map does not move its elements, and nothing here erases one.
  const model::OutgoingDataKey* last_key_ = nullptr;
  C* last_ = nullptr;
};

// The document's JSON form as an object.
Result<ValueMap> DocumentMap(const es::Log& doc) {
  // Goes through the document's JSON text and parses it back, so the map has the very field names
  // that would be written. This costs an encode and a parse per document, which Submit avoids when
  // there are no tags to add.
  const std::string text = doc.String();
  if (text.empty()) return Errorf("the document has no JSON form");
  auto v = codec::ParseJson(text);
  if (!v) return std::unexpected(v.error());
  if (!v->IsMap()) return Errorf("the document is not an object");
  return *v->AsMap();
}

// Adds the non-empty custom tags as string fields; the added bytes.
int64_t AddTags(ValueMap& m, const std::optional<std::map<std::string, std::string>>& tags) {
  int64_t added = 0;
  if (!tags) return added;
  for (const auto& [k, v] : *tags) {
    if (v.empty()) continue;
    // A tag replaces a document field of the same name. The count takes key and value in full:
    // {"env": "prod", "team": ""} adds one field and 3 + 4 = 7 bytes.
    m[k] = Value(v);
    added += static_cast<int64_t>(k.size() + v.size());
  }
  return added;
}

// Uses the same test as AddTags, a non-empty value, so that Submit copies a document just when a
// tag would be added to it.
bool HasTags(const std::optional<std::map<std::string, std::string>>& tags) {
  if (!tags) return false;
  for (const auto& [k, v] : *tags) {
    if (!v.empty()) return true;
  }
  return false;
}

// Entries for the output buffer: per entry its document's JSON line, then its custom tags as
// a JSON object line ("null" without them).
Result<std::string> EncodeEntries(const port::ElasticEntries& entries) {
  std::string out;
  for (const auto& e : entries) {
    auto doc = codec::EncodeJson(e.Log);
    if (!doc) return std::unexpected(doc.error());
    out += *doc;
    out.push_back('\n');
    // Missing tags and an empty tag map are kept apart, "null" for the one and "{}" for the other,
    // so that DecodeEntries can restore the optional as it was.
    if (e.CustomTags) {
      codec::JsonWriter w(out);
      w.BeginObject();
      for (const auto& [k, v] : *e.CustomTags) {
        w.Key(k);
        w.String(v);
      }
      w.EndObject();
    } else {
      out += "null";
    }
    out.push_back('\n');
  }
  return out;
}

// Reads back what EncodeEntries wrote, two lines per entry. The line feed after the last line
// leaves the text empty and ends the loop, so it does not count as a further line.
Result<port::ElasticEntries> DecodeEntries(std::string_view text) {
  port::ElasticEntries out;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Two entries make four lines; an odd number means that a document has lost its tags line, and
  // the whole text is refused.
  if (lines.size() % 2 != 0) return Errorf("stored documents are cut short");
  for (size_t i = 0; i < lines.size(); i += 2) {
    port::ElasticObservation e;
    auto doc = codec::DecodeJson<es::Log>(lines[i]);
    if (!doc) return std::unexpected(doc.error());
    e.Log = std::move(*doc);
    if (lines[i + 1] != "null") {
      auto tags = codec::ParseJson(lines[i + 1]);
      if (!tags) return std::unexpected(tags.error());
      if (!tags->IsMap()) return Errorf("stored custom tags are not an object");
      std::map<std::string, std::string> m;
      for (const auto& [k, v] : *tags->AsMap()) {
        // Values that are not text are passed over, as the tag map holds strings only.
        if (v.IsText()) m[std::string(k)] = std::string(*v.AsText());
      }
      e.CustomTags = std::move(m);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A document of a send's payload, written where it lies: the bulk writer encodes each entry
// while it queues it, within the write call, so the payload outlives every use.
class LogRef final : public es::CustomEntry {
 public:
  explicit LogRef(const es::Log* log) : log_(log) {}
  void WriteJson(codec::JsonWriter& w) const override {
    codec::DescriptorOf<es::Log>().WriteJson(w, log_);
  }

 private:
  const es::Log* log_;
};

// The log store over one client, as the destination uses it.
class StoreRepository final : public Repository {
 public:
  explicit StoreRepository(std::shared_ptr<stores::logrepo::DefaultRepo> repo)
      : repo_(std::move(repo)) {}
  Result<void> Stop() override { return repo_->Stop(); }
  Result<void> WriteCustomEntries(const Context& ctx,
                                  const std::vector<es::CustomEntryRef>& entries,
                                  es::FailureCallback on_failure,
                                  es::SuccessCallback on_success) override {
    return repo_->WriteCustomEntries(ctx, entries, std::move(on_failure), std::move(on_success));
  }
  Result<void> WriteLogs(const Context& ctx, const std::vector<es::Log>& docs,
                         es::FailureCallback on_failure, es::SuccessCallback on_success) override {
    return repo_->WriteLogs(ctx, docs, std::move(on_failure), std::move(on_success));
  }

 private:
  std::shared_ptr<stores::logrepo::DefaultRepo> repo_;
};

}  // namespace

// The record is built on the first call and the same object is returned from then on; the other
// DescribeRecord functions here work alike.
const codec::Record<OnFailureOptions>& DescribeRecord(const OnFailureOptions*) {
  static const auto r =
      codec::Record<OnFailureOptions>("ElasticOnFailureOptions")
          .Field("sub_field_name", "SubFieldName", &OnFailureOptions::SubFieldName)
          .Done();
  return r;
}

const codec::Record<SendAsIsOptions>& DescribeRecord(const SendAsIsOptions*) {
  static const auto r =
      codec::Record<SendAsIsOptions>("ElasticSendAsIsOptions")
          .Field("nest_under", "NestUnder", &SendAsIsOptions::NestUnder)
          .Field("include_fq_metadata", "IncludeFQMetadata", &SendAsIsOptions::IncludeFQMetadata)
          .Field("on_failure_options", "OnFailureOptions", &SendAsIsOptions::OnFailureOptions)
          .Done();
  return r;
}

const codec::Record<FQACEnrichment>& DescribeRecord(const FQACEnrichment*) {
  static const auto r =
      codec::Record<FQACEnrichment>("ElasticFQACEnrichment")
          .Field("fqac_id_field", "FQACIDField", &FQACEnrichment::FQACIDField)
          .Field("metric_name_field", "MetricNameField", &FQACEnrichment::MetricNameField)
          .Done();
  return r;
}

// Token, password and APM token carry the kSecret mark; a new credential field needs it as well.
const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r =
      codec::Record<Settings>("ElasticSettings")
          .Field("cloud_id", "CloudID", &Settings::CloudID)
          .Field("address", "Address", &Settings::Address)
          .Field("token", "Token", &Settings::Token, codec::kSecret)
          .Field("user", "User", &Settings::User)
          .Field("password", "Password", &Settings::Password, codec::kSecret)
          .Field("index", "Index", &Settings::Index)
          .Field("region", "Region", &Settings::Region)
          .Field("role_arn", "RoleARN", &Settings::RoleARN)
          .Field("external_id", "ExternalID", &Settings::ExternalID)
          .Field("tls", "TLS", &Settings::TLS)
          .Field("send_as_is", "SendAsIs", &Settings::SendAsIs)
          .Field("send_as_is_options", "SendAsIsOptions", &Settings::SendAsIsOptions)
          .Field("fqac_enrichment", "FQACEnrichment", &Settings::FQACEnrichment)
          .Field("custom_tags", "CustomTags", &Settings::CustomTags)
          .Field("apm_server_url", "APMServerURL", &Settings::APMServerURL)
          .Field("apm_token", "APMToken", &Settings::APMToken, codec::kSecret)
          .Field("buffer_path", "BufferPath", &Settings::BufferPath)
          .Field("buffer_ttl", "BufferTTL", &Settings::BufferTTL)
          .Field("buffer_max_bytesize", "BufferMaxByteSize", &Settings::BufferMaxByteSize)
          .Field("worker_count", "WorkerCount", &Settings::WorkerCount)
          .Field("bulk_indexer_worker_count", "BulkIndexerWorkerCount",
                 &Settings::BulkIndexerWorkerCount)
          .Field("bulk_indexer_async_write_timeout_interval",
                 "BulkIndexerAsyncWriteTimeoutInterval",
                 &Settings::BulkIndexerAsyncWriteTimeoutInterval)
          .Done();
  return r;
}

// This record is also the form in which EncodeLogEntries writes raw lines and DecodeLogEntries
// reads them, so a renamed field would no longer match lines already stored.
const codec::Record<LogEntry>& DescribeRecord(const LogEntry*) {
  static const auto r = codec::Record<LogEntry>("ElasticLogEntry")
                            .Field("fqac_id", "FqacID", &LogEntry::FqacID)
                            .Field("metric_name", "MetricName", &LogEntry::MetricName)
                            .Field("log", "Log", &LogEntry::Log)
                            .Field("log_type", "LogType", &LogEntry::LogType)
                            .Field("logical_source", "LogicalSource", &LogEntry::LogicalSource)
                            .Done();
  return r;
}

// NewPusherWith takes the maker as a parameter, so another Repository can be put in without
// changing the pusher. This one adds the endpoint and the health reporting to the options it is
// given, and passes on a client error.
RepoMaker DefaultRepoMaker() {
  return [](const es::Endpoint& endpoint, const std::string& name,
            std::shared_ptr<model::HealthManager> health,
            std::vector<es::Option> options) -> Result<std::shared_ptr<Repository>> {
    options.push_back(es::WithEndpoint(endpoint));
    options.push_back(es::WithHealthReportingEnabled(std::move(health), name));
    auto client = es::DefaultClient::NewClient(std::move(options));
    if (!client) return std::unexpected(client.error());
    return std::shared_ptr<Repository>(
        std::make_shared<StoreRepository>(stores::logrepo::NewRepo(name, *client)));
  };
}

// The frame values come in from outside because the worker count in them depends on the settings
// and must be fixed before the base class is built.
Pusher::Pusher(const Made& made, frame::Values values)
    : Destination(made, std::move(values)),
      conf_id_(output::PublicConfigID(made.view.output.config_id)) {}

// A StringValue counts as a message even when it is empty, whereas Bytes must hold something. In
// both cases the data set has to be among the enabled features.
bool Pusher::CanSendAsMessage(const model::Observation& o, std::string_view data_set) const {
  return (o.StringValue.has_value() || !o.Bytes.empty()) && features().Contains(data_set);
}

bool Pusher::CanSendAsMetric(const model::Observation& o, std::string_view name) const {
  return frame::CanSendAsMetric(features(), o, name);
}

// The observation's own host is used only if the options ask for it and the group names one. An
// empty name is warned about and replaced by the default host, so the group is still sent.
std::string Pusher::ResolveHostName(const model::PushOptions* options,
                                    const model::ObservationAttributes& attributes) const {
  if (options != nullptr && options->PreserveOriginalHost) {
    if (!attributes.Host.empty()) return attributes.Host;
    logger().Warn(
        "PreserveOriginalHost is set in PushOptions, but hostname in observation group's "
        "attributes is empty. Will use the default hostname %s as hostname for this group's "
        "observations.",
        rt().HostName());
  }
  return rt().HostName();
}

namespace {

Result<std::string> EncodeLogEntries(const LogEntries& entries) {
  std::string text;
  for (const auto& e : entries) {
    auto one = codec::EncodeJson(e);
    if (!one) return std::unexpected(one.error());
    text += *one;
    text.push_back('\n');
  }
  return text;
}

// Blank lines are skipped, but one line that does not decode fails the whole text, and the entries
// read before it are dropped.
Result<LogEntries> DecodeLogEntries(std::string_view text) {
  LogEntries entries;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) {
      auto e = codec::DecodeJson<LogEntry>(line);
      if (!e) return std::unexpected(e.error());
      entries.push_back(std::move(*e));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return entries;
}

}  // namespace

// The positions matter: Decode's type_index 0 to 3 follows this order. Moving a name without its
// case would make bytes of one request type be read as another.
std::span<const std::string_view> Pusher::TypeNames() const {
  static constexpr std::string_view kNames[] = {"[]*integration.ElasticObservation",
                                                "*obsWithMetadata", "[]*logEntry", "[]string"};
  return kNames;
}

// Plain documents and documents with metadata share one byte form, so the bytes alone do not tell
// them apart; the type index does. The last line relies on APM bodies being the only alternative
// left.
Result<std::string> Pusher::Encode(const Request& request) const {
  if (const auto* docs = std::get_if<port::ElasticEntries>(&request)) return EncodeEntries(*docs);
  if (const auto* m = std::get_if<ObsWithMetadata>(&request)) return EncodeEntries(m->Obs);
  if (const auto* lines = std::get_if<LogEntries>(&request)) return EncodeLogEntries(*lines);
  return output::EncodeBytesList(std::get<APMBodies>(request));
}

// The alternative is named in each case, which keeps the request's type, and with it the submit
// method that Send will choose, the same as before encoding.
Result<Request> Pusher::Decode(size_t type_index, std::string_view bytes) const {
  switch (type_index) {
    case 0: {
      auto e = DecodeEntries(bytes);
      if (!e) return std::unexpected(e.error());
      return Result<Request>(std::in_place, std::in_place_type<port::ElasticEntries>,
                             std::move(*e));
    }
    case 1: {
      auto e = DecodeEntries(bytes);
      if (!e) return std::unexpected(e.error());
      return Result<Request>(std::in_place, std::in_place_type<ObsWithMetadata>,
                             ObsWithMetadata{std::move(*e)});
    }
    case 2: {
      auto e = DecodeLogEntries(bytes);
      if (!e) return std::unexpected(e.error());
      return Result<Request>(std::in_place, std::in_place_type<LogEntries>, std::move(*e));
    }
    case 3: {
      auto b = output::DecodeBytesList(bytes);
      if (!b) return std::unexpected(b.error());
      return Result<Request>(std::in_place, std::in_place_type<APMBodies>, std::move(*b));
    }
    default:
      return Errorf("no elastic request kind %d", type_index);
  }
}

// Chosen at compile time for each alternative; the final branch takes the APM bodies. A submit
// method's empty optional means that there was nothing to send.
output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  return output::SendOutcome::Of(std::visit(
      [&](const auto& r) -> Result<std::optional<model::StreamStats>> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, port::ElasticEntries>) {
          return Submit(ctx, r);
        } else if constexpr (std::is_same_v<R, ObsWithMetadata>) {
          return SubmitRawDataWithMetadata(ctx, r);
        } else if constexpr (std::is_same_v<R, LogEntries>) {
          return SubmitRawData(ctx, r);
        } else {
          return SubmitElasticApmData(ctx, r);
        }
      },
      request));
}

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings) {
  return NewPusherWith(view, features, name, settings, DefaultRepoMaker());
}

// The order counts: settings that need no client are checked first, then the endpoint is filled
// and the repository made from it, then the buffer option, APM client and strategy are put in
// place, and Init comes last. An error at any step returns no pusher.
Result<std::shared_ptr<Pusher>> NewPusherWith(const frame::View& view,
                                              const model::Features& features,
                                              std::string_view name, const Settings& settings,
                                              const RepoMaker& make_repo) {
  // Without an index the client has no bulk writer: every send would fail.
  if (settings.Index.empty()) return Errorf("index is required");
  // A copy, so the HTTP client set below does not show in the caller's view. A base client already
  // present in the view is kept.
  frame::View v = view;
  // The TLS settings reach the store's client through its own option (which logs and falls back
  // alike); here they make the APM intake's HTTP client, the only one this pusher has.
  if (settings.TLS && !settings.APMServerURL.empty() && !v.base) {
    if (auto tls = net::LoadTLSConfig(*settings.TLS); tls) {
      v.base = net::CustomTLSClientNoTimeout(*tls);
    } else {
      (v.output.logger ? *v.output.logger : runtime::GetDefaultLogger())
          .Error("failed to load tls config, err: %v. will fallback to default configuration",
                 tls.error());
    }
  }
  frame::Values values = Frame();
  // Has to come before frame::New, which receives these values; zero or a negative count keeps the
  // default.
  if (settings.WorkerCount > 0) values.core.workers = static_cast<int>(settings.WorkerCount);
  auto p = frame::New<Pusher>(v, features, name, settings, values);
  p->workers_ = values.core.workers;

  // Without send_as_is the options are ignored and as_is_ keeps its defaults.
  if (settings.SendAsIs && settings.SendAsIsOptions) {
    p->as_is_ = *settings.SendAsIsOptions;
    // The message's fields are named "<nest_under>.<field>" in this mode; without a prefix a field
    // "a" would be stored as ".a".
    if (p->as_is_.IncludeFQMetadata && p->as_is_.NestUnder.empty()) {
      return Errorf("send_as_is_options.nest_under is required when include_fq_metadata is true");
    }
  }
  if (!settings.CustomTags.empty()) {
    if (auto r = p->ParseCustomTags("Elastic", p->templates_); !r)
      return std::unexpected(r.error());
  }
  if (!settings.APMServerURL.empty()) {
    if (auto r = WithElasticAPM(*p, settings.APMServerURL, settings.APMToken); !r) {
      return std::unexpected(r.error());
    }
  }
  // Worked out here but used only after the repository exists, so that a negative limit is refused
  // before a store client is made. An unset TTL or size is passed on as 0.
  std::optional<output::outputbuffer::Config> buffer;
  if (!settings.BufferPath.empty()) {
    output::outputbuffer::Config b;
    b.Path = settings.BufferPath;
    b.TTL = settings.BufferTTL.value_or(Duration{0});
    b.MaxSize = settings.BufferMaxByteSize ? settings.BufferMaxByteSize->Bytes() : 0;
    if (b.TTL < Duration::zero()) return Errorf("buffer_ttl must not be negative");
    if (b.MaxSize < 0) return Errorf("buffer_max_bytesize must not be negative");
    buffer = b;
  }
  if (settings.BulkIndexerWorkerCount > 0) {
    p->bulk_workers_ = static_cast<int>(settings.BulkIndexerWorkerCount);
  }
  if (settings.BulkIndexerAsyncWriteTimeoutInterval) {
    p->async_write_timeout_ = *settings.BulkIndexerAsyncWriteTimeoutInterval;
  }

  auto& e = p->endpoint_;
  e.CloudID = settings.CloudID;
  // A cloud ID takes precedence over addresses: with both set, the addresses are not passed on.
  if (e.CloudID.empty()) e.Addresses = settings.Address;
  e.Token = settings.Token;
  // In the same way a token takes precedence, and user and password are filled in only without
  // one.
  if (e.Token.empty()) {
    e.Username = settings.User;
    e.Password = settings.Password;
  }
  e.Index = settings.Index;
  e.Region = settings.Region;
  e.RoleARN = settings.RoleARN;
  e.ExternalID = settings.ExternalID;

  std::vector<es::Option> client_options;
  client_options.push_back(es::WithLogger(p->rt().logger));
  // WithClock is given the object itself, so it may be called only when the view has a clock.
  if (view.output.clock != nullptr) client_options.push_back(es::WithClock(*view.output.clock));
  client_options.push_back(es::WithTLS(settings.TLS));
  client_options.push_back(es::WithBulkIndexerWorkerCount(p->bulk_workers_));
  auto repo = make_repo(e, p->Name(), view.output.health_manager, std::move(client_options));
  if (!repo) return std::unexpected(repo.error());
  p->repo_ = std::move(*repo);

  if (buffer) {
    p->core().streamer_opts.push_back(
        output::WithOutputBuffer(view.output, buffer->Path, buffer->TTL, buffer->MaxSize,
                                 kFailedItemsCheckInterval, p->Submitters()));
  }
  // Made only for a configured APM server; SubmitElasticApmData returns an error if it is called
  // without this client.
  if (!p->apm_endpoint_.empty()) {
    p->apm_client_ = p->MakeClient({"Elastic"});
    p->core().extra_clients.push_back(p->apm_client_);
  }
  // The strategy gets plain pointers back to the pusher and its logger. The pusher owns the
  // strategy, so they stay good for the strategy's lifetime.
  p->strategy_ = std::make_unique<port::StrategyElasticObservation>(p.get(), p.get(), &p->logger());
  // The repository already exists at this point and no pusher is returned to stop it later, so it
  // is stopped here before the error goes back.
  if (auto r = p->Init(); !r) {
    (void)p->repo_->Stop();
    return std::unexpected(r.error());
  }
  // Node URLs may carry "user:password@": never logged.
  std::vector<std::string> shown;
  for (const auto& a : e.Addresses) shown.push_back(es::StripUserInfo(a));
  p->logger().Debug("Elastic pusher is created with addresses: %v, index: %s, send_as_is: %v",
                    shown, e.Index, settings.SendAsIs);
  return p;
}

// Each observation takes one of three ways: APM logs become bodies, lines to be sent as they are
// become LogEntry records, and the others are copied into `rest`, from which the strategy makes
// documents. A kind without content makes no request, so the result can be empty.
Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions&) {
  model::Observations rest;
  rest.PushOptions = batch.PushOptions;
  LogEntries raw;
  APMBodies apm;
  // With metadata included, lines are not taken out here: they go through the strategy and become
  // an ObsWithMetadata request instead.
  const bool raw_mode = settings_.SendAsIs && !as_is_.IncludeFQMetadata;
  const bool trace = logger().TraceOn();
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    // Every group is kept, so that its host is resolved (and warned about) in every batch.
    auto copy = std::make_shared<model::ObservationGroup>();
    copy->Attributes = g->Attributes;
    std::optional<std::string> logical;
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      if (trace) logger().Trace("g.Attributes.CustomTags: %v, o.Tags: %v", a.CustomTags, o.Tags);
      // Both the tag with the value "true" and the log type "log" are needed; otherwise the
      // observation is handled like any other.
      if (auto t = o.Tags.find(ApmLogKey());
          t != o.Tags.end() && t->second == "true" && a.LogType == "log") {
        // Without an APM server such logs are left out and do not fall back to the index.
        if (apm_endpoint_.empty()) continue;
        // Bytes are preferred over StringValue when an observation has both.
        if (!o.Bytes.empty()) {
          apm.emplace_back(o.Bytes.begin(), o.Bytes.end());
        } else if (o.StringValue) {
          apm.push_back(*o.StringValue);
        } else {
          apm.emplace_back();
        }
        continue;
      }
      if (raw_mode && o.StringValue && features().Contains(a.LogType)) {
        bool as_is = a.LogType == "log" || a.LogType == "cluster_sample";
        auto id = o.Tags.find("capture_id");
        auto metric = o.Tags.find("capture_metric_name");
        // An "fqac" line goes as it is only with a non-empty capture ID and a non-empty metric
        // name. With "capture_id" set to "c1" but no "capture_metric_name" it becomes a document.
        // Types not named here become documents too.
        if (a.LogType == "fqac") {
          as_is = id != o.Tags.end() && !id->second.empty() && metric != o.Tags.end() &&
                  !metric->second.empty();
        }
        if (as_is) {
          // Depends on the group's attributes alone, so it is worked out once per group, and only
          // when a raw line needs it.
          if (!logical) {
            logical = model::GetOrConstructLogicalSource(
                &a.CustomTags, a.SourceType, a.SourceName,
                model::MapToSourceTags(a.SourceType, &a.CustomTags));
          }
          LogEntry e;
          if (id != o.Tags.end()) e.FqacID = id->second;
          if (metric != o.Tags.end()) e.MetricName = metric->second;
          e.Log = *o.StringValue;
          e.LogType = a.LogType;
          e.LogicalSource = *logical;
          raw.push_back(std::move(e));
          continue;
        }
      }
      // Adds the shared pointer; the observation itself is not copied.
      copy->Observations.push_back(op);
    }
    rest.Groups.push_back(std::move(copy));
  }
  auto [docs, n] = strategy_->GetEntries(
      rest, tag(), templates_,
      [this](const model::PushOptions& options, const model::ObservationAttributes& attributes) {
        return ResolveHostName(&options, attributes);
      },
      conf_id_);
  (void)n;
  // Each request's lines by data type: a document's type, a raw line's log type; APM lines are
  // "log" lines.
  frame::LineCounts doc_lines, raw_lines;
  // Counted before the moves below, which empty `docs` and `raw`.
  for (const auto& d : docs) ++doc_lines[d.Log.Type];
  for (const auto& e : raw) ++raw_lines[e.LogType];
  std::vector<output::Converted<Request>> out;
  if (!docs.empty()) {
    // The wrapper type is what leads Send to SubmitRawDataWithMetadata; the documents inside are
    // the same as in the plain request.
    if (as_is_.IncludeFQMetadata) {
      out.emplace_back(ObsWithMetadata{std::move(docs)}, std::move(doc_lines));
    } else {
      out.emplace_back(std::move(docs), std::move(doc_lines));
    }
  }
  if (!raw.empty()) out.emplace_back(std::move(raw), std::move(raw_lines));
  if (!apm.empty()) {
    frame::LineCounts apm_lines{{"log", static_cast<int64_t>(apm.size())}};
    out.emplace_back(std::move(apm), std::move(apm_lines));
  }
  return out;
}

// The entries are queued as plain documents, so Send writes them through Submit even when
// send_as_is is on. Rendered tags are handed over only if templates exist; otherwise the strategy
// gets a null pointer.
Result<void> Pusher::Alert(const model::AlertRecord& alert,
                           const model::ObservationAttributes& attributes) {
  std::map<std::string, std::string> rendered =
      frame::AlertCustomTags(templates_, alert, rt(), conf_id_, /*add_integration=*/true);
  auto [entries, options] =
      strategy_->GetAlertEvent(alert, attributes, templates_.empty() ? nullptr : &rendered);
  (void)options;
  // Taken before the entries are moved into the request, as the size is needed for the line count.
  const auto n = static_cast<int64_t>(entries.size());
  return QueueRequest(output::Converted<Request>(std::move(entries), {{"alert", n}}), {});
}

// Stops the repository and returns its error, if there is one, unwrapped. Either outcome is logged
// here, since the frame's own stop messages are set to empty.
Result<void> Pusher::StopExtras(const Context&) {
  multierr::Error errs;
  if (repo_) errs.Append(repo_->Stop());
  if (errs.Len() > 0) {
    logger().Debug("%s stopped but repo stop has failure: %v", Name(), *errs.ErrorOrNil());
    if (errs.Len() == 1) return std::unexpected(errs.Errors().front());
    return errs.AsResult();
  }
  logger().Debug("%s stopped", Name());
  return Ok();
}

// Has three outcomes: no map for a kind that is not decoded, a map for the line, or an error. The
// raw path passes any_kind = true and so never gets the first one.
Result<std::optional<ValueMap>> Pusher::LogMsgMap(std::string_view line, std::string_view kind,
                                                  bool any_kind) const {
  if (!any_kind && !DecodedKind(kind)) return std::optional<ValueMap>();
  auto v = codec::ParseJson(line);
  if (v && v->IsMap()) return std::optional<ValueMap>(*v->AsMap());
  // Valid JSON that is not an object, such as [1], also ends up here, because only an object can
  // give the fields of a document.
  const Error cause = v ? Errorf("the line is not a JSON object") : v.error();
  const std::string& field = as_is_.OnFailureOptions.SubFieldName;
  if (field.empty()) {
    return Errorf(
        "failed to unmarshal msg, expected log entry to be in JSON format to be sent to elastic as "
        "is (send_as_is: true) but failed to unmarshal it as JSON object, log: %s, err: %v",
        line, cause);
  }
  if (logger().TraceOn()) {
    logger().Trace(
        "Failed to unmarshal raw message for %q but on failure options is set and the message "
        "will be populated under %q",
        line, field);
  }
  // With a sub-field name of "raw", the line "oops" becomes {"raw": "oops"} and is sent; without a
  // name it would have been an error.
  ValueMap m;
  m[field] = Value(std::string(line));
  return std::optional<ValueMap>(std::move(m));
}

// Writes documents, adding custom tags where there are any. One that cannot be turned into a map
// is left out; the call fails only if none is left or the write itself fails.
Result<std::optional<model::StreamStats>> Pusher::Submit(
    const Context& ctx, const port::ElasticEntries& docs_in) const {
  const auto* docs = &docs_in;
  if (docs->empty()) return std::optional<model::StreamStats>();
  Counts counts;
  std::vector<es::CustomEntryRef> entries;
  entries.reserve(docs->size());
  // The documents' references share one block, reserved at its final size.
  auto refs = std::make_shared<std::vector<LogRef>>();
  // The reserve is needed for more than speed: `entries` points at the elements of this vector,
  // and growing it later would move them and leave those pointers dangling.
  refs->reserve(docs->size());
  std::optional<Error> last;
  for (const auto& e : *docs) {
    const int64_t raw = static_cast<int64_t>(e.Log.Message.size());
    // Without custom tags the document goes as it is, never copied.
    if (templates_.empty() || !HasTags(e.CustomTags)) {
      counts.Add(e.Log.LogicalSource, e.Log.Type, e.Log.ByteSize(), raw);
      // The entry shares ownership of the whole block but points at one element, so a single
      // allocation serves all documents.
      entries.push_back(es::CustomEntryRef(refs, &refs->emplace_back(&e.Log)));
      continue;
    }
    auto m = DocumentMap(e.Log);
    if (!m) {
      last = Errorf("failed to cast to interface map, err: %v", m.error());
      continue;
    }
    const int64_t added = AddTags(*m, e.CustomTags);
    if (logger().TraceOn())
      logger().Trace("custom entry to be sent to elastic: %v", Value::Map(*m));
    // The tags raise the sent bytes but not the raw ones, which stay the size of the message.
    counts.Add(e.Log.LogicalSource, e.Log.Type, e.Log.ByteSize() + added, raw);
    entries.push_back(es::ValueEntry(Value::Map(std::move(*m))));
  }
  // The request was not empty, and each document either added an entry or set `last`. No entries
  // therefore means that `last` holds an error and may be read.
  if (entries.empty()) {
    return Errorf("none of the log entries (out of %d) were valid JSON, last err: %v", docs->size(),
                  *last);
  }
  // A partial failure is only logged: the rest is still sent and the stats leave out the skipped
  // documents.
  if (last) {
    logger().Warn(
        "Some of the log entries (%d out of %d) are not valid JSON so skipped sending them to "
        "elastic as is, last err: %v",
        entries.size(), docs->size(), *last);
  }
  auto sent = stores::logrepo::Send<es::CustomEntryRef>(
      ctx, entries, async_write_timeout_,
      [this](const Context& c, const std::vector<es::CustomEntryRef>& d, es::FailureCallback f,
             es::SuccessCallback s) {
        return repo_->WriteCustomEntries(c, d, std::move(f), std::move(s));
      });
  if (!sent) return std::unexpected(sent.error());
  return std::optional<model::StreamStats>(counts.Stats());
}

// Sends each line as its own JSON object with no document around it; the only additions are the
// two optional enrichment fields.
Result<std::optional<model::StreamStats>> Pusher::SubmitRawData(const Context& ctx,
                                                                const LogEntries& lines_in) const {
  const auto* lines = &lines_in;
  if (lines->empty()) return std::optional<model::StreamStats>();
  Counts counts;
  std::vector<es::CustomEntryRef> entries;
  entries.reserve(lines->size());
  std::optional<Error> last;
  const FQACEnrichment* enrich = settings_.FQACEnrichment ? &*settings_.FQACEnrichment : nullptr;
  for (const auto& line : *lines) {
    auto obj = LogMsgMap(line.Log, line.LogType, true);
    if (!obj) {
      last = obj.error();
      continue;
    }
    // The double dereference holds because LogMsgMap was told to take any kind, so a result
    // without an error has a map.
    ValueMap m = std::move(**obj);
    int64_t bytes = static_cast<int64_t>(line.Log.size());
    if (enrich != nullptr) {
      // Needs both a configured field name and a value on the line, and replaces a field of that
      // name in the line. A field "cid" with the ID "42" adds 3 + 2 = 5 bytes.
      if (!enrich->FQACIDField.empty() && !line.FqacID.empty()) {
        m[enrich->FQACIDField] = Value(line.FqacID);
        bytes += static_cast<int64_t>(enrich->FQACIDField.size() + line.FqacID.size());
      }
      if (!enrich->MetricNameField.empty() && !line.MetricName.empty()) {
        m[enrich->MetricNameField] = Value(line.MetricName);
        bytes += static_cast<int64_t>(enrich->MetricNameField.size() + line.MetricName.size());
      }
    }
    // `bytes` includes the enrichment, while the raw count is the line as it was received.
    counts.Add(line.LogicalSource, line.LogType, bytes, static_cast<int64_t>(line.Log.size()));
    entries.push_back(es::ValueEntry(Value::Map(std::move(m))));
  }
  if (entries.empty()) {
    return Errorf("none of the log entries (out of %d) were valid JSON. last err: %v",
                  lines->size(), *last);
  }
  if (last) {
    logger().Warn(
        "Some of the log entries (%d out of %d) are not valid JSON so skipped sending them to "
        "elastic as is. last err: %v",
        entries.size(), lines->size(), *last);
  }
  auto sent = stores::logrepo::Send<es::CustomEntryRef>(
      ctx, entries, async_write_timeout_,
      [this](const Context& c, const std::vector<es::CustomEntryRef>& d, es::FailureCallback f,
             es::SuccessCallback s) {
        return repo_->WriteCustomEntries(c, d, std::move(f), std::move(s));
      });
  if (!sent) return std::unexpected(sent.error());
  return std::optional<model::StreamStats>(counts.Stats());
}

// Sends each document with the message's own fields placed beside its metadata. A document that
// cannot be mapped, or a message that cannot be decoded, is left out as in Submit.
Result<std::optional<model::StreamStats>> Pusher::SubmitRawDataWithMetadata(
    const Context& ctx, const ObsWithMetadata& with_metadata) const {
  const auto* batch = &with_metadata;
  if (batch->Obs.empty()) return std::optional<model::StreamStats>();
  Counts counts;
  std::vector<es::CustomEntryRef> entries;
  entries.reserve(batch->Obs.size());
  std::optional<Error> last;
  for (const auto& e : batch->Obs) {
    auto m = DocumentMap(e.Log);
    if (!m) {
      last = Errorf(
          "failed in submitRawDataWithMetadata while casting elastic.Log object to interface map, "
          "err: %v",
          m.error());
      continue;
    }
    // Taken out before the tags and the nested fields go in, so a custom tag named "msg" stays in
    // the document.
    m->Erase("msg");
    int64_t bytes = e.Log.ByteSize() + AddTags(*m, e.CustomTags);
    auto msg = LogMsgMap(e.Log.Message, e.Log.Type, false);
    if (!msg) {
      last = msg.error();
      continue;
    }
    int64_t raw = 0;
    if (*msg) {
      // Only the top level gets the prefix: with nest_under "ev", {"a": {"b": 1}} becomes "ev.a"
      // holding {"b": 1}. The values are moved, as the decoded map is not used again.
      for (auto& [k, v] : **msg) (*m)[Sprintf("%s.%s", as_is_.NestUnder, k)] = std::move(v);
      raw = static_cast<int64_t>(e.Log.Message.size());
    }
    // `raw` stays 0 for a kind that is not decoded, so the message adds to the counts only when
    // its fields were nested.
    counts.Add(e.Log.LogicalSource, e.Log.Type, bytes + raw, raw);
    entries.push_back(es::ValueEntry(Value::Map(std::move(*m))));
  }
  // As in Submit, an empty result from a non-empty batch means that `last` was set by the loop.
  if (entries.empty()) {
    return Errorf(
        "none of the log entries (out of %d) were valid JSON detected when send_as_flattened, last "
        "err: %v",
        batch->Obs.size(), *last);
  }
  if (last) {
    logger().Warn(
        "Some log entries (%d out of %d) are not valid JSON so skipped sending them to elastic "
        "when send as flattened, last err: %v",
        entries.size(), batch->Obs.size(), *last);
  }
  // The call waits on the repository's outcome under the same timeout setting as the other two
  // methods, and the stats are returned only if the write succeeded.
  auto sent = stores::logrepo::Send<es::CustomEntryRef>(
      ctx, entries, async_write_timeout_,
      [this](const Context& c, const std::vector<es::CustomEntryRef>& d, es::FailureCallback f,
             es::SuccessCallback s) {
        return repo_->WriteCustomEntries(c, d, std::move(f), std::move(s));
      });
  if (!sent) return std::unexpected(sent.error());
  return std::optional<model::StreamStats>(counts.Stats());
}

}  // namespace fq::destinations::elastic
