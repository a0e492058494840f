// Where the fraction of the second, a zone abbreviation and a monotonic-clock reading stand in
// one timestamp text. The refinement of parse layouts uses it to fit the fraction width and to
// copy the monotonic reading into the layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fq::text::timestamp {

struct ParsedFields {
  std::string_view val;  // points into the text given to ParseFormat
  int64_t start = 0;
  int64_t end = 0;
};

// The located fields by name: "Millisecond", "Timezone", "Monoclock".
struct FormatFields {
  std::optional<ParsedFields> millisecond;
  std::optional<ParsedFields> timezone;
  std::optional<ParsedFields> monoclock;

  // The field of that name, or nullptr when it was not located.
  const ParsedFields* Get(std::string_view name) const;
  size_t size() const {
    return millisecond.has_value() + timezone.has_value() + monoclock.has_value();
  }
  bool empty() const { return size() == 0; }
};

// One forward walk over `text` along the timestamp shapes that carry those fields; the walk
// stops at the first byte no shape allows and reports what it located until then.
FormatFields ParseFormat(std::string_view text);

}  // namespace fq::text::timestamp
