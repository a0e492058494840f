#include "fq/workflow/register.h"

namespace fq::workflow {

Result<void> RegisterComponents(ComponentRegistry& registry) {
  (void)registry;
  return Ok();
}

Result<void> RegisterRows(ptypes::FilterTypeRegistry& filters,
                          ptypes::ProcessorRegistry& processors) {
  (void)filters;
  (void)processors;
  return Ok();
}

}  // namespace fq::workflow
