/*
 * Checks the built-in line matchers, the pattern manager and the two ways of finding a log level.
 * Fixed tables pin the verdict for chosen lines, while generated lines are judged by a slower
 * reference: a compiled expression, MatchConfiguredLevel or a plain walk over the bytes. The
 * generators start from constant seeds, so a failing line can be produced again. Comparisons of
 * levels with a reference check the address of the returned view as well as its text, since the
 * same word may stand twice in a line. Matchers return only a bool, so their spans are read back
 * from the trace log that TraceLog captures.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/regex.h"
#include "fq/runtime/logger.h"
#include "fq/text/patterns/builtin.h"
#include "fq/text/patterns/log_level.h"
#include "fq/text/patterns/pattern_manager.h"
#include "support/repeatable_random.h"
#include "support/temp_dir.h"

namespace fq::text::patterns {
namespace {

using namespace std::string_literals;

struct Case {
  StringMatch fn;
  const char* name;
  std::string line;
  bool want;
};

// Supplies two initializers from one argument: M(IsErrorOrWarningV2) gives the function and then
// its name as text, filling the first two fields of Case and of Searched. The name is there only
// to label failures.
#define M(fn) fn, #fn

TEST(BuiltinMatchers, Table) {
  // Built by count because a literal converted to std::string ends at its first NUL and would come
  // out empty. Ten and nine NULs lie on either side of the matcher's limit.
  const std::string nul10(10, '\0');
  const std::string nul9(9, '\0');
  // Rows tend to come in near pairs that differ by one detail, so read neighbours together before
  // changing one. With IsWexmoorSyslog3V2, one space between type=SYSCALL and exe= fails and two
  // spaces match. With IsAuthRootV2, a \xE9 byte does not settle the word's edge: "\xE9root"
  // matches, but "a\xE9root" does not, because of the letter beyond it.
  const Case cases[] = {
      {M(IsErrorMonitoringV2), "2023-01-01 ERROR cannot open", true},
      {M(IsErrorMonitoringV2), "terror", true},
      {M(IsErrorMonitoringV2), "eRrOr", true},
      {M(IsErrorMonitoringV2), "err", false},
      {M(IsErrorMonitoringV2), "erro r", false},
      {M(IsErrorMonitoringV2), "ERR0R", false},
      {M(IsErrorMonitoringV2), "e\nrror", false},
      {M(IsExceptionMonitoringV2), "unhandled NullPointerException in worker 3", true},
      {M(IsExceptionMonitoringV2), "excep tion", false},
      {M(IsExceptionMonitoringV2), "exceptio", false},
      {M(IsFailureMonitoringV2), "Failed to connect", true},
      {M(IsFailureMonitoringV2), "FAILURE", true},
      {M(IsFailureMonitoringV2), "fail", true},
      {M(IsFailureMonitoringV2), "fai1ure", false},
      {M(IsFailureMonitoringV2), "fa il", false},
      {M(IsNegativeSentimentMonitoringV2), "Connection TIMEOUT", true},
      {M(IsNegativeSentimentMonitoringV2), "OutOfMemoryError", true},
      {M(IsNegativeSentimentMonitoringV2), "panicked", true},
      {M(IsNegativeSentimentMonitoringV2), "Access Denied", true},
      {M(IsNegativeSentimentMonitoringV2), "out of memory", false},
      {M(IsNegativeSentimentMonitoringV2), "kill", false},
      {M(IsNegativeSentimentMonitoringV2), "killin", false},
      {M(IsNegativeSentimentMonitoringV2), "broke", false},
      {M(IsWinErrV2), R"(x{"level":"error"}y)", true},
      {M(IsWinErrV2), R"({"level": "error"})", false},
      {M(IsWinErrV2), R"({"Level":"error"})", false},
      {M(IsWinErrV2), R"({"level":"ERROR"})", false},
      {M(IsWinErrV2), R"({"level":"error","msg":"x"})", false},
      {M(IsWinUpdateErrV2), R"({"eventId":20})", true},
      {M(IsWinUpdateErrV2), R"({"eventId":200})", false},
      {M(IsWinUpdateErrV2), R"({"eventId": 20})", false},
      {M(IsWinLogonFailV2), R"({"eventId":"4625"})", false},
      {M(IsWinLogonFailV2), R"({"eventId":4625})", true},
      {M(IsWinPsWarnV2), R"({"level":"warn"})", false},
      {M(IsWinCritV2), R"({"level":"critical"})", true},
      {M(IsAuthFailedV2), "sshd[99]: Failed password for invalid user admin from 10.0.0.1 port 22",
       true},
      {M(IsAuthFailedV2), "pam_unix(sshd:auth): authentication failure; logname=", true},
      {M(IsAuthFailedV2), "xFailed passwordx", true},
      {M(IsAuthFailedV2), "failed password", false},
      {M(IsAuthFailedV2), "FAILED su", false},
      {M(IsAuthFailedV2), "Invalid  user", false},
      {M(IsAuthSuccessV2), "sshd[1234]: Accepted password for root from 10.0.0.1 port 22 ssh2",
       true},
      {M(IsAuthSuccessV2), "su: pam_unix(su:session): session opened for user root by admin", true},
      {M(IsAuthSuccessV2), "su: to root admin", true},
      {M(IsAuthSuccessV2), "sshd: Accepted", true},
      {M(IsAuthSuccessV2), "xsu: accepted", true},
      {M(IsAuthSuccessV2), "su:  on", true},
      {M(IsAuthSuccessV2), "su: x\naccepted", true},
      {M(IsAuthSuccessV2), "sudo: admin : TTY=pts/0 ; PWD=/home ; USER=root ; COMMAND=/bin/ls",
       false},
      {M(IsAuthSuccessV2), "su: (to root) admin on pts/0", false},
      {M(IsAuthSuccessV2), "su: to root", false},
      {M(IsAuthSuccessV2), "su: on", false},
      {M(IsAuthSuccessV2), "sudo:accepted", false},
      {M(IsAuthSuccessV2), "sshd: ACCEPTED", false},
      {M(IsAuthSuccessV2), "Accepted sshd:", false},
      {M(IsAuthSuccessV2), "sshd:session opened", false},
      {M(IsAuthSuccessV2), "sshd: session  opened", false},
      {M(IsAuthRootV2), "root", true},
      {M(IsAuthRootV2), "sudo", true},
      {M(IsAuthRootV2), "su", true},
      {M(IsAuthRootV2), "1root2", true},
      {M(IsAuthRootV2), "_root_", true},
      {M(IsAuthRootV2), "x_root", true},
      {M(IsAuthRootV2), "user=root;", true},
      {M(IsAuthRootV2), "(su)", true},
      {M(IsAuthRootV2), "su-", true},
      {M(IsAuthRootV2), "rooted", false},
      {M(IsAuthRootV2), "xroot", false},
      {M(IsAuthRootV2), "rootx", false},
      {M(IsAuthRootV2), "sudoers", false},
      {M(IsAuthRootV2), "sux", false},
      {M(IsAuthRootV2), "ROOT", false},
      {M(IsAuthRootV2), "\xE9root", true},
      {M(IsAuthRootV2), "a\xE9root", false},
      {M(IsAuthRootV2), "root\xE9", true},
      {M(IsAuthRootV2), "root\xE9x", false},
      {M(IsAuthSuAttemptV2), "su: FAILED SU (to root) admin on pts/0", true},
      {M(IsAuthSuAttemptV2), "su[123]: pam_unix(su:auth): authentication failure", true},
      {M(IsAuthSuAttemptV2), "xsu[Invalid user", true},
      {M(IsAuthSuAttemptV2), "su:\nFailed password", true},
      {M(IsAuthSuAttemptV2), "FAILED SU", false},
      {M(IsAuthSuAttemptV2), "Failed password su:", false},
      {M(IsAuthSuAttemptV2), "su:failed password", false},
      {M(IsSystemStartV2), "Initializing cgroup subsys cpuset", true},
      {M(IsSystemStartV2), "[    0.000000] Initializing cgroup subsys cpuset", true},
      {M(IsSystemStartV2), "Initializing cgroup subsys cpuset\xA0", true},
      {M(IsSystemStartV2), "Initializing cgroup subsys cpuset.", false},
      {M(IsSystemStartV2), "Initializing  cgroup subsys cpuset", false},
      {M(IsSystemStartV2), "(Initializing cgroup subsys cpuset)", false},
      {M(IsSystemStartV2), "xInitializing cgroup subsys cpuset", false},
      {M(IsSystemStartV2), "Initializing cgroup subsys cpuacct", false},
      {M(IsSystemStopV2), "exiting", true},
      {M(IsSystemStopV2), "terminated", true},
      {M(IsSystemStopV2), "process exiting now", true},
      {M(IsSystemStopV2), "shutting down", true},
      {M(IsSystemStopV2), "\texited\n", true},
      {M(IsSystemStopV2), "Process exiting.", false},
      {M(IsSystemStopV2), "(exited)", false},
      {M(IsSystemStopV2), "Exiting", false},
      {M(IsSystemStopV2), "preexisting", false},
      {M(IsSystemStopV2), "exit", false},
      {M(IsNullBytesV2), nul10, true},
      {M(IsNullBytesV2), "ab" + nul10 + "cd", true},
      {M(IsNullBytesV2), "a" + nul9 + "b", false},
      {M(IsNullBytesV2), std::string(5, '\0') + "x" + std::string(5, '\0'), false},
      {M(IsWexmoorSyslog1V2), "type=PATH ", true},
      {M(IsWexmoorSyslog1V2), "x\ntype=BPRM_FCAPS\t", true},
      {M(IsWexmoorSyslog1V2), "type=PATH\v", true},
      {M(IsWexmoorSyslog1V2), "type=PATH", false},
      {M(IsWexmoorSyslog1V2), " type=PATH ", false},
      {M(IsWexmoorSyslog1V2), "type=path ", false},
      {M(IsWexmoorSyslog1V2), "type=PATHX ", false},
      {M(IsWexmoorSyslog2V2), R"(abc exe="/sbin/xtables-multi" z)", true},
      {M(IsWexmoorSyslog2V2), R"(abcexe="/sbin/xtables-multi" z)", false},
      {M(IsWexmoorSyslog2V2), R"(xe="/sbin/xtables-multi" )", false},
      {M(IsWexmoorSyslog3V2),
       R"(type=SYSCALL msg=audit(1): arch=c000003e exe="/usr/bin/nice" key=x)", true},
      {M(IsWexmoorSyslog3V2), R"(type=SYSCALL exe="/" )", false},
      {M(IsWexmoorSyslog3V2), R"(type=SYSCALL  exe="/" )", true},
      {M(IsWexmoorSyslog3V2), R"(type=SYSCALL  exe="/usr/bin/nicex" )", false},
      {M(IsWexmoorSyslog3V2), R"(type=SYSCALL  exe="/usr/bin/nice")", false},
      {M(IsWexmoorSyslog3V2), R"(type=SYSCALL  exe="/opt/cni/bin/bridge" )", true},
      {M(IsWexmoorSyslog3V2), R"(type=SYSCALL  exe="/opt/cni/a"b" )", true},
      {M(IsWexmoorSyslog3V2), "type=SYSCALL a\n exe=\"/\" ", false},
      {M(IsWexmoorSyslog3V2), "x\ntype=SYSCALL  exe=\"/\" ", true},
      {M(IsWexmoorLdap1V2), "user", true},
      {M(IsWexmoorLdap1V2), "xxldapyy", true},
      {M(IsWexmoorLdap1V2), "ap", false},
      {M(IsWexmoorLdap1V2), "USER", false},
      {M(IsWexmoorLdap1V2), "Ldap", false},
      {M(IsWexmoorBootApp1V2), "2fa  check", false},
      {M(IsWexmoorBootApp1V2), "2FA CHECK", false},
      {M(IsWexmoorBootApp1V2), "22fa check", true},
      {M(IsWexmoorGraylogV2), "FO", false},
      {M(IsWexmoorGraylogV2), "info", false},
      {M(IsWexmoorGraylogV2), "xINFOx", true},
      {M(IsErrorOrWarningV2), "terror", true},
      {M(IsErrorOrWarningV2), "Warning", true},
      {M(IsErrorOrWarningV2), "ERROR", true},
      {M(IsErrorOrWarningV2), "ror", false},
      {M(IsErrorOrWarningV2), "err or", false},
      {M(IsErrorOrWarningV2), "e\nrror", false},
      {M(IsWexmoorNginx1V2), "GET /log/x", true},
      {M(IsWexmoorNginx2V2), "GET /ping", true},
      {M(IsWexmoorNginx3V2), "HealthChecker", true},
      {M(IsWexmoorMerchantAppV2), "Authentication Log", true},
      {M(IsWexmoorApiWebV2), "ApiWebClientImpl", true},
      {M(IsWexmoorStoreAppV2), "KLogger", true},
      {M(IsWexmoorGithubV2), "github_audit", true},
      {M(IsWexmoorLdap2V2), "DIAG", true},
      {M(IsWexmoorBootApp2V2), "GrainmartLogger", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.line);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
    // every row that changed.
    EXPECT_EQ(c.fn(c.line), c.want);
  }
}

TEST(BuiltinMatchers, EmptyAndOneByteLinesNeverMatch) {
  size_t n = 0;
  const std::string_view* keys = BuiltinKeys(&n);
  // Pins the size of the key table: adding or removing a built-in key means changing this number
  // too. It is an ASSERT so that the loop runs only over a table of the expected size.
  ASSERT_EQ(n, 33u);
  for (size_t i = 0; i < n; ++i) {
    StringMatch fn = LookupBuiltin(keys[i]);
    ASSERT_NE(fn, nullptr);
    EXPECT_FALSE(fn("")) << keys[i];
    EXPECT_FALSE(fn("a")) << keys[i];
  }
}

TEST(BuiltinMatchers, NulKeysAreExactBytes) {
  const std::string k1("(?:\0|\0){10}", 11);
  const std::string k2("(?:\0|\\u0000){10}", 16);
  EXPECT_EQ(LookupBuiltin(k1), &IsNullBytesV2);
  EXPECT_EQ(LookupBuiltin(k2), &IsNullBytesV2);
  EXPECT_FALSE(IsNullBytesV2(std::string(10 * 6, 'x').replace(0, 6, "\\u0000")));
}

// Where the preset keys read as RE2 expressions agree with the matchers' languages, the two
// must answer alike on random lines drawn from the keys' alphabets.
TEST(BuiltinMatchers, PresetsAgreeWithTheirExpressions) {
  const char* keys[] = {"ldap|user",
                        "DIAG",
                        R"(\/log\/)",
                        R"(\/ping)",
                        "HealthChecker",
                        "2fa check|blocked",
                        "login|KLogger",
                        "github_access|github_audit",
                        "INFO|SessionCreator",
                        "(?i)error|warn",
                        R"(^type=(PATH|BPRM_FCAPS)\s)"};
  const std::string alphabet = "ldapuserDIAG/logpinHealthCkr2fa cbckKLINFOSsCtwWEReRO\n\t=type";
  // A linear congruential generator modulo 2^64, whose low bits repeat after short periods.
  // Shifting by 33 keeps the 31 high bits, which makes the small remainders taken below usable.
  uint64_t seed = 42;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  for (const char* key : keys) {
    std::string k = key;
    // The matcher accepts type= at the start of any line within the text, while RE2 ties ^ to the
    // start of the whole text unless (?m) is set. Only the compiled copy gets the flag: the lookup
    // below needs the key byte for byte.
    if (k.starts_with("^")) k = "(?m)" + k;
    auto re = Regex::Compile(k);
    ASSERT_TRUE(re) << key;
    StringMatch fn = LookupBuiltin(key);
    ASSERT_NE(fn, nullptr) << key;
    for (int i = 0; i < 3000; ++i) {
      std::string line;
      size_t len = next() % 24;
      for (size_t j = 0; j < len; ++j) line.push_back(alphabet[next() % alphabet.size()]);
      // Random letters would hardly ever spell this prefix, so about a quarter of the lines get it
      // at a random place. The + 1 allows the very end and keeps the divisor above zero for an
      // empty line.
      if (next() % 4 == 0) line.insert(next() % (line.size() + 1), "type=PATH ");
      ASSERT_EQ(fn(line), (*re)->Match(line)) << key << " on " << line;
    }
  }
}

TEST(PatternManager, BuiltinKeysAndCompiledTexts) {
  auto pm = NewPatternManager("(?i)error");
  ASSERT_TRUE(pm);
  EXPECT_TRUE(pm->IsBuiltin());
  EXPECT_TRUE(pm->Match("an Error"));
  // A built-in key answers yes or no without running an expression, so there is no submatch to
  // report even though the line matches. Callers that need groups have to allow for this empty
  // result.
  EXPECT_TRUE(pm->FindSubmatch("an Error").empty());
  EXPECT_TRUE(pm->SubexpNames().empty());
  // Keys are looked up by exact text. A change of case, which (?i) makes meaningless to the
  // expression, or one trailing space is enough to get a compiled expression instead of the
  // built-in matcher.
  for (const char* text : {"(?i)ERROR", "(?i)error "}) {
    auto compiled = NewPatternManager(text);
    ASSERT_TRUE(compiled);
    EXPECT_FALSE(compiled->IsBuiltin()) << text;
  }
  auto groups = NewPatternManager(R"((?P<user>\w+)=(\d+))");
  ASSERT_TRUE(groups);
  auto sub = groups->FindSubmatch("x bob=42");
  // Slot 0 is the whole match and the groups follow in order, hence three entries for two groups.
  // SubexpNames uses the same indexes, with an empty name for slot 0 and for the unnamed (\d+).
  ASSERT_EQ(sub.size(), 3u);
  EXPECT_EQ(sub[0], "bob=42");
  EXPECT_EQ(sub[1], "bob");
  EXPECT_EQ(sub[2], "42");
  EXPECT_EQ(groups->SubexpNames(), (std::vector<std::string>{"", "user", ""}));
  auto nul2 = NewPatternManager(std::string("(?:\0|\\u0000){10}", 16));
  ASSERT_TRUE(nul2);
  EXPECT_TRUE(nul2->Match(std::string(10, '\0')));
  auto bad = NewPatternManager("(");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("error parsing regexp"), std::string::npos);
}

TEST(LogLevel, FirstStandaloneWord) {
  struct L {
    std::string line;
    std::string want;
  };
  // A level counts only between space bytes or line ends, with at most one bracket on each side,
  // and the two brackets need not pair up: "[INFO" gives INFO but "[[INFO]]" gives nothing. Upper,
  // lower and title case are accepted and other mixtures are not, so "DeBUG eRROR debug" yields
  // debug. The text comes back as written in the line.
  const L cases[] = {
      {"", ""},
      {"abc", ""},
      {"CRITICAL", ""},
      {"WARNING", ""},
      {"an ERROR here", "ERROR"},
      {"x warn y", "warn"},
      {"Info", "Info"},
      {"x [ERROR] y", "ERROR"},
      {"[INFO", "INFO"},
      {"INFO]", "INFO"},
      {"[[INFO]]", ""},
      {"[INFO]]", ""},
      {"[INFO]:", ""},
      {"INFO:", ""},
      {"INFO,", ""},
      {"(INFO)", ""},
      {"<INFO>", ""},
      {"x:ERROR y", ""},
      {"xINFO", ""},
      {"ERRORS", ""},
      {"INFOINFO", ""},
      {"[ERROR]INFO", ""},
      {"ERROR INFO", "ERROR"},
      {"WARNING WARN", "WARN"},
      {"DeBUG eRROR debug", "debug"},
      {"a INFO\r\n", "INFO"},
      {"a\nINFO", "INFO"},
      {"INFO"s + '\0', ""},
      {"\x85INFO\xA0", "INFO"},
      {"\xC2INFO", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ExtractLogLevelRagelPattern(c.line), c.want);
  }
  std::string line = "xINFO INFO";
  // In "xINFO INFO" the first INFO is rejected for the x before it, and the second starts at
  // offset 6. Comparing addresses proves which of the two was returned, and that the result is a
  // view into the line and not a copy.
  EXPECT_EQ(ExtractLogLevelRagelPattern(line).data(), line.data() + 6);
}

// The level as a walk over every byte finds it: at each place an optional bracket, one of the
// words in one of its forms, an optional bracket, with a space byte or the line's end on both
// sides.
std::string_view LevelByEveryPlace(std::string_view line) {
  static constexpr std::string_view kWords[] = {"DEBUG", "ERROR", "FATAL", "INFO", "TRACE", "WARN"};
  // Takes an unsigned char because 0x85 and 0xA0 would be negative in a signed char and would
  // never compare equal.
  auto space = [](unsigned char c) {
    return c == ' ' || (c >= 9 && c <= 13) || c == 0x85 || c == 0xA0;
  };
  auto lower = [](std::string_view w) {
    std::string out(w);
    // Adding 32 turns an ASCII capital into its small letter. It is valid here because kWords
    // holds nothing but capitals.
    for (char& c : out) c = static_cast<char>(c + 32);
    return out;
  };
  for (size_t at = 0; at < line.size(); ++at) {
    if (at > 0 && !space(static_cast<unsigned char>(line[at - 1]))) continue;
    // The opening bracket belongs to the place but not to the word. If the line ends in "[", word
    // equals line.size(), which substr still accepts and answers with an empty view.
    const size_t word = at + (line[at] == '[' ? 1 : 0);
    for (auto w : kWords) {
      const std::string small = lower(w);
      const std::string title = std::string(1, w[0]) + small.substr(1);
      const std::string_view rest = line.substr(word, w.size());
      if (rest != w && rest != small && rest != title) continue;
      size_t end = word + w.size();
      // At most one closing bracket is skipped, whether or not one was opened. In "[INFO]]" the
      // word ends at 5, the bracket moves end to 6, and the second bracket there is no space byte,
      // so the place is rejected.
      if (end < line.size() && line[end] == ']') ++end;
      if (end == line.size() || space(static_cast<unsigned char>(line[end]))) {
        return line.substr(word, w.size());
      }
    }
  }
  return {};
}

// Over generated lines of level words in every form and near-forms, brackets, each space byte,
// bytes that are none, and runs long enough for a word to straddle every place of the scan's
// sixteen-byte steps, the level found is the one at the same place the walk finds.
TEST(LogLevel, SameAsTheWalkOverEveryPlace) {
  // Several entries are one letter short, one letter long or wrongly cased, so that the scan has
  // to reject them. The plain space is listed three times to raise the share of words that stand
  // alone, and the NUL is built by count because a literal would give an empty string.
  const std::string chunks[] = {
      "ERROR", "error", "Error", "eRROR", "ERRORS", "WARN", "warn", "Warn", "WARNING", "INFO",
      "Info", "iNFO", "DEBUG", "debug", "FATAL", "fatal", "TRACE", "Trace", "TRAC", "INF",
      "[", "]", "[[", " ", " ", " ", "\t", "\n", "\r", "\x0b", "\x0c", "\x85", "\xA0",
      "\xC2", std::string(1, '\0'), "x", "0", ":", ",", "abcdefghij", "2024-05-01T10:00:00Z",
      "                ",
  };
  fq::test::RepeatableRandom next(31);
  size_t found = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    for (size_t k = next() % 24; k > 0; --k) line += chunks[next() % std::size(chunks)];
    SCOPED_TRACE(line);
    const std::string_view want = LevelByEveryPlace(line);
    const std::string_view got = ExtractLogLevelRagelPattern(line);
    ASSERT_EQ(got, want);
    if (!want.empty()) {
      // Equal text is not enough: a line with INFO twice would hide a scan that skipped the first.
      // The check is limited to found levels because an empty result has no place to compare.
      EXPECT_EQ(got.data(), want.data());
      ++found;
    }
  }
  // Guards the generator and not the scan. Of 20000 lines, more than a quarter and fewer than nine
  // tenths must hold a level; a change to the chunks that breaks this would leave the comparison
  // above mostly repeating one answer.
  EXPECT_GT(found, 5000u);  // both outcomes well represented
  EXPECT_LT(found, 18000u);
}

}  // namespace
}  // namespace fq::text::patterns

namespace fq::text::patterns {
namespace {

// The process logger's trace lines, of every source file, written to a file while it lives.
class TraceLog {
 public:
  // Redirects the process-wide logger, so keep one TraceLog alive at a time. The folder member is
  // built before this body runs and destroyed after the destructor's body, so the log's folder
  // exists through both.
  TraceLog() {
    auto& logger = runtime::DefaultInstance();
    logger.SetLogFilePath(dir_.Path("trace.log"));
    logger.SetLevelWithName("debug");
    const std::vector<std::string> all = {"*"};
    logger.UpdateTraceFiles(all, true);
  }
  // Runs Stop a second time when a test has already called it for the text. Stop therefore has to
  // stay repeatable; the call here also ends the tracing when an ASSERT leaves the test early.
  ~TraceLog() { Stop(); }
  // Ends the tracing and returns what was written.
  std::string Stop() {
    auto& logger = runtime::DefaultInstance();
    // Comes before the read below, so that lines already logged are in the file by the time it is
    // opened.
    logger.Sync();
    logger.UpdateTraceFiles({}, true);
    logger.SetLevelWithName("info");
    return test::ReadFile(dir_.Path("trace.log"));
  }

 private:
  test::TempDir dir_;
};

// With tracing on, a match names its span and prints the bytes as Go prints a byte slice.
TEST(BuiltinMatchers, TraceLineNamesTheSpan) {
  TraceLog trace;
  EXPECT_TRUE(IsErrorMonitoringV2("2023-01-01 ERROR cannot open"));
  std::string text = trace.Stop();
  // The date takes ten bytes and the space one, so ERROR starts at 11, and the end, 16, is
  // exclusive. The numbers in brackets are the decimal codes of E, R, R, O and R, taken from the
  // line as written and not lowered.
  EXPECT_NE(text.find("First matching indices of the token starts at 11 and ends at 16 with "
                      "value [69 82 82 79 82]"),
            std::string::npos)
      << text;
}

// The word searches, sixteen offsets at a time, find what a plain search word by word finds:
// whether a line matches, and as the span they report the occurrence that ends first. Lines of
// every length around the block size are made of the words, cut, re-cased and run together.
TEST(BuiltinMatchers, WordSearchesAgreeWithAPlainSearch) {
  struct Searched {
    StringMatch fn;
    const char* name;
    std::vector<std::string> words;
    // When set, the reference lowers each byte of the line before comparing it, but not the word,
    // so the words of such an entry must be written in small letters.
    bool fold;
    // When set, an occurrence counts only with a space byte or the line's edge on both sides.
    bool delimited;
  };
  // These lists serve twice: the generator builds lines from them and the reference searches for
  // them. A matcher that gains or loses a word needs the same change here, or the test no longer
  // exercises that word or expects it wrongly.
  const Searched searched[] = {
      {M(IsErrorMonitoringV2), {"error"}, true, false},
      {M(IsFailureMonitoringV2), {"fail"}, true, false},
      {M(IsNegativeSentimentMonitoringV2),
       {"exception", "fail", "timeout", "broken", "caught", "denied", "abort", "insufficient",
        "killed", "killing", "malformed", "unsuccessful", "outofmemory", "panic", "undefined"},
       true,
       false},
      {M(IsErrorOrWarningV2), {"error", "warn"}, true, false},
      {M(IsWinErrV2), {R"({"level":"error"})"}, false, false},
      {M(IsAuthFailedV2),
       {"authentication failure", "Authentication failure", "FAILED SU",
        "input_userauth_request: invalid user", "Invalid user", "Failed publickey",
        "Failed password"},
       false,
       false},
      {M(IsWexmoorLdap1V2), {"ldap", "user"}, false, false},
      {M(IsSystemStopV2),
       {"exiting", "exited", "terminating", "terminated", "shutting"},
       false,
       true},
  };
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  auto space = [](unsigned char c) {
    return c == ' ' || (c >= 9 && c <= 13) || c == 0x85 || c == 0xA0;
  };
  // The occurrence that ends first, word by word and offset by offset.
  auto reference = [&](const Searched& s, const std::string& line) {
    std::optional<std::pair<size_t, size_t>> best;
    for (const auto& w : s.words) {
      // Adding on the left avoids line.size() - w.size(), which would wrap to a huge number for a
      // line shorter than the word.
      for (size_t at = 0; at + w.size() <= line.size(); ++at) {
        bool equal = true;
        for (size_t k = 0; k < w.size() && equal; ++k) {
          const auto c = static_cast<unsigned char>(line[at + k]);
          equal = (s.fold ? lower(c) : c) == static_cast<unsigned char>(w[k]);
        }
        const size_t end = at + w.size();
        // A failed edge check clears equal, so the search goes on to later offsets. For "xexited
        // exited" the place at 1 fails because of the x, and the one at 8 is taken, ending at 14.
        if (equal && s.delimited) {
          equal = (at == 0 || space(static_cast<unsigned char>(line[at - 1]))) &&
                  (end == line.size() || space(static_cast<unsigned char>(line[end])));
        }
        if (equal) {
          // The words are tried in list order, so a later word may still win by ending sooner. For
          // "warn error", error is tried first and gives 5 to 10, then warn replaces it with 0 to
          // 4. Leaving the offset loop is right because a word's leftmost occurrence is also the
          // one of that word that ends first.
          if (!best || end < best->second) best = {at, end};
          break;
        }
      }
    }
    return best;
  };
  uint64_t seed = 11;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  // Mixes space bytes, including 0x85 and 0xA0, with bytes that do not delimit, such as 0xC3 and
  // the underscore, so delimited words get both valid and invalid neighbours.
  const std::string filler = " \t\nxyz0.:_\x85\xA0\xC3";
  TraceLog trace;
  std::vector<std::pair<size_t, size_t>> want_spans;
  for (const Searched& s : searched) {
    SCOPED_TRACE(s.name);
    for (int round = 0; round < 1500; ++round) {
      std::string line;
      const size_t target = next() % 70;
      while (line.size() < target) {
        if (next() % 3 == 0) {
          std::string w = s.words[next() % s.words.size()];
          // Drops one byte from about a quarter of the words, giving near misses such as "exied"
          // for exited that the search must turn down.
          if (next() % 4 == 0) w.erase(next() % w.size(), 1);
          if (s.fold) {
            for (auto& c : w) {
              if (next() % 2 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            }
          }
          line += w;
        } else {
          line += filler[next() % filler.size()];
        }
      }
      const auto want = reference(s, line);
      ASSERT_EQ(s.fn(line), want.has_value()) << line;
      // Spans are kept in the order of the calls, which is the order of the lines in the log.
      // Other matcher calls made while the trace is open would upset the comparison at the end.
      if (want) want_spans.push_back(*want);
    }
  }
  const std::string text = trace.Stop();
  std::vector<std::pair<size_t, size_t>> got_spans;
  static constexpr std::string_view kAt = "starts at ";
  // Walks through the log from one marker to the next. Matched bytes are logged as numbers, so
  // text from the generated lines cannot pass for a marker.
  for (size_t at = text.find(kAt); at != std::string::npos; at = text.find(kAt, at + 1)) {
    size_t start = 0, end = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "starts at %zu and ends at %zu", &start, &end), 2);
    got_spans.emplace_back(start, end);
  }
  // Compares the sequences as wholes, so a missing, extra or misplaced trace line fails just as a
  // wrong span does.
  EXPECT_EQ(got_spans, want_spans);
}

// The level scan finds what the configured pattern finds, over the test lines, lines with the
// literals at every offset and random mutations of them (bytes of every value, word runs cut
// short, doubled and broken literals); patterns of other forms get no scan.
TEST(LevelScan, FindsWhatThePatternFinds) {
  const std::string_view scanned[] = {
      R"re("level":"(\w+)")re",
      R"re(level=(\w+))re",
      R"re(\[(\w+)\])re",
      R"re(lvl: (?P<lvl>\w+),)re",
      R"re(\"severity\": \"(\w+)\")re",
      R"re(<(\w+)> )re",
  };
  // Each entry departs in some way from the scanned form: literal text, one capturing (\w+), then
  // perhaps more literal text. The =(\w+)x case shows why the form is narrow: on "=axbxc" the
  // expression backs up and captures axb, whereas taking the whole run of word bytes would give
  // axbxc.
  const std::string_view not_scanned[] = {
      R"re((\w+))re",      R"re(level(\w+))re",  R"re(=(\w+)x)re",   R"re("level":"\w+")re",
      R"re(a=(\w*))re",    R"re(a=(\d+))re",     R"re(^a=(\w+))re",  R"re(a=(\w+)$)re",
      R"re(a=(\w+)|b)re",  R"re((?i)a=(\w+))re", R"re(a=(?:\w+))re", R"re(a\_=(\w+))re",
      R"re(a=(\w+)(b))re", R"re(a\d=(\w+))re",   R"re(a.=(\w+))re",  R"re(a=(?<n>\w+))re",
  };
  for (std::string_view p : not_scanned) {
    auto re = Regex::Compile(p);
    // An expression that the regex library refuses is passed over, since there is nothing to hand
    // to LevelScan. The scanned patterns below, in contrast, must compile.
    if (!re) continue;
    EXPECT_FALSE(LevelScan::Of(**re).has_value()) << p;
  }
  // Early candidates that fail are placed before good ones, so a scan that gave up after its first
  // literal would be caught. In the second line "level":"" has no word byte, and the search must
  // go on to WARN; in the third, x-y breaks off at the hyphen before ok is reached.
  const std::string lines[] = {
      R"({"ts":"2024-01-01T00:00:00Z","level":"INFO","msg":"user 555-123-4567 paid","host":"w"})",
      R"({"level":"","level":"WARN"} level=debug [ERROR] lvl: trace, <info> )",
      R"("level":"x-y" "level":"ok" level= level=_9 [] [a b] [c] lvl: , lvl: z,)",
      "\"severity\": \"high\" <> <x>  <y> ",
      "",
  };
  uint64_t seed = 7;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (std::string_view p : scanned) {
    SCOPED_TRACE(std::string(p));
    auto re = Regex::Compile(p);
    ASSERT_TRUE(re.has_value());
    const auto scan = LevelScan::Of(**re);
    ASSERT_TRUE(scan.has_value());
    auto check = [&](const std::string& line) {
      const auto want = MatchConfiguredLevel(**re, line);
      const auto got = scan->Match(line);
      // Inside this lambda a failed ASSERT returns from the check alone, so the mutation rounds
      // carry on and may report further lines.
      ASSERT_EQ(got.has_value(), want.has_value()) << line;
      if (!got) return;
      EXPECT_EQ(got->data(), want->data()) << line;
      EXPECT_EQ(got->size(), want->size()) << line;
    };
    const std::string bytes = "\"level:=[]<>, az_09\xC3\xA9\xFF\t\\";
    for (const auto& base : lines) {
      check(base);
      for (int round = 0; round < 400; ++round) {
        std::string line = base;
        for (int edits = 1 + static_cast<int>(next() % 4); edits > 0; --edits) {
          // Earlier edits can empty the line, and a remainder by zero is undefined, so the
          // position falls back to 0. The erase and overwrite cases test for emptiness again
          // because they need an existing byte.
          const size_t at = line.empty() ? 0 : next() % line.size();
          switch (next() % 4) {
            case 0:
              line.insert(at, 1, bytes[next() % bytes.size()]);
              break;
            case 1:
              if (!line.empty()) line.erase(at, 1 + next() % 3);
              break;
            case 2:
              if (!line.empty()) line[at] = static_cast<char>(next() % 256);
              break;
            default:
              // Copies 1 to 12 bytes of the line to another place in it, which is how literals and
              // word runs get doubled or spliced into each other. Starting at line.size() is
              // allowed and copies nothing.
              line.insert(at, line.substr(next() % (line.size() + 1), 1 + next() % 12));
              break;
          }
        }
        check(line);
      }
    }
  }
}

// The literal at every place of lines around the block sizes, followed by word runs of every
// length up to past sixteen, each ended by a byte at an edge of the word classes (or by the
// line's end), then the second literal, a broken one or nothing: the scan answers as the pattern.
TEST(LevelScan, FindsTheLevelAtEveryPlaceAndLength) {
  struct Case {
    std::string_view pattern, before, after;  // the pattern and its two literals
  };
  // The last pattern has literals of 24 and 16 bytes, so the first is longer than a sixteen-byte
  // block; "<" is the other extreme. The empty second literal covers patterns that end with the
  // group.
  const Case cases[] = {{R"re("level":"(\w+)")re", R"("level":")", "\""},
                        {R"re(level=(\w+))re", "level=", ""},
                        {R"re(<(\w+)> )re", "<", "> "},
                        {R"re(the level of this line: (\w+) and that is all)re",
                         "the level of this line: ", " and that is all"}};
  // Holds the first and last byte of each word range, a to z, A to Z and 0 to 9, plus the
  // underscore: the bytes a range check that is off by one would lose.
  const std::string word = "aZz_09AyM";
  // The bytes just outside the word ranges: @ and [ around the capitals, the backquote and {
  // around the small letters, / and : around the digits. \xC1 and \xE1 are A and a with the top
  // bit set, which catches a comparison that ignores that bit.
  const std::string ends = std::string("\"@[`{/:> ") + "\x7F\x80\xC1\xE1\xFF";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    auto re = Regex::Compile(c.pattern);
    ASSERT_TRUE(re.has_value());
    const auto scan = LevelScan::Of(**re);
    ASSERT_TRUE(scan.has_value());
    const std::string before(c.before), after(c.after);
    // Tries offsets 0 to 20 one by one, then 27 and 34. With 35 run lengths, 15 endings and 3
    // tails this makes 23 * 35 * 15 * 3 = 36225 lines per pattern, so widening a range costs time
    // quickly.
    for (size_t at = 0; at <= 34; at += (at < 20 ? 1 : 7)) {
      for (size_t run = 0; run <= 34; ++run) {
        // Goes one past the last index on purpose: at e == ends.size() no end byte is added, and
        // the run meets the tail or the line's end directly.
        for (size_t e = 0; e <= ends.size(); ++e) {
          for (int tail = 0; tail < 3; ++tail) {
            std::string line(at, 'x');
            line += before;
            // Steps of 7 through the nine bytes reach all of them before repeating, as 7 and 9
            // share no factor. Adding at shifts the start, so different bytes fall on the block
            // edges.
            for (size_t i = 0; i < run; ++i) line += word[(i * 7 + at) % word.size()];
            if (e < ends.size()) line += ends[e];
            if (tail == 1) line += after + "tail of the line";
            // Spoils the second literal in its last byte, so "> " becomes ">|" and only a full
            // comparison rejects it. An empty literal has no byte to spoil, so a plain hyphen
            // follows instead.
            if (tail == 2) line += after.empty() ? "-" : after.substr(0, after.size() - 1) + "|";
            SCOPED_TRACE(line);
            const auto want = MatchConfiguredLevel(**re, line);
            const auto got = scan->Match(line);
            ASSERT_EQ(got.has_value(), want.has_value());
            if (!got) continue;
            EXPECT_EQ(got->data(), want->data());
            EXPECT_EQ(got->size(), want->size());
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace fq::text::patterns
