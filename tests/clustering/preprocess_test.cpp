/*
 * Holds the line preprocessing to fixed examples and to slower reference forms of itself. The
 * token scan, the orphaned-line checks and the white space pass are tried alone, then the whole
 * pipeline, then the fast scans against the one that tries every position. Fixed seeds make the
 * random rounds repeatable. The pattern cache and the rejection switch are shared by the whole
 * process and take effect through Init, so the tests that call Init stop the cache before they
 * end.
 */
#include "fq/clustering/preprocess.h"

#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/clock.h"
#include "fq/clustering/byte_masks.h"
#include "fq/clustering/orphaned.h"
#include "fq/clustering/passes.h"
#include "fq/runtime/env.h"
#include "fq/text/patterns/builtin.h"
#include "fq/text/timestamp/scanner.h"

namespace fq::clustering {
namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::string want;
};

// The scan runs alone here, so brackets and semicolons stay, which the later passes would turn
// into spaces. Tokens that touch give stars that touch: 12/34 becomes two stars. The x 5 case
// loses its outer white space along with its token, while the line with no token comes back
// unchanged.
TEST(PatternTokens, WorkedExamplesAndEdges) {
  // A query starts at select, or at a star with white space after it, and runs through from and
  // where to the end of the line. The where needs white space after it: without its last space,
  // select a from b where is left alone. Select in mixed case starts nothing. An exe token needs
  // at least one byte before exe, so exe stays and xexe goes.
  const Case cases[] = {
      {"", ""},
      {"user 12345 logged in", "user * logged in"},
      {"GET /api/users/42 proto/1.1 200", "GET * proto* *"},
      {"retry 3 of 5 after 2.5s", "retry * of * after *"},
      {"started worker-7 on port 8080", "started worker* on port *"},
      {"value=-12 delta=+0.5 ratio=.25", "* * *"},
      {"loaded plugin.exe and worker_x.exe", "loaded * and *"},
      {"Process C:\\Program Files\\App\\app.exe exited", "Process *"},
      {"Executing SELECT name FROM users WHERE id = 7", "Executing *"},
      {"connection (id 12) closed; code <3>", "connection (id *) closed; code <*>"},
      {"abcdefab-abcd-abcd-abcd-abcdefabcdef", "*"},
      {"a * b from c where d", "a *"},
      {"1a/2b", "*a*"},
      {"  x 5  ", "x *"},
      {"  leading and trailing  ", "  leading and trailing  "},
      {"a1", "a*"},
      {"xselect a from b where c", "x*"},
      {"version/2.0", "version*"},
      {"x.exe.bak", "*.bak"},
      {"exe", "exe"},
      {"xexe", "*"},
      {"Select a from b where c", "Select a from b where c"},
      {"select a from b where", "select a from b where"},
      {"select a from b wherec", "select a from b wherec"},
      {"select a from b where ", "*"},
      {"** a from b where c", "**"},
      {"*a from b where c", "*a from b where c"},
      {"C:\\a?b c", "*?b c"},
      {"C:\\a*b c", "**b c"},
      {"C:", "C:"},
      {"\\", "\\"},
      {"\\a", "\\a"},
      {"12/34", "**"},
      {"5/a", "**"},
      {"a/5", "a*"},
      {"a1b2", "*"},
      {"1x", "*x"},
      {"11x", "*"},
      {"x11", "*"},
      {"a1(b2", "a*(b*"},
      {"a1=b2", "*"},
      {"a1:b2", "*"},
      {"a1\\b2", "*"},
      {"a1|b2", "*"},
      {"-.2", "-*"},
      {"1.", "*."},
      {"abc" + std::string(9, '\0') + "def", "abc" + std::string(9, '\0') + "def"},
      {"id=6ba7b810-9dad-11d1-80b4-00c04fd430c8 ok", "* ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(preprocessV2RagelPattern(c.in), c.want);
  }
}

// True means that the line looks like a piece of an exception report. The shapes are strict about
// white space: a frame beginning with at needs spaces or tabs before it, since ordinary text can
// begin with at too.
TEST(Orphaned, AcceptedAndRejectedShapes) {
  const std::string accepted[] = {
      "Caused by: app.jobs.RetryFailed: boom",
      "  Caused by",
      "\tSuppressed: closing the pool failed",
      "nested exception is: connection refused",
      "\t... 12 more",
      "... 3 common frames omitted",
      "\tat app/jobs/Worker.run(Worker:42)",
      "    at run (/app/index:1:1)",
      "\t\tat\tx",
      "    eval at run (script:3:9)",
      "  from /app/lib/worker.rb:17:in `perform'",
      "   --- End of inner exception stack trace ---",
      "--- End of stack trace from previous location where exception was thrown ---",
      "--- End of stack trace from previous location where exception was thrown ---\nnext",
      "worker failed: app.jobs.TimeoutException",
      "jobs.Worker$RetryThrowable",
      "node: V8 errors stack trace follows",
      "JobError (retry limit reached):",
      "JobError (retry limit reached):\n",
      "Error: JobError (x):",
  };
  for (const auto& line : accepted) EXPECT_TRUE(preprocessV2RagelCheckOrphaned(line)) << line;
  // Near misses of the shapes above. An Exception name needs a dotted prefix and a letter right
  // before the word, so TimeoutException, app.jobs.Exception and app.jobs.Retry2Exception all
  // fail. The Error form must end at its colon, with at most a line feed after it. A frame on the
  // second line of a text does not count.
  const std::string rejected[] = {
      "at app/jobs/Worker.run(Worker:42)",
      "\tat",
      "caused by: x",
      "xCaused by",
      "... 12  more",
      "\teval  at run",
      "worker failed: app.jobs.Exception",
      "worker failed: app.jobs.Retry2Exception",
      "TimeoutException",
      ".TimeoutException",
      "V8 errors stack trace",
      "Error (x):",
      "JobError (x): details",
      "JobError  (x):",
      "JobError (x):\r\n",
      "JobError (x)):",
      "WrapError: JobError (x):",
      "--- End of inner exception stack trace ---",
      " --- End of stack trace from previous location where exception was thrown ---",
      "   --- End of inner exception stack trace --- ",
      "\tfrom /opt/lib/app-2.7.0/net/client.rb:960:in `connect'",
      "  from /app/lib/worker.rb:17:in`perform'",
      "from /app/lib/worker.rb:17:in `perform'",
      "\r at x",
      "",
      "x\n\tat y",
  };
  for (const auto& line : rejected) EXPECT_FALSE(preprocessV2RagelCheckOrphaned(line)) << line;
}

// The words of exception reports are found wherever they stand in a long line, and only the first
// "Error" counts.
TEST(Orphaned, WordsAtEveryOffset) {
  // The growing fill moves each word across the block steps of the scan. Eve and E.T.V add
  // capitals that also begin Exception, Throwable and V8, so a search by first letter meets false
  // starts.
  for (size_t pad = 0; pad < 40; ++pad) {
    const std::string fill(pad, 'a');
    for (const std::string& line : {"worker " + fill + " failed: app.jobs.TimeoutException",
                                    "x " + fill + "jobs.Worker$RetryThrowable",
                                    "x" + fill + "V8 errors stack trace",
                                    "Eve " + fill + "JobError (x):", "E.T.V " + fill + "xException"}) {
      EXPECT_TRUE(preprocessV2RagelCheckOrphaned(line)) << line;
    }
    for (const std::string& line : {"aErrorX " + fill + "JobError (x):",
                                    "worker " + fill + " failed: app.jobs. Exception",
                                    "x" + fill + "V8 errors stack",
                                    "x" + fill + "TimeoutException"}) {
      EXPECT_FALSE(preprocessV2RagelCheckOrphaned(line)) << line;
    }
  }
}

// The one-pass checks give what the checks one by one give, at every length around the
// 16- and 32-byte steps, with and without the rejection, for lines with report words, NUL runs,
// backslashes and line feeds.
TEST(Orphaned, OnePassChecksAgreeWithTheChecksInTurn) {
  const std::string shapes[] = {
      "worker failed: app.jobs.TimeoutException",
      "jobs.Worker$RetryThrowable",
      "node: V8 errors stack trace follows",
      "JobError (retry limit reached):",
      "\tat app/jobs/Worker.run(Worker:42)",
      "Caused by: app.jobs.RetryFailed: boom",
      "... 3 common frames omitted",
      "E.T.V xException",
      "aErrorX JobError (x):",
      "plain words only, no report here",
      "at 2024-01-02 12:30:45Z it's 5 PM, mmm 09'",
      "a\\nb escaped",
      "first\nsecond",
      "x\n\tat y\nz",
      std::string(10, '\0') + "after nul",
      "nul\0inside",
  };
  // The reference order: rejection comes before the look for a backslash, so a rejected line that
  // also holds one is still kRejected. With reject off, the backslash alone decides.
  const auto in_turn = [](std::string_view line, bool reject) {
    if (reject && (text::patterns::IsNullBytesV2(line) || checkOrphanedV2(line))) {
      return LineCheck::kRejected;
    }
    return line.find('\\') != std::string_view::npos ? LineCheck::kEscapes : LineCheck::kPlain;
  };
  int surveyed = 0;
  for (const std::string& shape : shapes) {
    // Up to 69 bytes of padding push each shape across the steps or lengthen the tail after it.
    // Padding with E gives false starts of Error and Exception.
    for (size_t pad = 0; pad < 70; ++pad) {
      for (const std::string& line :
           {std::string(pad, 'a') + " " + shape, shape + std::string(pad, '.'),
            std::string(pad, 'E') + shape}) {
        for (bool reject : {true, false}) {
          EXPECT_EQ(CheckLine(line, reject), in_turn(line, reject))
              << testing::PrintToString(line) << " " << reject;
          // The bytes that may end a timestamp, found on the way, are the line's own.
          TimestampEnds ends;
          CheckLine(line, reject, &ends);
          if (!ends.found) continue;
          ++surveyed;
          // The comparison takes from ends.bits just the number of words that a line of this size
          // needs.
          std::vector<uint64_t> want(bytes::Words(line.size()));
          text::timestamp::internal::EndBytesEachByte(
              reinterpret_cast<const unsigned char*>(line.data()), line.size(), want.data());
          EXPECT_EQ(std::vector<uint64_t>(ends.bits, ends.bits + want.size()), want)
              << testing::PrintToString(line);
        }
      }
    }
  }
  // Without this, the comparison of the bits could pass by never running, if found stayed false
  // throughout.
  EXPECT_GT(surveyed, 0);
}

// A run at either end becomes one space too, not nothing: removing the outer spaces is left to
// TrimSpace.
TEST(MultiSpace, RunsBecomeOneSpace) {
  const Case cases[] = {
      {"", ""}, {"a b", "a b"}, {"a  b\tc", "a b c"}, {"\ta\n", " a "}, {"  ", " "},
  };
  for (const auto& c : cases) EXPECT_EQ(preprocessV2RagelMultiSpace(c.in), c.want) << c.in;
}

// Runs the whole pipeline, so the steps add up. Take (1) [2] {3}: the scan puts a star in each
// pair of brackets, the brackets become spaces, the runs of spaces shrink to one, the three stars
// merge, and trimming leaves a single star.
TEST(Preprocess, WorkedExamples) {
  struct P {
    std::string in;
    std::string want;
    bool ok;
  };
  // The flag tells a rejected line from an empty one: a line of spaces gives an empty text and
  // true, a stack frame an empty text and false. Ten NUL bytes in a row reject a line, while nine
  // are kept as they are. The a.b case passes because its first at has no white space before it.
  const P cases[] = {
      {"2023-01-15 10:00:00 INFO user 42 logged in", "* INFO user * logged in", true},
      {"Jan 15 10:00:00 host sshd[123]: Accepted password for bob from 10.0.0.1 port 22",
       "* host * Accepted password for bob from * port *", true},
      {"[2024-03-01T12:00:00Z] ERROR (worker-7) failed to open C:\\data\\input file.csv: "
       "access denied",
       "* ERROR worker* failed to open *", true},
      {"query took 35ms: SELECT name FROM users WHERE id = 7", "query took *", true},
      {"level=info msg=cache_hit key=user:1234 ratio=0.85", "level=info msg=cache_hit *", true},
      {"* * * keep * a", "* keep * a", true},
      {"(1) [2] {3}", "*", true},
      {"a  b\tc", "a b c", true},
      {"    at com.example.Service.run(Service.src:42)", "", false},
      {"  at com.foo.Bar.baz(Bar.src:10)", "", false},
      {"at com.foo.Bar.baz(Bar.src:10)", "at com foo Bar baz *", true},
      {"at a.b(C.src:1)\nat d.e(F.src:2)\nx", "at a b C src * at d e F src * x", true},
      {"ab\\u0009cd\\nef", "ab cd ef", true},
      {"value\\tx", "value\\tx", true},
      {"", "", true},
      {"     ", "", true},
      {std::string(10, '\0'), "", false},
      {"a" + std::string(9, '\0') + "b", "a" + std::string(9, '\0') + "b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [got, ok] = PreprocessV2Ragel(c.in);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Preprocess, CutsAt1024BytesAndKeeps50Fields) {
  // Of these 1100 bytes 1024 are kept: the number and its space take five, then come 1018 letters
  // and the digit at index 1023. The number and that digit become stars.
  std::string longline = "1234 " + std::string(1095, 'a');
  longline[1023] = '1';  // a digit at the last kept byte
  longline[1024] = '2';  // and one just past it: the digit word is cut with the line
  auto [cut, ok] = PreprocessV2Ragel(longline);
  ASSERT_TRUE(ok);
  EXPECT_EQ(cut, "* " + std::string(1018, 'a') + "*");

  std::string words;
  for (int i = 0; i < 60; ++i) words += (i ? " " : "") + std::string("w") + char('a' + i % 26);
  auto [fields, ok2] = PreprocessV2Ragel(words);
  ASSERT_TRUE(ok2);
  // Fifty words of two bytes, each with a space, make 150 bytes, less the space after the last
  // one.
  EXPECT_EQ(fields, words.substr(0, 50 * 3 - 1));
}

TEST(Preprocess, AnyBytesNeverCrash) {
  uint64_t seed = 7;
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    // The top ten bits give a length from 0 to 1023, and two rounds in three add 700 or 1400
    // bytes, so lines fall on both sides of the 1024-byte limit.
    size_t len = (seed = seed * 6364136223846793005ull + 1) >> 54;
    for (size_t j = 0; j < len + (i % 3) * 700; ++j) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      line.push_back(static_cast<char>(seed >> 56));
    }
    auto [got, ok] = PreprocessV2Ragel(line);
    // The line is cut to this limit first, so the bound holds as long as no later step makes the
    // text grow past it.
    EXPECT_LE(got.size(), kPreprocessLineLimit);
    if (!ok) {
      EXPECT_TRUE(got.empty());
    }
  }
}

// The expected texts are taken before Init, and each later answer is compared with them. The
// second round meets the same lines again, yet the cache must hold three entries, one for each
// line.
TEST(Preprocess, CacheGivesSameTextsAndInitRacesAreSafe) {
  const std::string lines[] = {"user 1 logged in", "GET /x 200", "retry 3 of 5"};
  std::vector<std::string> without;
  for (const auto& l : lines) without.push_back(PreprocessV2Ragel(l).first);
  FakeClock clock;
  Init(clock);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(lines); ++i) {
      EXPECT_EQ(PreprocessV2Ragel(lines[i]).first, without[i]);
    }
  }
  EXPECT_EQ(PatternCacheSize(), std::size(lines));
  constexpr int kThreads = 8;
  // The main thread is the ninth party, so the workers begin reading at about the time Init and
  // StopCache start to take turns.
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop changes t, so it is captured by value. The other captures refer to locals, so the
    // threads must be joined before the test returns.
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      for (int i = 0; i < 500; ++i) {
        const auto& l = lines[(i + t) % std::size(lines)];
        EXPECT_EQ(PreprocessV2Ragel(l).first, without[(i + t) % std::size(lines)]);
      }
    });
  }
  sync.arrive_and_wait();
  for (int i = 0; i < 20; ++i) {
    Init(clock);
    StopCache();
  }
  for (auto& th : threads) th.join();
  // The joins come first, so no worker is still reading when the cache is stopped and counted. A
  // line must then get the same text with no cache.
  StopCache();
  EXPECT_EQ(PatternCacheSize(), 0u);
  EXPECT_EQ(PreprocessV2Ragel(lines[0]).first, without[0]);
}

// Each value is set before Init, through which it takes effect. The value 1 turns the rejection
// off, and the stack frame then becomes an ordinary pattern; the value true leaves it on, which is
// also the state at the end.
TEST(Preprocess, SwitchTurnsRejectionOffAtInit) {
  FakeClock clock;
  runtime::env::Set("FQ_DISABLE_ORPHANED_LINES_CHECK", "1");
  Init(clock);
  auto [text, ok] = PreprocessV2Ragel("    at com.example.Service.run(Service.src:42)");
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "at com example Service run *");
  runtime::env::Set("FQ_DISABLE_ORPHANED_LINES_CHECK", "true");
  Init(clock);
  EXPECT_FALSE(PreprocessV2Ragel("    at x").second);
  StopCache();
}

// The scan that skips stretches where no token can start gives what trying every position gives.
TEST(PatternTokens, SkippingScanAgreesWithEveryPosition) {
  std::mt19937 rng(20261217);
  // Bytes that start or shape tokens, weighted towards them.
  const std::string alphabet =
      "aeEsSxXcdfFtlLoOmrwWhH0123456789/\\:*-+._;(){}<>?|=  \t\n\x80\xc3\xa9";
  const std::vector<std::string> pieces = {"select",
                                           "SELECT",
                                           " from ",
                                           " FROM ",
                                           " where ",
                                           " WHERE ",
                                           "exe",
                                           "C:\\",
                                           "\\\\x",
                                           "/usr/bin",
                                           "12345678-1234-1234-1234-123456789abc",
                                           "-1.5",
                                           ".5"};
  // Lines with many query keywords, where the fast scan keeps no table of them.
  std::string many = "select a";
  for (int i = 0; i < 12; ++i) many += (i % 2 ? " FROM t" : " from t");
  // The last line drops the eight bytes of select a, so a star has to start the query, and its
  // where ends the line without the white space a query needs.
  for (const std::string& line : {many, many + " where x", many + " WHERE x", "x * " + many,
                                  "* a" + many.substr(8) + " where"}) {
    ASSERT_EQ(preprocessV2RagelPattern(line), preprocessV2RagelPatternEveryPosition(line)) << line;
  }
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const int len = static_cast<int>(rng() % 60);
    for (int k = 0; k < len; ++k) {
      if (rng() % 6 == 0) {
        line += pieces[rng() % pieces.size()];
      } else {
        line += alphabet[rng() % alphabet.size()];
      }
    }
    ASSERT_EQ(preprocessV2RagelPattern(line), preprocessV2RagelPatternEveryPosition(line))
        << ::testing::PrintToString(line);
  }
}

// Random lines of bytes that start or shape tokens, weighted towards them, with query keywords,
// paths, numbers and identifiers mixed in. Lines `in_words` hold neither backslashes nor
// keywords, so that no token of theirs can cross white space.
class TokenLines {
 public:
  explicit TokenLines(uint32_t seed) : rng_(seed) {}
  // max_len must be above zero, as it divides the random draw. It bounds the target length, not
  // the line: the last piece is added whole, so a line can end up to 35 bytes past its target.
  std::string Next(size_t max_len, bool in_words) {
    static const std::string alphabet =
        "aeEsSxXcdfFtlLoOmrwWhH0123456789/\\:*-+._;(){}<>?|=  \t\n\x80\xc3\xa9\"'[],";
    static const std::vector<std::string> pieces = {"select",
                                                    "SELECT",
                                                    " from ",
                                                    " FROM ",
                                                    " where ",
                                                    " WHERE ",
                                                    "exe",
                                                    "C:\\",
                                                    "\\\\x",
                                                    "/usr/bin",
                                                    "12345678-1234-1234-1234-123456789abc",
                                                    "-1.5",
                                                    ".5",
                                                    "* *",
                                                    " | "};
    std::string line;
    const size_t len = rng_() % max_len;
    while (line.size() < len) {
      std::string_view add = rng_() % 6 == 0 ? std::string_view(pieces[rng_() % pieces.size()])
                                             : std::string_view(&alphabet[rng_() % alphabet.size()], 1);
      // A piece that could carry a token over white space is dropped and another is drawn. The
      // pieces select and where may stay, since a query needs a from ahead of its where.
      if (in_words && (add.find('\\') != add.npos || add == " from " || add == " FROM ")) continue;
      line += add;
    }
    return line;
  }

 private:
  std::mt19937 rng_;
};

// The token scan and the passes one after another, the scan trying every position, trimmed.
std::string PatternByTheSteps(std::string_view line) {
  std::string text = preprocessV2RagelPatternEveryPosition(line);
  SpecialCharsMultiSpaceAndStarsInPlace(text);
  return std::string(TrimSpace(text));
}

// The walk is held to the steps only after trimming, so white space at the ends may differ before
// it. The trimmed part is copied out before text goes away.
std::string PatternInOneWalk(std::string_view line) {
  std::string text;
  PatternAndPassesInto(line, text);
  return std::string(TrimSpace(text));
}

// The token scan and the passes in one walk give, trimmed, what the steps give one after another
// (the scan trying every position).
TEST(PatternTokens, OneWalkAgreesWithTheStepsInTurn) {
  const std::string fixed[] = {"",
                               " ",
                               "* * *",
                               "a 12 34 b",
                               "x=1, y=2 | z=3 ",
                               "\xe3\x80\x80 12 \xe3\x80\x80",
                               "(12) [34] {56} <78>",
                               "GET /api/v1/users?id=42 took 12.5ms",
                               "select * from t where id = 7",
                               "* select a from b where c",
                               "blk_-42 10.0.0.1:80 a(12)b 1(2)3 /a/12 x.exe 12(",
                               "12345678-1234-1234-1234-123456789abc deadbeef-dead-beef-dead-beefdeadbeef"};
  for (const std::string& line : fixed) {
    EXPECT_EQ(PatternInOneWalk(line), PatternByTheSteps(line)) << line;
  }
  TokenLines lines(20261219);
  for (int round = 0; round < 40000; ++round) {
    // One round in ten aims for up to 299 bytes. Those rounds are even, so the long lines are
    // drawn with in_words, while the shorter ones come both ways.
    const std::string line = lines.Next(round % 10 == 0 ? 300 : 60, round % 2 == 0);
    ASSERT_EQ(PatternInOneWalk(line), PatternByTheSteps(line)) << ::testing::PrintToString(line);
  }
}

// Words the walk settles without trying positions, in lines whose tokens stay inside words (no
// backslash, and no "where" after a "from"), and the same words where a query tail may cross
// them.
TEST(PatternTokens, WordsSettledWholeAgreeWithTheSteps) {
  // In the jk2 line, the numbers 3, 7 and 8 become stars; the comma and brackets between them turn
  // into spaces, and the stars merge into one. The query cases hinge on order: a star, then from,
  // then where takes the rest of the line, while x * y where 5 from has its where too early and
  // loses just the 5.
  const struct {
    std::string_view line;
    std::string_view want;
  } cases[] = {
      {"error state 6 took 7 ms", "error state * took * ms"},
      {"uid=0 euid=0 a.5 b+5 c-5 5.", "uid=* euid=* a* b* c*"},
      {"jk2_init() Found child 3, (7) 8)", "jk*_init Found child *"},
      {"x [/10.10.34.11:3888:Quorum@493] /etc/a2/b.c", "x *"},
      {"a/12 12/a a1/b ab/1 a-b/c", "a* a* ab* a b*"},
      {"exception execute a.exe ex1 exe-2 a-1", "exception execute * ex* exe* a*"},
      {"BREAK-IN - -- x-y-z deadbeef-dead-beef-dead-beefdeadbeef", "BREAK IN x y z *"},
      {"Failed password for root from 1.2.3.4 port 22 ssh2",
       "Failed password for root from * port * ssh*"},
      {"* a from b 5 WHERE c 6", "*"},
      {"Dec 10 * sshd from 1.2.3.4 where port 2", "Dec *"},
      {"select x from y where z 5", "*"},
      {"from x where * y 5", "from x where * y *"},
      {"x * y\tFROM z WHERE w 5", "x *"},
      {"x * y where 5 from", "x * y where * from"},
      {"init() (a) *b* f(x) 5(", "init a *b* f x *"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PatternInOneWalk(c.line), PatternByTheSteps(c.line)) << c.line;
    // Agreement alone would miss a change that shifts both sides alike, so the walk is also held
    // to a fixed text.
    EXPECT_EQ(PatternInOneWalk(c.line), c.want) << c.line;
  }
}

}  // namespace
}  // namespace fq::clustering
