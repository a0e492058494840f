#include "fq/output/multi_pusher.h"

#include <mutex>
#include <typeinfo>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/pools.h"
#include "fq/base/type_name.h"

namespace fq::output {

std::string PusherKind(const model::StoppablePusher& pusher) {
  std::string name = TypeName(typeid(pusher));
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

std::unique_ptr<MultiPusher> NewMultiPusher(
    std::string_view name, std::vector<std::shared_ptr<model::StoppablePusher>> pushers,
    const metrics::GaugeRuntime& gauges, std::shared_ptr<metrics::R> registry,
    std::shared_ptr<runtime::Logger> logger) {
  std::unique_ptr<MultiPusher> m(new MultiPusher());
  m->name_ = Sprintf("MultiPusher-%s", name);
  m->registry_ = registry ? std::move(registry) : metrics::DefaultRegistry();
  m->logger_ = logger ? std::move(logger)
                      : std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(),
                                                         [](runtime::Logger*) {});
  std::erase(pushers, nullptr);
  m->pushers_ = std::move(pushers);
  for (const auto& p : m->pushers_) {
    auto g = metrics::BuildGauge(gauges,
                                 {Sprintf("agent.workflows.%s.pushers.%s", name, PusherKind(*p))})
                 .Build();
    m->registry_->Register({g});
    m->gauges_.push_back(std::move(g));
  }
  m->logger_->Debug("%s created with %d pushers", m->name_, static_cast<int>(m->pushers_.size()));
  return m;
}

Result<void> MultiPusher::BatchPush(const model::Observations& batch) {
  if (pushers_.empty()) return Ok();
  multierr::Error errs;
  std::mutex mu;
  auto pool = workerpool::Pool::NewWorkerPool(static_cast<int>(pushers_.size()));
  if (!pool) return pool.error();
  for (const auto& p : pushers_) {
    (*pool)->Execute([&, p] {
      if (auto r = p->BatchPush(batch); !r) {
        std::lock_guard lock(mu);
        errs.Append(r.error());
      }
    });
  }
  (*pool)->Wait();
  return errs.AsResult();
}

model::Features MultiPusher::Features() const {
  model::Features out;
  for (const auto& p : pushers_) out.Merge(p->Features());
  return out;
}

Result<void> MultiPusher::SaveAlert(const model::AlertRecord& alert,
                                    const model::ObservationAttributes& attributes) {
  multierr::Error errs;
  for (const auto& p : pushers_) errs.Append(p->SaveAlert(alert, attributes));
  return errs.AsResult();
}

Result<void> MultiPusher::SaveHealth(const Context& ctx,
                                     const std::vector<model::HealthEntry>& entries) {
  multierr::Error errs;
  for (const auto& p : pushers_) errs.Append(p->SaveHealth(ctx, entries));
  return errs.AsResult();
}

int64_t MultiPusher::TotalBytes() const {
  int64_t total = 0;
  for (const auto& p : pushers_) total += p->TotalBytes();
  return total;
}

Result<void> MultiPusher::Stop(const Context& deadline) {
  multierr::Error errs;
  for (const auto& p : pushers_) errs.Append(p->Stop(deadline));
  for (const auto& g : gauges_) registry_->Deregister({g});
  logger_->Debug("%s stopped", name_);
  return errs.AsResult();
}

}  // namespace fq::output
