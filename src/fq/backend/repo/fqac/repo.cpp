#include "fq/backend/repo/fqac/repo.h"

#include "fq/base/format.h"

namespace fq::backend::repo::fqac {

Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous) {
  auto backends = deps.discovery->GetBackends("fqac");
  std::string wanted = backends && !backends->empty() ? (*backends)[0]->UniqueCode() : "";
  Selection<Repo> s{
      .kind = "fqac",
      .title = "FQAC",
      .trace_missing = true,
      .no_op = [&] { return std::shared_ptr<Repo>(std::make_shared<NoOpRepo>(deps.logger)); },
      .create = [&]() -> Result<std::shared_ptr<Repo>> {
        const auto& payload = (*backends)[0];
        if (std::dynamic_pointer_cast<model::FqacS3Payload>(payload)) {
          return Errorf("fqac backend payload type: %s is not supported by this version of agent",
                        TypeName(typeid(*payload)));
        }
        auto logs = log::CreateElasticRepo(deps, payload, "fqac");
        if (!logs) return logs.error();
        return std::shared_ptr<Repo>(std::make_shared<ElasticRepo>(*logs));
      }};
  return SelectRepo<Repo>(deps.Log(), backends, wanted, previous, s);
}

}  // namespace fq::backend::repo::fqac
