#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fq/text/timestamp/reference_scanner.h"
#include "fq/text/timestamp/scanner.h"
#include "fq/text/timestamp/time_parser.h"
#include "support/peers.h"
#include "text/timestamp_samples.h"

namespace fq::text::timestamp {
namespace {

std::vector<ReferenceSpan> Compiled(std::string_view line, bool first_only) {
  std::vector<ReferenceSpan> spans;
  for (const TimestampLex& lex : ParseAnyV2(line, first_only, false)) {
    spans.push_back({lex.Ts, lex.Te, lex.matchIndex});
  }
  return spans;
}

std::string Describe(const std::vector<ReferenceSpan>& spans) {
  std::string out;
  for (const auto& s : spans) {
    out += "{" + std::to_string(s.ts) + "," + std::to_string(s.te) + "," + std::string(s.id) + "}";
  }
  return out;
}

// Samples of every form, cut short, with a character changed, behind leaders and between noise
// that is rich in the bytes timestamps are made of.
std::string RandomLine(std::mt19937& rng, const std::vector<testing::Sample>& samples) {
  static constexpr std::string_view kNoise = "0123456789012345 ::--..//,,++TZ'*[]\t amAMPMpmstndth";
  static constexpr std::string_view kLeaders[] = {"", "", "", "[", "-", "--", "- ", "--\t", "[["};
  std::string line;
  const int pieces = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int p = 0; p < pieces; ++p) {
    if (rng() % 3 == 0) {
      const int n = std::uniform_int_distribution<int>(0, 6)(rng);
      for (int i = 0; i < n; ++i) line += kNoise[rng() % kNoise.size()];
      continue;
    }
    std::string text = samples[rng() % samples.size()].text;
    switch (rng() % 6) {
      case 0:
        text.resize(rng() % (text.size() + 1));
        break;
      case 1:
        text[rng() % text.size()] = kNoise[rng() % kNoise.size()];
        break;
      case 2:
        text.insert(rng() % text.size(), 1, kNoise[rng() % kNoise.size()]);
        break;
      default:
        break;
    }
    line += kLeaders[rng() % std::size(kLeaders)];
    line += text;
  }
  return line;
}

TEST(TimestampScannerProperty, MatchesTheRegexReference) {
  const ReferenceScanner reference;
  const auto samples = testing::AllSamples();
  std::mt19937 rng(20240102);
  for (int i = 0; i < 4000; ++i) {
    const std::string line = RandomLine(rng, samples);
    for (bool first_only : {false, true}) {
      auto want = reference.Scan(line, first_only);
      auto got = Compiled(line, first_only);
      ASSERT_EQ(Describe(got), Describe(want)) << "line: " << line << " first_only: " << first_only;
    }
    // Refinement changes neither the spans nor their ids, and every refined record can be
    // handed to the time parser.
    auto refined = ParseAnyV2(line, false, true);
    std::vector<ReferenceSpan> refined_spans;
    for (const TimestampLex& lex : refined) {
      refined_spans.push_back({lex.Ts, lex.Te, lex.matchIndex});
      EXPECT_EQ(lex.PreProcessingMatch, std::string_view(line).substr(lex.Ts, lex.Te - lex.Ts));
      (void)ParseTimestamp(lex);
    }
    ASSERT_EQ(Describe(refined_spans), Describe(Compiled(line, false))) << "line: " << line;
    // The start-anchored walk gives the first record exactly when it begins at byte 0.
    auto at_start = ParseAnyAtStart(line, true);
    const bool starts = !refined.empty() && refined[0].Ts == 0;
    ASSERT_EQ(at_start.has_value(), starts) << "line: " << line;
    if (starts) {
      EXPECT_EQ(at_start->Te, refined[0].Te) << "line: " << line;
      EXPECT_EQ(at_start->matchIndex, refined[0].matchIndex) << "line: " << line;
      EXPECT_EQ(at_start->Match, refined[0].Match) << "line: " << line;
    }
  }
}

// Long lines with a byte no timestamp holds near their middle, and timestamps (or parts of
// them) right beside it, where the walk of starts meets what it read of the line's other half,
// give the reference's spans.
TEST(TimestampScannerProperty, SplitLinesMatchTheRegexReference) {
  const ReferenceScanner reference;
  const auto samples = testing::AllSamples();
  std::mt19937 rng(20241219);
  static constexpr std::string_view kSplitters = "]();<>@k";
  for (int i = 0; i < 3000; ++i) {
    std::string left = RandomLine(rng, samples);
    std::string right = RandomLine(rng, samples);
    // Sides of unequal length put the splitting byte anywhere near the middle.
    if (rng() % 2) left.resize(std::min(left.size(), right.size() + rng() % 40));
    const std::string line = left + kSplitters[rng() % kSplitters.size()] + right;
    ASSERT_EQ(Describe(Compiled(line, false)), Describe(reference.Scan(line, false)))
        << "line: " << line;
  }
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of the real samples gets its leading timestamp, or the part of it that the
// catalogue knows: the years of these logs (2005 and 2015) lie outside the recognised range, so
// the month, day and time (Apache, OpenSSH) or the time of day (Zookeeper) is what is found, and
// the HDFS form "yyMMdd HHmmss" is not a catalogue form. Moved into the recognised range, the
// whole leading timestamp is found at the start of every line and parses.
TEST(TimestampScannerRealData, FindsTheLeadingTimestampOfLoghubLines) {
  struct Case {
    std::string file;
    std::string year;  // as written in the file
    std::string first_id;
    int64_t first_start;
    std::string shifted_id;  // with the year moved into range
    int64_t shifted_end;
  };
  const Case cases[] = {
      {"Apache/Apache_2k.log", " 2005]", "9", 5, "62", 25},
      {"HDFS/HDFS_2k.log", "", "", 0, "", 0},
      {"OpenSSH/OpenSSH_2k.log", "", "9", 0, "9", 15},
      {"Zookeeper/Zookeeper_2k.log", "2015-", "41", 11, "16", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto lines = ReadLines(fq::test::DataDir() + "/loghub/" + c.file);
    ASSERT_EQ(lines.size(), 2000u);
    size_t found = 0, all_spans = 0, shifted_found = 0, parsed = 0;
    for (std::string line : lines) {
      auto first = ParseAnyV2(line, true, true);
      all_spans += ParseAnyV2(line, false, false).size();
      if (!first.empty() && first[0].matchIndex == c.first_id && first[0].Ts == c.first_start) {
        ++found;
      }
      if (!c.year.empty()) {
        size_t at = line.find(c.year);
        ASSERT_NE(at, std::string::npos) << line;
        line.replace(at + c.year.find("20") + 2, 1, "2");
      }
      auto shifted = ParseAnyV2(line, true, true);
      if (!shifted.empty() && shifted[0].matchIndex == c.shifted_id && shifted[0].Ts == 0 &&
          shifted[0].Te == c.shifted_end) {
        ++shifted_found;
        if (ParseTimestamp(shifted[0])) ++parsed;
      }
    }
    const size_t expected = c.first_id.empty() ? 0 : 2000;
    EXPECT_EQ(found, expected);
    EXPECT_EQ(all_spans, expected);  // nothing else in these lines looks like a timestamp
    EXPECT_EQ(shifted_found, expected);
    EXPECT_EQ(parsed, expected);
  }
}

}  // namespace
}  // namespace fq::text::timestamp

namespace fq::text::timestamp {
namespace {

std::string Spans(std::string_view line, bool skipping) {
  std::string out;
  const auto on_match = [&](size_t start, size_t end, int row) {
    out += "{" + std::to_string(start) + "," + std::to_string(end) + "," + std::to_string(row) + "}";
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  if (skipping) {
    internal::ScanSkippingIdle(internal::Scanner(), internal::Starts(), bytes, line.size(), on_match);
  } else {
    internal::ScanMarked(internal::Scanner(), bytes, line.size(), on_match);
  }
  return out;
}

// The walk that passes over the bytes no timestamp ends with finds the spans of the walk over
// every byte: random lines alone, between idle text and bytes of every value, up to the longest
// line either walk takes.
TEST(TimestampScannerProperty, SkippingIdleBytesFindsTheSameSpans) {
  ASSERT_TRUE(internal::Starts().idle_outside_ends);
  const auto samples = testing::AllSamples();
  std::mt19937 rng(20261220);
  static constexpr std::string_view kIdle = "abcdefg xyz:[]-/.,";
  for (int i = 0; i < 4000; ++i) {
    std::string line;
    const int pieces = std::uniform_int_distribution<int>(1, 5)(rng);
    for (int p = 0; p < pieces; ++p) {
      switch (rng() % 4) {
        case 0:
          for (int k = static_cast<int>(rng() % 90); k > 0; --k) line += kIdle[rng() % kIdle.size()];
          break;
        case 1:
          for (int k = static_cast<int>(rng() % 20); k > 0; --k) line += static_cast<char>(rng());
          break;
        default:
          line += RandomLine(rng, samples);
          break;
      }
    }
    if (i % 200 == 0) {
      while (line.size() < internal::kMarkedLineLimit) line += RandomLine(rng, samples) + " x ";
      line.resize(internal::kMarkedLineLimit - rng() % 3);
    }
    ASSERT_EQ(Spans(line, true), Spans(line, false)) << ::testing::PrintToString(line);
  }
}

// The places PossibleTimestampStarts gives for a line, handed to ScanTimestampsFrom with the
// line or with another that differs from it only in the values of its digits, find the spans
// ScanTimestamps finds in that one: random lines rich in timestamps, every Loghub line, each
// with its digits shuffled, and lines of digits alone.
TEST(TimestampScannerProperty, DigitBlindStartsFindTheSpansOfEveryLineWithTheirBytes) {
  const auto samples = testing::AllSamples();
  std::mt19937 rng(20261231);
  const auto spans = [](std::string_view line, const std::vector<uint16_t>* starts) {
    std::string out;
    const auto on_match = [&](size_t start, size_t end, int row) {
      out +=
          "{" + std::to_string(start) + "," + std::to_string(end) + "," + std::to_string(row) + "}";
    };
    if (starts != nullptr) {
      ScanTimestampsFrom(line, *starts, on_match);
    } else {
      ScanTimestamps(line, false, on_match);
    }
    return out;
  };
  const auto other_digits = [&](std::string line) {
    for (char& c : line) {
      if (c >= '0' && c <= '9') c = static_cast<char>('0' + rng() % 10);
    }
    return line;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) lines.push_back(RandomLine(rng, samples));
  for (const char* file : {"Apache/Apache_2k.log", "HDFS/HDFS_2k.log", "OpenSSH/OpenSSH_2k.log",
                           "Zookeeper/Zookeeper_2k.log"}) {
    for (auto& line : ReadLines(fq::test::DataDir() + "/loghub/" + file)) {
      lines.push_back(std::move(line));
    }
  }
  for (const char* digits : {"", "1", "12", "2024", "20240101", "202401011230", "1700000000123"}) {
    lines.emplace_back(digits);
  }
  std::vector<uint16_t> starts;
  for (const auto& line : lines) {
    ASSERT_TRUE(PossibleTimestampStarts(line, nullptr, starts)) << line;
    ASSERT_EQ(spans(line, &starts), spans(line, nullptr)) << ::testing::PrintToString(line);
    for (int k = 0; k < 3; ++k) {
      const std::string other = other_digits(line);
      ASSERT_EQ(spans(other, &starts), spans(other, nullptr))
          << ::testing::PrintToString(line) << " as " << ::testing::PrintToString(other);
    }
  }
}

// The bytes that may end a timestamp, sixteen at a time and byte by byte, over lengths that end
// inside and at the edges of the 16- and 64-byte steps.
TEST(TimestampScannerProperty, EndBytesTheSameBothWays) {
  std::mt19937 rng(62);
  static constexpr std::string_view kBytes = "0159'MZmNzl/:a \x80\xff";
  for (const size_t n : {1, 2, 15, 16, 17, 31, 33, 63, 64, 65, 100, 128, 129, 4095, 4096}) {
    for (int round = 0; round < 20; ++round) {
      std::string text(n, ' ');
      for (char& c : text) c = round % 2 ? kBytes[rng() % kBytes.size()] : static_cast<char>(rng());
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      std::vector<uint64_t> vector_bits((n + 63) / 64, ~uint64_t{0});
      std::vector<uint64_t> byte_bits((n + 63) / 64, ~uint64_t{0});
      internal::EndBytes(bytes, n, vector_bits.data());
      internal::EndBytesEachByte(bytes, n, byte_bits.data());
      ASSERT_EQ(vector_bits, byte_bits) << "n " << n;
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ((byte_bits[i / 64] >> (i % 64)) & 1, internal::MayEndTimestamp(bytes[i]) ? 1u : 0u);
      }
      if (n % 64 != 0) {
        ASSERT_EQ(byte_bits.back() >> (n % 64), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace fq::text::timestamp
