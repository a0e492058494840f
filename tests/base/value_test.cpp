#include "fq/base/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fq {
namespace {

// A record with a mutable field, to show that copies never alias through an object.
class Pod : public ValueObject {
 public:
  explicit Pod(std::string name, std::string secret = "")
      : name_(std::move(name)), secret_(secret) {}
  std::unique_ptr<ValueObject> Clone() const override { return std::make_unique<Pod>(*this); }
  std::string_view TypeName() const override { return "*v1.Pod"; }
  void FormatValue(std::string& out, const FormatSpec&) const override {
    out.append("{").append(name_).append("}");
  }
  int64_t SizeEstimate() const override { return 0; }
  bool Equals(const ValueObject& other) const override {
    auto* p = dynamic_cast<const Pod*>(&other);
    return p != nullptr && p->name_ == name_;
  }
  std::optional<Value> Field(std::string_view field) const override {
    if (field == "Name") return Value(name_);
    return std::nullopt;
  }
  void Rename(std::string n) { name_ = std::move(n); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string secret_;
};

const std::string kLong(100, 'x');

struct KindCase {
  std::string_view label;
  Value value;
  ValueKind kind;
  std::string_view type_name;
  std::string_view text;  // %v
  int64_t size;
};

std::vector<KindCase> KindCases() {
  return {
      {"null", Value(), ValueKind::kNull, "<nil>", "<nil>", 0},
      {"text", Value("hi"), ValueKind::kText, "string", "hi", 2},
      {"long text", Value(kLong), ValueKind::kText, "string", kLong, 100},
      {"bytes", Value::Bytes("hi"), ValueKind::kBytes, "[]uint8", "[104 105]", 2},
      {"bool", Value(true), ValueKind::kBool, "bool", "true", 0},
      {"int8", Value::Int8(-8), ValueKind::kInt8, "int8", "-8", 0},
      {"int16", Value::Int16(-16), ValueKind::kInt16, "int16", "-16", 2},
      {"int32", Value::Int32(-32), ValueKind::kInt32, "int32", "-32", 4},
      {"int64", Value::Int64(-64), ValueKind::kInt64, "int64", "-64", 8},
      {"int", Value::Int(7), ValueKind::kInt, "int", "7", 8},
      {"uint8", Value::Uint8(8), ValueKind::kUint8, "uint8", "8", 1},
      {"uint16", Value::Uint16(16), ValueKind::kUint16, "uint16", "16", 2},
      {"uint32", Value::Uint32(32), ValueKind::kUint32, "uint32", "32", 4},
      {"uint64", Value::Uint64(std::numeric_limits<uint64_t>::max()), ValueKind::kUint64, "uint64",
       "18446744073709551615", 8},
      {"uint", Value::Uint(9), ValueKind::kUint, "uint", "9", 8},
      {"float32", Value(0.1f), ValueKind::kFloat32, "float32", "0.1", 4},
      {"float64", Value(1e21), ValueKind::kFloat64, "float64", "1e+21", 8},
      {"text list", Value(TextList{"a", "bc"}), ValueKind::kTextList, "[]string", "[a bc]", 3},
      {"list", Value::List({Value("a"), Value::Int64(1), Value()}), ValueKind::kList,
       "[]interface {}", "[a 1 <nil>]", 9},
      {"map", Value::Map({{"b", Value::Int(2)}, {"a", Value("x")}}), ValueKind::kMap,
       "map[string]interface {}", "map[a:x b:2]", 11},
      {"text map", Value(TextMap{{"k", "v"}, {"a", "bb"}}), ValueKind::kTextMap,
       "map[string]string", "map[a:bb k:v]", 5},
      {"stat type", Value::StatType("avg"), ValueKind::kTagged, "StatType", "avg", 3},
      {"item schema", Value::ItemSchema("otel"), ValueKind::kTagged, "ItemSchema", "otel", 0},
      {"object", Value::MakeObject<Pod>("web"), ValueKind::kObject, "*v1.Pod", "{web}", 0},
  };
}

TEST(Value, KindsPrintAndMeasure) {
  for (const auto& c : KindCases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.value.Kind(), c.kind);
    EXPECT_EQ(c.value.TypeName(), c.type_name);
    EXPECT_EQ(Sprintf("%T", c.value), c.type_name);
    EXPECT_EQ(Sprintf("%v", c.value), c.text);
    EXPECT_EQ(c.value.SizeEstimate(), c.size);
    EXPECT_EQ(c.value, c.value.DeepCopy());
    Value copy = c.value;
    EXPECT_EQ(copy, c.value);
  }
}

TEST(Value, DistinctKindsAreNeverEqual) {
  auto cases = KindCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    for (size_t j = 0; j < cases.size(); ++j) {
      if (i == j) continue;
      EXPECT_FALSE(cases[i].value == cases[j].value) << cases[i].label << " vs " << cases[j].label;
    }
  }
  // Same payload, different kinds.
  EXPECT_NE(Value::Int64(1), Value::Int(1));
  EXPECT_NE(Value::Int32(1), Value::Uint32(1));
  EXPECT_NE(Value("avg"), Value::StatType("avg"));
  EXPECT_NE(Value::StatType("fq"), Value::ItemSchema("fq"));
  EXPECT_NE(Value("hi"), Value::Bytes("hi"));
  EXPECT_NE(Value(1.0f), Value(1.0));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
}

TEST(Value, GettersAnswerOnlyForTheirOwnKind) {
  Value i64 = Value::Int64(5);
  EXPECT_EQ(i64.AsInt64(), 5);
  EXPECT_FALSE(i64.AsInt());
  EXPECT_FALSE(i64.AsInt32());
  EXPECT_FALSE(i64.AsFloat64());
  EXPECT_FALSE(i64.AsUint64());
  EXPECT_EQ(i64.WidenSigned(), 5);
  EXPECT_FALSE(i64.WidenUnsigned());

  Value stat = Value::StatType("count");
  EXPECT_FALSE(stat.AsText());
  EXPECT_EQ(stat.AsTagged(TextTag::kStatType), "count");
  EXPECT_FALSE(stat.AsTagged(TextTag::kItemSchema));
  EXPECT_EQ(stat.Tag(), TextTag::kStatType);

  Value bytes = Value::Bytes("raw");
  EXPECT_FALSE(bytes.AsText());
  EXPECT_EQ(bytes.AsBytesView(), "raw");
  EXPECT_EQ(Value("raw").AsBytes(), std::nullopt);

  Value f32 = Value::Float32(1.5f);
  EXPECT_FALSE(f32.AsFloat64());
  EXPECT_EQ(f32.WidenFloat(), 1.5);

  Value tm = Value(TextMap{{"a", "b"}});
  EXPECT_EQ(tm.AsMap(), nullptr);
  EXPECT_EQ(tm.Find("a"), nullptr);
  ASSERT_NE(tm.AsTextMap(), nullptr);
  EXPECT_EQ(*tm.AsTextMap()->Find("a"), "b");

  EXPECT_EQ(Value(TextList{"a"}).AsList(), nullptr);
  EXPECT_EQ(Value::List({Value("a")}).AsTextList(), nullptr);
}

TEST(Value, TextAndBytesStoreEveryLengthAndByte) {
  const std::string binary("a\0b\xff", 4);
  for (size_t n :
       {size_t{0}, size_t{1}, Value::kInlineCapacity, Value::kInlineCapacity + 1, size_t{4096}}) {
    SCOPED_TRACE(n);
    std::string text(n, 'q');
    if (n >= 4) text.replace(0, 4, binary);
    Value t(text);
    Value b = Value::Bytes(text);
    EXPECT_EQ(t.AsText(), text);
    EXPECT_EQ(b.AsBytesView(), text);
    EXPECT_EQ(t.Length(), n);
    Value moved = std::move(t);
    EXPECT_EQ(moved.AsText(), text);
    EXPECT_TRUE(t.IsNull());  // NOLINT(bugprone-use-after-move): moves leave nothing behind
  }
}

// Bytes rewritten in their own buffer only where no other value can see it: a buffer held by
// a copy or by another part of a block, a longer text, a short one (held inline) and other
// kinds take the ordinary path and leave every other value as it was.
TEST(Value, OverwriteBytesOnlyInStorageHeldAlone) {
  const std::string line = "a line of more than the inline bytes, 4111111111111111 in it";
  const std::string masked = "a line of more than the inline bytes, ****** in it";
  struct Case {
    const char* name;
    std::function<Value(std::vector<Value>& held)> make;  // `held` keeps shares alive
    std::string bytes;
    bool in_place;
  };
  const Case cases[] = {
      {"alone, shorter", [&](auto&) { return Value::Bytes(line); }, masked, true},
      {"alone, same length", [&](auto&) { return Value::Bytes(line); },
       std::string(line.size(), 'x'), true},
      {"alone, longer", [&](auto&) { return Value::Bytes(line); }, line + "!", false},
      {"alone, short enough to be inline", [&](auto&) { return Value::Bytes(line); }, "short",
       false},
      {"shared with a copy",
       [&](auto& held) {
         held.push_back(Value::Bytes(line));
         return held.back();
       },
       masked, false},
      {"a part, the block gone",
       [&](auto&) {
         const Value block = Value::Bytes("prefix " + line);
         return Value::BytesIn(block, block.AsBytesView()->substr(7));
       },
       masked, true},
      {"a part, the block held",
       [&](auto& held) {
         held.push_back(Value::Bytes("prefix " + line));
         return Value::BytesIn(held.back(), held.back().AsBytesView()->substr(7));
       },
       masked, false},
      {"inline bytes", [&](auto&) { return Value::Bytes("tiny"); }, "tin", false},
      {"text", [&](auto&) { return Value(line); }, masked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> held;
    held.reserve(2);
    Value v = c.make(held);
    const Value before = v.DeepCopy();
    std::vector<Value> held_before;
    for (const auto& h : held) held_before.push_back(h.DeepCopy());
    const char* data = v.AsBytesView() ? v.AsBytesView()->data() : nullptr;
    ASSERT_EQ(v.OverwriteBytes(c.bytes), c.in_place);
    if (c.in_place) {
      EXPECT_EQ(v, Value::Bytes(c.bytes));
      EXPECT_EQ(v.SizeEstimate(), Value::Bytes(c.bytes).SizeEstimate());
      EXPECT_EQ(v.DeepCopy(), Value::Bytes(c.bytes));
    } else {
      EXPECT_EQ(v, before);
      if (data != nullptr) {
        EXPECT_EQ(v.AsBytesView()->data(), data);
      }
    }
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], held_before[i]);

    // The same value written where its bytes lie, by a writer of its own: allowed exactly where
    // OverwriteBytes writes in place, from the buffer's start, at or before the bytes.
    std::vector<Value> held_by_writer;
    held_by_writer.reserve(2);
    Value w = c.make(held_by_writer);
    char* to = w.BytesToRewrite(c.bytes.size());
    ASSERT_EQ(to != nullptr, c.in_place);
    if (to != nullptr) {
      EXPECT_LE(to, w.AsBytesView()->data());
      const size_t had = w.AsBytesView()->size();
      std::memcpy(to, c.bytes.data(), c.bytes.size());
      EXPECT_EQ(w.KeepRewritten(c.bytes.size()), had);
      EXPECT_EQ(w, Value::Bytes(c.bytes));
      EXPECT_EQ(w.SizeEstimate(), Value::Bytes(c.bytes).SizeEstimate());
      EXPECT_EQ(w.DeepCopy(), Value::Bytes(c.bytes));
    } else {
      EXPECT_EQ(w, before);
    }
    for (size_t i = 0; i < held_by_writer.size(); ++i) EXPECT_EQ(held_by_writer[i], held_before[i]);
  }
  // bytes from within the value itself, overlapping where they go
  Value v = Value::Bytes(line);
  const std::string tail = line.substr(2);
  ASSERT_TRUE(v.OverwriteBytes(v.AsBytesView()->substr(2)));
  EXPECT_EQ(*v.AsBytesView(), tail);
}

// Bytes filled in place are bytes like any other: equal to a copy of what was written, shared
// by their parts, and shortened in place when fewer were written, at every size.
TEST(Value, BytesToFillHoldWhatWasWrittenInPlace) {
  for (const size_t size : {size_t{0}, size_t{1}, Value::kInlineCapacity,
                            Value::kInlineCapacity + 1, size_t{16 << 10}}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    char* data = nullptr;
    Value v = Value::BytesToFill(size, &data);
    ASSERT_NE(data, nullptr);
    if (size > 0) std::memcpy(data, text.data(), size);
    const Value moved = std::move(v);
    ASSERT_TRUE(moved.AsBytesView());
    EXPECT_EQ(moved.AsBytesView()->data(), data) << "moving keeps the bytes where they are";
    EXPECT_EQ(moved, Value::Bytes(text));
    EXPECT_EQ(moved.SizeEstimate(), static_cast<int64_t>(size));
    EXPECT_EQ(moved.DeepCopy(), Value::Bytes(text));
    if (size <= Value::kInlineCapacity + 1) continue;
    const Value part = Value::BytesIn(moved, moved.AsBytesView()->substr(1));
    EXPECT_EQ(part.AsBytesView()->data(), data + 1) << "a long part shares the buffer";
    Value alone = Value::BytesToFill(size, &data);
    std::memcpy(data, text.data(), size);
    ASSERT_TRUE(alone.OverwriteBytes(alone.AsBytesView()->substr(0, size - 1)));
    EXPECT_EQ(alone, Value::Bytes(std::string_view(text).substr(0, size - 1)));
    EXPECT_EQ(alone.AsBytesView()->data(), data);
  }
}

// A line inside a read block: long parts share the block's buffer, which lives as long as any
// part of it; short parts, parts of nothing shared and parts outside the owner are copied.
TEST(Value, BytesInShareTheOwnersBuffer) {
  std::string block_text;
  for (int i = 0; i < 8; ++i) block_text += "line number " + std::to_string(i) + " of the block\n";
  Value part;
  std::string_view line;
  {
    const Value block = Value::Bytes(block_text);
    const std::string_view whole = *block.AsBytesView();
    line = whole.substr(26, 40);
    part = Value::BytesIn(block, line);
    EXPECT_EQ(part.AsBytesView()->data(), line.data());  // shared, not copied
    const Value inner = Value::BytesIn(part, line.substr(5, 30));
    EXPECT_EQ(inner.AsBytesView()->data(), line.data() + 5);
    EXPECT_EQ(inner, Value::Bytes(line.substr(5, 30)));

    const Value short_part = Value::BytesIn(block, whole.substr(0, 4));
    EXPECT_NE(short_part.AsBytesView()->data(), whole.data());
    EXPECT_EQ(short_part, Value::Bytes("line"));
    const std::string elsewhere(40, 'x');
    EXPECT_NE(Value::BytesIn(block, elsewhere).AsBytesView()->data(), elsewhere.data());
    EXPECT_EQ(Value::BytesIn(Value::Int(1), elsewhere), Value::Bytes(elsewhere));
  }
  // the block's value is gone; its buffer lives on in the part
  const std::string want(line.data(), line.size());
  EXPECT_EQ(*part.AsBytesView(), want);
  EXPECT_TRUE(part.IsBytes());
  EXPECT_EQ(part.SizeEstimate(), Value::Bytes(want).SizeEstimate());
  const Value copy = part.DeepCopy();
  EXPECT_NE(copy.AsBytesView()->data(), part.AsBytesView()->data());
  EXPECT_EQ(copy, part);
}

TEST(Value, CopiesNeverAliasMutations) {
  Value original = Value::Map({{"list", Value::List({Value("a")})},
                               {"inner", Value::Map({{"k", Value("v")}})},
                               {"pod", Value::MakeObject<Pod>("web")}});
  Value copy = original;

  copy.MutableMap()->Find("list")->Append(Value("b"));
  copy.MutableMap()->Find("inner")->Set("k", Value("changed"));
  copy.MutableMap()->Find("pod")->MutableObjectOf<Pod>()->Rename("db");
  copy.Set("new", Value(true));

  EXPECT_EQ(original.String(), "map[inner:map[k:v] list:[a] pod:{web}]");
  EXPECT_EQ(copy.String(), "map[inner:map[k:changed] list:[a b] new:true pod:{db}]");

  Value deep = original.DeepCopy();
  EXPECT_EQ(deep, original);
  EXPECT_NE(deep.Find("pod")->AsObject(), original.Find("pod")->AsObject());
}

TEST(Value, MapsKeepKeysSortedBytewiseAndLastDuplicateWins) {
  ValueMap m(std::vector<ValueMap::value_type>{{"b", Value::Int(1)},
                                               {"\xc3\xa9", Value::Int(2)},
                                               {"B", Value::Int(3)},
                                               {"b", Value::Int(4)},
                                               {"", Value::Int(5)}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_THAT(keys, testing::ElementsAre("", "B", "b", "\xc3\xa9"));
  EXPECT_EQ(*m.Find("b"), Value::Int(4));

  EXPECT_TRUE(m.Set("a", Value("x")));
  EXPECT_FALSE(m.Set("a", Value("y")));
  EXPECT_TRUE(m.Erase("a"));
  EXPECT_FALSE(m.Erase("a"));
  EXPECT_EQ(m.size(), 4u);

  // Filled in a different order, the same entries are equal.
  Value x = Value::Map({{"a", Value("1")}, {"b", Value("2")}});
  Value y;
  y.Set("b", Value("2"));
  y.Set("a", Value("1"));
  EXPECT_EQ(x, y);
}

// Keys that agree in their first bytes, differ only in length, hold NUL or high bytes, or
// repeat: the order must be std::string's, and the last of a repeated key must win, both for
// short maps and for those past the small-map sort.
TEST(Value, MapOrderMatchesStringOrderForTrickyKeys) {
  const std::vector<std::string> base = {"",
                                         std::string("\0", 1),
                                         std::string("a\0", 2),
                                         "a",
                                         "ab",
                                         "abc",
                                         "abcd",
                                         "abcdefg",
                                         "abcdefgh",
                                         "abcdefghi",
                                         std::string("abcdefgh\0", 9),
                                         "abcdefgha",
                                         "attribute_1",
                                         "attribute_10",
                                         "attribute_2",
                                         "\xff",
                                         "\xff\xff\xff\xff\xff\xff\xff\xff\x01",
                                         "\xff\xff\xff\xff\xff\xff\xff\xff",
                                         "b",
                                         "kubernetes",
                                         "kubernetes.labels"};
  for (size_t copies : {1, 3}) {  // 21 keys, then 63 entries with repeats
    std::vector<ValueMap::value_type> entries;
    for (size_t c = 0; c < copies; ++c) {
      for (size_t i = base.size(); i-- > 0;) {  // reversed, so the sort has work to do
        entries.emplace_back(base[i], Value::Int(static_cast<int64_t>(c)));
      }
    }
    // The constructor sorts small maps within their own storage: the same order and winners.
    std::vector<ValueMap::value_type> moved = entries;
    EXPECT_EQ(ValueMap(entries), ValueMap::FromEntries(moved)) << copies;
    ValueMap m = ValueMap::FromEntries(entries);
    std::vector<std::string> want = base;
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    for (const auto& [k, v] : m) {
      got.push_back(k);
      EXPECT_EQ(v, Value::Int(static_cast<int64_t>(copies - 1))) << k;
    }
    EXPECT_EQ(got, want) << copies;
  }
}

// A map over a room stores its entries there while they fit and on the heap once it outgrows
// it; whatever leaves the map (a move, a copy, an assignment) never takes the room along, and
// a map that outgrew the room frees it for no one else. Every case ends with the same entries.
TEST(Value, MapOverARoomKeepsItsEntriesAndNeverLendsTheRoom) {
  using Entry = ValueMap::value_type;
  alignas(Entry) unsigned char storage[4 * sizeof(Entry)];
  auto value_of = [](int i) { return Value(Sprintf("a value long enough for the heap %d", i)); };
  auto fill = [&](ValueMap& m, int n) {
    for (int i = 0; i < n; ++i) m.Set(Sprintf("k%02d", i), value_of(i));
  };
  auto expect_entries = [&](const ValueMap& m, int n, const char* what) {
    ASSERT_EQ(m.size(), static_cast<size_t>(n)) << what;
    for (int i = 0; i < n; ++i) {
      const Value* v = m.Find(Sprintf("k%02d", i));
      ASSERT_NE(v, nullptr) << what << " " << i;
      EXPECT_EQ(*v, value_of(i)) << what;
    }
  };
  auto in_room = [&](const ValueMap& m) {
    const void* first = &*m.begin();
    return first >= static_cast<const void*>(storage) &&
           first < static_cast<const void*>(storage + sizeof(storage));
  };
  struct Case {
    const char* name;
    int entries;
    bool stays_in_room;
  };
  for (const Case& c : {Case{"fits", 4, true}, Case{"outgrows", 9, false}}) {
    value_internal::EntryRoom room{storage, sizeof(storage), false};
    {
      ValueMap m(&room);
      m.reserve(4);
      fill(m, c.entries);
      expect_entries(m, c.entries, c.name);
      EXPECT_EQ(in_room(m), c.stays_in_room) << c.name;
      EXPECT_EQ(room.taken, c.stays_in_room) << c.name;

      ValueMap copy = m;  // a copy lives on the heap
      EXPECT_FALSE(in_room(copy)) << c.name;
      expect_entries(copy, c.entries, c.name);

      ValueMap assigned;
      assigned = m;
      EXPECT_FALSE(in_room(assigned)) << c.name;

      ValueMap moved = std::move(m);  // the entries leave, the room stays behind
      EXPECT_FALSE(in_room(moved)) << c.name;
      expect_entries(moved, c.entries, c.name);
      EXPECT_TRUE(m.empty()) << c.name;  // NOLINT(bugprone-use-after-move)

      // Assigned back, the map takes its room again while the entries fit.
      m = std::move(moved);
      expect_entries(m, c.entries, c.name);
      EXPECT_EQ(in_room(m), c.stays_in_room) << c.name;
      Value held(std::move(m));  // a value's map is on the heap
      expect_entries(*held.AsMap(), c.entries, c.name);
      EXPECT_FALSE(in_room(*held.AsMap())) << c.name;
    }
    EXPECT_FALSE(room.taken) << c.name;  // given back once the map is gone
  }
}

// Small maps are searched by a walk, larger ones by bisection: both find every key, and none
// of the near misses (one byte more or less, the last byte or the first byte changed).
TEST(Value, MapFindsEveryKeyAndNoNearMissAtEverySize) {
  const std::vector<std::string> keys = {"", std::string("\0", 1), std::string("a\0", 2), "a",
                                         "ab", "abc", "abd", "bbc", "_fq", "_raw", "_type",
                                         "level", "_timestamp", "abcdefgh", "abcdefghi",
                                         std::string("abcdefgh\0", 9), "attribute_1",
                                         "attribute_2", "\xff", "kubernetes"};
  for (size_t n = 0; n <= keys.size(); ++n) {
    SCOPED_TRACE(n);
    ValueMap m;
    for (size_t i = 0; i < n; ++i) m.Set(keys[i], Value::Int(static_cast<int64_t>(i)));
    const ValueMap& cm = m;
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string& k = keys[i];
      const Value* v = cm.Find(k);
      if (i < n) {
        ASSERT_NE(v, nullptr) << k;
        EXPECT_EQ(*v, Value::Int(static_cast<int64_t>(i))) << k;
      } else {
        EXPECT_EQ(v, nullptr) << k;
      }
      std::vector<std::string> misses = {k + "x"};
      if (!k.empty()) {
        misses.push_back(k.substr(0, k.size() - 1) + "#");
        misses.push_back("#" + k.substr(1));
        misses.push_back(k.substr(1));
      }
      for (const std::string& miss : misses) {
        if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n), miss) !=
            keys.begin() + static_cast<std::ptrdiff_t>(n)) {
          continue;  // a near miss that is itself a key of the map
        }
        EXPECT_EQ(m.Find(miss), nullptr) << "miss for " << k;
      }
    }
  }
}

// A new key is written in place at the place the search found while the entries have room,
// and made aside otherwise (no room left, a key too long to be held in place, the end). Every
// way of filling a map, plain or over a room, short and long keys, new and repeated, at the
// front, the middle and the end, must give std::map's entries and answers.
// A new key may view a key of the map it goes into, which the insert moves one place.
TEST(Value, MapInsertOfAKeyViewingItsOwnEntries) {
  for (const size_t length : {1, 3, 4}) {
    SCOPED_TRACE(length);
    ValueMap m;
    m.reserve(4);
    m.Set("a", Value::Int64(1));
    m.Set("level", Value::Int64(2));
    const std::string want = std::string("level").substr(0, length);
    const std::string_view own(std::prev(m.end())->first);
    EXPECT_EQ(m.Set(own.substr(0, length), Value::Int64(3)), true);
    ASSERT_EQ(m.size(), 3u);
    ASSERT_NE(m.Find(want), nullptr);
    EXPECT_EQ(*m.Find(want), Value::Int64(3));
    ASSERT_NE(m.Find("level"), nullptr);
    EXPECT_EQ(*m.Find("level"), Value::Int64(2));
  }
}

TEST(Value, MapInsertsMatchAnOrderedMap) {
  const std::vector<std::string> pool = {"",
                                         std::string("\0", 1),
                                         "_fq",
                                         "_raw",
                                         "_timestamp",
                                         "_type",
                                         "env",
                                         "level",
                                         "a",
                                         "ab",
                                         "b",
                                         "\xff",
                                         "\x7f",
                                         "\x80",
                                         "__short_src_name",
                                         "a key too long to be held in place",
                                         "a key too long to be held in place too",
                                         "kubernetes.labels"};
  using Entry = ValueMap::value_type;
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const size_t reserved = round % 9;  // 0: every insert outgrows the storage
    const bool over_room = round % 3 == 0;
    alignas(Entry) unsigned char storage[8 * sizeof(Entry)];
    value_internal::EntryRoom room{storage, sizeof(storage), false};
    ValueMap m = over_room ? ValueMap(&room) : ValueMap();
    TextMap texts;
    m.reserve(reserved);
    texts.reserve(reserved);
    std::map<std::string, int64_t> want;
    const int ops = 1 + static_cast<int>(random() % 24);
    for (int op = 0; op < ops; ++op) {
      const std::string& key = pool[random() % pool.size()];
      const auto n = static_cast<int64_t>(op);
      const bool is_new = !want.contains(key);
      want[key] = n;
      if (random() % 4 == 0) {
        m[key] = Value::Int64(n);
        texts[key] = std::to_string(n);
      } else {
        EXPECT_EQ(m.Set(key, Value::Int64(n)), is_new) << key;
        EXPECT_EQ(texts.Set(key, std::to_string(n)), is_new) << key;
      }
      ASSERT_EQ(m.size(), want.size());
      ASSERT_EQ(texts.size(), want.size());
      auto w = want.begin();
      auto t = texts.begin();
      for (const auto& [k, v] : m) {
        EXPECT_EQ(k, w->first);
        EXPECT_EQ(v, Value::Int64(w->second)) << k;
        EXPECT_EQ(t->first, w->first);
        EXPECT_EQ(t->second, std::to_string(w->second));
        ++w;
        ++t;
      }
      for (const auto& [k, v] : want) EXPECT_EQ(*m.Find(k), Value::Int64(v)) << k;
    }
  }
}

TEST(Value, MapAndListConveniences) {
  Value v;
  EXPECT_TRUE(v.Append(Value("a")));
  EXPECT_EQ(v.Kind(), ValueKind::kList);
  EXPECT_EQ(v.At(0)->AsText(), "a");
  EXPECT_EQ(v.At(1), nullptr);
  EXPECT_FALSE(v.Set("k", Value()));  // a list is not a map

  Value text("t");
  EXPECT_FALSE(text.Append(Value()));
  EXPECT_FALSE(text.Set("k", Value()));
  EXPECT_EQ(text.MutableMap(), nullptr);

  Value tm(TextMap{{"a", "b"}});
  EXPECT_TRUE(tm.Erase("a"));
  EXPECT_EQ(tm.Length(), 0u);
}

TEST(Value, ObjectsExposeFieldsAndEquality) {
  Value pod = Value::MakeObject<Pod>("web");
  EXPECT_EQ(pod.AsObject()->Field("Name"), Value("web"));
  EXPECT_EQ(pod.AsObject()->Field("Other"), std::nullopt);
  EXPECT_EQ(pod, Value::MakeObject<Pod>("web"));
  EXPECT_NE(pod, Value::MakeObject<Pod>("db"));
  EXPECT_NE(pod.AsObjectOf<Pod>(), nullptr);
  EXPECT_TRUE(Value::Object(nullptr).IsNull());
}

TEST(Value, NestedFormattingFollowsTheVerb) {
  Value v = Value::Map({{"a", Value("x y")},
                        {"b", Value::List({Value::Int(1), Value(2.5)})},
                        {"c", Value()},
                        {"d", Value::Bytes("hi")}});
  EXPECT_EQ(Sprintf("%v", v), "map[a:x y b:[1 2.5] c:<nil> d:[104 105]]");
  EXPECT_EQ(Sprintf("%q", Value(TextList{"a", "b"})), R"(["a" "b"])");
  EXPECT_EQ(Sprintf("%d", Value::Uint16(7)), "7");
  EXPECT_EQ(Sprintf("%s", Value::Bytes("hi")), "hi");
  EXPECT_EQ(Sprintf("%.2f", Value(3.14159)), "3.14");
  EXPECT_EQ(Sprintf("%T", Value::Map({})), "map[string]interface {}");
  EXPECT_EQ(Sprintf("%5v|", Value("ab")), "   ab|");
  // %+v asks for field names only; numbers keep no sign, as in Go.
  EXPECT_EQ(Sprintf("%+v", Value::Map({{"n", Value::Int(5)}, {"f", Value(1.5)}})),
            "map[f:1.5 n:5]");
  EXPECT_EQ(Sprintf("%+d", Value::Int(5)), "+5");
}

TEST(Value, SizeEstimateCountsKeysAndValues) {
  // "_type" text "log" (5+3), "_timestamp" int64 (10+8), "_raw" five bytes (4+5).
  Value data = Value::Map(
      {{"_type", Value("log")}, {"_timestamp", Value::Int64(1)}, {"_raw", Value::Bytes("hello")}});
  EXPECT_EQ(data.SizeEstimate(), 35);
  // A nested map counts its keys and values; an object counts what it says.
  data.Set("_fq", Value::Map({{"host", Value("h1")}, {"pod", Value::MakeObject<Pod>("p")}}));
  EXPECT_EQ(data.SizeEstimate(), 35 + 3 + 4 + 2 + 3);
}

TEST(Value, StaysCompact) {
  static_assert(sizeof(Value) <= 32);
  static_assert(std::is_nothrow_move_constructible_v<Value>);
  static_assert(!std::is_constructible_v<Value, int>);
  static_assert(!std::is_constructible_v<Value, int*>);
}

}  // namespace
}  // namespace fq
