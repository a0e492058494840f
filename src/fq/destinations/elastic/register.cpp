#include "fq/destinations/elastic/register.h"

#include "fq/destinations/elastic/elastic.h"
#include "fq/destinations/elastic/graph.h"

namespace fq::destinations::elastic {

Result<void> Register(const DestinationTables& types) {
  if (auto r = types.AddWorkflow(
          "elastic", frame::MakeFactory<Settings>(
                         [](const frame::View& v, const model::Features& f, std::string_view name,
                            const Settings& s) -> Result<std::shared_ptr<Pusher>> {
                           auto p = NewPusher(v, f, name, s);
                           if (!p) {
                             return Errorf("failed to create elastic pusher, err: %v", p.error());
                           }
                           return p;
                         }));
      !r) {
    return r;
  }
  // The strategy's own repository maker.
  return types.AddGraph(
      MakeDestinationType("elastic_output", kDefaultWorkers, ParseGraphNode,
                          [](const output::DestinationView& view, const model::Features& features,
                             const GraphSettings& settings) {
                            return NewElasticDestination(view, features, settings);
                          }));
}

}  // namespace fq::destinations::elastic
