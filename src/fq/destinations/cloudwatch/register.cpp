#include "fq/destinations/cloudwatch/register.h"

#include "fq/destinations/cloudwatch/cloudwatch.h"

namespace fq::destinations::cloudwatch {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow(
      "cloudwatch", frame::MakeFactory<Settings>(
                        [](const frame::View& v, const model::Features& f, std::string_view name,
                           const Settings& s) { return NewPusher(v, f, name, s); }));
}

}  // namespace fq::destinations::cloudwatch
