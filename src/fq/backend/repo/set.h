// The five repositories a backend pusher keeps, one per kind of store, each replaced when
// discovery assigns another store. The graph's backend strategy and the first-generation
// pusher keep theirs in one of these.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "fq/backend/repo/archive/repo.h"
#include "fq/backend/repo/fqac/repo.h"
#include "fq/backend/repo/health/repo.h"
#include "fq/backend/repo/log/repo.h"
#include "fq/backend/repo/metric/repo.h"
#include "fq/base/multierr.h"

namespace fq::backend::repo {

struct RepoSet {
  InternalRepo<archive::Repo> archive;
  InternalRepo<fqac::Repo> fqac;
  InternalRepo<health::Repo> health;
  InternalRepo<log::Repo> log;
  InternalRepo<metric::Repo> metric;

  // Makes or keeps the repository of each data set `on` takes, all at once; every failure is in
  // the error. "log" alone keeps no log repository: plain logs are never forwarded to the backend.
  Result<void> Discover(const Deps& deps, const std::function<bool(std::string_view)>& on,
                        const std::string& agent_mode, runtime::Logger& logger);
  // Stops every repository held, all at once; each failure goes into `errs`.
  void StopAll(multierr::Error& errs);
};

}  // namespace fq::backend::repo
