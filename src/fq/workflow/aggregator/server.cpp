/*
 * Takes processors' requests, translates the sender's source group into a logical source through
 * the source map, and hands the data to subscribers as events scoped by that logical source or by
 * the workflow. The mappings themselves arrive as events in ProcessEvent, so a data request for a
 * group not mapped yet is answered with status 1 rather than an error. Triggered alerts take the
 * opposite path: ProcessEvent numbers and stores them, and clients fetch them through GetAlerts.
 * Pipeline definitions are held per host, and changes to them are announced as events. NewServer
 * starts the map before it subscribes, RunServer puts the result behind a listener, and Stop
 * undoes the subscriptions before it stops the map.
 */
#include "fq/workflow/aggregator/server.h"

#include <utility>

#include "aggregator.pb.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/base/task.h"
#include "fq/base/time_range.h"
#include "fq/model/cluster.h"
#include "fq/model/proto_convert.h"
#include "fq/rpc/hosting.h"
#include "fq/rpc/server.h"
#include "fq/workflow/aggregator/client.h"
#include "fq/workflow/aggregator/internal.h"

namespace fq::workflow::aggregator {

namespace {

// NewServer subscribes to these types and Stop unsubscribes from the same list, so the two cannot
// drift apart. A type added here also needs a branch in ProcessEvent, which otherwise drops it
// silently.
constexpr std::string_view kMappingTypes[] = {model::kAlertTriggeredEvent,
                                              model::kLogicalSourceGroupMappingEvent,
                                              model::kLogicalSourceGroupUnmappingEvent};

// Accepts a payload held by value, by shared pointer to const, or by shared pointer to mutable.
// The result points into what the payload holds, so it must not outlive the event. An empty shared
// pointer gives null, the same as a payload of another type, so callers need one check for both.
template <class T>
const T* PayloadOf(const model::Payload& payload) {
  if (const auto* v = payload.As<T>()) return v;
  if (const auto* p = payload.As<std::shared_ptr<const T>>()) return p->get();
  if (const auto* p = payload.As<std::shared_ptr<T>>()) return p->get();
  return nullptr;
}

}  // namespace

// Splits at the last bar, so the group itself may contain bars: "a|b|count" gives "a|b" and
// "count". A trailing bar gives an empty second part, and a text without a bar is an error.
Result<std::pair<std::string, std::string>> ExtractSrcGroupName(std::string_view prefix) {
  const size_t bar = prefix.rfind('|');
  if (bar == std::string_view::npos)
    return Errorf("invalid statNamePrefix: %q. It doesn't have pipe '|'", prefix);
  return std::pair<std::string, std::string>(std::string(prefix.substr(0, bar)),
                                             std::string(prefix.substr(bar + 1)));
}

Server::Server(ServerView view, int64_t start_millis, std::shared_ptr<SourceMapProvider> map)
    : view_([&] {
        view.logger = internal::LoggerOrDefault(std::move(view.logger));
        if (!view.events) view.events = std::make_shared<model::NoOpEventMgr>();
        if (!view.health) view.health = std::make_shared<model::NoOpHealthManagerImpl>();
        return std::move(view);
      }()),
      logger_(*view_.logger),
      clock_(view_.clock ? *view_.clock : SystemClock()),
      alert_next_seq_no_(start_millis),
      source_map_(std::move(map)) {}

// The timer exists only when NewServer armed the test error interval. Its callback holds a weak
// pointer, so a pending timer does not keep the server from reaching this point.
Server::~Server() {
  if (send_errors_end_) send_errors_end_->Stop();
}

// Steps that can fail come before the health registration, so an error return leaves neither the
// map nor the server registered there.
Result<std::shared_ptr<Server>> NewServer(const Context& ctx, ServerView view,
                                          int64_t start_millis) {
  // Defaulted here as well as in the constructor, since the warnings below and the source map need
  // a logger before the server exists.
  view.logger = internal::LoggerOrDefault(std::move(view.logger));
  const runtime::Vars& vars = view.vars ? *view.vars : runtime::env::ProcessVars();
  runtime::Logger& logger = *view.logger;

  std::vector<SourceMapProviderOption> options;
  // Persistence is on for the exact value "1" and no other. Once it is on, a missing path is a
  // hard error, while a bad flush interval costs a warning and falls back to the default.
  if (vars.Get("FQ_AGGREGATOR_ENABLE_SOURCE_MAPPING_PERSISTENCE") == "1") {
    const std::string path = vars.Get("FQ_AGGREGATOR_SRC_MAP_PATH");
    if (path.empty())
      return Errorf(
          "FQ_AGGREGATOR_SRC_MAP_PATH must be set when agent is running in "
          "'aggregator' mode");
    Duration interval = kDefaultSourceMapFlushInterval;
    // "30" gives thirty seconds; "abc", "0" and "-5" keep the default. An unset variable keeps it
    // too, but without a warning.
    if (std::string t = vars.Get("FQ_AGGREGATOR_SRC_MAP_PATH_FLUSH_INTERVAL_SECONDS"); !t.empty()) {
      const auto seconds = number::Atoi(t);
      if (!seconds) {
        logger.Warn(
            "failed to parse FQ_AGGREGATOR_SRC_MAP_PATH_FLUSH_INTERVAL_SECONDS=%q as integer so "
            "will use default interval %v, err: %v",
            t, interval, seconds.error());
      } else if (*seconds <= 0) {
        logger.Warn(
            "FQ_AGGREGATOR_SRC_MAP_PATH_FLUSH_INTERVAL_SECONDS=%q is not positive so will use "
            "default interval %v",
            t, interval);
      } else {
        interval = ClampedDuration<std::chrono::seconds>(*seconds);
      }
    }
    options.push_back(WithPersistence(path, interval));
  }
  // The map copies what it needs from the view here, because the view is moved into the server
  // below. It is also started before the subscriptions, so that the first mapping event meets a
  // running map.
  auto map = NewSourceMapProvider(
      {.logger = view.logger, .clock = view.clock, .tag = view.tag, .host = view.host}, options);
  if (!map) return Errorf("failed to create aggregator sourcemap provider: %v", map.error());
  if (auto started = (*map)->Start(ctx); !started) return std::unexpected(started.error());

  // Held by shared pointer from the start, since the event manager, the health manager and the
  // weak pointer in the timer below all refer to it.
  auto server = std::make_shared<Server>(std::move(view), start_millis, *map);
  for (std::string_view type : kMappingTypes) {
    if (auto r = server->view_.events->Subscribe(type, "", server); !r) {
      (void)(*map)->Stop(ctx);
      return Errorf(
          "failed to create aggregator server because event subscription for %s "
          "failed: %v",
          type, r.error());
    }
  }
  // A test aid: for the given duration the methods that check SendingErrors refuse their requests,
  // then the timer turns them back to normal. A zero or negative duration leaves it off, and an
  // unreadable one fails the start after stopping what was already set up.
  if (std::string t = vars.Get("FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL"); !t.empty()) {
    auto d = ParseDuration(t);
    if (!d) {
      (void)server->Stop(ctx);
      return Errorf("failed to parse FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL: %q, err: %v", t,
                    d.error());
    }
    if (*d > Duration::zero()) {
      // Set before the timer is armed. In the other order a very short interval could clear the
      // flag first and leave the errors on for good.
      server->send_errors_ = true;
      std::weak_ptr<Server> weak = server;
      auto call = server->clock_.AfterFunc(*d, [weak] {
        if (auto s = weak.lock()) s->send_errors_ = false;
      });
      if (call) server->send_errors_end_ = *call;
    }
  }
  server->view_.health->Register(kSourceMapProviderName, *map);
  server->view_.health->Register(kServerName, server);
  return server;
}

// Wall time from the injected clock as milliseconds since the epoch, the unit that alert
// timestamps are compared in and that the acknowledged hosts are reported in.
int64_t Server::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
      .count();
}

// Drops the event manager's answer, so an event nobody subscribed to passes unnoticed.
// AddToHistogram needs that answer and therefore calls the manager directly.
void Server::Emit(std::string_view type, std::string scope, model::Payload payload, bool sync,
                  bool ordered) {
  (void)view_.events->Emit(model::EventData{.Type = std::string(type),
                                            .Scope = std::move(scope),
                                            .Payload = std::move(payload),
                                            .SyncMode = sync,
                                            .Ordered = ordered});
}

Result<rpc::v1::PingResponse> Server::Ping(const Context& ctx,
                                           const rpc::v1::PingRequest& request) {
  if (logger_.TraceOn()) logger_.TraceC(ctx, "Received ping from host: %v", request.host());
  // A null startup_running counts as finished. While startup runs the ping fails before the host
  // is recorded, so Health does not list a host that was turned away.
  if (view_.startup_running && view_.startup_running->load() == 1)
    return Errorf("startup is not finished yet");
  {
    std::lock_guard lock(hosts_mu_);
    // A repeated ping overwrites the earlier time, so a host has one entry with its latest ping.
    // Health empties this map.
    acknowledged_hosts_[request.host()] = NowMillis();
  }
  rpc::v1::PingResponse response;
  response.set_host(view_.host);
  return response;
}

// The prefix is split into source group and stat name, and the group is looked up in the source
// map. A prefix without a bar is an error; a group without a mapping is a normal response with
// status 1, so the caller can tell the two apart.
Result<rpc::v1::AddToHistogramResponse> Server::AddToHistogram(
    const Context& ctx, const rpc::v1::AddToHistogramRequest& request) {
  logger_.TraceC(ctx, "Received AddToHistogramRequest: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  auto parts = ExtractSrcGroupName(request.stat_name_prefix());
  if (!parts) return std::unexpected(parts.error());
  rpc::v1::AddToHistogramResponse response;
  auto logical = source_map_->GetSourceMapping(parts->first);
  if (!logical) {
    logger_.Trace("Source %s not found in source map", parts->first);
    response.set_status(1);
    return response;
  }
  std::string key;
  // A key sent by the processor is used as the scope unchanged. Without one the scope is built
  // from the mapping: prefix "g|count" with g mapped to "L" gives "L|count". The lookup above is
  // needed in both cases, as an unmapped group is refused even when it brings a key.
  if (request.has_stats_hist_info()) {
    key = request.stats_hist_info().key();
    logger_.Trace("Use req's StatsHistInfo.Key %q as scope for req of StatNamePrefix = %q", key,
                  request.stat_name_prefix());
  } else {
    key = Sprintf("%s|%s", *logical, parts->second);
    logger_.Trace(
        "Generated logicalStatNamePrefix: %q from request's original stat name "
        "prefix: %q",
        key, request.stat_name_prefix());
  }
  // Emitted as synchronous and ordered, unlike the top-K and distinct-count events, which are
  // ordered but not synchronous. The payload is a copy of the request, so it does not depend on
  // the caller's message. A missing subscriber is logged, yet the response still reports success.
  const bool found = view_.events->Emit(
      model::EventData{.Type = std::string(model::kHistogramStatsReceivedEvent),
                       .Scope = key,
                       .Payload = model::Payload(rpc::v1::AddToHistogramRequest(request)),
                       .SyncMode = true,
                       .Ordered = true});
  if (!found) logger_.Warn("No subscriber for HistogramStatsReceivedEvent: scope = %s", key);
  return response;
}

// The request carries its source group as source_id, so no prefix has to be split. With that id
// mapped to "L" and rule "r" the event goes to scope "L|r"; a subscriber has to use the same form
// to receive it.
Result<rpc::v1::AddToTopKResponse> Server::AddToTopK(const Context& ctx,
                                                     const rpc::v1::AddToTopKRequest& request) {
  logger_.TraceC(ctx, "Received AddToTopKRequest: %+v", request.ShortDebugString());
  rpc::v1::AddToTopKResponse response;
  auto logical = source_map_->GetSourceMapping(request.source_id());
  if (!logical) {
    logger_.Trace("Source %s not found in source map", request.source_id());
    response.set_status(1);
    return response;
  }
  // Not synchronous, so the response says that the source was known and the event was handed over,
  // not that the items were counted.
  Emit(model::kTopKItemsReceivedEvent, Sprintf("%s|%s", *logical, request.rule_name()),
       model::Payload(rpc::v1::AddToTopKRequest(request)), false, true);
  return response;
}

// Follows the same path as AddToTopK, with the same "logical|rule" scope and status 1 for an
// unmapped source; the event type and the payload differ.
Result<rpc::v1::AddToDistinctCountResponse> Server::AddToDistinctCount(
    const Context& ctx, const rpc::v1::AddToDistinctCountRequest& request) {
  logger_.TraceC(ctx, "Received AddToDistinctCountRequest: %+v", request.ShortDebugString());
  rpc::v1::AddToDistinctCountResponse response;
  auto logical = source_map_->GetSourceMapping(request.source_id());
  if (!logical) {
    logger_.TraceC(ctx, "Source %s not found in source map", request.source_id());
    response.set_status(1);
    return response;
  }
  Emit(model::kAddDistinctCountEvent, Sprintf("%s|%s", *logical, request.rule_name()),
       model::Payload(rpc::v1::AddToDistinctCountRequest(request)), false, true);
  return response;
}

// Converts the request into the model's own payload before emitting, so subscribers do not handle
// the wire message. The event is scoped by workflow rather than by logical source; the logical
// group travels inside the payload, where the cluster store uses it to choose the entry to merge
// into.
Result<rpc::v1::AddClusterPatternsResponse> Server::AddClusterPatterns(
    const Context& ctx, const rpc::v1::AddClusterPatternsRequest& request) {
  logger_.TraceC(ctx, "Received AddClusterPatterns: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  rpc::v1::AddClusterPatternsResponse response;
  auto source = std::make_shared<const model::SourceDef>(model::SrcDefFromProto(request.source()));
  // The lookup key leaves the agent mode out, so a mapping has to be registered under the group
  // name in that same form to be found.
  const std::string group = source->GroupNameModeIndependent();
  auto logical = source_map_->GetSourceMapping(group);
  if (!logical) {
    logger_.Trace("Source %s not found in source map", group);
    response.set_status(1);
    return response;
  }
  model::AggregatorClusterPayload payload;
  payload.RequestID = request.request_id();
  payload.Host = request.host();
  payload.Workflow = request.workflow();
  payload.Source = source;
  for (auto& b : model::AggregatorClustersFromProto(request.bucket_clusters()))
    payload.BucketClusters.push_back(
        std::make_shared<model::BucketAggregatorCluster>(std::move(b)));
  payload.LogicalGroupName = *logical;
  // A request without a rule merges under a rule of empty fields.
  auto rule = std::make_shared<model::ClusterRule>();
  rule->TopLimit = request.cluster_rule().top_limit();
  rule->SampleSize = request.cluster_rule().sample_size();
  // The wire value is a plain count of nanoseconds: 60000000000 becomes one minute.
  rule->LoadFrequency = std::chrono::nanoseconds(request.cluster_rule().load_frequency());
  rule->EnableSendAllPatternsToDestinations = request.cluster_rule().send_all_patterns();
  payload.ClusterRule = std::move(rule);
  payload.ConfigTimestamp = request.configtimestamp();
  Emit(model::kAddClusterEvent, request.workflow(), model::Payload(std::move(payload)), false,
       false);
  return response;
}

// Returns the stored alerts numbered from_seq_no or higher, plus the number the next alert will
// get. A client that sends that number back next time gets neither gaps nor repeats: with alerts
// 1000 and 1001 stored, asking from 1001 returns the second and a next number of 1002.
Result<rpc::v1::GetAlertsResponse> Server::GetAlerts(const Context& ctx,
                                                     const rpc::v1::GetAlertsRequest& request) {
  logger_.TraceC(ctx, "Received GetAlerts: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  rpc::v1::GetAlertsResponse response;
  // One shared lock covers both the list and the next number. Read apart, an alert appended in
  // between could be missing from the list while the next number had already passed it.
  std::shared_lock lock(alerts_mu_);
  for (const auto& a : alerts_) {
    logger_.Trace("Req.FromSeqNo: %d, alert seq_no: %d, alert timestamp: %v", request.from_seq_no(),
                  a.seq_no, a.alert->Timestamp);
    if (a.seq_no >= request.from_seq_no()) *response.add_alerts() = model::ToProto(*a.alert);
  }
  response.set_next_seq_no(alert_next_seq_no_);
  return response;
}

// Stores an alert under the next sequence number and, in the same pass, drops those older than
// kAlertRetentionMillis. Pruning is tied to an append, so GetAlerts may still return an older
// alert while no new one arrives. The pointer must not be null; ProcessEvent checks that.
void Server::AppendAlert(std::shared_ptr<const model::AlertRecord> alert) {
  std::unique_lock lock(alerts_mu_);
  const int64_t now = NowMillis();
  std::vector<StoredAlert> kept;
  kept.reserve(alerts_.size() + 1);
  for (auto& a : alerts_) {
    if (now - a.alert->Timestamp <= kAlertRetentionMillis) {
      kept.push_back(std::move(a));
    } else {
      logger_.Trace("Removing old alert from memory: %+v",
                    model::ToProto(*a.alert).ShortDebugString());
    }
  }
  // An alert that arrives already too old is not stored and uses up no number, so the numbers
  // handed out stay consecutive.
  if (now - alert->Timestamp < kAlertRetentionMillis)
    kept.push_back({alert_next_seq_no_++, std::move(alert)});
  alerts_ = std::move(kept);
}

namespace {

// Builds the stored form of a definition as a deep copy of the request's fields. A null pointer
// leaves the matching field unset, which keeps "not sent" distinct from "sent empty" for the
// parent source and the custom tags.
std::shared_ptr<::aggregator::PipelineDef> DefOf(
    const ::aggregator::SourceDef& source, const ::aggregator::SourceDef* parent,
    const std::string& workflow, const ::aggregator::TagsData* tags,
    const google::protobuf::Map<std::string, std::string>* logical) {
  auto def = std::make_shared<::aggregator::PipelineDef>();
  *def->mutable_source() = source;
  if (parent) *def->mutable_parent_source() = *parent;
  def->set_workflow(workflow);
  if (tags) *def->mutable_custom_tags() = *tags;
  if (logical) def->mutable_logical_source_tags()->insert(logical->begin(), logical->end());
  return def;
}

}  // namespace

Result<rpc::v1::AddPipelineDefResponse> Server::AddPipelineDef(
    const Context& ctx, const rpc::v1::AddPipelineDefRequest& request) {
  logger_.TraceC(ctx, "Received AddPipelineDef: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  // The same source and workflow give the same key, so a repeated add from one host replaces its
  // definition. Definitions of other hosts are kept apart by the outer map.
  const std::string key = PipelineKey(request.source(), request.workflow());
  std::lock_guard lock(defs_mu_);
  defs_[request.host()][key] =
      DefOf(request.source(), request.has_parent_source() ? &request.parent_source() : nullptr,
            request.workflow(), request.has_custom_tags() ? &request.custom_tags() : nullptr,
            &request.logical_source_tags());
  // Emitted while defs_mu_ is held, so that the events follow the order in which the map changed.
  // A handler that runs inside the emit must therefore not call back into a method that takes this
  // lock.
  Emit(model::kRemotePipelineDefAddedEvent, "",
       model::Payload(rpc::v1::AddPipelineDefRequest(request)), true, false);
  return rpc::v1::AddPipelineDefResponse();
}

Result<rpc::v1::RemovePipelineDefResponse> Server::RemovePipelineDef(
    const Context& ctx, const rpc::v1::RemovePipelineDefRequest& request) {
  logger_.TraceC(ctx, "Received RemovePipelineDef: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  const std::string key = PipelineKey(request.source(), request.workflow());
  std::lock_guard lock(defs_mu_);
  // An unknown host or key is not an error, which makes a repeated remove harmless to the map. The
  // event goes out either way, so subscribers must accept a removal for something they do not
  // hold.
  if (auto it = defs_.find(request.host()); it != defs_.end()) it->second.erase(key);
  Emit(model::kRemotePipelineDefRemovedEvent, "",
       model::Payload(rpc::v1::RemovePipelineDefRequest(request)), true, false);
  return rpc::v1::RemovePipelineDefResponse();
}

// Brings one host's definitions in line with the full set it sends. If A and B are sent while B
// and C are held, A is added, B yields a changed event and C is removed; the response then gives
// an acquired count of 2 and an observed count of 1. An empty request removes whatever was held
// for that host.
Result<rpc::v1::SynchronizePipelineDefsResponse> Server::SynchronizePipelineDefs(
    const Context& ctx, const rpc::v1::SynchronizePipelineDefsRequest& request) {
  logger_.TraceC(ctx, "Received SynchronizePipelineDefs: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  std::lock_guard lock(defs_mu_);
  auto& held = defs_[request.host()];
  int64_t observed = 0;
  for (const auto& [key, def] : request.pipeline_defs()) {
    // The keys come from the request's own map and are compared with those AddPipelineDef stored,
    // so the sender has to build them the way PipelineKey does. The attributes are not compared
    // before the event is sent.
    if (held.contains(key)) {
      logger_.Debug("PipelineDef exists but there are updates to attributes");
      ::aggregator::SyncPipelineDefAttributesRequest changed;
      changed.set_host(request.host());
      changed.set_workflow(def.workflow());
      *changed.mutable_source() = def.source();
      if (def.has_parent_source()) *changed.mutable_parent_source() = def.parent_source();
      if (def.has_custom_tags()) *changed.mutable_custom_tags() = def.custom_tags();
      changed.mutable_logical_source_tags()->insert(def.logical_source_tags().begin(),
                                                    def.logical_source_tags().end());
      Emit(model::kRemotePipelineDefChangedEvent, "", model::Payload(std::move(changed)), true,
           false);
      continue;
    }
    held[key] = std::make_shared<::aggregator::PipelineDef>(def);
    rpc::v1::AddPipelineDefRequest added;
    added.set_host(request.host());
    added.set_workflow(def.workflow());
    *added.mutable_source() = def.source();
    if (def.has_parent_source()) *added.mutable_parent_source() = def.parent_source();
    if (def.has_custom_tags()) *added.mutable_custom_tags() = def.custom_tags();
    added.mutable_logical_source_tags()->insert(def.logical_source_tags().begin(),
                                                def.logical_source_tags().end());
    Emit(model::kRemotePipelineDefAddedEvent, "", model::Payload(std::move(added)), true, false);
    ++observed;
  }
  // Runs after the additions, which cannot be removed again here because their keys are in the
  // request.
  for (auto it = held.begin(); it != held.end();) {
    if (request.pipeline_defs().contains(it->first)) {
      ++it;
      continue;
    }
    const auto& def = *it->second;
    rpc::v1::RemovePipelineDefRequest removed;
    removed.set_host(request.host());
    removed.set_workflow(def.workflow());
    *removed.mutable_source() = def.source();
    if (def.has_parent_source()) *removed.mutable_parent_source() = def.parent_source();
    if (def.has_custom_tags()) *removed.mutable_custom_tags() = def.custom_tags();
    // def refers to the object owned by this map entry, so the event has to be filled in before
    // the erase. The iterator returned by erase carries the loop on.
    it = held.erase(it);
    Emit(model::kRemotePipelineDefRemovedEvent, "", model::Payload(std::move(removed)), true,
         false);
  }
  rpc::v1::SynchronizePipelineDefsResponse response;
  response.set_acquired_count(request.pipeline_defs_size());
  response.set_observed_count(observed);
  return response;
}

void Server::ProcessEvent(const model::EventData& event) {
  if (event.Type == model::kAlertTriggeredEvent) {
    // The usual form is shared without copying the record. An empty pointer in this form is
    // ignored without a log line.
    if (const auto* p = event.Payload.As<std::shared_ptr<const model::AlertRecord>>()) {
      if (*p) AppendAlert(*p);
      return;
    }
    const auto* alert = PayloadOf<model::AlertRecord>(event.Payload);
    if (!alert) {
      logger_.Error("Invalid payload type for AlertTriggeredEvent: %T. expected *core.AlertRecord",
                    event.Payload.TypeName());
      return;
    }
    // Reached for a record held by value or by mutable pointer. It is copied, so later changes by
    // the sender cannot alter the stored alert.
    AppendAlert(std::make_shared<const model::AlertRecord>(*alert));
    return;
  }
  const bool mapping = event.Type == model::kLogicalSourceGroupMappingEvent;
  if (!mapping && event.Type != model::kLogicalSourceGroupUnmappingEvent) return;
  const auto* groups = PayloadOf<std::map<std::string, std::string>>(event.Payload);
  if (!groups) {
    logger_.Error(
        "Invalid payload type for LogicalSourceGroupMappingEvent: %T. expected map[string]string",
        event.Payload.TypeName());
    return;
  }
  // Keeps two batches of mappings from interleaving. For an unmapping event the map's keys alone
  // matter; the logical names are ignored.
  std::unique_lock lock(src_group_mu_);
  for (const auto& [source, logical] : *groups) {
    if (mapping) {
      logger_.Trace("Adding logical source group mapping: %s -> %s", source, logical);
      source_map_->AddSourceMapping(source, logical);
    } else {
      source_map_->RemoveSourceMapping(source);
    }
  }
}

// Reading the health also resets it: the hosts listed are those that pinged since the previous
// call. If a host pings once and Health is called twice, the second answer leaves it out. The swap
// keeps the lock short, since logging and building the metrics work on the local copy.
model::Health Server::Health() {
  std::map<std::string, int64_t> hosts;
  {
    std::lock_guard lock(hosts_mu_);
    hosts.swap(acknowledged_hosts_);
  }
  logger_.Debug("Current acknowledged hosts are %+v", hosts);
  model::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics.Set("component", Value(kServerName));
  ValueMap acknowledged;
  for (const auto& [host, at] : hosts) acknowledged.Set(host, Value::Int64(at));
  h.Metrics.Set("acknowledged-hosts", Value(std::move(acknowledged)));
  return h;
}

// The first call does the work and later ones return success at once, even if the first reported
// an error. Unsubscribing comes before stopping the source map, so that new mapping events are not
// directed at a map that has stopped.
Result<void> Server::Stop(const Context& ctx) {
  if (stopped_.exchange(true)) return Ok();
  for (std::string_view type : kMappingTypes) view_.events->Unsubscribe(type, "", *this);
  view_.health->Deregister(kSourceMapProviderName);
  view_.health->Deregister(kServerName);
  if (auto r = source_map_->Stop(ctx); !r)
    return Errorf("failed to stop aggregator sourcemap provider: %v", r.error());
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// RunServer

namespace {

// start_failed is also formatted in RunServer with a single error argument, so it has to keep
// exactly one placeholder.
constexpr rpc::HostTexts kHostTexts{
    .start_failed = "Failed to start aggregator server, err: %v",
    .registered = "Aggregator server listener registered to mux router for path prefix %s ",
    .started = "Aggregator server started on port %s",
    .watch_task = "agg-v1-srv"};

}  // namespace

// Parses the port first, so a bad one fails before the source map is started or any event
// subscribed to.
Result<std::shared_ptr<RunningServer>> RunServer(RunServerParams params) {
  auto port = rpc::ParsePort(params.port);
  if (!port) return Errorf(kHostTexts.start_failed, port.error());
  // Set in params before the view is copied into NewServer, so the server, the RPC layer and the
  // listener log to the same place.
  params.view.logger = internal::LoggerOrDefault(std::move(params.view.logger));
  auto logger = params.view.logger;
  Clock& clock = params.view.clock ? *params.view.clock : SystemClock();
  // Taken from the same clock the server uses for its own times, so the first alert number and the
  // alert ages rest on one time source.
  const int64_t start =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  auto server = NewServer(params.ctx, params.view, start);
  if (!server) return std::unexpected(server.error());
  auto twirp = rpc::v1::NewAggregatorServer(
      *server, {.bearer_token = params.bearer_token, .logger = logger});
  auto listener =
      rpc::Host(rpc::AggregatorHosting(params, *port, logger, kHostTexts), twirp, *server);
  if (!listener) return std::unexpected(listener.error());
  // The result holds both the server and its listener, so the caller has the two together for
  // shutdown.
  return std::make_shared<RunningServer>(*server, std::move(*listener));
}

}  // namespace fq::workflow::aggregator
