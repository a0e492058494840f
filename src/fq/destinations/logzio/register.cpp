#include "fq/destinations/logzio/register.h"

#include "fq/destinations/logzio/logzio.h"

namespace fq::destinations::logzio {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow(
      "logzio", frame::MakeFactory<Settings>(
                    [](const frame::View& v, const model::Features& f, std::string_view name,
                       const Settings& s) { return NewPusher(v, f, name, s); }));
}

}  // namespace fq::destinations::logzio
