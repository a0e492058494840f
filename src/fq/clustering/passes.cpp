#include "fq/clustering/passes.h"

#include <array>
#include <cstring>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/clustering/byte_masks.h"
#include "fq/clustering/preprocess.h"

namespace fq::clustering {

namespace {

constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"'(),-.:;<>[]{}|")) t[c] = true;
  return t;
}();

}  // namespace

std::string replaceDockerJSONLogCharsV2(std::string_view line) {
  static constexpr std::string_view kNewline = "\\n";
  static constexpr std::string_view kTab = "\\u0009";
  // Most lines hold no backslash at all.
  if (std::memchr(line.data(), '\\', line.size()) == nullptr) return std::string(line);
  std::vector<MatchStructWithReplace> matches;
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      ++i;
      continue;
    }
    std::string_view rest = line.substr(i);
    if (rest.starts_with(kNewline)) {
      matches.push_back({i, i + kNewline.size(), " "});
      i += kNewline.size();
    } else if (rest.starts_with(kTab)) {
      matches.push_back({i, i + kTab.size(), "\t"});
      i += kTab.size();
    } else {
      ++i;
    }
  }
  if (matches.empty()) return std::string(line);
  std::string out;
  out.reserve(line.size());
  size_t at = 0;
  for (const auto& m : matches) {
    out.append(line.substr(at, m.Ts - at));
    out.append(m.Replacement);
    at = m.Te;
  }
  out.append(line.substr(at));
  return out;
}

std::string preprocessV2RagelSpecialChars(std::string_view text) {
  std::string out(text);
  SpecialCharsInPlace(out);
  return out;
}

void SpecialCharsInPlace(std::string& text) {
  for (char& c : text) {
    if (kSpecial[static_cast<unsigned char>(c)]) c = ' ';
  }
}

// White space and the special characters: the bytes that the two passes turn into spaces.
constexpr std::array<bool, 256> kBlank = [] {
  std::array<bool, 256> t = kSpecial;
  for (int c = 9; c <= 13; ++c) t[c] = true;
  t[' '] = true;
  return t;
}();

void SpecialCharsAndMultiSpaceInPlace(std::string& text) {
  // After the special characters become spaces, every run of white space and special
  // characters is one white-space run, and every such run becomes one space.
  char* const p = text.data();
  const size_t n = text.size();
  size_t w = 0;
  for (size_t r = 0; r < n;) {
    if (!kBlank[static_cast<unsigned char>(p[r])]) {
      p[w++] = p[r++];
      continue;
    }
    ++r;
    while (r < n && kBlank[static_cast<unsigned char>(p[r])]) ++r;
    p[w++] = ' ';
  }
  text.resize(w);
}

void SpecialCharsMultiSpaceAndStarsInPlace(std::string& text) {
  // As SpecialCharsAndMultiSpaceInPlace, watching what it writes for star runs: a run starts at
  // a "*" and goes on over "*" and " " (no "|" is left by then). When a byte of another kind (or
  // the end) closes a run with two stars or more, the run up to its last star becomes one "*";
  // the spaces after that star stay. Bytes that are neither white space, special nor "*" are
  // moved a stretch at a time.
  static constexpr bytes::ClassTable kClasses = bytes::MakeClasses({
      bytes::Set(" \t\n\v\f\r\"'(),-.:;<>[]{}|"),
      bytes::Set(" \t\n\v\f\r\"'(),-.:;<>[]{}|*"),
  });
  char* const p = text.data();
  const size_t n = text.size();
  const size_t words = bytes::Words(n);
  uint64_t inline_masks[2 * bytes::Words(kPreprocessLineLimit)];
  std::vector<uint64_t> heap;
  uint64_t* blank = inline_masks;
  if (2 * words > std::size(inline_masks)) {
    heap.resize(2 * words);
    blank = heap.data();
  }
  uint64_t* const stop = blank + words;  // white space, specials and "*"
  bytes::Classify(text, kClasses, {blank, stop});

  constexpr size_t kNoRun = static_cast<size_t>(-1);
  size_t w = 0;
  size_t run = kNoRun;  // where the open run starts in the output
  size_t last_star = 0;
  int stars = 0;
  auto close_run = [&] {
    if (run != kNoRun && stars >= 2) {
      const size_t tail = w - (last_star + 1);
      std::memmove(p + run + 1, p + last_star + 1, tail);
      p[run] = '*';
      w = run + 1 + tail;
    }
    run = kNoRun;
    stars = 0;
  };
  // Reading stays at or ahead of writing, so the masks of the bytes still to read hold.
  for (size_t r = 0; r < n;) {
    if (const size_t next = bytes::NextSet(stop, r, n); next > r) {
      close_run();
      if (w != r) std::memmove(p + w, p + r, next - r);
      w += next - r;
      r = next;
      continue;
    }
    if (p[r] == '*') {
      if (run == kNoRun) run = w;
      ++stars;
      last_star = w;
      p[w++] = '*';
      ++r;
    } else {
      r = bytes::NextClear(blank, r, n);
      p[w++] = ' ';
    }
  }
  close_run();
  text.resize(w);
}

void MultiSpaceInPlace(std::string& text) {
  size_t w = 0;
  const size_t n = text.size();
  for (size_t r = 0; r < n;) {
    if (!ascii::IsSpace(text[r])) {
      text[w++] = text[r++];
      continue;
    }
    size_t j = r;
    while (j < n && ascii::IsSpace(text[j])) ++j;
    // One space stays; any other run becomes one space.
    text[w++] = ' ';
    r = j;
  }
  text.resize(w);
}

void StarsInPlace(std::string& text) {
  size_t w = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (text[i] != '*') {
      text[w++] = text[i++];
      continue;
    }
    size_t last_star = i;
    int stars = 0;
    size_t j = i;
    for (; j < n && (text[j] == '*' || text[j] == ' ' || text[j] == '|'); ++j) {
      if (text[j] == '*') {
        last_star = j;
        ++stars;
      }
    }
    if (stars >= 2) {
      text[w++] = '*';
      i = last_star + 1;
    } else {
      for (; i < j; ++i) text[w++] = text[i];
    }
  }
  text.resize(w);
}

std::string preprocessV2RagelStars(std::string_view text) {
  std::string out;
  bool replaced = false;
  size_t at = 0;  // start of the stretch not yet copied
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '*') {
      ++i;
      continue;
    }
    // Longest run of '*', ' ', '|' from i; its last '*' ends the candidate.
    size_t last_star = i;
    int stars = 0;
    size_t j = i;
    for (; j < text.size() && (text[j] == '*' || text[j] == ' ' || text[j] == '|'); ++j) {
      if (text[j] == '*') {
        last_star = j;
        ++stars;
      }
    }
    if (stars >= 2) {
      if (!replaced) out.reserve(text.size());
      replaced = true;
      out.append(text.substr(at, i - at));
      out.push_back('*');
      at = last_star + 1;
      i = last_star + 1;
    } else {
      i = j;
    }
  }
  if (!replaced) return std::string(text);
  out.append(text.substr(at));
  return out;
}

}  // namespace fq::clustering
