// The Loghub samples framed with auto-detected line starts. Their years (2005, 2015) lie
// outside the recognised range, so only OpenSSH's lines, which begin with a month, day and time
// of day, start records; Apache's bracketed date is found only after "[Sun ", Zookeeper's time
// of day only after the date, and HDFS's "yyMMdd HHmmss" is no recognised form. With the years
// moved into range Apache's and Zookeeper's lines start records too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "framing_fakes.h"
#include "support/peers.h"

namespace fq::ingest::framing {
namespace {

using testing::FakeRuntime;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Counts {
  size_t records = 0;
  size_t multiline = 0;  // records of more than one line
  size_t timed = 0;      // records with a time
  friend bool operator==(const Counts&, const Counts&) = default;
};

void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{" << c.records << ", " << c.multiline << ", " << c.timed << "}";
}

Counts Frame(const std::string& text, bool stack_traces) {
  FakeRuntime rt;
  auto s = GetSeparator(rt, "", true, true, true, true, stack_traces, {}, Duration(1));
  Counts c;
  const auto take = [&](const LinesWithTimeStamps& r) {
    for (size_t i = 0; i < r.Lines.size(); ++i) {
      ++c.records;
      if (r.Lines[i].find('\n') != std::string::npos) ++c.multiline;
      if (r.TimeStamp[i] != 0) ++c.timed;
    }
  };
  // Chunks of 4 KiB, as a file reader hands them over.
  for (size_t pos = 0; pos < text.size(); pos += 4096) {
    take(s->Process(std::string_view(text).substr(pos, 4096)));
  }
  rt.clock.Advance(std::chrono::seconds(1));
  take(s->Process(""));
  take(s->Process(""));
  // A last line without its newline waits for it, however long that takes.
  const size_t tail = text.size() - (text.rfind('\n') + 1);
  EXPECT_EQ(s->GetBufferedInputLength(), static_cast<int64_t>(tail));
  return c;
}

TEST(LoghubFraming, FramesTheSamplesWithAutoDetectedLineStarts) {
  struct Case {
    std::string file;
    std::string year;  // replaced by 2025 for the shifted run
    Counts plain, traces, shifted;
  };
  const Case cases[] = {
      // Every line is a record of its own; the last line of three samples has no newline
      // and stays held. OpenSSH's times have no year, so none is known.
      {"Apache/Apache_2k.log", " 2005]", {1999, 0, 0}, {1999, 0, 0}, {1999, 0, 1999}},
      {"HDFS/HDFS_2k.log", "", {2000, 0, 0}, {2000, 0, 0}, {2000, 0, 0}},
      {"OpenSSH/OpenSSH_2k.log", "", {1999, 0, 0}, {1999, 0, 0}, {1999, 0, 0}},
      {"Zookeeper/Zookeeper_2k.log", "2015-", {1999, 0, 0}, {1999, 0, 0}, {1999, 0, 1999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = ReadAll(fq::test::DataDir() + "/loghub/" + c.file);
    ASSERT_FALSE(text.empty()) << "Loghub sample not found under " << fq::test::DataDir();
    EXPECT_EQ(Frame(text, false), c.plain);
    EXPECT_EQ(Frame(text, true), c.traces);
    if (!c.year.empty()) {
      const std::string to = std::string(c.year).replace(c.year.find("20"), 4, "2025");
      for (size_t at = text.find(c.year); at != std::string::npos; at = text.find(c.year, at)) {
        text.replace(at, c.year.size(), to);
      }
    }
    EXPECT_EQ(Frame(text, false), c.shifted);
  }
}

}  // namespace
}  // namespace fq::ingest::framing
