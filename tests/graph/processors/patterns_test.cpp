// Log-level detection, masking and regex filtering of log lines.
#include "fq/graph/processors/patterns/patterns.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/text/mask.h"
#include "fq/text/mask_patterns.h"
#include "graph/processors/fixture.h"
#include "support/repeatable_random.h"

namespace fq::graph::processors::patterns {
namespace {

RegexPtr Re(std::string_view pattern) {
  auto re = Regex::Compile(pattern);
  EXPECT_TRUE(re) << pattern;
  return re ? *re : nullptr;
}

std::string Field(item::Item& item, std::string_view key) {
  auto* v = item.GetData()->Find(key);
  return v && v->AsText() ? std::string(*v->AsText()) : "<none>";
}

std::string InternalField(testing::ProcessorRun& run, item::Item& item, std::string_view key) {
  auto log = run.factory->NewLogItem(item);
  if (!log) return "<not a log>";
  auto v = (*log)->GetInternalFieldsValue(key);
  return v ? std::string(*v) : "<none>";
}

TEST(LogLevelDetector, WritesTheLevelOrTheFallback) {
  struct Case {
    std::string name;
    std::string pattern, field, fallback, raw;
    std::string error;  // "" when it passes
    std::string key, level;
    double hits, misses;
  };
  const Case cases[] = {
      {"group", R"(\b(ERROR|WARN|INFO)\b)", "", "", "12:00 ERROR disk full", "", "level", "ERROR",
       1, 0},
      {"named field", R"(\b(ERROR|WARN|INFO)\b)", "severity", "", "x WARN y", "", "severity",
       "WARN", 1, 0},
      {"whole match", R"(level=\w+)", "", "", "a level=debug b", "", "level", "level=debug", 1, 0},
      {"fallback", R"(\b(ERROR)\b)", "", "unknown", "all good", "", "level", "unknown", 0, 1},
      {"no match", R"(\b(ERROR)\b)", "", "", "all good",
       "failed to match log level pattern to the raw log", "<none>", "<none>", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessorRun run;
    auto p = NewDetector(run.View(), "lvl", c.field, c.fallback, Re(c.pattern));
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Name(), "lvl-log-level-detector");
    auto item = run.Log(c.raw);
    auto r = (*p)->Process(Background(), *item);
    EXPECT_EQ(r.Err() ? r.Err()->message() : "", c.error);
    const std::string field = c.field.empty() ? "level" : c.field;
    EXPECT_EQ(Field(*item, "__log_level_key"), c.key);
    EXPECT_EQ(Field(*item, field), c.level);
    EXPECT_EQ(InternalField(run, *item, field), c.level);
    EXPECT_EQ((*p)->Count(frame::kHitCount), c.hits);
    EXPECT_EQ((*p)->Count(frame::kMissCount), c.misses);
    EXPECT_EQ((*p)->Health().Metrics.Find(frame::kLastErrorKey), nullptr);
  }
}

// A level of every length, up to past what the detector copies on its stack, written whole:
// each byte of the word tells where it came from, so a copy that misses or repeats a byte shows.
TEST(LogLevelDetector, WritesLevelsOfEveryLength) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (const std::string pattern : {R"(l=(\w+))", R"(\bl=(\w*))"}) {
    testing::ProcessorRun run;
    auto p = NewDetector(run.View(), "lvl", "", "", Re(pattern));
    ASSERT_TRUE(p);
    for (size_t n = pattern.find('*') != std::string::npos ? 0 : 1; n <= 40; ++n) {
      const std::string level = letters.substr(0, n);
      SCOPED_TRACE(pattern + " " + level);
      auto item = run.Log("x l=" + level + " y");
      auto r = (*p)->Process(Background(), *item);
      ASSERT_FALSE(r.Err());
      EXPECT_EQ(Field(*item, "level"), level);
      EXPECT_EQ(InternalField(run, *item, "level"), level);
    }
  }
}

// The detector's writes leave every item as the three item writes they stand for leave it:
// fresh lines with and without fields, data maps that already hold the keys (the fields map as
// a text map or as something else), fields named like the other two keys, and the fallback.
TEST(LogLevelDetector, WritesAsTheItemsOwnUpdates) {
  struct Setup {
    std::string name;
    TextMap fields;
    std::vector<std::pair<std::string, Value>> before;  // set on the item first
  };
  const Setup setups[] = {
      {"fresh", {}, {}},
      {"with fields", {{"app", "web"}, {"zone", "a"}}, {}},
      {"fields as text map", {{"app", "web"}}, {{"__fields", Value(TextMap{{"level", "old"}})}}},
      {"fields as text", {}, {{"__fields", Value("not a map")}}},
      {"level already there", {}, {{"level", Value::Int64(3)}, {"__log_level_key", Value("x")}}},
      {"many keys", {}, {{"a", Value(1.0)}, {"b", Value("b")}, {"zz", Value(true)}}},
  };
  const std::string field_names[] = {"",      "severity", "__fields", "__log_level_key", "_raw",
                                     "a",     "_fq",      "_type",    "_timestamp",      "~",
                                     "_raw0", "__"};
  testing::ProcessorRun run;
  for (const auto& setup : setups) {
    for (const auto& field : field_names) {
      for (const std::string raw : {"x WARN y l=WARN", "nothing here"}) {
        for (const char* pattern : {R"(\b(WARN)\b)", R"(l=(\w+))"}) {
          SCOPED_TRACE(setup.name + " / " + field + " / " + raw + " / " + pattern);
          auto make = [&] {
            auto item = run.factory->CreateLogItem(Value(ValueMap{{"host", Value("h")}}), raw,
                                                   setup.fields);
            for (const auto& [k, v] : setup.before) item->GetData()->Set(k, v);
            item->SetTimestamp(1'700'000'000'000);  // the same for both, whenever they are made
            return item;
          };
          auto p = NewDetector(run.View(), "lvl", field, "unknown", Re(pattern));
          ASSERT_TRUE(p);
          auto got = make();
          (*p)->Process(Background(), *got);
          auto want = make();
          want->Size();  // counted before the writes, as the detector's reading counts it
          const std::string key = field.empty() ? "level" : field;
          const std::string level = raw == "x WARN y l=WARN" ? "WARN" : "unknown";
          want->UpdateLogLevelKey(key);
          want->UpdateInternalFieldsValue(key, level);
          want->GetData()->Set(key, Value(level));
          EXPECT_EQ(*got->GetData(), *want->GetData());
          EXPECT_EQ(got->Size().FullBytes(), want->Size().FullBytes());
        }
      }
    }
  }
}

// A fresh line's map as the detector leaves it takes the writes that follow as the item's own
// map does: a second level under another field, a new raw line (short lines held inline, long
// ones on the heap) and a key of its own, with the sizes counted alike.
TEST(LogLevelDetector, FreshLineMapTakesLaterWrites) {
  testing::ProcessorRun run;
  auto first = NewDetector(run.View(), "lvl", "", "unknown", Re(R"(l=(\w+))"));
  auto second = NewDetector(run.View(), "sev", "severity", "none", Re(R"(s=(\w+))"));
  ASSERT_TRUE(first && second);
  const std::string long_tail(200, 'x');
  const std::string raws[] = {"l=WARN", "s=E l=INFO", "nothing", "l=INFO s=X " + long_tail};
  for (const std::string& raw : raws) {
    for (const std::string next : {"short", "a replacement line longer than the inline room"}) {
      SCOPED_TRACE(raw + " / " + next);
      auto make = [&] {
        auto item = run.factory->CreateLogItem(Value(ValueMap{{"host", Value("h")}}), raw, {});
        item->SetTimestamp(1'700'000'000'000);
        return item;
      };
      auto got = make();
      ASSERT_FALSE((*first)->Process(Background(), *got).Err());
      ASSERT_FALSE((*second)->Process(Background(), *got).Err());
      got->UpdateRaw(next);
      got->Set("extra", Value("e"));
      auto want = make();
      want->Size();  // counted before the writes, as the detector's reading counts it
      auto level = [&](std::string_view key, std::string_view prefix, std::string_view fallback) {
        const size_t at = raw.find(prefix);
        std::string l(fallback);
        if (at != std::string::npos) {
          const size_t b = at + prefix.size();
          l = raw.substr(b, raw.find(' ', b) == std::string::npos ? std::string::npos
                                                                  : raw.find(' ', b) - b);
        }
        want->UpdateLogLevelKey(key);
        want->UpdateInternalFieldsValue(key, l);
        want->GetData()->Set(key, Value(l));
      };
      level("level", "l=", "unknown");
      level("severity", "s=", "none");
      want->UpdateRaw(next);
      want->Set("extra", Value("e"));
      EXPECT_EQ(*got->GetData(), *want->GetData());
      EXPECT_EQ(got->Size().FullBytes(), want->Size().FullBytes());
      EXPECT_EQ(got->Size().RawBytes(), want->Size().RawBytes());
      EXPECT_EQ(*got->DeepCopy()->GetData(), *want->GetData());
    }
  }
}

// A line item that still holds its values (fresh, a copy of one, its taken contents) gets its
// map made once by the detector: the same map and sizes as the item's own updates leave, and it
// takes the writes that follow alike. Short lines are held inline, long ones on the heap. Field
// names on both sides of the line's keys (a name sorting after them takes a shorter way), and
// every name of up to three bytes of "_atz~".
TEST(LogLevelDetector, LineHoldingItsValuesAsTheItemsOwnUpdates) {
  testing::ProcessorRun run;
  std::vector<std::string> field_names = {"",     "severity", "__fields", "__log_level_key",
                                          "_raw", "_fq",      "a",        "~",
                                          "_typ", "_type0",   "_level",   "Level"};
  std::vector<std::string> shorter = {""};
  for (int len = 1; len <= 3; ++len) {
    std::vector<std::string> names;
    for (const auto& prefix : shorter) {
      for (char c : std::string_view("_atz~")) names.push_back(prefix + c);
    }
    field_names.insert(field_names.end(), names.begin(), names.end());
    shorter = std::move(names);
  }
  const std::string raws[] = {"l=WARN", "nothing", "a longer line l=ERROR than the inline room"};
  const Value source(ValueMap{{"host", Value("h")}});
  using Make = std::function<std::unique_ptr<item::Item>(std::unique_ptr<item::Item>)>;
  const std::pair<std::string, Make> kinds[] = {
      {"fresh", [](std::unique_ptr<item::Item> it) { return it; }},
      {"copy", [](std::unique_ptr<item::Item> it) { return it->DeepCopy(); }},
      {"taken", [](std::unique_ptr<item::Item> it) { return it->TakeContents(); }},
  };
  for (const auto& field : field_names) {
    auto p = NewDetector(run.View(), "lvl", field, "unknown", Re(R"(l=(\w+))"));
    ASSERT_TRUE(p);
    const std::string key = field.empty() ? "level" : field;
    for (const auto& raw : raws) {
      for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(field + " / " + raw + " / " + kind);
        auto fresh = [&] {
          return run.factory->CreateLogItemWithTime(source, raw, {}, run.clock.Now());
        };
        auto got = make(fresh());
        ASSERT_TRUE(static_cast<item::LogItem&>(*got).HoldsLineParts());
        ASSERT_FALSE((*p)->Process(Background(), *got).Err());
        EXPECT_FALSE(static_cast<item::LogItem&>(*got).HoldsLineParts());
        auto want = fresh();
        want->Size();  // counted before the writes, as the detector's reading counts it
        const size_t at = raw.find("l=");
        const std::string level =
            at == std::string::npos ? "unknown" : raw.substr(at + 2, raw.find(' ', at) - at - 2);
        want->UpdateLogLevelKey(key);
        want->UpdateInternalFieldsValue(key, level);
        want->GetData()->Set(key, Value(level));
        EXPECT_EQ(*got->GetData(), *want->GetData());
        EXPECT_EQ(got->Size().FullBytes(), want->Size().FullBytes());
        EXPECT_EQ(got->Size().RawBytes(), want->Size().RawBytes());
        for (item::LogItem* it : {&static_cast<item::LogItem&>(*got), want.get()}) {
          it->UpdateRaw("a replacement line longer than the inline room");
          it->Set("extra", Value("e"));
        }
        EXPECT_EQ(*got->GetData(), *want->GetData());
        EXPECT_EQ(got->Size().FullBytes(), want->Size().FullBytes());
        EXPECT_EQ(*got->DeepCopy()->GetData(), *want->GetData());
      }
    }
  }
}

// Items of the same level may share their fields map: each still reads its own level, more
// levels than are kept (and a long one) come out right, and a change of one item's fields is
// seen by no other item.
TEST(LogLevelDetector, FieldsMapsOfTheSameLevelStayApart) {
  testing::ProcessorRun run;
  auto p = NewDetector(run.View(), "lvl", "", "", Re(R"(l=(\w+))"));
  ASSERT_TRUE(p);
  const std::string long_level(40, 'W');
  std::vector<std::string> levels;
  for (int round = 0; round < 3; ++round) {
    for (const char* l : {"INFO", "WARN", "ERROR", "DEBUG", "TRACE", "FATAL", "INFO", "X"}) {
      levels.push_back(l);
    }
    levels.push_back(long_level);
  }
  std::vector<std::unique_ptr<item::Item>> items;
  for (const auto& level : levels) {
    items.push_back(run.Log("x l=" + level + " y"));
    ASSERT_FALSE((*p)->Process(Background(), *items.back()).Err());
  }
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(levels[i]);
    auto* fields = items[i]->GetData()->Find("__fields");
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(*fields, Value(TextMap{{"level", levels[i]}}));
  }
  // The first and the seventh line are both INFO: a write to the first's fields map and a
  // level detected again for the second leave the other as it was.
  auto first = run.factory->NewLogItem(*items[0]);
  ASSERT_TRUE(first);
  (*first)->UpdateInternalFieldsValue("app", "web");
  (*first)->UpdateInternalFieldsValue("level", "changed");
  EXPECT_EQ(*items[6]->GetData()->Find("__fields"), Value(TextMap{{"level", "INFO"}}));
  EXPECT_EQ(*items[0]->GetData()->Find("__fields"),
            Value(TextMap{{"app", "web"}, {"level", "changed"}}));
  auto again = run.Log("x l=INFO y");
  ASSERT_FALSE((*p)->Process(Background(), *again).Err());
  EXPECT_EQ(*again->GetData()->Find("__fields"), Value(TextMap{{"level", "INFO"}}));
}

TEST(LogLevelDetector, UncountedPaths) {
  testing::ProcessorRun run;
  auto p = NewDetector(run.View(), "lvl", "", "", Re("(E)"));
  ASSERT_TRUE(p);
  auto metric = run.Metric();
  auto r = (*p)->Process(Background(), *metric);
  EXPECT_TRUE(r.ShouldStop());
  EXPECT_FALSE(r.Err());
  auto no_raw = run.Log(std::nullopt);
  r = (*p)->Process(Background(), *no_raw);
  EXPECT_EQ(r.Err()->message(), "failed to get raw data");
  EXPECT_EQ((*p)->Count(frame::kMissCount), 0);
}

TEST(Mask, HidesEveryMatchWhereItWasFound) {
  const auto& card = text::PredefinedMaskPatterns().at("credit_card");
  struct Case {
    std::string name;
    RegexPtr re;
    std::optional<std::string> mask;
    std::vector<CaptureGroupMask> groups;
    MaskValidation validate;
    std::string raw, want;
  };
  const Case cases[] = {
      {"default mask", Re(R"(\d+)"), std::nullopt, {}, nullptr, "a 12 b 345", "a ****** b ******"},
      {"empty mask removes", Re(R"(\d+)"), "", {}, nullptr, "a 12 b 345", "a  b "},
      // The match itself is masked, not an earlier occurrence of the same digits.
      {"by position", Re(R"(\b\d{4}\b)"), std::nullopt, {}, nullptr, "12345 1234", "12345 ******"},
      {"same text twice", Re("ab"), "X", {}, nullptr, "ab-ab", "X-X"},
      {"card fails checksum",
       card.Pattern,
       std::nullopt,
       {},
       card.Validate,
       "pay 4111111111111112 now",
       "pay 4111111111111112 now"},
      {"card passes checksum",
       card.Pattern,
       std::nullopt,
       {},
       card.Validate,
       "pay 4111111111111111 now",
       "pay ****** now"},
      {"groups",
       Re(R"(user=(?P<user>\w+))"),
       std::nullopt,
       {{"user", "<u>"}},
       nullptr,
       "user=alice did x; user=bob did y",
       "user=<u> did x; user=<u> did y"},
      {"unknown group name is ignored",
       Re(R"(id=(?P<id>\d+))"),
       std::nullopt,
       {{"nope", "?"}, {"", "?"}},
       nullptr,
       "id=7",
       "******"},
      {"optional group",
       Re(R"(k(?P<v>=\d+)?)"),
       std::nullopt,
       {{"v", "=#"}},
       nullptr,
       "k=1 k",
       "k=# k"},
      {"nested groups",
       Re(R"((?P<outer>a(?P<inner>b)))"),
       std::nullopt,
       {{"outer", "O"}, {"inner", "I"}},
       nullptr,
       "xaby",
       "xOy"},
      {"empty matches", Re("x*"), "-", {}, nullptr, "ab", "-a-b-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessorRun run;
    auto p = NewMaskProcessor(run.View(), "m", c.re, c.mask, c.groups, c.validate);
    ASSERT_TRUE(p);
    auto item = run.Log(c.raw);
    auto r = (*p)->Process(Background(), *item);
    EXPECT_FALSE(r.Err());
    EXPECT_FALSE(r.ShouldStop());
    EXPECT_EQ(run.Raw(*item), c.want);
  }
}

// Over generated lines a mask leaves the line and its sizes as writing the masked line anew
// would (the masking engine's line, UpdateRaw): on a line the item holds alone, which is
// rewritten where it lies when no match is shorter than the mask, and on one a copy shares,
// which the copy keeps as it was; with masks shorter than, as long as and longer than a match.
TEST(Mask, MasksWhereTheLineLiesAsWhenWrittenAnew) {
  const auto& card = text::PredefinedMaskPatterns().at("credit_card");
  const auto& phone = text::PredefinedMaskPatterns().at("us_phone_dash");
  struct Case {
    RegexPtr re;
    MaskValidation validate;
  };
  const Case cases[] = {
      {card.Pattern, card.Validate}, {phone.Pattern, nullptr}, {Re("a+|bc"), nullptr}};
  const std::optional<std::string> masks[] = {std::nullopt, "", "#", "############",
                                              "<a much longer mask than any match>"};
  const std::string pieces[] = {"x",
                                "a",
                                "aa",
                                "bc",
                                " ",
                                "12",
                                "-",
                                "4111111111111111",
                                "4111111111111112",
                                "555-123-4567",
                                "(555) 123-4567",
                                "xxxxxxxxxxxxxxxxxxxxxxxxx"};
  fq::test::RepeatableRandom next(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.re->Pattern());
    for (const auto& mask : masks) {
      SCOPED_TRACE(mask.value_or("<default>"));
      testing::ProcessorRun run;
      auto p = NewMaskProcessor(run.View(), "m", c.re, mask, {}, c.validate);
      ASSERT_TRUE(p);
      const text::Masker masker(c.re, mask, {}, c.validate);
      for (int round = 0; round < 150; ++round) {
        std::string line;
        for (size_t k = next() % 12; k > 0; --k) line += pieces[next() % std::size(pieces)];
        SCOPED_TRACE(line);
        const std::string masked = masker.Mask(line);
        for (const bool shared : {false, true}) {
          SCOPED_TRACE(shared ? "shared" : "alone");
          auto item = run.Log(line);
          auto copy = shared ? item->DeepCopy() : nullptr;
          auto want = run.Log(line);
          auto want_log = run.factory->NewLogItem(*want);
          ASSERT_TRUE(want_log);
          if (masked != line) (*want_log)->UpdateRaw(masked);
          auto r = (*p)->Process(Background(), *item);
          EXPECT_FALSE(r.Err());
          EXPECT_EQ(run.Raw(*item), masked);
          EXPECT_EQ(item->Size().Raw().Bytes(), want->Size().Raw().Bytes());
          EXPECT_EQ(item->Size().Full().Bytes(), want->Size().Full().Bytes());
          if (copy != nullptr) {
            EXPECT_EQ(run.Raw(*copy), line);
          }
        }
      }
    }
  }
}

TEST(Mask, CountsEveryAcceptedItem) {
  testing::ProcessorRun run;
  auto p = NewMaskProcessor(run.View(), "m", Re("x"), std::nullopt, {}, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "m-mask-processor");
  auto no_raw = run.Log(std::nullopt);
  EXPECT_EQ((*p)->Process(Background(), *no_raw).Err()->message(), "failed to get raw data");
  auto metric = run.Metric();
  EXPECT_TRUE((*p)->Process(Background(), *metric).ShouldStop());
  auto h = (*p)->Health();
  EXPECT_EQ(*h.Metrics.Find("component"), Value("mask_filter"));
  EXPECT_EQ(*h.Metrics.Find(frame::kProcessedKey), Value(1.0));
  EXPECT_EQ(h.Metrics.Find(frame::kRatioKey), nullptr);
  EXPECT_EQ(h.Metrics.Find(frame::kLastErrorKey), nullptr);
}

TEST(RegexFilter, PassesOrDropsByMatch) {
  struct Case {
    std::string name;
    FilterOptions options;
    std::string raw;
    ValueMap fields;
    bool stop;
    std::string error;
    double hits, misses;
  };
  const Case cases[] = {
      {"match", {}, "an error here", {}, false, "", 1, 0},
      {"no match", {}, "all fine", {}, true, "", 0, 1},
      {"negate match", {.negate = true, .field_path = ""}, "an error here", {}, true, "", 0, 1},
      {"negate no match", {.negate = true, .field_path = ""}, "all fine", {}, false, "", 1, 0},
      {"field",
       {.negate = false, .field_path = "msg"},
       "fine",
       {{"msg", Value("an error")}},
       false,
       "",
       1,
       0},
      {"nested field",
       {.negate = false, .field_path = "a.b"},
       "fine",
       {{"a", Value(ValueMap{{"b", Value("error!")}})}},
       false,
       "",
       1,
       0},
      {"numeric field",
       {.negate = false, .field_path = "code"},
       "error",
       {{"code", Value::Int64(5)}},
       true,
       "failed to get field with key: code",
       0,
       0},
      {"missing field",
       {.negate = false, .field_path = "nope"},
       "error",
       {},
       true,
       "failed to get field with key: nope",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessorRun run;
    auto pm = text::patterns::NewPatternManager("error");
    ASSERT_TRUE(pm);
    auto p = NewFilter(run.View(), "f", *pm, c.options);
    ASSERT_TRUE(p);
    auto item = run.Log(c.raw);
    for (const auto& [k, v] : c.fields) item->GetData()->Set(k, v);
    auto r = (*p)->Process(Background(), *item);
    EXPECT_EQ(r.ShouldStop(), c.stop);
    EXPECT_EQ(r.Err() ? r.Err()->message() : "", c.error);
    auto h = (*p)->Health();
    EXPECT_EQ(*h.Metrics.Find("hit_count"), Value(c.hits));
    EXPECT_EQ(*h.Metrics.Find("miss_count"), Value(c.misses));
  }
}

}  // namespace
}  // namespace fq::graph::processors::patterns
