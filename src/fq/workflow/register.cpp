#include "fq/workflow/register.h"

#include "fq/workflow/filters/register.h"
#include "fq/workflow/forwarders/register.h"
#include "fq/workflow/rules/register.h"

namespace fq::workflow {

Result<void> Register(ptypes::FilterTypeRegistry& filters, ptypes::ProcessorRegistry& processors,
                      const RowRuntimes& rt) {
  // The engine registers no rows of its own: the filter and rule-processor modules do.
  if (auto r = filters::Register(filters, processors, rt.filters); !r) return r;
  if (auto r = forwarders::Register(processors, rt.forwarders); !r) return r;
  return rules::Register(processors, rt.rules);
}

}  // namespace fq::workflow
