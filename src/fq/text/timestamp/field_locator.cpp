/*
 * Finds the fraction, the zone abbreviation and the monotonic-clock reading in a timestamp text
 * and gives their byte positions, in one left-to-right walk over a table. The table is compiled on
 * first use from the formats in kShapes, all followed at once, with or without a leader in front.
 * Its states carry tags that say what the byte just read means, and the walk turns these into
 * spans. No final state is asked for: a field counts once its bytes are read, even if the rest of
 * the text fits no format.
 */
#include "fq/text/timestamp/field_locator.h"

#include <array>
#include <string>
#include <vector>

#include "fq/text/timestamp/automaton.h"
#include "fq/text/timestamp/format_tokens.h"
#include "fq/text/timestamp/pattern_table.h"
#include "fq/text/timestamp/token_fragments.h"

namespace fq::text::timestamp {
namespace {

using internal::Dfa;
using internal::Fragment;
using internal::NfaBuilder;

// Display formats of the entries whose first layout holds a placeholder.
constexpr std::string_view kShapes[] = {
    "yyyy-MM-dd'T'HH:mm:ss*SSSZZZZ",
    "yyyy MMM dd HH:mm:ss.SSS zzz",
    "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'",
    "yyyy-MM-ddTHH:mm:ss.SSS'Z'",
    "yyyy-MM-dd HH:mm:ss,SSS",
    "yyyy MMM dd HH:mm:ss.SSS*zzz",
    "yyyy MMM dd HH:mm:ss.SSS",
    "yyyy-MM-dd HH:mm:ss,SSSZZZZ",
    "yyyy-MM-dd HH:mm:ss.SSS",
    "yyyy-MM-dd HH:mm:ss.SSSZZZZ",
    "yyyy-MM-dd'T'HH:mm:ss.SSS",
    "yyyy-MM-dd*HH:mm:ss:SSS",
    "yy-MM-dd HH:mm:ss,SSS ZZZZ",
    "yy-MM-dd HH:mm:ss,SSS",
    "yyyyMMdd HH:mm:ss.SSS",
    "MM/dd/yyyy*HH:mm:ss*SSS",
    "HH:mm:ss.SSS",
    "HH:mm:ss,SSS",
    "dd/MMM HH:mm:ss,SSS",
    "dd-MMM-yyyy HH:mm:ss.SSS",
    "dd MMM yyyy HH:mm:ss*SSS",
    "MMdd_HH:mm:ss.SSS",
    "MM/dd/yyyy hh:mm:ss AM_PM:SSS",
    "dd MMM yyyy HH:mm:ss.SSS",
    "MM/dd/yyyy HH:mm:ss.SSS",
    "MM:dd:yyyy HH:mm:ss.SSS",
    "MM/dd/yyyy HH:mm:ss.SSS AM_PM",
    "yyyy/MM/dd HH:mm:ss.SSS",
    "yyyy/MM/dd HH:mm:ss.SSS AM_PM",
    "yyyy-MM-dd HH:mm:ss.SSS AM_PM",
    "yyyy-MM-dd HH:mm:ss.SSS ZZZZ",
    "yyyy-MM-dd HH:mm:ss.SSS ZZZZ ZZZ",
    "yyyy-MM-dd HH:mm:ss.SSS ZZZZ ZZZZ",
    "yyyy-MM-dd HH:mm:ss.SSS Z:Z",
    "yyyy-MM-dd HH:mm:ss.SSS ZZZZ zzz",
    "yyyy-MM-dd HH:mm:ss ZZZZ zzz m=",
    "yyyy-MM-dd HH:mm:ss.SSS ZZZZ zzz m=",
    "yyyy-MM-dd HH:mm:ss.SSS zzz",
    "yyyy-MM-dd HH:mm:ss.SSSZ:Z zzz",
    "yyyy-MM-dd HH:mm:ss.SSSZ:Z",
    "yyyy-MM-dd HH:mm:ss.SSS Z:Z zzz",
    "yyyy-MM-ddTHH:mm:ss.SSS",
    "yyyy-MM-ddTHH:mm:ss.SSSZ:Z",
    "yyyy-MM-ddTHH:mm:ss.SSSZZZZ",
};
static_assert(std::size(kShapes) == 44);

// Which separators open the fraction and whether it is cut after three digits depends on the
// shape walked before it.
struct FractionRule {
  // Compared for equality with the format text in front of the separator, so it must be spelled as
  // in kShapes, quotes and stars included.
  std::string_view before;
  // Any one of these bytes is accepted, whichever the shape itself shows: after "yyyy-MM-dd
  // HH:mm:ss" both the point and the comma shape take either.
  std::string_view separators;
  // True takes all digits that follow, false at most three. Both allow none, and then no fraction
  // is reported.
  bool unbounded;
};
constexpr FractionRule kFractionRules[] = {
    {"yyyy-MM-dd HH:mm:ss", ".,", true},
    {"yyyy-MM-ddTHH:mm:ss", ".", true},
    {"MM/dd/yyyy HH:mm:ss", ".", true},
    {"MM:dd:yyyy HH:mm:ss", ".", true},
    {"yyyy/MM/dd HH:mm:ss", ".", true},
    {"yyyy-MM-dd'T'HH:mm:ss", ".*", false},
    {"yyyy-MM-dd*HH:mm:ss", ":", false},
    {"yyyy MMM dd HH:mm:ss", ".", false},
    {"yy-MM-dd HH:mm:ss", ",", false},
    {"yyyyMMdd HH:mm:ss", ".", false},
    {"MM/dd/yyyy*HH:mm:ss", "*", false},
    {"MM/dd/yyyy hh:mm:ss AM_PM", ":", false},
    {"HH:mm:ss", ".,", false},
    {"dd/MMM HH:mm:ss", ",", false},
    {"dd-MMM-yyyy HH:mm:ss", ".", false},
    {"dd MMM yyyy HH:mm:ss", ".*", false},
    {"MMdd_HH:mm:ss", ".", false},
};

// One bit each, so that a state can carry several.
enum Tag : uint8_t {
  kFractionDigit = 1,
  kZoneFirst = 2,
  kZoneEnd = 4,
  kMonoStart = 8,
  kMonoLocated = 16,
};

// Tries the names of both lengths, whichever zone token the shape has. Tagging the first and last
// letters lets the walk find the span without knowing which name it read.
Fragment ZoneNames(NfaBuilder& b) {
  std::vector<Fragment> options;
  auto add = [&](std::span<const std::string_view> names) {
    for (std::string_view name : names) {
      Fragment f = b.Literal(name.substr(0, 1), kZoneFirst);
      f = b.Seq(f, b.Literal(name.substr(1, name.size() - 2)));
      f = b.Seq(f, b.Literal(name.substr(name.size() - 1), kZoneEnd));
      options.push_back(f);
    }
  };
  add(ThreeLetterZones());
  add(FourLetterZones());
  return b.Alt(options);
}

Fragment Shape(NfaBuilder& b, std::string_view format) {
  std::vector<FormatToken> tokens = ReadDisplayFormat(format);
  Fragment body = b.Empty();
  size_t offset = 0;  // where the current token starts in `format`
  for (size_t i = 0; i < tokens.size(); offset += tokens[i].text.size(), ++i) {
    const FormatToken& token = tokens[i];
    // Looks one token ahead because the separator depends on the rule, not on the token shown in
    // the format. For "HH:mm:ss.SSS" the current token is the point, `before` is "HH:mm:ss", and
    // the rule puts a point or comma in its place.
    if (i + 1 < tokens.size() && tokens[i + 1].kind == TokenKind::kFraction) {
      std::string_view before = format.substr(0, offset);
      for (const FractionRule& rule : kFractionRules) {
        if (rule.before != before) continue;
        Fragment digits =
            rule.unbounded ? b.Star(internal::Digit(b, kFractionDigit))
                           : b.Opt(b.Seq(internal::Digit(b, kFractionDigit),
                                         b.Opt(b.Seq(internal::Digit(b, kFractionDigit),
                                                     b.Opt(internal::Digit(b, kFractionDigit))))));
        body = b.Seq(body, b.Seq(b.Set(internal::Bytes(rule.separators)), digits));
        break;
      }
      // The loop header will add only the fraction's length, as `i` is about to move on to it, so
      // the separator's length is added here.
      offset += token.text.size();
      ++i;  // the fraction token itself
      continue;
    }
    if (token.kind == TokenKind::kZone3 || token.kind == TokenKind::kZone4) {
      // Only an abbreviation after a four-digit offset and spaces is located; elsewhere the
      // shape ends before it.
      if (i < 2 || tokens[i - 1].kind != TokenKind::kSpace ||
          tokens[i - 2].kind != TokenKind::kOffset4) {
        break;
      }
      body = b.Seq(body, ZoneNames(b));
      continue;
    }
    if (token.kind == TokenKind::kMonotonic) {
      Fragment f = b.Seq(b.Literal("m", kMonoStart), b.Literal("="));
      f = b.Seq(f, b.Set(internal::Bytes("+-")));
      f = b.Seq(f, b.Star(internal::Digit(b)));
      // The reading counts only from its point onwards: "m=+5" reports nothing, "m=+1.5" is
      // reported whole, from the "m".
      f = b.Seq(f, b.Literal(".", kMonoLocated));
      f = b.Seq(f, b.Star(internal::Digit(b, kMonoLocated)));
      body = b.Seq(body, f);
      continue;
    }
    body = b.Seq(body, internal::TokenFragment(b, token, FractionDigits::kAny, false));
  }
  return body;
}

// The hub lets each shape be attached once, though it can be reached directly or through the
// leader. Only the starts of the shapes are linked, so their order is free and a walk dies when no
// shape can go on.
Dfa Compile() {
  NfaBuilder b;
  int start = b.NewState();
  int hub = b.NewState();
  Fragment lead = internal::Leader(b);
  b.Connect(start, hub);
  b.Connect(start, lead.start);
  b.Connect(lead.end, hub);
  for (std::string_view shape : kShapes) b.Connect(hub, Shape(b, shape).start);
  return Dfa::Build(b, start);
}

const Dfa& Locator() {
  static const Dfa dfa = Compile();
  return dfa;
}

}  // namespace

// The names are matched exactly. Null means either an unknown name or a field that was not found;
// otherwise the pointer leads into this object and must not outlive it.
const ParsedFields* FormatFields::Get(std::string_view name) const {
  const std::optional<ParsedFields>* field = nullptr;
  if (name == "Millisecond") {
    field = &millisecond;
  } else if (name == "Timezone") {
    field = &timezone;
  } else if (name == "Monoclock") {
    field = &monoclock;
  }
  return field != nullptr && field->has_value() ? &**field : nullptr;
}

FormatFields ParseFormat(std::string_view text) {
  const Dfa& dfa = Locator();
  FormatFields fields;
  int state = dfa.start();
  int64_t zone_start = 0, mono_start = 0;
  auto span = [&](int64_t from, int64_t to) {
    return ParsedFields{text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)),
                        from, to};
  };
  for (size_t i = 0; i < text.size(); ++i) {
    state = dfa.Next(state, static_cast<unsigned char>(text[i]));
    // Fields found before the dead state are kept, so trailing text does not undo them.
    if (state == 0) break;
    uint8_t tags = dfa.Tags(state);
    if (tags == 0) continue;
    const auto pos = static_cast<int64_t>(i);
    if (tags & kFractionDigit) {
      // Keeps the first digit's position and moves the end along: in "2024-01-02 10:20:30.123" the
      // span grows from [20, 21) to [20, 23).
      fields.millisecond = span(fields.millisecond ? fields.millisecond->start : pos, pos + 1);
    }
    if (tags & kZoneFirst) zone_start = pos;
    // If a short name begins a longer one, the short span is stored first and replaced when the
    // longer name completes.
    if (tags & kZoneEnd) fields.timezone = span(zone_start, pos + 1);
    if (tags & kMonoStart) mono_start = pos;
    if (tags & kMonoLocated) fields.monoclock = span(mono_start, pos + 1);
  }
  return fields;
}

}  // namespace fq::text::timestamp
