// The timestamp scanner and ParseTimestamp on any line: the automaton finds the same spans as
// the regular-expression reference, refinement keeps the spans, and every refined record goes
// through the time parser (with a fixed zone table, so runs do not depend on the host's zone).
#include <optional>
#include <string>

#include "fq/text/timestamp/reference_scanner.h"
#include "fq/text/timestamp/scanner.h"
#include "fq/text/timestamp/time_parser.h"
#include "harness.h"

namespace {

namespace ts = fq::text::timestamp;

std::optional<int32_t> FixedZones(std::string_view abbreviation, int64_t) {
  if (abbreviation == "UTC" || abbreviation == "GMT") return 0;
  if (abbreviation == "CET") return 3600;
  if (abbreviation == "PST") return -8 * 3600;
  return std::nullopt;
}

}  // namespace

FQ_FUZZ_TARGET(timestamp) {
  static const ts::ReferenceScanner reference;
  std::string_view line = fq::fuzz::Text(data, size);
  auto want = reference.Scan(line, false);
  auto plain = ts::ParseAnyV2(line, false, false);
  auto first = ts::ParseAnyV2(line, true, false);
  bool same = want.size() == plain.size();
  for (size_t i = 0; same && i < plain.size(); ++i) {
    same = want[i] == ts::ReferenceSpan{plain[i].Ts, plain[i].Te, plain[i].matchIndex};
  }
  FQ_FUZZ_CHECK(same, "the scanner and the reference find different spans");
  FQ_FUZZ_CHECK(first.size() == (plain.empty() ? 0u : 1u) &&
                    (first.empty() || (first[0].Ts == plain[0].Ts && first[0].Te == plain[0].Te)),
                "the first span differs from the first of all spans");
  auto refined = ts::ParseAnyV2(line, false, true);
  FQ_FUZZ_CHECK(plain.size() == refined.size(), "refinement changed the number of spans");
  for (size_t i = 0; i < refined.size(); ++i) {
    const auto& lex = refined[i];
    if (i < plain.size()) {
      FQ_FUZZ_CHECK(lex.Ts == plain[i].Ts && lex.Te == plain[i].Te, "refinement moved a span");
    }
    FQ_FUZZ_CHECK(0 <= lex.Ts && lex.Ts < lex.Te && lex.Te <= static_cast<int64_t>(size),
                  "a span outside the line");
    auto t = ts::ParseTimestamp(lex, FixedZones);
    if (t) {
      FQ_FUZZ_CHECK(t->nanos >= 0 && t->nanos <= 999'999'999, "nanoseconds out of range");
      (void)t->UnixNano();
    }
  }
}
