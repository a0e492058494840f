// The sends that write a queued list through the repository of its kind, shared by both
// generations' backend pushers. Each returns nothing for an empty list (or no repository), and
// otherwise the repository's statistics or its error.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "fq/backend/repo/archive/repo.h"
#include "fq/backend/repo/fqac/repo.h"
#include "fq/backend/repo/health/repo.h"
#include "fq/backend/repo/log/repo.h"
#include "fq/backend/repo/metric/repo.h"
#include "fq/output/send_binding.h"

namespace fq::backend::records {

using Posted = Result<std::optional<model::StreamStats>>;

inline constexpr Duration kMetricRetryInterval = std::chrono::milliseconds(500);
inline constexpr Duration kMetricRetryTime = std::chrono::seconds(10);

// The archives of the list through the archive repository, under the sending agent's tag and
// host.
Posted PostArchiveData(const Context& ctx, const std::vector<model::ArchiveData>& list,
                       std::string_view tag, std::string_view host,
                       const std::shared_ptr<repo::archive::Repo>& repo);
Posted PostLogs(const Context& ctx, const std::vector<stores::elastic::Log>& list,
                const std::shared_ptr<repo::log::Repo>& repo);
Posted PostFqacLogs(const Context& ctx, const std::vector<stores::elastic::Log>& list,
                    const std::shared_ptr<repo::fqac::Repo>& repo);
// "diagnostic" when the first entry is a graph node's diagnostic ("agentNodeHealth").
Posted PostHealthLogs(const Context& ctx, const std::vector<model::HealthEntry>& list,
                      const std::shared_ptr<repo::health::Repo>& repo);
// Retried for up to 10 s from 500 ms; a failure no retry can cure ends the retries and is
// returned as it is.
Posted PostMetrics(const Context& ctx, const std::vector<model::DataPoint>& list,
                   const std::shared_ptr<repo::metric::Repo>& repo, runtime::Logger& logger);

// The failure of a queued payload that is not the list `fn` ("postLogs") writes, of type `want`
// ("([]*elastic.Log)"): "fernquill pusher's %s is called with nil data" for an item queued
// without one.
output::WrongPayloadFn WrongData(const char* fn, const char* want);

}  // namespace fq::backend::records
