// Duration text: whatever parses prints as text that parses to the same duration.
#include "fq/base/duration.h"

#include "harness.h"

FQ_FUZZ_TARGET(duration) {
  auto d = fq::ParseDuration(fq::fuzz::Text(data, size));
  if (!d) return;
  std::string printed = fq::FormatDuration(*d);
  auto again = fq::ParseDuration(printed);
  FQ_FUZZ_CHECK(again.has_value(), "a printed duration does not parse");
  FQ_FUZZ_CHECK(!again || *again == *d, "a printed duration parses to another duration");
}
