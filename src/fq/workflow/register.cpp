#include "fq/workflow/register.h"

#include "fq/workflow/adaptor/outputs.h"
#include "fq/workflow/filters/register.h"
#include "fq/workflow/forwarders/register.h"
#include "fq/workflow/rules/register.h"

namespace fq::workflow {

Result<void> RegisterRows(ptypes::FilterTypeRegistry& filters,
                          ptypes::ProcessorRegistry& processors) {
  // The engine registers no rows of its own: the filter and rule-processor modules do.
  if (auto r = filters::RegisterRows(filters, processors); !r) return r;
  if (auto r = forwarders::RegisterRows(processors); !r) return r;
  return rules::RegisterRows(processors);
}

Result<void> RegisterDestinations(output::DestinationRegistry& types) {
  return adaptor::RegisterPortDestinations(types);
}

}  // namespace fq::workflow
