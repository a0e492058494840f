/*
 * Checks helpers for nested Value maps and two map types meant for use across threads. Flattening
 * turns nested data into keyed text, and the path helpers write and look up a value by a list of
 * keys. CopyOnWriteMap hands out snapshots that later updates do not touch. The concurrent map
 * tests follow values through writes, copies and moves, with special attention to one flag key,
 * and then race its first writes.
 */
#include "fq/base/maps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/utils.h"

namespace fq {
namespace {

// Map keys and list positions are joined into one path, so the second label lands under
// "k8s.labels.1". Empty maps and lists produce no entry at all, but a null value does and reads
// "<nil>".
TEST(FlattenAnyToString, FlattensNestedMapsAndLists) {
  ValueMap m{{"k8s", Value(ValueMap{{"pod", Value(ValueMap{{"name", Value("p")}})},
                                    {"labels", Value(ValueList{Value("a"), Value::Int(2)})},
                                    {"empty", Value(ValueMap{})},
                                    {"none", Value(ValueList{})}})},
             {"n", Value(1e6)},
             {"x", Value()},
             {"tm", Value(TextMap{{"a", "b"}})},
             {"tl", Value(TextList{"u", "v"})}};
  TextMap want{{"k8s.pod.name", "p"}, {"k8s.labels.0", "a"}, {"k8s.labels.1", "2"}, {"n", "1e+06"},
               {"x", "<nil>"},        {"tm.a", "b"},         {"tl.0", "u"},         {"tl.1", "v"}};
  EXPECT_EQ(mapext::FlattenAnyToString(m, "."), want);
  EXPECT_TRUE(mapext::FlattenAnyToString(ValueMap{}, ".").empty());
}

TEST(NestedMap, AddsAndReadsPaths) {
  ValueMap m;
  mapext::AddNestedKeyToMap(m, {"source", "type"}, Value("file"));
  // The second write has to go into the "source" map made by the first, keeping "type". An empty
  // path, as in the next call, changes nothing.
  mapext::AddNestedKeyToMap(m, {"source", "name"}, Value("a.log"));
  mapext::AddNestedKeyToMap(m, {}, Value("ignored"));
  EXPECT_EQ(Value(m).String(), "map[source:map[name:a.log type:file]]");

  // A non-map on the way leaves the map unchanged.
  mapext::AddNestedKeyToMap(m, {"source", "type", "deeper"}, Value::Int(1));
  EXPECT_EQ(*mapext::GetValueFromNestedMap(m, {"source", "type"}), Value("file"));

  // Lookup returns a pointer, null when the path is empty, a key is missing, or the path continues
  // beyond a value that is not a map: "b" holds 1, so "c" cannot be reached.
  ValueMap ab{{"a", Value(ValueMap{{"b", Value::Int(1)}})}};
  EXPECT_EQ(*mapext::GetValueFromNestedMap(ab, {"a", "b"}), Value::Int(1));
  EXPECT_EQ(mapext::GetValueFromNestedMap(ab, {"a", "c"}), nullptr);
  EXPECT_EQ(mapext::GetValueFromNestedMap(ab, {}), nullptr);
  EXPECT_EQ(mapext::GetValueFromNestedMap(ab, {"a", "b", "c"}), nullptr);
}

TEST(CopyOnWriteMap, ReadersKeepTheirSnapshot) {
  mapext::CopyOnWriteMap<std::string> m;
  m.Set("a", "1");
  auto before = m.GetMap();
  // This merges into the current entries and does not replace them, which is why "a" is still
  // found afterwards.
  m.SetAllFromMap({{"b", "2"}});
  EXPECT_FALSE(before->contains("b"));
  auto after = m.GetMap();
  EXPECT_EQ(after->at("a"), "1");
  EXPECT_EQ(after->at("b"), "2");
}

TEST(CopyOnWriteMap, ConcurrentUpdatesLoseNothing) {
  mapext::CopyOnWriteMap<std::vector<int>> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each update must read, change and publish as one step. If two threads could start from the
      // same snapshot, one push would be lost and the total would fall short of 4 * 200 = 800.
      for (int i = 0; i < 200; ++i) m.Update([&](auto& map) { map["k"].push_back(t * 1000 + i); });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.GetMap()->at("k").size(), 800u);
}

// No map and an empty map are different answers, and the copy has to keep them apart.
TEST(CopyStringToAnyMap, KeepsAbsentAbsent) {
  std::optional<std::unordered_map<std::string, std::string>> none;
  EXPECT_FALSE(mapext::CopyStringToAnyMap(none).has_value());
  auto empty = std::make_optional(std::unordered_map<std::string, std::string>{});
  auto copy = mapext::CopyStringToAnyMap(empty);
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(copy->empty());
}

TEST(ConcurrentMap, NullReadsAsAbsentAndCopiesAreIndependent) {
  concurrent::Map m;
  m.Set("a", Value::Int(1));
  // Storing a null value makes the key read as absent, and the listing below leaves it out as
  // well.
  m.Set("gone", Value());
  EXPECT_EQ(m.Get("a"), Value::Int(1));
  EXPECT_FALSE(m.Get("gone").has_value());
  EXPECT_FALSE(m.Get("missing").has_value());
  EXPECT_EQ(m.GetUnderlyingMap(), (ValueMap{{"a", Value::Int(1)}}));
  concurrent::Map copy = m.Copy();
  m.Set("b", Value::Int(2));
  EXPECT_FALSE(copy.Get("b").has_value());

  concurrent::Map moved_from;
  concurrent::Map target = std::move(moved_from);
  moved_from.Set("x", Value::Int(1));  // holds nothing: writes are ignored
  EXPECT_FALSE(moved_from.Get("x").has_value());
  EXPECT_TRUE(moved_from.Copy().GetUnderlyingMap().empty());
}

// The sharing flag's boolean is held apart from the entries; whatever was written last under
// the key (by Set, or a boolean by SetShared) is what every read, listing, copy and move gives,
// exactly once.
TEST(ConcurrentMap, SharedFlagReadsAsTheLastWrite) {
  const std::string key(concurrent::kSharedFlag);
  struct Case {
    const char* name;
    std::vector<Value> writes;  // under kSharedFlag, in order
    std::optional<Value> want;  // what Get gives
  };
  const std::vector<Case> cases = {
      {"never written", {}, std::nullopt},
      {"true", {Value(true)}, Value(true)},
      {"true then false", {Value(true), Value(false)}, Value(false)},
      {"text then true", {Value("x"), Value(true)}, Value(true)},
      {"true then text", {Value(true), Value("x")}, Value("x")},
      {"true then null", {Value(true), Value()}, std::nullopt},
      {"false then text then true", {Value(false), Value("x"), Value(true)}, Value(true)},
  };
  for (const auto& c : cases) {
    // Each sequence runs twice, with booleans written through Set and then through SetShared, and
    // both must end alike. Text and null go through Set either way.
    for (const bool by_mark : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_mark ? ", booleans by SetShared" : ""));
      concurrent::Map m;
      m.Set("other", Value::Int(7));
      for (const auto& w : c.writes) {
        if (by_mark && w.IsBool()) {
          m.SetShared(*w.AsBool());
        } else {
          m.Set(key, w);
        }
      }
      ValueMap::Entries entries{{"other", Value::Int(7)}};
      // The flag is expected in the listing once, and not at all when the last write was null or
      // there was none.
      if (c.want) entries.emplace_back(key, *c.want);
      const ValueMap want_all(std::move(entries));
      EXPECT_EQ(m.Get(key), c.want);
      // GetBool is false both for an absent key and for one that is not a boolean, so "true then
      // text" must give false and not the earlier true.
      EXPECT_EQ(m.GetBool(key), c.want && c.want->AsBool().value_or(false));
      EXPECT_EQ(m.GetUnderlyingMap(), want_all);
      concurrent::Map copy = m.Copy();
      EXPECT_EQ(copy.Get(key), c.want);
      concurrent::Map moved = std::move(m);
      EXPECT_EQ(moved.Get(key), c.want);
      EXPECT_FALSE(m.Get(key).has_value());  // NOLINT: read after the move on purpose
      m.Set(key, Value(true));               // ignored after a move
      m.SetShared(true);
      EXPECT_FALSE(m.GetBool(key));
    }
  }
  concurrent::Map fresh;
  EXPECT_FALSE(fresh.Written());
  // Writing false still counts as a write, so Written tells a flag set to false from a map nobody
  // has touched.
  fresh.SetShared(false);
  EXPECT_TRUE(fresh.Written());
}

// The shards are made by the first write: writers racing to make them lose nothing.
TEST(ConcurrentMap, FirstWritesFromManyTasksAllLand) {
  // A map has just one first write, so every round needs a fresh map to give the race another
  // chance.
  for (int round = 0; round < 50; ++round) {
    concurrent::Map m;
    EXPECT_TRUE(m.GetUnderlyingMap().empty());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      writers.emplace_back([&m, t] { m.Set("k" + std::to_string(t), Value::Int(t)); });
    }
    for (auto& w : writers) w.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(m.Get("k" + std::to_string(t)), Value::Int(t));
  }
}

}  // namespace
}  // namespace fq
