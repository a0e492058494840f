#include "fq/backend/records/records.h"

#include "fq/base/backoff.h"
#include "fq/base/format.h"

namespace fq::backend::records {

namespace {

Posted Outcome(repo::WriteOutcome out) {
  if (out.Err) return std::unexpected(*out.Err);
  return std::optional<model::StreamStats>(std::move(out.Stats));
}

}  // namespace

output::WrongPayloadFn WrongData(const char* fn, const char* want) {
  return [fn, want](const std::type_info& found) {
    // The streamer hands an item queued without data over as a payload of no type.
    if (found == typeid(void)) return Errorf("fernquill pusher's %s is called with nil data", fn);
    return Errorf("fernquill pusher's %s expects data to be of type %s but found %s", fn, want,
                  repo::TypeName(found));
  };
}

Posted PostArchiveData(const Context& ctx, const std::vector<model::ArchiveData>& list,
                       std::string_view tag, std::string_view host,
                       const std::shared_ptr<repo::archive::Repo>& repo) {
  if (list.empty() || !repo) return std::nullopt;
  return Outcome(repo->WriteData(ctx, list, tag, host));
}

Posted PostLogs(const Context& ctx, const std::vector<stores::elastic::Log>& list,
                const std::shared_ptr<repo::log::Repo>& repo) {
  if (list.empty() || !repo) return std::nullopt;
  return Outcome(repo->WriteLogs(ctx, list));
}

Posted PostFqacLogs(const Context& ctx, const std::vector<stores::elastic::Log>& list,
                    const std::shared_ptr<repo::fqac::Repo>& repo) {
  if (list.empty() || !repo) return std::nullopt;
  return Outcome(repo->WriteLogs(ctx, list));
}

Posted PostHealthLogs(const Context& ctx, const std::vector<model::HealthEntry>& list,
                      const std::shared_ptr<repo::health::Repo>& repo) {
  if (list.empty() || !repo) return std::nullopt;
  std::string_view data_set = list[0].Type == "agentNodeHealth" ? "diagnostic" : "health";
  return Outcome(repo->WriteEntries(ctx, data_set, list));
}

Posted PostMetrics(const Context& ctx, const std::vector<model::DataPoint>& list,
                   const std::shared_ptr<repo::metric::Repo>& repo, runtime::Logger& logger) {
  if (list.empty() || !repo) return std::nullopt;
  repo::WriteOutcome last;
  std::optional<Error> final_err;
  auto tried = DoWithExpBackoffC(
      ctx,
      [&]() -> Result<void> {
        last = repo->WriteMetrics(ctx, list);
        if (!last.Err) return Ok();
        if (FindNonRetryable(*last.Err)) {
          logger.ErrorC(ctx, "WriteMetrics attempt failed with non retryable error, err: %v",
                        *last.Err);
          // Another attempt would write the accepted points again.
          final_err = *last.Err;
          return Ok();
        }
        return *last.Err;
      },
      kMetricRetryInterval, kMetricRetryTime);
  if (final_err) return std::unexpected(*final_err);
  if (!tried) return std::unexpected(tried.error());
  return std::optional<model::StreamStats>(std::move(last.Stats));
}

}  // namespace fq::backend::records
