// The submit functions that write a queued list through the repository of its kind, shared by
// both generations' backend pushers. Each checks the data, returns nothing for an empty list,
// and otherwise returns the repository's statistics or its error.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "fq/backend/repo/archive/repo.h"
#include "fq/backend/repo/fqac/repo.h"
#include "fq/backend/repo/health/repo.h"
#include "fq/backend/repo/log/repo.h"
#include "fq/backend/repo/metric/repo.h"

namespace fq::backend::records {

using Posted = Result<std::optional<model::StreamStats>>;

inline constexpr Duration kMetricRetryInterval = std::chrono::milliseconds(500);
inline constexpr Duration kMetricRetryTime = std::chrono::seconds(10);

// The archives of the list through the archive repository, under the sending agent's tag and
// host.
Posted PostArchiveData(const Context& ctx, const output::Payload* data, std::string_view tag,
                       std::string_view host, const std::shared_ptr<repo::archive::Repo>& repo);
Posted PostLogs(const Context& ctx, const output::Payload* data,
                const std::shared_ptr<repo::log::Repo>& repo);
Posted PostFqacLogs(const Context& ctx, const output::Payload* data,
                    const std::shared_ptr<repo::fqac::Repo>& repo);
// "diagnostic" when the first entry is a graph node's diagnostic ("agentNodeHealth").
Posted PostHealthLogs(const Context& ctx, const output::Payload* data,
                      const std::shared_ptr<repo::health::Repo>& repo);
// Retried for up to 10 s from 500 ms; a failure no retry can cure ends the retries and is
// returned as it is.
Posted PostMetrics(const Context& ctx, const output::Payload* data,
                   const std::shared_ptr<repo::metric::Repo>& repo, runtime::Logger& logger);

}  // namespace fq::backend::records
