// Mask, decoding, split, level detectors, time filter and the JSON processors.
#include <gtest/gtest.h>

#include "fq/text/mask_patterns.h"
#include "support/peers.h"
#include "support/repeatable_random.h"
#include "support/temp_dir.h"
#include "workflow/filters/fixture.h"

namespace fq::workflow::filters::test {
namespace {

// A set mask replaces the whole match. Without one, the replacements in groups go where their
// groups matched, and if the pattern has none of the named groups ("nope"), the match becomes six
// asterisks. A group the pattern has but which took no part in the match leaves the text alone, so
// "xx" stays "xx". For nested groups the outer one wins: in "ab!" the group o covers "ab" and
// becomes "O", and i, lying inside it, is not written.
TEST(WorkflowMaskFilter, ReplacesEachMatchWhereItWasFound) {
  struct Case {
    std::string pattern;
    std::optional<std::string> mask;
    std::map<std::string, std::string> groups;
    std::string line;
    std::string want;
  } cases[] = {
      // The second number is masked where it lies, not at the first occurrence of its text.
      {R"(\b\d{4}\b)", "####", {}, "12345 1234", "12345 ####"},
      {"ab", std::nullopt, {}, "ab ab", "****** ******"},
      {"(?P<a>x)(?P<b>y)", "M", {{"a", "A"}}, "xy", "M"},  // mask wins over groups
      {"(?P<a>x)-(?P<b>y)", std::nullopt, {{"a", "A"}}, "<x-y> <x-y>", "<A-y> <A-y>"},
      {"(?P<a>x)", std::nullopt, {{"nope", "N"}}, "x", "******"},
      {"(?P<a>x)(?P<b>z)?", std::nullopt, {{"b", "B"}}, "xx", "xx"},  // group without position
      {"(?P<o>a(?P<i>b))", std::nullopt, {{"o", "O"}, {"i", "I"}}, "ab!", "O!"},  // nested
      {"zzz", std::nullopt, {}, "no match", "no match"},
  };
  for (const auto& c : cases) {
    // A new Env and filter for each case keep the processed count below at this one line.
    Env env;
    auto f = NewMaskFilter(env.Rt(), "p-m", Regex::MustCompile(c.pattern), c.mask, c.groups,
                           nullptr);
    ASSERT_TRUE(f);
    auto line = Line(c.line);
    EXPECT_FALSE((*f)->Process(line).StopProcessing);
    // The text 1234 also begins 12345, so a replacement by text would give "####5 1234" in the
    // first case.
    EXPECT_EQ(Raw(line), c.want) << c.pattern << " on " << c.line;
    // A line without a match counts as processed too, as the "zzz" case shows.
    EXPECT_EQ(Num((*f)->Health(), "num_logs_processed_count"), 1);
  }
}

TEST(WorkflowMaskFilter, CreditCardsAreMaskedOnlyWhenTheyPassTheCheck) {
  Env env;
  const auto& card = text::PredefinedMaskPatterns().at("credit_card");
  // The pattern finds candidates and the validator passed last decides on each of them. The two
  // numbers differ in the final digit alone: their Luhn sums are 30 and 31, and just the first
  // divides by ten.
  auto f = NewMaskFilter(env.Rt(), "p", card.Pattern, std::nullopt, {}, card.Validate);
  ASSERT_TRUE(f);
  auto line = Line("good 4111111111111111 bad 4111111111111112");
  (*f)->Process(line);
  EXPECT_EQ(Raw(line), "good ****** bad 4111111111111112");
}

// Over generated lines, one filter after another on each, the filter leaves what the masking
// engine makes of the line: masks shorter than the matches (the line rewritten over itself),
// longer (written anew), empty, and groups masked; the phone pattern's own scan and a pattern
// the engine searches for.
TEST(WorkflowMaskFilter, LeavesWhatTheEngineMakesOfGeneratedLines) {
  const auto& phone = text::PredefinedMaskPatterns().at("us_phone_dash");
  struct Case {
    RegexPtr re;
    std::optional<std::string> mask;
    std::map<std::string, std::string> groups;
  };
  // The rest group takes a digit run of any length, so one mask can be shorter than some matches
  // and longer than others. Its named groups also serve the two cases that mask a part of the
  // match.
  const auto digits = Regex::MustCompile(R"((?P<area>\d{3})-(?P<rest>\d+))");
  const Case cases[] = {
      {phone.Pattern, std::nullopt, {}},
      {phone.Pattern, "#", {}},
      {phone.Pattern, "", {}},
      {phone.Pattern, "<a mask longer than the number>", {}},
      {digits, std::nullopt, {}},
      {digits, "<longer than most matches>", {}},
      {digits, std::nullopt, {{"area", "AREA"}}},
      {digits, std::nullopt, {{"rest", "R"}}},
  };
  // Whole numbers, near misses and single characters: joined at random they give numbers that
  // touch other digits or dashes, such as "555-123-45670".
  const std::string chunks[] = {"555-123-4567", "555-1234", "12-3", "-", " ", "x", "0",
                                "a longer run of text between numbers", "(555) 123-4567"};
  // The generator runs on from case to case, so a case added in the middle changes the lines that
  // the later ones get.
  fq::test::RepeatableRandom next(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.re->Pattern() + " mask " + c.mask.value_or("(none)"));
    Env env;
    // One filter handles all 300 lines of a case, so anything it carried over from one line would
    // show up in the next.
    auto f = NewMaskFilter(env.Rt(), "p", c.re, c.mask, c.groups, nullptr);
    ASSERT_TRUE(f);
    // The engine takes the groups as a list of pairs where the filter takes a map; the list has
    // the map's key order.
    std::vector<std::pair<std::string, std::string>> groups(c.groups.begin(), c.groups.end());
    const text::Masker engine(c.re, c.mask, groups, nullptr);
    for (int round = 0; round < 300; ++round) {
      std::string raw;
      // Joins 0 to 11 chunks; with 0 the line is empty, which the filter must also let pass.
      for (size_t k = next() % 12; k > 0; --k) raw += chunks[next() % std::size(chunks)];
      SCOPED_TRACE(raw);
      auto line = Line(raw);
      EXPECT_FALSE((*f)->Process(line).StopProcessing);
      // This shows that filter and engine agree, not that the engine is right; the fixed results
      // are in the table test above.
      EXPECT_EQ(Raw(line), engine.Mask(raw));
    }
  }
}

// "aGk" holds 18 bits: the first 16 are the bytes "hi" and the last two are left over, so the
// padding adds nothing. A line break inside the text is skipped, while a space makes the decoding
// fail.
TEST(WorkflowBase64Filter, DecodesPaddedAndUnpaddedAndDropsTheRest) {
  struct Case {
    std::string line;
    bool pass;
    std::string want;
  } cases[] = {
      {"aGk=", true, "hi"}, {"aGk", true, "hi"},  {"aG\nk=", true, "hi"},
      {"", true, ""},       {"a b!", false, "a b!"},
  };
  for (const auto& c : cases) {
    Env env;
    auto f = NewBase64DecodeFilter(env.Rt(), "p");
    ASSERT_TRUE(f);
    auto line = Line(c.line);
    EXPECT_EQ((*f)->Process(line).StopProcessing, !c.pass) << c.line;
    // A line that fails to decode keeps its original text, although it is stopped.
    EXPECT_EQ(Raw(line), c.want);
    // After one line the ratio is 1 or 0; the empty line decodes to nothing and still counts as a
    // hit.
    EXPECT_EQ(Num((*f)->Health(), "hit_ratio_last_one_hour"), c.pass ? 1 : 0);
  }
}

TEST(WorkflowDecodeFilters, DecodeWhatTheSystemProgramsWrite) {
  const std::string gzip = fq::test::FindProgram("gzip");
  const std::string base64 = fq::test::FindProgram("base64");
  FQ_REQUIRE_PEER(gzip, "gzip");
  FQ_REQUIRE_PEER(base64, "base64");
  fq::test::TempDir dir;
  const std::string path = (dir.path() / "two.gz").string();
  // The second gzip appends its own member to the file, which the gzip format allows, so a reader
  // has to go on after the first member ends. The -w0 option keeps the base64 text on one line.
  auto r = fq::test::RunShell("printf 'first ' | " + gzip + " -c > " + path + " && printf 'second' | " +
                              gzip + " -c >> " + path + " && " + base64 + " -w0 " + path);
  ASSERT_EQ(r.exit_code, 0) << r.output;

  Env env;
  auto b64 = NewBase64DecodeFilter(env.Rt(), "p");
  auto gz = NewGzipDecompressorFilter(env.Rt(), "p", true);
  ASSERT_TRUE(b64 && gz);
  auto line = Line(r.output);
  // Both filters rewrite the same line in place, so the base64 step has to come first: the gzip
  // step reads the bytes it leaves.
  ASSERT_FALSE((*b64)->Process(line).StopProcessing);
  ASSERT_FALSE((*gz)->Process(line).StopProcessing);
  EXPECT_EQ(Raw(line), "first second");
  // The count is by line, not by member: two members give one success.
  EXPECT_EQ(Num((*gz)->Health(), "success.count"), 1);

  // Required: a line that is not gzip is dropped; cut short, it is dropped too.
  auto plain = Line("plain");
  EXPECT_TRUE((*gz)->Process(plain).StopProcessing);
  // The earlier line now holds the decompressed text, so the cut one starts again from the base64
  // output.
  auto cut = Line(r.output);
  (*b64)->Process(cut);
  cut.RawData.resize(cut.RawData.size() - 4);  // the last member loses its length
  // The first member is still whole here, but its text does not save the line.
  EXPECT_TRUE((*gz)->Process(cut).StopProcessing);
  EXPECT_EQ(Num((*gz)->Health(), "error.count"), 2);
}

// Blank pieces give no child, but a piece that is kept keeps its spaces: "a; b;;" gives "a" and "
// b". A line of nothing but delimiters and blanks is still split, so it stops without leaving any
// child behind.
TEST(WorkflowSplitFilter, CutsAtTheDelimiterAndPassesUncutLines) {
  struct Case {
    std::string delimiter;
    std::string line;
    bool split;
    std::vector<std::string> children;
  } cases[] = {
      {";", "a;b;c", true, {"a", "b", "c"}},
      {";", "a; b;;", true, {"a", " b"}},
      {";", "; ;  ;", true, {}},
      {";", "no delimiter", false, {}},  // passes unchanged, a miss
      {"\n", "one record", false, {}},
      {";", "", false, {}},
  };
  for (const auto& c : cases) {
    Env env;
    auto f = NewSplitWithDelimiterFilter(env.Rt(), "p", c.delimiter);
    ASSERT_TRUE(f);
    auto line = Line(c.line);
    line.Fields = model::StringMap{{"k", "v"}};
    auto r = (*f)->Process(line);
    EXPECT_EQ(r.StopProcessing, c.split) << c.line;
    // Splitting leaves the parent's text as it was; the pieces are in MultiLog.
    EXPECT_EQ(Raw(line), c.line);
    std::vector<std::string> got;
    for (const auto& child : r.MultiLog) got.push_back(Raw(child));
    EXPECT_EQ(got, c.children) << c.line;
    // Finding the delimiter makes the hit, so "; ;  ;" counts as one even though it has no
    // children.
    EXPECT_EQ(Num((*f)->Health(), "hit_ratio_last_one_hour"), c.split ? 1 : 0);
  }
  // Children carry maps of their own.
  Env env;
  auto f = NewSplitWithDelimiterFilter(env.Rt(), "p", ";");
  auto line = Line("a;b");
  line.Fields = model::StringMap{{"k", "v"}};
  auto r = (*f)->Process(line);
  ASSERT_EQ(r.MultiLog.size(), 2u);
  (*r.MultiLog[0].Fields)["k"] = "changed";
  // With a map shared between the children this would read "changed".
  EXPECT_EQ(r.MultiLog[1].Fields->at("k"), "v");
  frame::NoOpHead head;
  ASSERT_TRUE((*f)->Start(head));
  EXPECT_TRUE(env.log->Has("p-split-with-delimiter-filter started with delimiter \";\""));
}

// The search goes on past a place that does not fit: in the second case \w+ cannot cross the dash
// of "x-y", so the level comes from the later "Info". An empty level is no match, as \w+ needs at
// least one character.
TEST(WorkflowLevelDetectors, WriteTheLevelTheFallbackOrUnknown) {
  struct Case {
    std::string pattern;
    std::string field;
    std::string fallback;
    std::string line;
    std::optional<std::string> want;  // the field's value; nullopt: not written
    std::string key;
  } cases[] = {
      {"level=(\\w+)", "", "", "level=warn x", "warn", "level"},
      {R"re("level":"(\w+)")re", "", "", R"({"level":"x-y","level":"Info"})", "Info", "level"},
      {R"re("level":"(\w+)")re", "", "", R"({"level":""})", std::nullopt, ""},
      {"(?i)warn", "sev", "", "a WaRn b", "WaRn", "sev"},
      {"(?i)warn", "", "", "nothing", std::nullopt, ""},
      {"(?i)warn", "", "INFO", "nothing", "INFO", "level"},
  };
  for (const auto& c : cases) {
    Env env;
    auto f = NewLogLevelDetector(env.Rt(), "p", c.field, c.fallback, Regex::MustCompile(c.pattern));
    ASSERT_TRUE(f);
    auto line = Line(c.line);
    EXPECT_FALSE((*f)->Process(line).StopProcessing);
    // An empty field name in the configuration stands for "level".
    const std::string field = c.field.empty() ? "level" : c.field;
    if (c.want) {
      ASSERT_TRUE(line.Fields);
      EXPECT_EQ(line.Fields->at(field), *c.want);
    } else {
      EXPECT_FALSE(line.Fields && line.Fields->contains(field));
    }
    // The key names the field that was written, also when the value is the fallback, and stays
    // empty when nothing was written.
    EXPECT_EQ(line.LogLevelKey, c.key);
  }
  Env env;
  // This detector takes no pattern, field or fallback. It writes UNKNOWN where the other one would
  // leave the field out, and it leaves LogLevelKey empty even though it has written "level".
  auto d = NewDefaultLogLevelDetector(env.Rt(), "p");
  ASSERT_TRUE(d);
  auto err = Line("an error happened");
  auto none = Line("all good");
  (*d)->Process(err);
  (*d)->Process(none);
  EXPECT_EQ(err.Fields->at("level"), "ERROR");
  EXPECT_EQ(none.Fields->at("level"), "UNKNOWN");
  EXPECT_TRUE(err.LogLevelKey.empty());
  // One of the two lines had a level, so 1/2: writing UNKNOWN is not a hit.
  EXPECT_EQ(Num((*d)->Health(), "hit_ratio_last_one_hour"), 0.5);
}

TEST(WorkflowTimeFilter, DropsLinesOlderThanTheThreshold) {
  Env env;
  model::SourceDef src;
  src.LateArrivalHandling = model::LateArrivalHandling{};
  src.LateArrivalHandling->RuleMetrics =
      model::LateArrivalHandlingOptions{.IgnoreAfter = std::chrono::minutes(5),
                                        .ReportWithOriginalTimestamp = std::nullopt};
  auto f = NewTimeFilter(env.Rt(), "p", "metric-time-filter", src);
  ASSERT_TRUE(f);
  // Before the first line the ratio has nothing to divide by and must read 0.
  EXPECT_EQ(Num((*f)->Health(), "ignore_ratio_last_one_hour"), 0);
  // The ages count back from this one reading, so the case at exactly five minutes holds only if
  // the filter sees the same time.
  const int64_t now = env.clock.Now().time_since_epoch().count();
  // Returns true when the line passes, the reverse of StopProcessing.
  auto at = [&](Duration ago) {
    auto l = Line("x");
    l.Timestamp = now - ago.count();
    return !(*f)->Process(l).StopProcessing;
  };
  EXPECT_FALSE(at(std::chrono::minutes(6)));
  EXPECT_TRUE(at(std::chrono::minutes(4)));
  EXPECT_TRUE(at(std::chrono::minutes(5)));   // exactly the threshold passes
  EXPECT_TRUE(at(-std::chrono::minutes(1)));  // from the future
  auto h = (*f)->Health();
  // One of four lines was dropped, the six-minute one: 1/4.
  EXPECT_EQ(Num(h, "ignore_ratio_last_one_hour"), 0.25);
  EXPECT_EQ(Num(h, "p-time-filter.ignore_count_10m.ten_minutes"), 1);
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 4);

  // Only patterns set: the metric filter passes all, the cluster filter applies it.
  model::SourceDef only;
  only.LateArrivalHandling = model::LateArrivalHandling{};
  only.LateArrivalHandling->Patterns =
      model::LateArrivalHandlingOptions{.IgnoreAfter = std::chrono::minutes(5),
                                        .ReportWithOriginalTimestamp = std::nullopt};
  // The third argument selects the options that apply: with the same source, this filter finds no
  // RuleMetrics and has no threshold, while the next one takes the five minutes from Patterns.
  auto metric = NewTimeFilter(env.Rt(), "m", "metric-time-filter", only);
  auto cluster = NewTimeFilter(env.Rt(), "c", "cluster-time-filer", only);
  auto old = Line("x");
  old.Timestamp = now - Duration(std::chrono::hours(1)).count();
  // Each filter gets a line of its own, copied before either has worked on it.
  auto old2 = old.Copy();
  EXPECT_FALSE((*metric)->Process(old).StopProcessing);
  EXPECT_TRUE((*cluster)->Process(old2).StopProcessing);
}

// A plain path replaces the line with the value: a string loses its quotes, an object or number
// becomes its JSON text. A path with [*] stops the line and gives a child for each element that
// has the value, so {"x":1} is passed over. An escaped dot belongs to the key.
TEST(WorkflowJSONFieldExtractor, ReplacesOrSplitsByPath) {
  struct Case {
    std::string path;
    std::string line;
    bool keep;
    bool stop;
    std::vector<std::string> want;  // the line, or the children with "*"
  } cases[] = {
      {"message", R"({"message":"hello","level":"info"})", false, false, {"hello"}},
      {"message", R"({"message":{"a":1}})", false, false, {R"({"a":1})"}},
      {"message", R"({"message":7})", false, false, {"7"}},
      {"items[*].id", R"({"items":[{"id":"a"},{"x":1},{"id":"b"}]})", false, true, {"a", "b"}},
      {"items[*]", R"({"items":[]})", false, true, {}},
      {"missing", R"({"a":1})", true, false, {R"({"a":1})"}},
      {"missing", R"({"a":1})", false, true, {}},
      {R"(a\.b)", R"({"a.b":"dot"})", false, false, {"dot"}},
      {"a", "not json", false, true, {}},
  };
  for (const auto& c : cases) {
    Env env;
    auto f = NewJSONFieldExtractor(env.Rt(), "p", c.path, c.keep);
    ASSERT_TRUE(f);
    auto line = Line(c.line);
    auto r = (*f)->Process(line);
    EXPECT_EQ(r.StopProcessing, c.stop) << c.path << " " << c.line;
    std::vector<std::string> got;
    if (r.StopProcessing) {
      for (const auto& child : r.MultiLog) got.push_back(Raw(child));
    } else {
      got.push_back(Raw(line));
    }
    EXPECT_EQ(got, c.want) << c.path << " " << c.line;
    // Stopping without a child is an error, which includes the empty array. A line let through by
    // keep has failed as well, so it adds to the same count.
    const bool failed = c.stop && c.want.empty();
    const bool kept = c.keep && c.path == "missing";
    EXPECT_EQ(Num((*f)->Health(), "error.count"), failed || kept ? 1 : 0) << c.path;
  }
}

TEST(WorkflowDropJSONFieldsFilter, DropsPathsAndStopsLinesThatAreNotJSON) {
  Env env;
  // Listing "a" twice does no harm, and "list.0" removes an element by its index.
  auto f = NewDropJSONFieldsFilter(env.Rt(), "p", {"a", "b.c", "a", "list.0"});
  ASSERT_TRUE(f);
  auto line = Line(R"({"a":1, "b":{"c":2,"d":3}, "list":[1,2.50]})");
  EXPECT_FALSE((*f)->Process(line).StopProcessing);
  // The line is written anew without its spaces, but numbers keep their text: 2.50 does not become
  // 2.5.
  EXPECT_EQ(Raw(line), R"({"b":{"d":3},"list":[2.50]})");
  // A line with none of the paths passes unchanged and counts as a success.
  auto other = Line(R"({"x":1})");
  EXPECT_FALSE((*f)->Process(other).StopProcessing);
  EXPECT_EQ(Raw(other), R"({"x":1})");
  auto bad = Line("not json");
  EXPECT_TRUE((*f)->Process(bad).StopProcessing);
  // A hundred arrays opened and not closed: the line must end as an ordinary error, like the plain
  // text before it.
  std::string deep(100, '[');
  auto nested = Line(deep);
  EXPECT_TRUE((*f)->Process(nested).StopProcessing);
  auto h = (*f)->Health();
  EXPECT_EQ(Num(h, "error.count"), 2);
  EXPECT_EQ(Num(h, "success.count"), 2);
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 4);
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "json_field_extractor");
}

}  // namespace
}  // namespace fq::workflow::filters::test

namespace fq::workflow::filters::test {
namespace {

// Keeps the order of the entries, which matters because the first path that holds a string
// decides.
std::shared_ptr<model::TimestampFilterConfig> FromJSON(
    std::vector<std::pair<std::string, std::string>> entries) {
  auto cfg = std::make_shared<model::TimestampFilterConfig>();
  for (auto& [path, format] : entries) {
    auto e = std::make_shared<model::TimestampFilterFromJSON>();
    e->Path = path;
    e->Format = format;
    // The split form keeps an escaped dot inside its key, so a\.b is the one key "a.b" and not b
    // within a.
    e->FieldPaths = model::SplitFieldPath(path);
    cfg->FromJSON.push_back(e);
  }
  return cfg;
}

TEST(WorkflowTimestampFilter, ReadsTheTimeFromTheGroupOrTheFirstJSONString) {
  // 2024-05-01 10:00:00 UTC in nanoseconds. A time without a zone is read as UTC, and
  // 12:00:00+02:00 is the same moment.
  constexpr int64_t kMay1 = 1714557600LL * 1'000'000'000;
  auto text = std::make_shared<model::TimestampFilterConfig>();
  // The pattern needs a space after the second word, so "nothing here" does not match and is a
  // miss. "2024-05-01 xx:00:00 " does match and then fails to parse, which is an error.
  text->Pattern = Regex::MustCompile(R"(^(\S+ \S+) )");
  // Layouts spell out the reference time 2006-01-02 15:04:05, as in Go.
  text->Format = "2006-01-02 15:04:05";
  auto nogroup = std::make_shared<model::TimestampFilterConfig>();
  nogroup->Pattern = Regex::MustCompile(R"(^\S+)");
  nogroup->Format = "2006-01-02";
  // A number under "missing" is passed over and the next path is tried; a string there settles the
  // matter, even if it does not parse.
  auto json = FromJSON({{"missing", "2006"}, {"a\\.b", "2006-01-02T15:04:05Z07:00"}});
  struct Case {
    std::shared_ptr<model::TimestampFilterConfig> cfg;
    std::string line;
    int64_t want;  // the line's timestamp afterwards (it starts at 7)
    int errors;
    int hits;
  } cases[] = {
      {text, "2024-05-01 10:00:00 hello", kMay1, 0, 1},
      {text, "nothing here", 7, 0, 0},
      {text, "2024-05-01 xx:00:00 hello", 7, 1, 0},
      {nogroup, "2024-05-01 x", 7, 0, 0},  // no group to read: a miss
      {json, R"({"a.b":"2024-05-01T10:00:00Z"})", kMay1, 0, 1},
      {json, R"({"missing":5,"a.b":"2024-05-01T12:00:00+02:00"})", kMay1, 0, 1},
      {json, R"({"missing":"bad","a.b":"2024-05-01T10:00:00Z"})", 7, 1, 0},  // first decides
      {json, R"({"a.b":5})", 7, 0, 0},
      {json, "not json", 7, 1, 0},
  };
  for (const auto& c : cases) {
    Env env;
    auto f = NewTimestampFilter(env.Rt(), "p", c.cfg);
    ASSERT_TRUE(f);
    auto line = Line(c.line);
    // No case parses to 7, so finding it afterwards means that the filter left the timestamp
    // alone.
    line.Timestamp = 7;
    // Misses and errors let the line through as well; this filter drops none of these lines.
    EXPECT_FALSE((*f)->Process(line).StopProcessing);
    EXPECT_EQ(line.Timestamp, c.want) << c.line;
    auto h = (*f)->Health();
    EXPECT_EQ(Num(h, "error.count"), c.errors) << c.line;
    EXPECT_EQ(Num(h, "hit_ratio"), c.hits) << c.line;
    EXPECT_EQ(Num(h, "num_logs_processed_count"), 1);
    if (c.errors) {
      EXPECT_NE(h.Metrics.Find("last_error")->AsText()->find("p-timestamp-filter"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace fq::workflow::filters::test
