#include "fq/workflow/register.h"

#include "fq/workflow/filters/register.h"
#include "fq/workflow/forwarders/register.h"
#include "fq/workflow/rules/register.h"

namespace fq::workflow {

Result<void> Register(ptypes::FilterTypeRegistry& filters, ptypes::ProcessorRegistry& processors) {
  // The engine registers no rows of its own: the filter and rule-processor modules do.
  if (auto r = filters::Register(filters, processors); !r) return r;
  if (auto r = forwarders::Register(processors); !r) return r;
  return rules::Register(processors);
}

}  // namespace fq::workflow
