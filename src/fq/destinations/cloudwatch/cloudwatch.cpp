#include "fq/destinations/cloudwatch/cloudwatch.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/model/source_tags.h"

namespace fq::destinations::cloudwatch {
namespace {

namespace cw = stores::aws::cloudwatch;

frame::Values Frame() {
  frame::Values v;
  v.name_format = std::string(kName);
  v.core.streamer_name = "CloudWatch";
  v.core.workers = 1;
  v.core.refuses_when_stopped = false;
  v.core.stopping_format = "";
  v.core.stopped_format = "%s stopped";
  v.alert_checks_running = false;
  v.alert_checks_data_set = false;
  v.alert_requires_capture = false;
  return v;
}

std::optional<std::string> GetOverride(const std::map<std::string, std::string>& labels,
                                       std::string_view key) {
  auto it = labels.find(std::string(key));
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

std::string LabelOr(const std::map<std::string, std::string>& labels, std::string_view key,
                    std::string_view fallback) {
  auto v = GetOverride(labels, key);
  return v ? *v : std::string(fallback);
}

// The first `n` bytes of `s`, cut back so that no code point is split.
std::string CutAtRune(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

class ClientRepository final : public LogRepository {
 public:
  explicit ClientRepository(std::shared_ptr<cw::Client> c) : c_(std::move(c)) {}
  Result<model::StreamStats> PutLogEvents(const Context& ctx, std::string_view group,
                                          std::string_view stream,
                                          const std::vector<cw::InputLogEvent>& events) override {
    return c_->PutLogEvents(ctx, group, stream, events);
  }

 private:
  std::shared_ptr<cw::Client> c_;
};

}  // namespace

void DestinationConf::GoFormat(std::string& out, const FormatSpec& spec) const {
  out += spec.plus
             ? Sprintf(
                   "{LogGroupName:%s LogStreamName:%s LogStreamPrefix:%s "
                   "AllowLabelOverride:%v AutoConfigure:%v}",
                   LogGroupName, LogStreamName, LogStreamPrefix, AllowLabelOverride, AutoConfigure)
             : Sprintf("{%s %s %s %v %v}", LogGroupName, LogStreamName, LogStreamPrefix,
                       AllowLabelOverride, AutoConfigure);
}

std::pair<std::string, std::string> DestinationConf::Resolve(
    std::string_view suffix, const std::map<std::string, std::string>& labels,
    runtime::Logger* logger) const {
  if (logger != nullptr) {
    logger->Trace("Destination %+v resolve request suffix: %s labels: %v", *this, suffix, labels);
  }
  if (AutoConfigure) {
    std::string group =
        Sprintf("/ecs/%s", LabelOr(labels, model::kEcsFamilyLabelKey, "unknown-task-family-name"));
    const std::string arn = LabelOr(labels, kECSTaskARNLabelKey, "/unknown-task-id");
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
      size_t slash = arn.find('/', start);
      parts.push_back(std::string_view(arn).substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    const std::string task = parts.size() < 2 ? "unknown-task-id" : std::string(parts[1]);
    std::string stream =
        Sprintf("ecs/%s/%s",
                LabelOr(labels, model::kEcsContainerNameLabelKey, "unknown-container-name"), task);
    if (logger != nullptr) {
      logger->Trace("Auto configure destination is resolved group name: %q stream name: %q", group,
                    stream);
    }
    return {std::move(group), std::move(stream)};
  }
  std::string group = LogGroupName;
  std::string name = LogStreamName;
  std::string prefix = LogStreamPrefix;
  if (AllowLabelOverride) {
    if (auto g = GetOverride(labels, "labels.fq_log_group_name")) group = *g;
    auto n = GetOverride(labels, "labels.fq_log_stream_name");
    auto p = GetOverride(labels, "labels.fq_log_stream_prefix");
    if (p) {
      name.clear();
      prefix = *p;
    } else if (n) {
      name = *n;
      prefix.clear();
    }
  }
  std::string stream = prefix.empty() ? name : Sprintf("%s-%s", prefix, suffix);
  if (logger != nullptr) {
    logger->Trace("Destination is resolved group name: %q stream name: %q", group, stream);
  }
  return {std::move(group), std::move(stream)};
}

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r =
      codec::Record<Settings>("CloudWatchSettings")
          .Field("log_group_name", "LogGroupName", &Settings::LogGroupName)
          .Field("log_stream_name", "LogStreamName", &Settings::LogStreamName)
          .Field("log_stream_prefix", "LogStreamPrefix", &Settings::LogStreamPrefix)
          .Field("allow_label_override", "AllowLabelOverride", &Settings::AllowLabelOverride)
          .Field("auto_configure", "AutoConfigure", &Settings::AutoConfigure)
          .Field("auto_create", "AutoCreate", &Settings::AutoCreate)
          .Field("region", "Region", &Settings::Region)
          .Field("aws_key_id", "AWSKeyID", &Settings::AWSKeyID)
          .Field("aws_sec_key", "AWSSecretKey", &Settings::AWSSecretKey, codec::kSecret)
          .Field("role_arn", "RoleARN", &Settings::RoleARN)
          .Field("external_id", "ExternalID", &Settings::ExternalID)
          .Done();
  return r;
}

Result<std::shared_ptr<LogRepository>> CreateUploadRepo(const stores::aws::Settings& settings,
                                                        bool auto_create) {
  auto c = cw::Client::New(settings, auto_create);
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<LogRepository>(std::make_shared<ClientRepository>(std::move(*c)));
}

Pusher::Pusher(const Made& made)
    : Destination(made, Frame()),
      conf_{.LogGroupName = settings_.LogGroupName,
            .LogStreamName = settings_.LogStreamName,
            .LogStreamPrefix = settings_.LogStreamPrefix,
            .AllowLabelOverride = settings_.AllowLabelOverride,
            .AutoConfigure = settings_.AutoConfigure} {}

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings,
                                          const RepositoryFactory& factory) {
  stores::aws::Settings aws;
  model::S3Endpoint endpoint;
  endpoint.AccessKeyID = settings.AWSKeyID;
  endpoint.SecretAccessKey = settings.AWSSecretKey;
  endpoint.Region = settings.Region;
  endpoint.RoleARN = settings.RoleARN;
  endpoint.ExternalID = settings.ExternalID;
  aws.Endpoint = endpoint;
  auto repo = factory(aws, settings.AutoCreate);
  if (!repo) return std::unexpected(repo.error());
  auto p = frame::New<Pusher>(view, features, name, settings);
  p->repo_ = std::move(*repo);
  if (auto r = p->Init(); !r) return std::unexpected(r.error());
  p->logger().Debug("CloudWatcher pusher is created with region: %v, destination %v",
                    settings.Region, p->conf_);
  return p;
}

Result<std::vector<output::Converted<Inputs>>> Pusher::Convert(const model::Observations& batch,
                                                               const model::PushOptions&) {
  std::vector<output::Converted<Inputs>> out;
  if (!features().Contains("log")) return out;
  Inputs inputs;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes || g->Attributes->LogType != "log") continue;
    const auto& a = *g->Attributes;
    std::vector<cw::InputLogEvent> events;
    for (const auto& op : g->Observations) {
      if (!op || !op->StringValue) continue;
      // The event's own copy is cut: the batch is shared with the other destinations.
      events.push_back({.Message = CutAtRune(*op->StringValue, kMaxMessageBytes),
                        .Timestamp = op->Timestamp / 1'000'000});
    }
    if (events.empty()) continue;
    auto [it, added] = inputs.try_emplace(a.SourceName);
    if (added) it->second.Labels = a.CustomTags;
    // A later group of the same source adds its events to the earlier ones.
    for (auto& e : events) it->second.Events.push_back(std::move(e));
  }
  if (inputs.empty()) return out;
  int64_t events = 0;
  for (const auto& [source, in] : inputs) events += static_cast<int64_t>(in.Events.size());
  out.emplace_back(std::move(inputs), std::map<std::string, int64_t>{{"log", events}});
  return out;
}

Result<void> Pusher::Alert(const model::AlertRecord&, const model::ObservationAttributes&) {
  return Ok();
}

output::SendOutcome Pusher::Send(const Context& ctx, const Inputs& inputs) {
  multierr::Error errs;
  int64_t bytes = 0;
  int32_t streams = 0;
  // The sources whose put failed: only they are left to send again.
  Inputs left;
  int64_t left_events = 0;
  for (const auto& [source, in] : inputs) {
    auto [group, stream] = conf_.Resolve(source, in.Labels, &logger());
    auto put = repo_->PutLogEvents(ctx, group, stream, in.Events);
    if (!put) {
      errs.Append(put.error());
      left.emplace(source, in);
      left_events += static_cast<int64_t>(in.Events.size());
      continue;
    }
    bytes += put->NumBytes;
    ++streams;
  }
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(bytes);
  stats.NumRawBytes = static_cast<int32_t>(bytes);
  stats.NumLines = streams;
  if (auto e = errs.ErrorOrNil()) {
    auto failed = output::SendOutcome::Failure(std::move(*e));
    if (streams == 0) return failed;
    return output::SendOutcome::Rest(std::move(failed), std::move(left), {{"log", left_events}},
                                     std::move(stats));
  }
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::cloudwatch
