#include <shared_mutex>

#include "fq/base/periodic.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/base/time_range.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "fq/workflow/forwarders/internal.h"

namespace fq::workflow::forwarders {
namespace {

constexpr Duration kPollPeriod = std::chrono::seconds(60);
constexpr Duration kPollTimeout = std::chrono::seconds(30);

using Matcher = bool (*)(const model::SourceDef&, std::string_view);
const std::map<std::string_view, Matcher>& Matchers() {
  static const std::map<std::string_view, Matcher> m = {
      {"tag", [](const model::SourceDef& s, std::string_view v) { return s.Tag == v; }},
      {"host", [](const model::SourceDef& s, std::string_view v) { return s.Host == v; }},
      {"src_type", [](const model::SourceDef& s, std::string_view v) { return s.Type == v; }},
      {"path", [](const model::SourceDef& s, std::string_view v) { return s.Path == v; }},
  };
  return m;
}

const std::map<std::string_view, std::map<std::string_view, std::string_view>>& Translations() {
  static const std::map<std::string_view, std::map<std::string_view, std::string_view>> t = {
      {"K8s",
       {{"k8s_container_name", "container_name"},
        {"k8s_pod_name", "pod_name"},
        {"k8s_namespace", "namespace_name"},
        {"k8s_container_image", "container_image"},
        {"k8s_controller_kind", "controllerKind"},
        {"k8s_controller_logical_name", "controllerLogicalName"}}},
  };
  return t;
}

class OnDemandProcessor final : public frame::Processor {
 public:
  OnDemandProcessor(RuntimePtr rt, std::string_view name, model::WorkflowConditionDef cond,
                    std::shared_ptr<model::AttributeProvider> attrs, model::SourceDef source)
      : Processor(rt, Sprintf("%s-%s", name, cond.Name),
                  {.suffix = "-on-demand-processor",
                   .component = "on-demand-processor",
                   .family = frame::Family::kHitMissErrors}),
        rt_(std::move(rt)),
        cond_(std::move(cond)),
        attrs_(std::move(attrs)),
        source_(std::move(source)),
        from_(clock().Now()) {}

  ~OnDemandProcessor() override { StopTask(); }

  LogProcessResult Process(model::Log&) override {
    WallTime until;
    {
      std::shared_lock lock(mu_);
      until = forward_until_;
    }
    if (until > clock().Now()) {
      if (logger().TraceOn()) {
        logger().Trace("%s forwarding log until %v", Name(), internal::MilliTimeText(until));
      }
      Hit();
      return frame::ContinueResult;
    }
    Miss();
    return frame::StopResult;
  }

  fq::Health Health() override {
    fq::Health h = Processor::Health();
    if (TenMinuteErrors() > 0) h.Status = std::string(kHealthNOK);
    return h;
  }

  // For tests and the pipe's debug view: the end of the forwarding window.
  WallTime ForwardUntil() {
    std::shared_lock lock(mu_);
    return forward_until_;
  }

 protected:
  Result<void> OnStart(ptypes::LogPipeHead&) override {
    auto ticker = clock().NewTicker(kPollPeriod);
    if (!ticker) return std::unexpected(ticker.error());
    auto [ctx, cancel] = WithCancel(Background(clock()));
    cancel_ = std::move(cancel);
    task_ = StartNamedTask("on-demand-poll",
                           [this, ctx = ctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
                             Listen(ctx, *t);
                           });
    return Ok();
  }

  Result<void> OnStop(const Context&) override {
    StopTask();
    return Ok();
  }

  void AddHealth(ValueMap& m) override {
    m.Set("hit_count", Value(Hits()));
    m.Set("miss_count", Value(Misses()));
  }

 private:
  void StopTask() {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.Join();
  }

  void Listen(const Context& ctx, Ticker& ticker) {
    logger().Debug("%s started polling with period %v", Name(), kPollPeriod);
    RunEvery(ctx, ticker, [this, &ctx] { Poll(ctx); });
    if (logger().TraceOn()) logger().Trace("%s received stopPoll signal", Name());
  }

  void Poll(const Context& stop) {
    const WallTime start = clock().Now();
    auto client = rt_->FQClient();
    if (!client) {
      logger().Debug("%s has no backend client to poll", Name());
      return;
    }
    // The poll ends after 30 s, or at once when the processor stops.
    auto [ctx, cancel] = WithTimeout(stop, kPollTimeout);
    auto requests = client->GetOnDemandForwards(ctx, cond_.Name, internal::MilliTimeText(from_));
    cancel();
    if (!requests) {
      TrackErrLogged(Errorf("failed to get on demand log forward requests from admin api, err: %v",
                            requests.error()));
      return;
    }
    if (auto r = ProcessRequests(*requests); !r) {
      TrackErrLogged(
          Errorf("failed to process on demand log forward requests, err: %v", r.error()));
      return;
    }
    const WallTime old = from_;
    from_ = start;
    if (logger().TraceOn()) {
      logger().Trace(
          "%s processed %d on demand log forward requests and from param updated form %v to %v",
          Name(), requests->size(), internal::MilliTimeText(old), internal::MilliTimeText(from_));
    }
  }

  Result<void> ProcessRequests(const std::vector<model::OnDemandRequest>& requests) {
    if (requests.empty()) return Ok();
    const WallTime now = clock().Now();
    Duration longest = Duration::zero();
    for (const auto& req : requests) {
      logger().Debug("%s received an OnDemandRequest %+v", Name(), req);
      bool matched = true;
      for (const auto& [k, v] : req.Attributes) {
        if (!AttributeMatches(k, v)) {
          if (logger().TraceOn()) {
            logger().Trace("%s unmatched attribute %s:%s in forward request: %+v", Name(), k, v,
                           req);
          }
          matched = false;
          break;
        }
      }
      if (!matched) continue;
      logger().Debug("%s matched forward request %+v", Name(), req);
      auto future = ParseDuration(req.FutureDuration);
      if (!future) {
        return Errorf("failed parse future duration for %s, err: %v", req.FutureDuration,
                      future.error());
      }
      // The request's time and duration are the sender's: held to the range of a time.
      const WallTime at = ClampedUnixTime<std::chrono::milliseconds>(req.Timestamp);
      const Duration remaining = ClampedSum(ClampedBetween(at, now), *future);
      longest = std::max(longest, remaining);
    }
    if (longest > Duration::zero()) {
      const WallTime candidate = ClampedAdd(now, longest);
      std::unique_lock lock(mu_);
      if (forward_until_ < candidate) {
        forward_until_ = candidate;
        logger().Info("%s extended forwardUntil to %v with calculated max future duration %v",
                      Name(), internal::MilliTimeText(candidate), longest);
      }
    }
    return Ok();
  }

  bool AttributeMatches(const std::string& name, const std::string& value) {
    model::TagsData tags;
    if (attrs_) tags = attrs_->GetCustomTags(source_.GroupName());
    if (auto it = Matchers().find(name); it != Matchers().end() && it->second(source_, value)) {
      return true;
    }
    std::string tag = name;
    if (auto t = Translations().find(source_.Type); t != Translations().end()) {
      if (auto n = t->second.find(name); n != t->second.end()) tag = std::string(n->second);
    }
    auto it = tags.Tags.find(tag);
    return it != tags.Tags.end() && it->second == value;
  }

  const RuntimePtr rt_;
  const model::WorkflowConditionDef cond_;
  const std::shared_ptr<model::AttributeProvider> attrs_;
  const model::SourceDef source_;
  WallTime from_;  // the polling task's alone
  std::shared_mutex mu_;
  WallTime forward_until_{};
  CancelFunc cancel_;
  Task task_;
};

}  // namespace

Result<std::shared_ptr<ptypes::LogProcessor>> NewOnDemandProcessor(
    RuntimePtr rt, std::string_view name, model::WorkflowConditionDef condition,
    std::shared_ptr<model::AttributeProvider> attributes, model::SourceDef source) {
  return frame::Make<OnDemandProcessor>(std::move(rt), name, std::move(condition),
                                        std::move(attributes), std::move(source));
}

}  // namespace fq::workflow::forwarders
