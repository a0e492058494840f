/*
 * Forwards a processor's RPCs to one of two aggregator links: data sends use no_retry_ inside
 * WithRepair, and the other calls go straight to with_retry_. AddPipelineDef and RemovePipelineDef
 * also edit defs_, which Synchronize sends as a whole, both from the background task and from
 * WithRepair. These three hold defs_mu_ across their RPC, so the calls go out one at a time, in
 * the order in which defs_ changed. NewClient settles the interval before a client exists, Start
 * launches the task, and Stop or the destructor ends it.
 */
#include "fq/workflow/aggregator/client.h"

#include "aggregator.pb.h"
#include "fq/base/ascii.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/base/utf8.h"
#include "fq/model/proto_convert.h"
#include "fq/workflow/aggregator/internal.h"

namespace fq::workflow::aggregator {

namespace {

// A source's connection string keeps only what names the source (its endpoint and entity
// path): the aggregator's tailers read nothing, and its keys would travel with every
// synchronisation.
void LeaveOutSecrets(::aggregator::SourceDef& s) {
  if (s.connection_string().empty()) return;
  std::string kept;
  std::string_view rest = s.connection_string();
  // Walks the parts between semicolons: "Endpoint=a;Key=b;EntityPath=c" leaves
  // "Endpoint=a;EntityPath=c". rest and part are views into the message's own string, so the
  // result grows in kept and replaces that string only after the loop.
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const std::string key = ascii::ToLower(part.substr(0, part.find('=')));
    if (key == "endpoint" || key == "entitypath") {
      if (!kept.empty()) kept += ';';
      kept += part;
    }
  }
  s.set_connection_string(kept);
}

template <class Request>
Request WithoutSecrets(const Request& request) {
  Request out = request;
  LeaveOutSecrets(*out.mutable_source());
  // mutable_parent_source would create an absent parent, and AddPipelineDef would then store it,
  // so presence is tested first.
  if (out.has_parent_source()) LeaveOutSecrets(*out.mutable_parent_source());
  return out;
}

bool ValidSamples(const rpc::v1::AddClusterPatternsRequest& r) {
  for (const auto& b : r.bucket_clusters())
    for (const auto& c : b.clusters())
      for (const auto& sample : c.samples())
        if (!utf8::Valid(sample.raw_data())) return false;
  return true;
}

}  // namespace

std::string PipelineKey(const ::aggregator::SourceDef& source, std::string_view workflow) {
  return Sprintf("%s|%s", model::SrcDefFromProto(source).Name(), workflow);
}

Result<Duration> SynchronizationInterval(const runtime::Vars& vars, runtime::Logger& logger) {
  const std::string text = vars.Get("FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL");
  if (text.empty()) return kDefaultSynchronizationInterval;
  auto d = ParseDuration(text);
  if (!d) {
    return Errorf("Failed to parse FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL=%q, err: %v", text,
                  d.error());
  }
  if (*d <= Duration::zero()) {
    logger.Warn(
        "FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL=%q is not positive, using the default interval %v",
        text, kDefaultSynchronizationInterval);
    return kDefaultSynchronizationInterval;
  }
  return *d;
}

// view_ must be initialised before logger_ and clock_, which are references taken from it; the
// lambda fills in a missing logger first, so that logger_ has an object to bind to. A clock given
// in the view has to outlive the client.
Client::Client(ClientView view, Duration interval, std::shared_ptr<rpc::v1::Aggregator> with_retry,
               std::shared_ptr<rpc::v1::Aggregator> no_retry,
               std::shared_ptr<model::AttributeProvider> attributes)
    : view_([&] {
        view.logger = internal::LoggerOrDefault(std::move(view.logger));
        return std::move(view);
      }()),
      logger_(*view_.logger),
      clock_(view_.clock ? *view_.clock : SystemClock()),
      interval_(interval),
      with_retry_(std::move(with_retry)),
      no_retry_(std::move(no_retry)),
      attributes_(std::move(attributes)) {}

// Joins the task, which uses this, before the members go away; does nothing if the client is not
// running.
Client::~Client() { (void)Stop(Context()); }

Result<std::shared_ptr<Client>> NewClient(ClientView view,
                                          std::shared_ptr<rpc::v1::Aggregator> with_retry,
                                          std::shared_ptr<rpc::v1::Aggregator> no_retry,
                                          std::shared_ptr<model::AttributeProvider> attributes) {
  auto logger = internal::LoggerOrDefault(view.logger);
  const runtime::Vars& vars = view.vars ? *view.vars : runtime::env::ProcessVars();
  auto interval = SynchronizationInterval(vars, *logger);
  if (!interval) return std::unexpected(interval.error());
  return std::make_shared<Client>(std::move(view), *interval, std::move(with_retry),
                                  std::move(no_retry), std::move(attributes));
}

Result<void> Client::Start(const Context&) {
  int32_t expected = 0;
  // The exchange lets a single caller go from 0 to 1, so a repeated Start neither replaces cancel_
  // nor launches a second task. After Stop the client can be started again.
  if (!running_.compare_exchange_strong(expected, 1)) return Ok();
  logger_.Debug("%s is started", Name());
  std::lock_guard lock(task_mu_);
  // The task gets a context of its own, not one derived from the caller's, so it runs until Stop
  // cancels it.
  auto [ctx, cancel] = WithCancel(Context());
  cancel_ = cancel;
  task_ = StartNamedTask("agg-client-sync", [this, ctx] { Run(ctx); });
  return Ok();
}

Result<void> Client::Stop(const Context&) {
  int32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return Ok();
  {
    std::lock_guard lock(task_mu_);
    // Cancelling comes before joining because Run loops until its context ends; the other way
    // round, Join would wait without end.
    if (cancel_) cancel_();
    if (task_.joinable()) task_.Join();
    cancel_ = nullptr;
  }
  logger_.Debug("%s is stopped", Name());
  return Ok();
}

void Client::Run(const Context& stop) {
  auto ticker = clock_.NewTicker(interval_);
  if (!ticker) {
    logger_.Error("%s cannot tick every %v: %v", Name(), interval_, ticker.error());
    return;
  }
  RunEvery(stop, **ticker, [this] {
    if (auto r = Synchronize(); !r)
      logger_.Debug("Failed to synchronize pipeline defs, err: %v", r.error());
  });
}

size_t Client::StoredDefinitions() const {
  std::lock_guard lock(defs_mu_);
  return defs_.size();
}

// Holds defs_mu_ until the response is in, so AddPipelineDef and RemovePipelineDef wait and cannot
// send a change that an older set would then undo. The mutex is not recursive, so a caller must
// not hold it. An empty defs_ is still sent, as an empty set.
Result<rpc::v1::SynchronizePipelineDefsResponse> Client::Synchronize() {
  std::lock_guard lock(defs_mu_);
  rpc::v1::SynchronizePipelineDefsRequest request;
  request.set_host(view_.host);
  auto& out = *request.mutable_pipeline_defs();
  for (auto& [key, def] : defs_) {
    if (attributes_) {
      // With a provider, the tags are looked up afresh for each synchronisation and overwrite
      // those stored in the definition, including the ones AddPipelineDef received.
      const std::string group = model::SrcDefFromProto(def->source()).GroupName();
      model::TagsData tags = attributes_->GetCustomTags(group);
      *def->mutable_custom_tags() = model::ToProto(tags);
    }
    out[key] = *def;
  }
  // Background() keeps Stop's cancellation from cutting the call short, so Stop waits for it.
  auto response = with_retry_->SynchronizePipelineDefs(Background(), request);
  if (logger_.TraceOn()) {
    logger_.Trace("Synchronize Pipeline Defs, request objects: %+v, response: %+v",
                  request.ShortDebugString(),
                  response ? response->ShortDebugString() : response.error().message());
  }
  return response;
}

// Runs send once or twice, so send must be repeatable. A failed call or a status other than 1
// returns at once; the second answer is returned whatever its status, so a source that stays
// unknown cannot cause a loop. If the synchronisation fails, its error replaces the refusal.
template <class Response, class Send>
Result<Response> Client::WithRepair(Send send) {
  auto first = send();
  if (!first || first->status() != 1) return first;
  if (auto synced = Synchronize(); !synced)
    return Errorf("failed to synchronize pipeline defs, err: %v", synced.error());
  return send();
}

Result<rpc::v1::AddToHistogramResponse> Client::AddToHistogram(
    const Context& ctx, const rpc::v1::AddToHistogramRequest& request) {
  return WithRepair<rpc::v1::AddToHistogramResponse>(
      [&] { return no_retry_->AddToHistogram(ctx, request); });
}

Result<rpc::v1::AddToTopKResponse> Client::AddToTopK(const Context& ctx,
                                                     const rpc::v1::AddToTopKRequest& request) {
  return WithRepair<rpc::v1::AddToTopKResponse>([&] { return no_retry_->AddToTopK(ctx, request); });
}

Result<rpc::v1::AddToDistinctCountResponse> Client::AddToDistinctCount(
    const Context& ctx, const rpc::v1::AddToDistinctCountRequest& request) {
  return WithRepair<rpc::v1::AddToDistinctCountResponse>(
      [&] { return no_retry_->AddToDistinctCount(ctx, request); });
}

Result<rpc::v1::AddClusterPatternsResponse> Client::AddClusterPatterns(
    const Context& ctx, const rpc::v1::AddClusterPatternsRequest& request) {
  // A sample that is not UTF-8 would fail the whole request at the aggregator: its bad bytes
  // become U+FFFD.
  std::optional<rpc::v1::AddClusterPatternsRequest> fixed;
  // The request is copied only when a sample needs repair; otherwise the caller's own message is
  // sent.
  if (!ValidSamples(request)) {
    fixed = request;
    for (auto& b : *fixed->mutable_bucket_clusters())
      for (auto& c : *b.mutable_clusters())
        for (auto& sample : *c.mutable_samples())
          if (!utf8::Valid(sample.raw_data()))
            sample.set_raw_data(utf8::ToValid(sample.raw_data()));
  }
  // Refers to one of two objects that both outlive WithRepair, so a resend carries the same
  // repaired samples.
  const auto& sent = fixed ? *fixed : request;
  return WithRepair<rpc::v1::AddClusterPatternsResponse>(
      [&] { return no_retry_->AddClusterPatterns(ctx, sent); });
}

// Stores the definition before sending it, so if the call fails the next synchronisation still
// carries it. An earlier definition with the same key is replaced by a new object, not merged.
Result<rpc::v1::AddPipelineDefResponse> Client::AddPipelineDef(
    const Context& ctx, const rpc::v1::AddPipelineDefRequest& given) {
  const rpc::v1::AddPipelineDefRequest request = WithoutSecrets(given);
  const std::string key = PipelineKey(request.source(), request.workflow());
  std::lock_guard lock(defs_mu_);
  auto def = std::make_shared<::aggregator::PipelineDef>();
  *def->mutable_source() = request.source();
  if (request.has_parent_source()) *def->mutable_parent_source() = request.parent_source();
  def->set_workflow(request.workflow());
  if (request.has_custom_tags()) *def->mutable_custom_tags() = request.custom_tags();
  def->mutable_logical_source_tags()->insert(request.logical_source_tags().begin(),
                                             request.logical_source_tags().end());
  defs_[key] = std::move(def);
  if (logger_.TraceOn()) {
    logger_.TraceC(ctx, "Added pipeline def with %q key, source: %+v, custom tags: %+v", key,
                   request.source().ShortDebugString(), request.custom_tags().ShortDebugString());
  }
  return with_retry_->AddPipelineDef(ctx, request);
}

Result<rpc::v1::RemovePipelineDefResponse> Client::RemovePipelineDef(
    const Context& ctx, const rpc::v1::RemovePipelineDefRequest& given) {
  const rpc::v1::RemovePipelineDefRequest request = WithoutSecrets(given);
  const std::string key = PipelineKey(request.source(), request.workflow());
  std::lock_guard lock(defs_mu_);
  // Erased whatever the outcome of the call, so later synchronisations leave it out; an unknown
  // key changes nothing here, and the request is sent all the same.
  defs_.erase(key);
  if (logger_.TraceOn()) {
    logger_.TraceC(ctx, "Removed pipeline def with %q key, source: %+v, custom tags: %+v", key,
                   request.source().ShortDebugString(), request.custom_tags().ShortDebugString());
  }
  return with_retry_->RemovePipelineDef(ctx, request);
}

Result<rpc::v1::PingResponse> Client::Ping(const Context& ctx,
                                           const rpc::v1::PingRequest& request) {
  return with_retry_->Ping(ctx, request);
}

Result<rpc::v1::GetAlertsResponse> Client::GetAlerts(const Context& ctx,
                                                     const rpc::v1::GetAlertsRequest& request) {
  return with_retry_->GetAlerts(ctx, request);
}

// Sends the caller's set as given; unlike Synchronize, it neither reads defs_ nor takes its lock.
Result<rpc::v1::SynchronizePipelineDefsResponse> Client::SynchronizePipelineDefs(
    const Context& ctx, const rpc::v1::SynchronizePipelineDefsRequest& request) {
  return with_retry_->SynchronizePipelineDefs(ctx, request);
}

}  // namespace fq::workflow::aggregator
