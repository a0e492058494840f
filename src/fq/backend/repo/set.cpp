#include "fq/backend/repo/set.h"

#include <mutex>
#include <vector>

#include "fq/base/pools.h"

namespace fq::backend::repo {

namespace {

// Runs every step, on a pool of their number when one can be made.
void RunAll(const std::vector<std::function<void()>>& steps) {
  if (steps.empty()) return;
  auto pool = workerpool::Pool::NewWorkerPool(static_cast<int>(steps.size()));
  if (!pool) {
    for (const auto& step : steps) step();
    return;
  }
  for (const auto& step : steps) (*pool)->Execute(step);
  (*pool)->Wait();
}

}  // namespace

Result<void> RepoSet::Discover(const Deps& deps, const std::function<bool(std::string_view)>& on,
                               const std::string& agent_mode, runtime::Logger& logger) {
  multierr::Error errs;
  std::mutex mu;
  auto keep = [&](const Error& e) {
    std::lock_guard lock(mu);
    errs.Append(e);
  };
  std::vector<std::function<void()>> steps;
  if (on("archive")) {
    steps.push_back([&] {
      auto r = archive::CreateRepoIfNeeded(deps, archive.Get(),
                                           {.mode = agent_mode, .new_uploader = {}});
      if (!r) return keep(r.error());
      archive.Update(logger, *r);
    });
  }
  if (on("fqac")) {
    steps.push_back([&] {
      auto r = fqac::CreateRepoIfNeeded(deps, fqac.Get());
      if (!r) return keep(r.error());
      fqac.Update(logger, *r);
    });
  }
  if (on("health")) {
    steps.push_back([&] {
      auto r = health::CreateRepoIfNeeded(deps, health.Get());
      if (!r) return keep(r.error());
      health.Update(logger, *r);
    });
  }
  if (on("alert") || on("event") || on("cluster_pattern") || on("cluster_sample")) {
    steps.push_back([&] {
      auto r = log::CreateRepoIfNeeded(deps, log.Get());
      if (!r) return keep(r.error());
      log.Update(logger, *r);
    });
  }
  if (on("metric") || on("heartbeat")) {
    steps.push_back([&] {
      auto r = metric::CreateRepoIfNeeded(deps, metric.Get());
      if (!r) return keep(r.error());
      metric.Update(logger, *r);
    });
  }
  RunAll(steps);
  return errs.AsResult();
}

void RepoSet::StopAll(multierr::Error& errs) {
  std::vector<std::shared_ptr<StoppableRepo>> repos;
  if (auto r = archive.Get()) repos.push_back(r);
  if (auto r = fqac.Get()) repos.push_back(r);
  if (auto r = health.Get()) repos.push_back(r);
  if (auto r = log.Get()) repos.push_back(r);
  if (auto r = metric.Get()) repos.push_back(r);
  std::mutex mu;
  std::vector<std::function<void()>> steps;
  for (auto& r : repos) {
    steps.push_back([&, r] {
      auto stopped = r->Stop();
      std::lock_guard lock(mu);
      errs.Append(stopped);
    });
  }
  RunAll(steps);
}

}  // namespace fq::backend::repo
