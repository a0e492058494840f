// Data-size text: whatever parses prints in both forms, and the compact form of any size, negative
// ones too, parses to the same size.
#include "fq/base/data_size.h"

#include "harness.h"

FQ_FUZZ_TARGET(data_size) {
  auto s = fq::ParseDataSize(fq::fuzz::Text(data, size));
  if (!s) return;
  (void)s->HumanReadable();
  auto again = fq::ParseDataSize(s->String());
  FQ_FUZZ_CHECK(again.has_value(), "a printed size does not parse");
  FQ_FUZZ_CHECK(!again || *again == *s, "a printed size parses to another size");
}
