#include "fq/destinations/register.h"

#include <string>

#include "fq/base/format.h"
#include "fq/destinations/built.h"  // FQ_DESTINATION_<FOLDER>, generated

#include "fq/destinations/port/register.h"

namespace fq::destinations {

// Each built folder's Register, as its register.h declares it.
#define FQ_DECLARE_DESTINATION(folder) \
  namespace folder {                   \
  Result<void> Register(const DestinationTables& types); \
  }
FQ_BUILT_DESTINATIONS(FQ_DECLARE_DESTINATION)
#undef FQ_DECLARE_DESTINATION

namespace {

Error NotBuilt(std::string_view type) {
  return Errorf("destination type %q is not built into this agent", type);
}

// The types of the destinations this build leaves out are known by name, so a configuration
// that names one is refused with that reason when its pusher or node is made.
Result<void> RegisterLeftOut(const DestinationTables& types) {
  for (std::string_view type : kLeftOutGraphTypes) {
    DestinationType t;
    t.type = std::string(type);
    t.built = false;
    t.parse = [type](const config::v3::Node&) -> Result<ParsedConfig> { return NotBuilt(type); };
    t.create = [type](const output::DestinationView&, const model::Features&, const ParsedConfig&)
        -> Result<std::shared_ptr<output::StreamingDestination>> { return NotBuilt(type); };
    if (auto r = types.AddGraph(std::move(t)); !r) return r;
  }
  for (std::string_view type : kLeftOutWorkflowTypes) {
    auto refuse = [type](const output::StreamerView&, const model::Features&, std::string_view,
                         const Value&) -> Result<std::shared_ptr<model::StoppablePusher>> {
      return NotBuilt(type);
    };
    if (auto r = types.AddWorkflow(std::string(type), refuse); !r) return r;
  }
  return Ok();
}

}  // namespace

Result<void> Register(const DestinationTables& types) {
  // Every destination folder this build has (FQ_DESTINATION_<FOLDER>), found by CMake: a new
  // destination is its folder with a register.cpp, and nothing here.
#define FQ_REGISTER_DESTINATION(folder) \
  if (auto r = folder::Register(types); !r) return r;
  FQ_BUILT_DESTINATIONS(FQ_REGISTER_DESTINATION)
#undef FQ_REGISTER_DESTINATION
  if (auto r = port::Register(types); !r) return r;
  return RegisterLeftOut(types);
}

}  // namespace fq::destinations
