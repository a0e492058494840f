// Path splitting for field paths ("a.b\.c", "items[0]") and small text helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fq {

// Splits at `sep`; a backslash makes the next byte literal (the separator, a backslash, any
// byte) and is dropped, except a trailing lone backslash, which is kept. Every separator ends
// a part, so "" gives one empty part and "a..b" gives "a", "", "b".
std::vector<std::string> SplitWithEscaping(std::string_view text, char sep);

// The first `word` in `text` at or after byte `from`; npos when there is none. Made for short
// words whose first byte is rare in the text: memchr for that byte beats a general substring
// search there.
size_t FindText(std::string_view text, std::string_view word, size_t from);

// Turns "items[0]" into "items", "0" (the name is left out when empty, the index is kept even
// when empty); only the first "[" of a part counts. The flag tells whether an index was "*".
// A part that ends with "]" but has no "[" is kept as it is.
std::pair<std::vector<std::string>, bool> RemoveIndexNotation(
    const std::vector<std::string>& parts);

// The event type of one intake line: the bytes between the line's first quote (double or
// single) and the next quote of the same kind, as a view into `line`. Escapes are not
// treated specially.
std::optional<std::string_view> IdentifyEventType(std::string_view line);

// The pieces between non-overlapping occurrences of `delimiter`, scanned left to right, as views
// of `raw`; empty pieces stay (n occurrences give n + 1 pieces). An empty delimiter gives one
// piece per UTF-8 character (none for empty bytes).
std::vector<std::string_view> SplitWithDelimiter(std::string_view raw, std::string_view delimiter);

// Sets `to` to the bytes of `text`, copied as one block (an assign from char iterators into
// bytes copies them one at a time).
inline void AssignBytes(std::vector<uint8_t>& to, std::string_view text) {
  const auto* from = reinterpret_cast<const uint8_t*>(text.data());
  to.assign(from, from + text.size());
}

}  // namespace fq
