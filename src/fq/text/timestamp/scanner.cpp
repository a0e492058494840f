/*
 * Compiles the pattern table into the flat tables that the header's scanning templates walk, and
 * builds records from the spans they report. Everything derives from the forward automaton:
 * Compile flattens it for matching, while the automaton of starts made from it, plain or
 * digit-blind, is flattened by TablesOfStarts for marking where timestamps begin. The tables are
 * function-local statics, built on first use and then shared. ParseAnyV2 and ParseAnyAtStart hand
 * their spans to storeMatchesV2, which looks up the catalogue entry and, when asked, fits text and
 * layouts for ParseTimestamp.
 */
#include "fq/text/timestamp/scanner.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "fq/text/timestamp/automaton.h"
#include "fq/text/timestamp/catalogue.h"
#include "fq/text/timestamp/field_locator.h"
#include "fq/text/timestamp/format_tokens.h"
#include "fq/text/timestamp/pattern_table.h"
#include "fq/text/timestamp/time_parser.h"
#include "fq/text/timestamp/token_fragments.h"

namespace fq::text::timestamp {
namespace internal {
namespace {

// The start state reaches the hub directly or through the leader, and the rows all branch from the
// hub, so one leader serves them all. A row's end accepts with the row's index, which is what
// `on_match` later receives.
Dfa CompileForward() {
  NfaBuilder b;
  int start = b.NewState();
  int hub = b.NewState();
  Fragment leader = Leader(b);
  b.Connect(start, hub);
  b.Connect(start, leader.start);
  b.Connect(leader.end, hub);
  auto rows = PatternTable();
  for (size_t i = 0; i < rows.size(); ++i) {
    const PatternRow& row = rows[i];
    Fragment body = b.Empty();
    for (const FormatToken& token : ReadDisplayFormat(DisplayFormatOf(row.id))) {
      body = b.Seq(body, TokenFragment(b, token, row.fraction, row.zone_from_both_lists));
    }
    b.Connect(hub, body.start);
    b.Accept(body.end, static_cast<int>(i));
  }
  return Dfa::Build(b, start);
}

// Kept for the table of starts, which is made from it when it is first needed.
const Dfa& Forward() {
  static const Dfa dfa = CompileForward();
  return dfa;
}

ScannerTables Compile() {
  const Dfa& dfa = Forward();
  ScannerTables t;
  t.classes = static_cast<uint32_t>(dfa.ClassCount());
  t.start_offset = static_cast<uint32_t>(dfa.start()) * t.classes;
  // Offsets must stay below the two top bits, which carry kAccepting and kFirstAccepting.
  if (dfa.StateCount() * t.classes > ScannerTables::kOffset) std::abort();
  for (int c = 0; c < 256; ++c) t.class_of[c] = dfa.ClassOf(static_cast<unsigned char>(c));
  t.table.resize(dfa.StateCount() * t.classes);
  t.row_of_state.resize(dfa.StateCount());
  for (size_t s = 0; s < dfa.StateCount(); ++s) {
    int a = dfa.Accept(static_cast<int>(s));
    t.row_of_state[s] = a == kNoAccept ? int16_t{-1} : static_cast<int16_t>(a);
    for (int c = 0; c < 256; ++c) {
      const int next = dfa.Next(static_cast<int>(s), static_cast<unsigned char>(c));
      // With 10 classes, state 3 becomes offset 30. The dead state must stay a plain 0, without
      // the flag, because the walks stop on a zero entry.
      uint32_t entry = static_cast<uint32_t>(next) * t.classes;
      if (next != 0 && dfa.Accept(next) != kNoAccept) entry |= ScannerTables::kAccepting;
      t.table[s * t.classes + t.class_of[c]] = entry;
    }
  }
  t.first_two.assign(static_cast<size_t>(t.classes) * t.classes, 0);
  for (uint32_t a = 0; a < t.classes; ++a) {
    const uint32_t first = t.table[t.start_offset + a];
    if (first == 0) continue;
    for (uint32_t b = 0; b < t.classes; ++b) {
      uint32_t two = t.table[(first & ScannerTables::kOffset) + b];
      // Set even when the second byte leads to the dead state: the entry is then not 0, and
      // ScanTimestamps does not skip a match of one byte.
      if (first & ScannerTables::kAccepting) two |= ScannerTables::kFirstAccepting;
      t.first_two[a * t.classes + b] = two;
    }
  }
  return t;
}

// Kept for the digit-blind table of starts, which is made from it when it is first needed.
const Dfa& StartsDfa() {
  static const Dfa dfa = Dfa::StartsOf(Forward());
  return dfa;
}

StartTables TablesOfStarts(const Dfa& starts) {
  const uint32_t classes = static_cast<uint32_t>(starts.ClassCount());
  const size_t count = starts.StateCount();
  if (count * classes > ScannerTables::kOffset) std::abort();
  // Final states are numbered last, so that an entry tells whether it is final by its size, and
  // the start state, when it is not final, right before them, so that one comparison tells
  // whether a walk is in either.
  const auto is_final = [&](size_t s) { return starts.Accept(static_cast<int>(s)) != kNoAccept; };
  const auto start = static_cast<size_t>(starts.start());
  // With five states, start 2 and finals 1 and 4, the states 0, 3, 2, 1, 4 get the numbers 0 to 4:
  // the start has row 2 and the finals begin at row 3.
  std::vector<uint32_t> number(count);
  uint32_t next_number = 0;
  for (size_t s = 0; s < count; ++s) {
    if (!is_final(s) && s != start) number[s] = next_number++;
  }
  if (!is_final(start)) number[start] = next_number++;
  for (size_t s = 0; s < count; ++s) {
    if (is_final(s)) number[s] = next_number++;
  }
  StartTables t;
  t.final_from = static_cast<uint32_t>(count) * classes;
  for (size_t s = 0; s < count; ++s) {
    if (is_final(s)) t.final_from = std::min(t.final_from, number[s] * classes);
  }
  t.start_offset = number[start] * classes;
  // False too when the start state is itself final, as its offset is then not below `final_from`.
  t.idle_outside_ends = t.start_offset + classes == t.final_from;
  t.table.resize(count * classes);
  for (size_t s = 0; s < count; ++s) {
    for (int c = 0; c < 256; ++c) {
      const int next = starts.Next(static_cast<int>(s), static_cast<unsigned char>(c));
      t.table[number[s] * classes + starts.ClassOf(static_cast<unsigned char>(c))] =
          number[next] * classes;
    }
  }
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    // MarkStarts jumps over these bytes while in the start state, so one that moved the walk would
    // make it miss starts. The flag then sends ScanTimestamps to ScanMarked, and
    // PossibleTimestampStarts returns false.
    if (!MayEndTimestamp(byte) && t.table[t.start_offset + starts.ClassOf(byte)] != t.start_offset) {
      t.idle_outside_ends = false;
    }
  }
  // The two first steps in one lookup, where no first step alone is final.
  for (uint32_t a = 0; a < classes && t.idle_outside_ends; ++a) {
    // MarkStarts does not look at the state between two combined steps, so a start marked there
    // would be lost.
    if (t.table[t.start_offset + a] >= t.final_from) t.idle_outside_ends = false;
  }
  if (t.idle_outside_ends) {
    // MarkStarts indexes this with the scanner's classes, so both automata must divide the bytes
    // alike.
    t.first_two.resize(static_cast<size_t>(classes) * classes);
    for (uint32_t a = 0; a < classes; ++a) {
      const uint32_t first = t.table[t.start_offset + a];
      for (uint32_t b = 0; b < classes; ++b) t.first_two[a * classes + b] = t.table[first + b];
    }
  }
  return t;
}

}  // namespace

const ScannerTables& Scanner() {
  static const ScannerTables tables = Compile();
  return tables;
}

const StartTables& Starts() {
  static const StartTables tables = TablesOfStarts(StartsDfa());
  return tables;
}

const StartTables& DigitBlindStarts() {
  static const StartTables tables = TablesOfStarts(Dfa::Blind(StartsDfa(), ByteRange('0', '9')));
  return tables;
}

}  // namespace internal

bool PossibleTimestampStarts(std::string_view line, const uint64_t* ends,
                             std::vector<uint16_t>& starts) {
  starts.clear();
  const internal::StartTables& blind = internal::DigitBlindStarts();
  const size_t n = line.size();
  // Checked before the fixed buffers below are filled: they hold 4096 bits in 64 words. The limit
  // also keeps the offsets within uint16_t.
  if (n > internal::kMarkedLineLimit || !blind.idle_outside_ends) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  uint64_t own_ends[(internal::kMarkedLineLimit + 63) / 64];
  if (ends == nullptr) {
    internal::EndBytes(bytes, n, own_ends);
    ends = own_ends;
  }
  uint64_t marks[(internal::kMarkedLineLimit + 63) / 64];
  internal::MarkStarts(internal::Scanner(), blind, bytes, n, ends, marks);
  for (size_t w = 0; w * 64 < n; ++w) {
    // `bits & (bits - 1)` drops the lowest set bit, so the starts come out ascending; bit 3 of
    // word 1 is byte 67.
    for (uint64_t bits = marks[w]; bits != 0; bits &= bits - 1) {
      starts.push_back(static_cast<uint16_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
    }
  }
  return true;
}

std::vector<TimestampLex> ParseAnyV2(std::string_view line, bool firstOnly, bool prepareForParse) {
  std::vector<TimestampLex> found;
  auto rows = PatternTable();
  if (!firstOnly) {
    ScanTimestamps(line, false, [&](size_t start, size_t end, int row) {
      found.push_back(storeMatchesV2(static_cast<int64_t>(start), static_cast<int64_t>(end), line,
                                     rows[row].id, prepareForParse));
    });
    return found;
  }
  // The first span that reads as a time wins: a span that cannot be a date (a month 16 read
  // out of a file name) gives way to the next one. When no span reads, the first is reported.
  std::optional<TimestampLex> first;
  for (size_t from = 0; from < line.size();) {
    bool hit = false;
    size_t start = 0, end = 0;
    int row = 0;
    // The scan sees only the rest of the line, so its offsets are shifted by `from`.
    ScanTimestamps(line.substr(from), true, [&](size_t s, size_t e, int r) {
      hit = true;
      start = from + s;
      end = from + e;
      row = r;
    });
    if (!hit) break;
    const auto ts = static_cast<int64_t>(start), te = static_cast<int64_t>(end);
    // Refined even when the caller wants plain records, so that `prepareForParse` cannot change
    // which span is picked.
    TimestampLex refined = storeMatchesV2(ts, te, line, rows[row].id, true);
    const bool reads = ParseTimestamp(refined, ZoneLookup{}).has_value();
    if (reads || !first) {
      TimestampLex lex =
          prepareForParse ? std::move(refined) : storeMatchesV2(ts, te, line, rows[row].id, false);
      if (reads) {
        found.push_back(std::move(lex));
        return found;
      }
      first = std::move(lex);
    }
    from = end;
  }
  if (first) found.push_back(std::move(*first));
  return found;
}

// Reports the longest match at byte 0 without testing whether it reads as a time.
std::optional<TimestampLex> ParseAnyAtStart(std::string_view line, bool prepareForParse) {
  std::optional<TimestampLex> found;
  auto rows = PatternTable();
  ScanTimestampAtStart(line, [&](size_t start, size_t end, int row) {
    found = storeMatchesV2(static_cast<int64_t>(start), static_cast<int64_t>(end), line,
                           rows[row].id, prepareForParse);
  });
  return found;
}

TimestampLex storeMatchesV2(int64_t ts, int64_t te, std::string_view line, std::string_view id,
                            bool refine) {
  // Bounds outside the line are clamped rather than trusted.
  const auto size = static_cast<int64_t>(line.size());
  // `te` goes first because it is the upper bound for `ts`: in a line of 10 bytes, a span from 12
  // to 15 becomes 10 to 10, an empty match.
  te = std::clamp<int64_t>(te, 0, size);
  ts = std::clamp<int64_t>(ts, 0, te);
  TimestampLex lex;
  lex.Ts = ts;
  lex.Te = te;
  lex.PreProcessingMatch = line.substr(static_cast<size_t>(ts), static_cast<size_t>(te - ts));
  lex.Match = lex.PreProcessingMatch;
  CatalogueRecord entry = FindEntry(id);
  lex.matchIndex = entry.id;  // the catalogue's own text, not the caller's buffer
  lex.matchFormat = entry.display_format;
  lex.MatchLayouts = entry.layouts;
  if (!refine) return lex;

  bool expect = lex.matchFormat.find("ZZZ") != std::string_view::npos ||
                lex.matchFormat.find("Z:Z") != std::string_view::npos;
  // The first layout decides for all of them: without "SSS" or "m=" in it, the views stay on the
  // line and the catalogue.
  if (lex.MatchLayouts.empty() || (lex.MatchLayouts[0].find("SSS") == std::string::npos &&
                                   lex.MatchLayouts[0].find("m=") == std::string::npos)) {
    lex.IsExpectingTimeZone = expect;
    return lex;
  }

  FormatFields fields = ParseFormat(lex.Match);
  auto refined = std::make_shared<TimestampLex::Refined>();
  refined->layouts.assign(lex.MatchLayouts.begin(), lex.MatchLayouts.end());
  refined->match = std::string(lex.Match);
  bool changed = false;
  if (const ParsedFields* ms = fields.Get("Millisecond")) {
    // A point and one zero per digit: for the fraction "123", "SSS" becomes ".000", and the point
    // inserted into the text below turns it into ".123", so layout and text agree.
    std::string field(ms->val.size() + 1, '0');
    field.front() = '.';
    for (std::string& layout : refined->layouts) {
      if (size_t at = layout.find("SSS"); at != std::string::npos) layout.replace(at, 3, field);
    }
    if (!fields.Get("Timezone")) expect = true;
    refined->match.insert(static_cast<size_t>(ms->start), ".");
    changed = true;
  }
  // The reading still points into the line, since `lex.Match` has not been moved to the refined
  // text yet, so the insertion above does not disturb it.
  if (const ParsedFields* mono = fields.Get("Monoclock")) {
    for (std::string& layout : refined->layouts) {
      if (size_t at = layout.find("m="); at != std::string::npos) {
        layout.replace(at, 2, mono->val);
      }
    }
    changed = true;
  }
  lex.IsExpectingTimeZone = expect;
  if (changed) {
    // The record takes ownership of the refined strings that its views are then pointed at; copies
    // share them, and PreProcessingMatch stays on the line.
    lex.refined = refined;
    lex.Match = refined->match;
    lex.MatchLayouts = refined->layouts;
  }
  return lex;
}

}  // namespace fq::text::timestamp
