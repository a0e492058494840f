// The schema item: sizes, copies, flags, JSON and the encoded form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>

#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/codec/msgpack.h"
#include "fq/item/factory.h"
#include "fq/item/lookup.h"
#include "fq/model/log.h"
#include "item/side_by_side.h"
#include "support/peers.h"
#include "support/value_keys.h"

namespace fq::item {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::unique_ptr<DefaultFQItem> Plain(ValueMap data) {
  Factory f("fq");
  return f.CreateDefaultFQItem(DataType{"log"}, nullptr, std::move(data));
}

// A fresh line's item lives in one block with its data map: the map outlives the item where
// another item took it or a view shares it, grows past its room when processors add many
// entries, and copies, views and taken contents read what the item held.
TEST(LineItem, ItsDataOutlivesItAndGrowsPastItsRoom) {
  Factory f("fq");
  const Value source(ValueMap{{"tag", Value("t")}, {"host", Value("h")}});
  const std::string line(100, 'x');  // long enough to be held outside the value
  auto make = [&] {
    auto it = f.CreateLogItem(source, std::string_view(line), TextMap{});
    EXPECT_EQ(typeid(*it), typeid(LogItem));
    return it;
  };
  auto expect_line = [&](Item& it, const char* what) {
    const ValueMap* m = it.GetData();
    ASSERT_NE(m, nullptr) << what;
    EXPECT_EQ(m->Find(key::kRaw)->AsBytesView(), std::string_view(line)) << what;
    EXPECT_EQ(*m->Find(key::kFq), source) << what;
    EXPECT_EQ(m->Find(key::kType)->AsText(), std::string_view("log")) << what;
    EXPECT_EQ(it.Size().Raw().Bytes(), 100) << what;
  };
  const int64_t full = make()->Size().Full().Bytes();

  {  // taken contents, then the item they came from freed first
    auto it = make();
    it->GiveUp();
    auto taken = it->Keep();
    it.reset();
    expect_line(*taken, "taken");
    EXPECT_EQ(taken->Size().Full().Bytes(), full);
  }
  {  // a view outlives the item it views
    auto it = make();
    auto view = f.NewLogItem(*it);
    ASSERT_TRUE(view.has_value());
    it.reset();
    expect_line(**view, "view");
  }
  {  // a copy, and many entries added past the room (the size follows each)
    auto it = make();
    auto copy = it->DeepCopy();
    auto* log = static_cast<LogItem*>(it.get());
    for (int i = 0; i < 20; ++i) log->Set(Sprintf("attr_%02d", i), Value::Int64(i));
    EXPECT_EQ(it->GetData()->size(), 24u);
    EXPECT_EQ(it->Size().Full().Bytes(), full + 20 * (7 + 8));
    EXPECT_EQ(*it->GetData()->Find("attr_19"), Value::Int64(19));
    it.reset();
    expect_line(*copy, "copy");
    EXPECT_EQ(copy->GetData()->size(), 4u);
    EXPECT_EQ(copy->Size().Full().Bytes(), full);
  }
  {  // its data map moved out of the item and the item freed
    auto it = make();
    ValueMap data = std::move(*it->GetData());
    it.reset();
    EXPECT_EQ(data.Find(key::kRaw)->AsBytesView(), std::string_view(line));
    EXPECT_EQ(data.size(), 4u);
  }
}

// A fresh line's item holds the one share of its block; whatever part of it is handed out keeps
// the block alive on its own. Each part is read, the line freed and its block's memory taken by
// the lines made next, and the part read again: it must still answer what the line held.
TEST(LineItem, EveryPartHandedOutKeepsTheBlock) {
  Factory f("fq");
  const Value source(ValueMap{{"tag", Value("t")}, {"host", Value("h")}});
  const Value held = Value::Bytes(std::string(100, 'x'));
  const Value other = Value::Bytes(std::string(90, 'y'));
  // A part taken out of the line, and how it reads.
  using Reader = std::function<std::string()>;
  struct Case {
    const char* what;
    std::string_view reads;  // a part of what the part reads while the line lives
    std::function<Reader(LogItem&)> take;
  };
  const std::string line_text = Sprintf("%v", held);
  auto data_text = [](const ValueMap* m) { return Sprintf("%v", Value(*m)); };
  const Case cases[] = {
      {"its data map", line_text,
       [&](LogItem& it) {
         std::shared_ptr<ValueMap> data = it.SharedData();
         return Reader([=] { return data_text(data.get()); });
       }},
      {"its size record", "raw: 100B",
       [](LogItem& it) {
         it.FullBytes();
         std::shared_ptr<DataSize> size = it.SharedSize();
         return Reader([=] { return size->String(); });
       }},
      {"its flag map", "v",
       [](LogItem& it) {
         it.SetFlag("k", Value("v"));
         std::shared_ptr<concurrent::Map> flags = it.SharedFlags();
         return Reader([=] { return Sprintf("%v", Value(flags->GetUnderlyingMap())); });
       }},
      {"a view, the size read before", "raw: 100B",
       [&](LogItem& it) {
         it.FullBytes();
         std::shared_ptr<Item> view(std::move(*f.NewLogItem(it)));
         return Reader([=] { return data_text(view->GetData()) + view->Size().String(); });
       }},
      {"taken contents", "raw: 100B",
       [&](LogItem& it) {
         it.GiveUp();
         std::shared_ptr<Item> taken(it.Keep());
         return Reader([=] { return data_text(taken->GetData()) + taken->Size().String(); });
       }},
      {"contents kept apart, the line's map not made", line_text,
       [&](LogItem& it) {
         it.GiveUp();
         std::shared_ptr<Item> kept(it.KeepApart());
         return Reader([=] { return data_text(kept->GetData()) + kept->Size().String(); });
       }},
      {"contents kept apart, the map made and a flag set", "raw: 100B",
       [&](LogItem& it) {
         it.GetData();
         it.SetFlag("k", Value("v"));
         it.GiveUp();
         std::shared_ptr<Item> kept(it.KeepApart());
         return Reader([=] {
           return data_text(kept->GetData()) + kept->Size().String() +
                  Sprintf("%v", Value(kept->GetFlags().GetUnderlyingMap()));
         });
       }},
      {"the lent item's record, handed out after its contents were kept apart", "raw: 100B",
       [](LogItem& it) {
         it.GetData();
         it.GiveUp();
         std::unique_ptr<Item> kept = it.KeepApart();
         std::shared_ptr<DataSize> size = it.SharedSize();
         kept.reset();
         return Reader([=] { return size->String(); });
       }},
      {"the record of contents kept apart, the new item freed", "raw: 100B",
       [](LogItem& it) {
         it.GiveUp();
         std::unique_ptr<Item> kept = it.KeepApart();
         std::shared_ptr<DataSize> size = kept->SharedSize();
         kept.reset();
         return Reader([=] { return size->String(); });
       }},
      {"a view, then its data map moved on to a taken item", line_text,
       [&](LogItem& it) {
         std::shared_ptr<Item> view(std::move(*f.NewLogItem(it)));
         it.GiveUp();
         std::shared_ptr<Item> taken(it.Keep());
         return Reader([=] { return data_text(view->GetData()) + data_text(taken->GetData()); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto it = NewLineItem(source, held, 1700000000000);
    const Reader read = c.take(*it);
    const std::string before = read();
    it.reset();
    std::vector<std::unique_ptr<LogItem>> next;
    for (int i = 0; i < 64; ++i) {
      next.push_back(NewLineItem(source, other, 1));
      next.back()->SetFlag("k", Value("w"));
      next.back()->FullBytes();
      next.back()->GetData();
    }
    EXPECT_EQ(read(), before);
    EXPECT_THAT(before, HasSubstr(c.reads));
  }
}

// A fresh line's item keeps its four values apart until something asks for its data map. Driven
// through the same random calls beside an item made over a map of the same four entries, it
// answers every read the same (sizes to the byte, look-ups, JSON, the encoded form, copies,
// views and taken contents, before and after writes) and makes its map only when asked for it.
TEST(LineItem, AnswersAsAnItemOverItsMapWouldThroughAnySequenceOfCalls) {
  Factory f("fq");
  const Value source(ValueMap{{"host", Value("h <1>")}, {"tag", Value("t")},
                              {"__src_name", Value("n")}});
  const std::string lines[] = {"short", std::string(80, 'x') + "\r", R"({"a":1,"b":"two"})", ""};
  using Items = std::vector<std::unique_ptr<Item>>;
  auto log = [](Item& it) { return dynamic_cast<LogItem*>(&it); };
  // What every item answers without asking for its map.
  auto reads = [&](Item& it) {
    LogItem* l = log(it);
    if (l == nullptr) return std::string("not a log item");
    std::string out = Sprintf("size %s %d|type %s|", it.Size().String(), it.FullBytes(),
                              it.DataType().Name);
    for (std::string_view k : {"_fq", "_raw", "_timestamp", "_type", "_parsed", "level", "_f",
                               "__fields", "_rawx", "_tyPe"}) {
      const Value* v = l->Find(k);
      out += Sprintf("%s=%v|", k, v == nullptr ? Value("<absent>") : *v);
    }
    out += Sprintf("raw %v|ts %d|host %s|src %s|", l->GetRaw().has_value(), l->GetTimestamp(),
                   l->GetHost(), l->GetSourceName());
    out += Sprintf("fq %v|", l->GetFqMap() != nullptr ? Value(*l->GetFqMap()) : Value());
    auto json = l->MarshalJSON();
    out += json ? *json : "json failed: " + json.error().message();
    std::string written;
    codec::JsonWriter w(written);
    WriteItemJsonOf(w, it);
    w.Finish();
    out += "|" + written;
    return out;
  };
  SideBySide drive;
  drive.reads = reads;
  drive.view = [&](Item& it) { return f.NewLogItem(it); };
  drive.type = DataType{"log"};
  drive.own_calls = 8;
  drive.own = [&](int op, Item& it, std::string& a, SideBySide::Items&) {
    LogItem* l = log(it);
    if (l == nullptr) return;
    switch (op) {
      case 0:
        l->Set("level", Value("info"));
        break;
      case 1:
        l->SetFqMapField("host", Value("h2"));
        break;
      case 2:
        l->UpdateRaw("a line written anew, longer than the room");
        break;
      case 3:
        l->SetTimestamp(5);
        break;
      case 4: {
        auto gob = l->GobEncode();
        a = gob ? *gob : gob.error().message();
        break;
      }
      case 5:
        a = Sprintf("%v %v", Value(l->GetUserAttributes()), Value(l->GetOtherInternalValues()));
        break;
      case 6:
        a = l->Parse() != nullptr ? Sprintf("%v", *l->Parse()) : "no json";
        break;
      default:
        l->Remove(key::kRaw);
        break;
    }
  };
  std::mt19937_64 rng(62);
  for (int round = 0; round < 400; ++round) {
    const std::string& line = lines[round % 4];
    const Value src = round % 5 == 4 ? Value() : source;
    Items lazy, eager;
    lazy.push_back(f.CreateLogItem(src, std::string_view(line), TextMap{}));
    const int64_t millis = static_cast<LogItem&>(*lazy[0]).GetTimestamp();
    ValueMap::Entries entries;
    entries.emplace_back(std::string(key::kFq), src);
    entries.emplace_back(std::string(key::kRaw), Value::Bytes(line));
    entries.emplace_back(std::string(key::kTimestamp), Value::Int64(millis));
    entries.emplace_back(std::string(key::kType), Value(type::kLog));
    eager.push_back(std::make_unique<LogItem>(Schema::kFQ, DataType{"log"}, ValueMap(entries)));
    ASSERT_TRUE(static_cast<LogItem&>(*lazy[0]).HoldsLineParts());
    drive.Run(lazy, eager, rng, Sprintf("round %d, line %q", round, line));
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The road's reads, copies and taken contents make no map.
  auto it = f.CreateLogItem(source, std::string_view(lines[1]), TextMap{});
  it->Size();
  (void)it->Find(key::kRaw);
  (void)it->MarshalJSON();
  auto copy = it->DeepCopy();
  it->GiveUp();
  auto taken = it->Keep();
  EXPECT_FALSE(it->HoldsLineParts());  // its parts went with its contents
  EXPECT_TRUE(static_cast<LogItem&>(*copy).HoldsLineParts());
  EXPECT_TRUE(static_cast<LogItem&>(*taken).HoldsLineParts());
  EXPECT_FALSE(it->HasData());
  EXPECT_TRUE(taken->HasData());
  (void)taken->GetData();
  EXPECT_FALSE(static_cast<LogItem&>(*taken).HoldsLineParts());
  EXPECT_TRUE(static_cast<LogItem&>(*copy).HoldsLineParts());
}

// Keys of every length up to past the longest compared without a call: each is found, and a
// key that differs from it in any one byte, or in its length, is not.
TEST(FindIn, FindsEachKeyOfEveryLengthAndNoOther) {
  std::vector<std::string> keys;
  for (size_t n = 0; n <= 20; ++n) {
    std::string k;
    for (size_t i = 0; i < n; ++i) k.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
    keys.push_back(k);
  }
  ValueMap m;
  for (size_t i = 0; i < 10; ++i) m.Set(keys[i], Value::Int(static_cast<int64_t>(i)));
  ValueMap rest;  // the longer keys in a map of their own, walked the same way
  for (size_t i = 10; i < keys.size(); ++i) rest.Set(keys[i], Value::Int(static_cast<int64_t>(i)));
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    const ValueMap& in = i < 10 ? m : rest;
    const Value* found = FindIn(&in, keys[i]);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->AsInt(), static_cast<int64_t>(i));
    for (size_t at = 0; at < keys[i].size(); ++at) {
      std::string other = keys[i];
      other[at] = '#';
      EXPECT_EQ(FindIn(&in, other), nullptr) << at;
    }
    EXPECT_EQ(FindIn(&in, keys[i] + "#"), nullptr);
  }
  EXPECT_EQ(FindIn(nullptr, "a"), nullptr);
}

// A fresh line's first size is counted from its values in one step where its line is bytes;
// for every kind of line and source map it must read as the same line's would once its data
// map is made (the general count over the map's entries and its "_raw").
TEST(DataSize, AFreshLinesFirstSizeReadsAsItsMadeMapsWould) {
  const Value sources[] = {Value(ValueMap{{"host", Value("h")}, {"__src_name", Value("n")}}),
                           Value(), Value("text"), Value(ValueMap{})};
  const Value lines[] = {
      Value::Bytes("a line"), Value::Bytes(""), Value::Bytes(std::string(300, 'x')),
      Value("a text line"),   Value::Int64(5),  Value()};
  for (const Value& source : sources) {
    for (const Value& line : lines) {
      SCOPED_TRACE(Sprintf("source %v, line %v", source, line));
      auto fresh = NewLineItem(source, line, 1700000000000);
      auto made = NewLineItem(source, line, 1700000000000);
      ASSERT_NE(made->GetData(), nullptr);
      const DataSize& want = made->Size();
      const DataSize& got = fresh->Size();
      EXPECT_TRUE(fresh->HoldsLineParts());  // sizing makes no map
      EXPECT_EQ(got.IsRawSet(), want.IsRawSet());
      EXPECT_EQ(got.IsFullSet(), want.IsFullSet());
      EXPECT_EQ(got.String(), want.String());
      EXPECT_EQ(fresh->FullBytes(), made->FullBytes());
      EXPECT_EQ(got.RawBytes(), want.RawBytes());
      // the record is the one later changes adjust
      fresh->Set("level", Value("info"));
      made->Set("level", Value("info"));
      EXPECT_EQ(fresh->FullBytes(), made->FullBytes());
      EXPECT_EQ(fresh->Size().String(), made->Size().String());
    }
  }
}

TEST(DataSize, UnsetIsAStateApartFromZero) {
  DataSize unset;
  EXPECT_FALSE(unset.IsRawSet());
  EXPECT_FALSE(unset.IsFullSet());
  EXPECT_EQ(unset.String(), "raw: 0B, full: 0B");

  DataSize total;
  total.Add(unset);  // unset values of the other record change nothing
  EXPECT_FALSE(total.IsRawSet());
  EXPECT_FALSE(total.Copy()->IsFullSet());

  DataSize some;
  some.SetFull(fq::Size(2000));
  total.Add(some);
  EXPECT_FALSE(total.IsRawSet());
  EXPECT_EQ(total.Full().Bytes(), 2000);
  EXPECT_EQ(total.String(), "raw: 0B, full: 2KB");

  total.AddRaw(fq::Size(-3));  // an unset value counts as 0 and is set afterwards
  EXPECT_TRUE(total.IsRawSet());
  EXPECT_EQ(total.Raw().Bytes(), -3);
}

TEST(DataSize, CountsByKind) {
  struct Case {
    const char* name;
    ValueMap data;
    int64_t full;
  };
  TagMetadataMap md;
  md.Set("a", model::TagMetadata{"log_field"});
  const Case cases[] = {
      {"type timestamp raw",
       {{"_type", Value("log")}, {"_timestamp", Value::Int64(1)}, {"_raw", Value::Bytes("hello")}},
       35},
      {"metadata counts its key only",
       {{"__attributes_metadata", Value::MakeObject<TagMetadataObject>(md)}},
       21},
      {"bool and int8 count 0, uint8 1",
       {{"b", Value(true)}, {"c", Value::Int8(1)}, {"d", Value::Uint8(1)}},
       3 + 1},
      {"stat type counts, item schema does not",
       {{"s", Value::StatType("avg")}, {"t", Value::ItemSchema("otel")}},
       2 + 3},
      {"nested maps and lists",
       {{"m", Value(ValueMap{{"k", Value::Int32(1)}})},
        {"l", Value(TextList{"ab", "c"})},
        {"t", Value(TextMap{{"x", "yz"}})}},
       (1 + 1 + 4) + (1 + 3) + (1 + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = Plain(c.data);
    EXPECT_EQ(item->Size().Full().Bytes(), c.full);
    EXPECT_FALSE(item->Size().IsRawSet());
  }
}

TEST(DataSize, ChangesAdjustTheFullSizeByTheirDelta) {
  // Each case starts from {"a": "xy", "_fq": {"tag": "t"}} (full 3 + 3 + 4 = 10) with the size
  // record computed first or not (the recount then happens once, before the change). Changes
  // that leave the record alone are counted by a record made after them.
  struct Case {
    const char* name;
    std::function<void(DefaultFQItem&)> change;
    int64_t full;
    int64_t full_if_counted_after = -1;
  };
  const Case cases[] = {
      {"set new key", [](auto& i) { i.Set("bb", Value("123")); }, 10 + 2 + 3},
      {"set present key", [](auto& i) { i.Set("a", Value("12345")); }, 10 + 3},
      {"remove present key", [](auto& i) { i.Remove("a"); }, 10 - 3},
      {"remove absent key twice",
       [](auto& i) {
         i.Remove("zz");
         i.Remove("zz");
       },
       10},
      {"set source-map field new", [](auto& i) { i.SetFqMapField("host", Value("h")); }, 10 + 5},
      {"set source-map field present", [](auto& i) { i.SetFqMapField("tag", Value("ttt")); },
       10 + 2},
      {"remove source-map field", [](auto& i) { i.RemoveFqMapField("tag"); }, 10 - 4},
      {"remove absent source-map field", [](auto& i) { i.RemoveFqMapField("nope"); }, 10},
      {"set and remove a source-map field",
       [](auto& i) {
         i.SetFqMapField("new", Value("v"));
         i.RemoveFqMapField("new");
       },
       10},
      {"set source map",
       [](auto& i) {
         i.SetFqMap(ValueMap{{"host", Value("abc")}});
       },
       10 - 4 + 7},
      {"timestamp on an absent key adds nothing", [](auto& i) { i.SetTimestamp(5); }, 10,
       10 + 10 + 8},
      {"data type adds nothing", [](auto& i) { i.SetDataType(DataType{"custom"}); }, 10,
       10 + 5 + 6},
  };
  for (bool computed_first : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (computed_first ? " (computed)" : " (no record yet)"));
      auto item = Plain({{"a", Value("xy")}, {"_fq", Value(ValueMap{{"tag", Value("t")}})}});
      if (computed_first) item->Size();
      c.change(*item);
      const bool later = !computed_first && c.full_if_counted_after >= 0;
      EXPECT_EQ(item->Size().Full().Bytes(), later ? c.full_if_counted_after : c.full);
    }
  }
}

// A node reads an item's full size without a call once its record is complete; whatever changes
// or replaces the record afterwards must show in that read as it does in Size().
TEST(DataSize, FullBytesFollowsTheRecordThroughEveryChange) {
  Factory fq("fq");
  Factory otel("otel");
  struct Case {
    const char* name;
    std::function<std::unique_ptr<BaseItem>()> make;
    std::function<void(BaseItem&)> change;
  };
  const Case cases[] = {
      {"log line replaced",
       [&] { return fq.CreateLogItem(Value(), std::string_view("a line"), {}); },
       [](BaseItem& i) { dynamic_cast<LogItem&>(i).UpdateRaw("a longer line"); }},
      {"log item without a line gains one",
       [&] { return fq.CreateLogItem(Value(), std::nullopt, {}); },
       [](BaseItem& i) { i.Set(key::kRaw, Value::Bytes("late")); }},
      {"plain item gains a key",
       [&] { return Plain({{"a", Value("xy")}}); },
       [](BaseItem& i) { i.Set("bb", Value("123")); }},
      {"otel item recounted after its map changed",
       [&] {
         return otel.CreateDefaultOTELItem(DataType{"log"}, nullptr,
                                           ValueMap{{"body", Value("x")}});
       },
       [](BaseItem& i) {
         i.GetData()->Set("attributes", Value(ValueMap{{"k", Value("value")}}));
         i.SetSize();
       }},
      {"record replaced by a decoded one",
       [&] { return Plain({{"a", Value("xy")}}); },
       [](BaseItem& i) {
         auto other = Plain({{"long key", Value("a longer value")}});
         other->Size().SetFull(fq::Size(4321));
         ASSERT_TRUE(i.GobDecode(*other->GobEncode()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = c.make();
    const int64_t before = item->FullBytes();
    EXPECT_EQ(before, item->Size().Full().Bytes());
    c.change(*item);
    EXPECT_EQ(item->FullBytes(), item->Size().Full().Bytes());
    EXPECT_NE(item->FullBytes(), before);
  }
  // the line that came late is counted as the raw size too
  auto late = fq.CreateLogItem(Value(), std::nullopt, {});
  (void)late->FullBytes();
  late->Set(key::kRaw, Value::Bytes("late"));
  (void)late->FullBytes();
  EXPECT_EQ(late->Size().Raw().Bytes(), 4);
}

TEST(DataSize, SetFqMapOnAnItemWithoutSourceMapCountsTheKey) {
  auto item = Plain({{"a", Value("xy")}});
  item->SetFqMap(ValueMap{{"tag", Value("t")}});
  EXPECT_EQ(item->Size().Full().Bytes(), 3 + 3 + 4);
}

TEST(DeepCopy, SharesOwnFieldsAndCopiesTheRest) {
  ValueMap fq{{"tag", Value("t")}, {"host", Value("h")}};
  auto item = Plain({{"_fq", Value(fq)},
                     {"_raw", Value::Bytes("line")},
                     {"user", Value(ValueMap{{"k", Value("v")}})},
                     {"__fields", Value(TextMap{{"f", "1"}})},
                     {"", Value("empty key")}});
  item->SetFlag(kFlagIsShared, Value(true));
  auto copy_item = item->DeepCopy();
  auto& copy = dynamic_cast<DefaultFQItem&>(*copy_item);

  EXPECT_TRUE(copy.GetBoolFlagVal(kFlagIsShared));
  EXPECT_EQ(copy.DataType().Name, "log");
  EXPECT_EQ(copy.Size().Full().Bytes(), item->Size().Full().Bytes());
  EXPECT_NE(&copy.Size(), &item->Size());
  EXPECT_EQ(*copy.GetData(), *item->GetData());

  // the source map is the same storage until a writer changes it
  EXPECT_EQ(copy.GetFqMap(), item->GetFqMap());
  copy.SetFqMapField("host", Value("other"));
  EXPECT_EQ(item->GetHost(), "h");  // copy-on-write: no item sees another's writes
  EXPECT_EQ(copy.GetHost(), "other");

  copy.Set("user", Value("changed"));
  copy.SetFlag("x", Value(true));
  EXPECT_TRUE(item->Find("user")->IsMap());
  EXPECT_FALSE(item->GetBoolFlagVal("x"));
  // the user map and the bytes got storage of their own
  EXPECT_NE(copy_item->GetData()->Find("_raw")->AsBytesView()->data(),
            item->Find("_raw")->AsBytesView()->data());
}

TEST(DeepCopy, LongBytesAndAnEmptyFlagMapStayApart) {
  // Bytes past the inline size live in a shared buffer; a flag map made by a view and never
  // written is copied as none.
  const std::string line(64, 'x');
  Factory f("fq");
  auto log = f.CreateLogItem(Value(), std::string_view(line), TextMap{});
  auto view = f.NewLogItem(*log);
  ASSERT_TRUE(view);
  ASSERT_NE(log->FlagsIfAny(), nullptr);
  auto copy_item = log->DeepCopy();
  auto& copy = dynamic_cast<LogItem&>(*copy_item);
  EXPECT_EQ(copy.FlagsIfAny(), nullptr);
  EXPECT_EQ(*copy.GetRaw(), line);
  EXPECT_EQ(copy.Size().Raw().Bytes(), 64);
  EXPECT_EQ(copy.Size().Full().Bytes(), log->Size().Full().Bytes());

  copy.UpdateRaw("short");
  copy.SetFlag("x", Value(true));
  log->SetFlag("y", Value(true));
  EXPECT_EQ(*log->GetRaw(), line);
  EXPECT_FALSE(log->GetBoolFlagVal("x"));
  EXPECT_FALSE(copy.GetBoolFlagVal("y"));
  (*view)->UpdateRaw("changed through the view");
  EXPECT_EQ(*copy.GetRaw(), "short");

  // a flag map with entries is copied, and the two go their own ways afterwards
  auto second = log->DeepCopy();
  EXPECT_TRUE(second->GetBoolFlagVal("y"));
  second->SetFlag("y", Value(false));
  EXPECT_TRUE(log->GetBoolFlagVal("y"));
}

// A line rewritten where its bytes lie ends as UpdateRaw would leave it (bytes, both sizes,
// the data map's answers), and only where the item holds its line's buffer alone and the new
// line fits it; elsewhere nothing changes and the caller writes it anew.
TEST(RewriteRaw, AsUpdateRawWhereTheLineIsHeldAlone) {
  const std::string line = "a line of more than the inline bytes, 4111111111111111 in it";
  const std::string masked = "a line of more than the inline bytes, ****** in it";
  struct Case {
    const char* name;
    std::function<void(LogItem&)> before;  // what happened to the item first
    bool shared;                           // a deep copy shares its buffer
    std::string to;
    bool in_place;
  };
  const Case cases[] = {
      {"fresh line, shorter", [](LogItem&) {}, false, masked, true},
      {"fresh line, same length", [](LogItem&) {}, false, std::string(line.size(), '#'), true},
      {"map made", [](LogItem& l) { l.GetData(); }, false, masked, true},
      {"size counted, map made",
       [](LogItem& l) {
         l.Size();
         l.Set("level", Value("INFO"));
       },
       false, masked, true},
      {"shared with a copy", [](LogItem&) {}, true, masked, false},
      {"longer", [](LogItem&) {}, false, line + "!", false},
      {"short enough to be inline", [](LogItem&) {}, false, "short", false},
  };
  Factory f("fq");
  // Both items of a case at one time: their data maps are compared whole.
  const Time when{std::chrono::milliseconds(1'700'000'000'123)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = f.CreateLogItemWithTime(Value(ValueMap{{"tag", Value("t")}}),
                                        std::string_view(line), TextMap{}, when);
    auto want_made = f.CreateLogItemWithTime(Value(ValueMap{{"tag", Value("t")}}),
                                             std::string_view(line), TextMap{}, when);
    auto& log = dynamic_cast<LogItem&>(*made);
    auto& want = dynamic_cast<LogItem&>(*want_made);
    c.before(log);
    c.before(want);
    std::unique_ptr<Item> copy = c.shared ? log.DeepCopy() : nullptr;
    const int64_t full = want.Size().Full().Bytes();  // the item's own size left uncounted
    const char* at = log.GetRaw()->data();
    bool called = false;
    const bool done = log.RewriteRaw(c.to.size(), [&](char* to) {
      called = true;
      EXPECT_LE(to, at);
      std::memmove(to, c.to.data(), c.to.size());
    });
    ASSERT_EQ(done, c.in_place);
    EXPECT_EQ(called, c.in_place);
    if (copy != nullptr) {
      EXPECT_EQ(*dynamic_cast<LogItem&>(*copy).GetRaw(), line);
    }
    if (!c.in_place) {
      EXPECT_EQ(*log.GetRaw(), line);
      EXPECT_EQ(log.Size().Full().Bytes(), full);
      continue;
    }
    want.UpdateRaw(c.to);
    EXPECT_EQ(*log.GetRaw(), c.to);
    EXPECT_EQ(log.Size().Raw().Bytes(), want.Size().Raw().Bytes());
    EXPECT_EQ(log.Size().Full().Bytes(), want.Size().Full().Bytes());
    EXPECT_EQ(log.FullBytes(), want.FullBytes());
    EXPECT_EQ(*log.GetData(), *want.GetData());
    EXPECT_EQ(log.DeepCopy()->Size().Full().Bytes(), want.Size().Full().Bytes());
  }
}

TEST(SetSharedFqMap, CountsAsSetFqMapAndSharesTheMap) {
  ValueMap fq{{"tag", Value("t")}, {"host", Value("hh")}};
  struct Case {
    const char* name;
    ValueMap data;
  };
  const Case cases[] = {
      {"no source map", {{"a", Value("xy")}}},
      {"a source map", {{"_fq", Value(ValueMap{{"tag", Value("old")}})}}},
      {"not a map", {{"_fq", Value("text")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto by_map = Plain(c.data);
    auto by_value = Plain(c.data);
    by_map->SetFqMap(fq);
    const Value shared(fq);
    by_value->SetSharedFqMap(shared);
    EXPECT_EQ(by_value->Size().Full().Bytes(), by_map->Size().Full().Bytes());
    EXPECT_EQ(*by_value->GetData(), *by_map->GetData());
    EXPECT_EQ(by_value->GetFqMap(), shared.AsMap());  // the same storage
    by_value->SetFqMapField("tag", Value("mine"));
    EXPECT_EQ(by_value->GetTag(), "mine");
    EXPECT_EQ(*shared.AsMap()->Find("tag")->AsText(), "t");  // the shared value is untouched
  }
  auto item = Plain({{"a", Value("xy")}});
  const int64_t before = item->Size().Full().Bytes();
  item->SetSharedFqMap(Value("not a map"));
  EXPECT_EQ(item->GetData()->Find("_fq"), nullptr);
  EXPECT_EQ(item->Size().Full().Bytes(), before);
}

// A replaced source map counts its own size wherever the thread measured it: with its line
// (the last map measured, or one measured before another line's), or as one map several items
// share; the map set counts its size too. Sizes are checked against the data map's estimate.
TEST(SetSharedFqMap, ReplacedMapCountsItsSizeWhereverItWasMeasured) {
  Factory f("fq");
  const Value set(
      ValueMap{{"tag", Value("new")}, {"__parent", Value(ValueMap{{"src_type", Value("File")}})}});
  const Value shapes[] = {
      Value(ValueMap{{"tag", Value("t")}, {"host", Value("h")}}),
      Value(ValueMap{{"labels", Value(TextMap{{"a", "bb"}})}, {"n", Value::Int64(7)}}),
      Value(ValueMap{{"_fq", Value(ValueMap{{"x", Value("yz")}})},
                     {"list", Value(ValueList{Value("ab"), Value::Int32(1)})}}),
      Value(ValueMap{}),
  };
  const auto line = [&](const Value& fq) {
    auto it = f.CreateLogItem(fq.DeepCopy(), std::string_view("a line"), TextMap{});
    (void)it->Size();
    return it;
  };
  const auto expect_counted = [](Item& it, const char* what) {
    EXPECT_EQ(it.Size().Full().Bytes(), Value(*it.GetData()).SizeEstimate()) << what;
  };
  for (const Value& old : shapes) {
    SCOPED_TRACE(old.String());
    auto last = line(old);
    last->SetSharedFqMap(set);
    expect_counted(*last, "the last map measured");

    auto earlier = line(old);
    auto later = line(Value(ValueMap{{"tag", Value("other")}}));
    earlier->SetSharedFqMap(set);
    expect_counted(*earlier, "a map measured before another line's");

    const Value shared = old.DeepCopy();
    auto a = Plain({{"_fq", shared}, {"k", Value("v")}});
    auto b = Plain({{"_fq", shared}, {"k", Value("v")}});
    (void)a->Size();
    (void)b->Size();
    (void)line(Value(ValueMap{{"tag", Value("other")}}));
    a->SetSharedFqMap(set);
    b->SetSharedFqMap(set);
    expect_counted(*a, "a shared map, measured when replaced");
    expect_counted(*b, "a shared map, found measured");
  }
}

TEST(LogItemData, AnswersAsTheLogView) {
  Factory f("fq");
  auto log = f.CreateLogItem(Value(), std::string_view("line"), TextMap{});
  auto fqac = f.CreateFqacItem(Value(), "line", "m", "avg", 0, {});
  auto metric = f.CreateMetricItem(Value(), "m", "avg", {}, 1.0);
  for (Item* item : std::initializer_list<Item*>{log.get(), fqac.get(), metric.get()}) {
    SCOPED_TRACE(item->DataType().Name);
    auto data = f.LogItemData(*item);
    auto view = f.NewLogItem(*item);
    ASSERT_EQ(data.has_value(), view.has_value());
    if (!view) {
      EXPECT_EQ(data.error().message(), view.error().message());
      continue;
    }
    EXPECT_EQ(*data, (*view)->GetData());
    EXPECT_TRUE(item->Size().IsRawSet());
  }
}

// What a buffer keeps of an item lent to it: the contents of one its lender gave up, a copy of
// anything else.
TEST(Keep, TakesTheContentsOfAGivenUpItemOnlyAndCopiesTheRest) {
  const std::string line(64, 'x');
  Factory f("fq");
  struct Case {
    std::string name;
    bool given_up;
    bool shared;     // a fan-out lends it to more than one receiver
    bool decorated;  // the input's message decorator around the log item
    bool taken;
  };
  const Case cases[] = {
      {"given up", true, false, false, true},
      {"given up, decorated", true, false, true, true},
      {"lent only", false, false, false, false},
      {"given up but shared", true, true, false, false},
      {"lent only, decorated", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Item> item =
        f.CreateLogItem(Value(ValueMap{{"tag", Value("t")}}), std::string_view(line), TextMap{});
    if (c.decorated) item = std::make_unique<Decorator>(Decorator::Kind::kMessage, std::move(item));
    if (c.shared) item->SetFlag(kFlagIsShared, Value(true));
    if (c.given_up) item->GiveUp();
    const ValueMap* data = item->GetData();
    const int64_t full = item->Size().Full().Bytes();

    std::unique_ptr<Item> kept = item->Keep();
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(kept->GivenUp());
    // the same kind of item with the same contents and sizes
    Item* inner = kept.get();
    if (c.decorated) {
      auto* d = dynamic_cast<Decorator*>(kept.get());
      ASSERT_NE(d, nullptr);
      inner = &d->Wrapped();
    }
    auto* log = dynamic_cast<LogItem*>(inner);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(*log->GetRaw(), line);
    EXPECT_EQ(kept->Size().Full().Bytes(), full);
    EXPECT_EQ(kept->Size().Raw().Bytes(), 64);
    EXPECT_EQ(kept->GetBoolFlagVal(kFlagIsShared), c.shared);
    // the item lent keeps what its lender still reads: its data type and size record
    EXPECT_EQ(item->DataType().Name, "log");
    EXPECT_EQ(item->Size().Full().Bytes(), full);
    if (c.taken) {
      EXPECT_EQ(kept->GetData(), data);
      EXPECT_EQ(item->GetData(), nullptr);
    } else {
      EXPECT_NE(kept->GetData(), data);
      ASSERT_EQ(item->GetData(), data);
      EXPECT_EQ(*item->GetData(), *kept->GetData());
      kept->GetData()->Set("user", Value("changed"));
      EXPECT_EQ(item->GetData()->Find("user"), nullptr);  // a copy of its own
    }
  }
  // a batch cannot give its members away: it copies them
  Items members;
  members.push_back(f.CreateLogItem(Value(), std::string_view(line), TextMap{}));
  auto batch = f.CreateMultiItem(std::move(members));
  batch->GiveUp();
  const Item* member = batch->Items().front();
  auto kept = batch->Keep();
  ASSERT_EQ(kept->Items().size(), 1u);
  EXPECT_NE(kept->Items().front(), member);
  EXPECT_NE(batch->Items().front()->GetData(), nullptr);
}

// What a processor hands on in a given-up item's place: its contents as Keep takes them, but
// counted on a size record of their own, so that what the lender meters after the call is what
// the item had; anything else is a copy, as Keep makes.
TEST(KeepApart, TakesAsKeepDoesAndLeavesTheLentItemsSizeAsItWas) {
  const std::string line(64, 'x');
  Factory f("fq");
  struct Case {
    std::string name;
    bool given_up;
    bool shared;
    bool taken;
  };
  const Case cases[] = {
      {"given up", true, false, true},
      {"lent only", false, false, false},
      {"given up but shared", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Item> item =
        f.CreateLogItem(Value(ValueMap{{"tag", Value("t")}}), std::string_view(line), TextMap{});
    if (c.shared) item->SetFlag(kFlagIsShared, Value(true));
    if (c.given_up) item->GiveUp();
    const ValueMap* data = item->GetData();
    const int64_t full = item->Size().Full().Bytes();

    std::unique_ptr<Item> kept = item->KeepApart();
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(kept->GivenUp());
    auto* log = dynamic_cast<LogItem*>(kept.get());
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(*log->GetRaw(), line);
    EXPECT_EQ(kept->Size().Full().Bytes(), full);
    EXPECT_EQ(kept->GetBoolFlagVal(kFlagIsShared), c.shared);
    EXPECT_EQ(kept->GetData() == data, c.taken);
    EXPECT_EQ(item->GetData() == nullptr, c.taken);
    // changes to the new item are counted on its record only
    log->UpdateRaw("short");
    EXPECT_EQ(kept->Size().Full().Bytes(), full - 64 + 5);
    EXPECT_EQ(item->Size().Full().Bytes(), full);
    EXPECT_EQ(item->DataType().Name, "log");
    if (!c.taken) {
      EXPECT_EQ(*dynamic_cast<LogItem&>(*item).GetRaw(), line);
    }
  }
}

// Contents kept apart answer as a copy of the item would, whatever kind of line the item is and
// wherever it lives (a fresh line's block, the heap), before and after the lent item is freed
// and after a write to the new item, which the lent item's record never sees.
TEST(KeepApart, AnswersAsACopyWouldForEveryKindOfLine) {
  Factory fq("fq");
  Factory otel{std::string(kSchemaOtel)};
  const Value source(ValueMap{{"tag", Value("t")}, {"host", Value("h")}});
  const std::string line(70, 'l');
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Item>()> make;
  };
  auto fresh = [&] { return fq.CreateLogItem(source, std::string_view(line), TextMap{}); };
  const Case cases[] = {
      {"a fresh line, its map not made", fresh},
      {"a fresh line with a field added",
       [&] {
         auto it = fresh();
         it->Set("level", Value("error"));
         return it;
       }},
      {"a fresh line with a flag",
       [&] {
         auto it = fresh();
         it->SetFlag("k", Value("v"));
         return it;
       }},
      {"a fresh line whose size record was handed out",
       [&] {
         auto it = fresh();
         (void)it->SharedSize();
         return it;
       }},
      {"a line without bytes", [&] { return fq.CreateLogItem(source, std::nullopt, TextMap{}); }},
      {"a line with fields",
       [&] {
         return fq.CreateLogItem(source, "a b", TextMap{{"f", "v"}});
       }},
      {"an otel line", [&] { return otel.CreateLogItem(source, "otel line", TextMap{}); }},
      {"a copy, on the heap", [&] { return fresh()->DeepCopy(); }},
      {"an anomaly capture", [&] { return fq.CreateFqacItem(source, line, "m", "avg", 7, {}); }},
  };
  auto reads = [](Item& it) {
    auto* base = it.Base();
    std::string out =
        Sprintf("%s|%s|%s|raw set %v full set %v|%d|", typeid(it).name(), it.DataType().Name,
                it.Size().String(), it.Size().IsRawSet(), it.Size().IsFullSet(), it.FullBytes());
    out += Sprintf("%v|", Value(it.GetFlags().GetUnderlyingMap()));
    auto json = base->MarshalJSON();
    out += json ? *json : json.error().message();
    out += Sprintf("|%v", Value(*it.GetData()));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Item> item = c.make();
    std::unique_ptr<Item> copy = item->DeepCopy();
    const std::string lent_size = item->Size().String();
    item->GiveUp();
    std::unique_ptr<Item> kept = item->KeepApart();
    EXPECT_EQ(item->GetData(), nullptr);  // taken, not copied
    EXPECT_EQ(reads(*kept), reads(*copy));
    EXPECT_EQ(item->Size().String(), lent_size);
    EXPECT_EQ(item->DataType().Name, copy->DataType().Name);
    item.reset();
    EXPECT_EQ(reads(*kept), reads(*copy));
    for (Item* it : {kept.get(), copy.get()}) {
      auto* log = dynamic_cast<LogItem*>(it);
      ASSERT_NE(log, nullptr);
      log->UpdateRaw("changed");
      log->Set("user", Value("u"));
    }
    EXPECT_EQ(reads(*kept), reads(*copy));
  }
}

// Only a "log" item of the factory's own schema is its own log view; its size is counted as
// making the view would count it.
TEST(AsLogItem, TheItemItselfOnlyForLogItemsOfTheSchema) {
  Factory fq("fq");
  Factory otel{std::string(kSchemaOtel)};
  auto log = fq.CreateLogItem(Value(), std::string_view("line"), TextMap{});
  auto fqac = fq.CreateFqacItem(Value(), "line", "m", "avg", 0, {});
  auto metric = fq.CreateMetricItem(Value(), "m", "avg", {}, 1.0);
  EXPECT_EQ(fq.AsLogItem(*log), log.get());
  EXPECT_TRUE(log->Size().IsRawSet());
  EXPECT_EQ(fq.AsLogItem(*fqac), nullptr);
  EXPECT_EQ(fq.AsLogItem(*metric), nullptr);
  EXPECT_EQ(otel.AsLogItem(*log), nullptr);
}

TEST(DeepCopy, CopyAnyFollowsTheKinds) {
  ValueMap nested{{"inner", Value(ValueList{Value::Int32(1)})}};
  struct Case {
    const char* name;
    Value v;
  };
  const Case cases[] = {
      {"null", Value()},
      {"text", Value("t")},
      {"stat type", Value::StatType("avg")},
      {"map", Value(nested)},
      {"empty map", Value(ValueMap())},
      {"text map", Value(TextMap{{"a", "b"}})},
      {"bytes", Value::Bytes("abc")},
      {"list", Value(ValueList{Value::Uint16(3)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CopyAny(c.v), c.v);
  }
}

TEST(Flags, ReadOnlyTheirOwnKind) {
  auto item = Plain({});
  EXPECT_FALSE(item->GetBoolFlagVal("absent"));
  item->SetFlag("b", Value(true));
  item->SetFlag("s", Value("text"));
  item->SetFlag("n", Value());
  EXPECT_TRUE(item->GetBoolFlagVal("b"));
  EXPECT_FALSE(item->GetBoolFlagVal("s"));
  EXPECT_EQ(item->GetStringFlagVal("s"), "text");
  EXPECT_EQ(item->GetStringFlagVal("b"), "");
  EXPECT_FALSE(item->GetBoolFlagVal("n"));
  item->SetFlag("b", Value(false));
  EXPECT_FALSE(item->GetBoolFlagVal("b"));
}

// A fresh line keeps its flags in its own block until a pointer to them is asked for: the
// sharing mark written there is what every reader of the line and of its copies sees, whether
// a view was made before the mark or after it.
TEST(Flags, AFreshLinesMarkWrittenInPlaceReachesEveryReader) {
  Factory f{std::string(kSchemaFQ)};
  struct Case {
    const char* name;
    bool view_first;  // the line's log view made before the mark is written
    bool mark;        // the mark written: true, or false after a true
  };
  const Case cases[] = {
      {"marked, then viewed", false, true},
      {"viewed, then marked", true, true},
      {"marked and cleared, then viewed", false, false},
      {"viewed, then marked and cleared", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = f.CreateLogItem(Value(ValueMap{{"tag", Value("t")}}),
                                std::string_view("2024-01-01 a line"), TextMap{});
    EXPECT_EQ(line->FlagsIfAny(), nullptr);
    std::unique_ptr<LogItem> view;
    if (c.view_first) view = std::move(*f.NewLogItem(*line));
    line->SetFlag(kFlagIsShared, Value(true));
    if (!c.mark) line->SetFlag(kFlagIsShared, Value(false));
    if (!c.view_first) view = std::move(*f.NewLogItem(*line));
    ASSERT_NE(line->FlagsIfAny(), nullptr);
    EXPECT_EQ(line->GetBoolFlagVal(kFlagIsShared), c.mark);
    EXPECT_EQ(view->GetBoolFlagVal(kFlagIsShared), c.mark);
    EXPECT_EQ(line->DeepCopy()->GetBoolFlagVal(kFlagIsShared), c.mark);

    auto* base = dynamic_cast<BaseItem*>(line.get());
    ASSERT_NE(base, nullptr);
    auto bytes = base->GobEncode();
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto back = Plain({});
    ASSERT_TRUE(back->GobDecode(*bytes));
    EXPECT_EQ(back->GetBoolFlagVal(kFlagIsShared), c.mark);

    // given up, a shared line is copied for a keeper; an unshared one goes itself
    line->GiveUp();
    Item* before = line.get();
    std::unique_ptr<Item> owned = std::move(line);
    std::unique_ptr<Item> kept = Item::KeepOwned(owned);
    EXPECT_EQ(kept.get() == before, !c.mark);
    EXPECT_EQ(kept->GetBoolFlagVal(kFlagIsShared), c.mark);
  }
}

TEST(Getters, SourceMapTextsAndAttributeClasses) {
  auto item = Plain({{"_fq", Value(ValueMap{{"ip", Value("1.2.3.4")},
                                            {"org_id", Value("o")},
                                            {"tag", Value("t")},
                                            {"host", Value::Int(3)},
                                            {"__src_name", Value("n")},
                                            {"__parent", Value(TextMap{{"p", "q"}})}})},
                     {"", Value("e")},
                     {"user", Value("u")},
                     {"_own", Value("o")},
                     {"__internal", Value("i")}});
  EXPECT_EQ(item->GetIP(), "1.2.3.4");
  EXPECT_EQ(item->GetOrgID(), "o");
  EXPECT_EQ(item->GetHost(), "");  // not text
  EXPECT_EQ(item->GetSourceName(), "n");
  EXPECT_EQ(item->GetConfigID(), "");
  ASSERT_NE(item->GetParentSourceInformation(), nullptr);
  EXPECT_EQ(*item->GetParentSourceInformation()->Find("p"), "q");
  EXPECT_THAT(fq::testing::KeysOf(item->GetUserAttributes()), ElementsAre("", "user"));
  EXPECT_THAT(fq::testing::KeysOf(item->GetOtherInternalValues()), ElementsAre("__internal"));

  auto text_map_fq = Plain({{"_fq", Value(TextMap{{"src_type", "File"}})}});
  EXPECT_EQ(text_map_fq->GetSourceType(), "");
  EXPECT_EQ(text_map_fq->GetFqMap(), nullptr);
  EXPECT_EQ(Plain({})->GetTimestamp(), 0);
}

TEST(Getters, AttributesMetadata) {
  auto item = Plain({});
  EXPECT_EQ(item->GetAttributesMetadata(), nullptr);
  EXPECT_FALSE(item->GetAttributesMetadataValue("a"));
  item->Set("__attributes_metadata", Value("not a metadata map"));
  const int64_t before = item->Size().Full().Bytes();
  item->UpdateAttributesMetadataValue("a", model::TagMetadata{"log_field"});
  EXPECT_EQ(item->GetAttributesMetadataValue("a")->Type, "log_field");
  EXPECT_EQ(item->Size().Full().Bytes(), before);  // the size record is not changed
}

TEST(Json, KeyRanksAndDroppedInternalKeys) {
  auto item = Plain({{"_timestamp", Value::Int64(7)},
                     {"_type", Value("log")},
                     {"_raw", Value::Bytes("line <1>")},
                     {"b", Value::Bytes("\x01\x02")},
                     {"a", Value("x")},
                     {"", Value("e")},
                     {"__fields", Value(TextMap{{"f", "1"}})},
                     {"__type", Value("log")},
                     {"_zz", Value::Int(1)},
                     {"_fq", Value(ValueMap{{"tag", Value("t")},
                                            {"__src_name", Value("n")},
                                            {"_raw", Value::Bytes("ab")}})}});
  auto json = item->MarshalJSON();
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, R"({"_timestamp":7,"_type":"log","_raw":"line \u003c1\u003e","":"e","a":"x",)"
                   R"("b":"AQI=","_fq":{"_raw":"YWI=","tag":"t"},"__type":"log","_zz":1})");
}

// Items of one source share its source map, and the writer keeps the text of the last one it
// wrote: an item whose map was changed since, or that holds another map, still reads as its own.
TEST(Json, SharedSourceMapsReadAsEachItemsOwn) {
  Factory f("fq");
  const Value source(ValueMap{{"tag", Value("t")}, {"host", Value("h")}});
  auto a = f.CreateLogItem(source, std::string_view("one"), TextMap{});
  auto b = f.CreateLogItem(source, std::string_view("two"), TextMap{});
  auto other = f.CreateLogItem(Value(ValueMap{{"tag", Value("u")}}), std::string_view("three"),
                               TextMap{});
  auto fq_of = [](DefaultItem& item) {
    std::string json = *item.MarshalJSON();
    return json.substr(json.find("\"_fq\""));
  };
  EXPECT_EQ(fq_of(*a), R"("_fq":{"host":"h","tag":"t"}})");
  EXPECT_EQ(fq_of(*b), R"("_fq":{"host":"h","tag":"t"}})");
  b->SetFqMapField("tag", Value("changed"));
  EXPECT_EQ(fq_of(*b), R"("_fq":{"host":"h","tag":"changed"}})");
  EXPECT_EQ(fq_of(*a), R"("_fq":{"host":"h","tag":"t"}})");
  EXPECT_EQ(fq_of(*other), R"("_fq":{"tag":"u"}})");
  // a map without a JSON form fails as it did, and is not kept
  auto bad = f.CreateLogItem(Value(ValueMap{{"x", Value(std::nan(""))}}), std::string_view("l"),
                             TextMap{});
  EXPECT_FALSE(bad->MarshalJSON());
  EXPECT_FALSE(bad->MarshalJSON());
  EXPECT_EQ(fq_of(*a), R"("_fq":{"host":"h","tag":"t"}})");
}

// The writer keeps the text of the last "_timestamp" it wrote: items of the same time, of
// another, of the one before again and of a time that is no int64 each read as their own.
TEST(Json, TimestampsReadAsEachItemsOwn) {
  auto json_of = [](Value ts) { return *Plain({{"_timestamp", std::move(ts)}})->MarshalJSON(); };
  EXPECT_EQ(json_of(Value::Int64(1700000000123)), R"({"_timestamp":1700000000123})");
  EXPECT_EQ(json_of(Value::Int64(1700000000123)), R"({"_timestamp":1700000000123})");
  EXPECT_EQ(json_of(Value::Int64(-5)), R"({"_timestamp":-5})");
  EXPECT_EQ(json_of(Value::Int64(0)), R"({"_timestamp":0})");
  EXPECT_EQ(json_of(Value::Int64(1700000000123)), R"({"_timestamp":1700000000123})");
  EXPECT_EQ(json_of(Value("soon")), R"({"_timestamp":"soon"})");
  EXPECT_EQ(json_of(Value::Int(0)), R"({"_timestamp":0})");
  EXPECT_EQ(json_of(Value::Int64(std::numeric_limits<int64_t>::min())),
            R"({"_timestamp":-9223372036854775808})");
}

// The writer takes a line's usual four keys in one pass and every other map by the general
// walk: both give the same bytes and the same failures, for the lines of the real samples
// (alone, with the source map of the file input, with fields) and for random maps around and
// beside those four keys.
TEST(Json, OnePassForALinesKeysWritesWhatTheWalkWrites) {
  auto written = [](auto writer, const ValueMap& m) {
    std::string out = "[";  // a writer that starts in the middle of a text
    codec::JsonWriter w(out);
    writer(w, &m, true);
    w.Finish();
    return std::make_pair(w.ok() ? out : "failed: " + w.error()->message(), w.ok());
  };
  size_t compared = 0, one_pass = 0;
  auto expect_same = [&](const ValueMap& m) {
    auto walked = written(WriteItemJsonWalk, m);
    ASSERT_EQ(written(WriteItemJson, m), walked) << Sprintf("%v", m);
    ++compared;
    if (m.size() == 4 && m.Contains(key::kRaw) && m.Contains(key::kFq)) ++one_pass;
  };

  Factory f("fq");
  const Value source(ValueMap{{"tag", Value("t")},
                              {"host", Value("h <1>")},
                              {"__src_name", Value("n")},
                              {"logical_source", Value(ValueMap{{"k", Value::Int(1)}})}});
  for (const char* file : {"Apache/Apache_2k.log", "HDFS/HDFS_2k.log", "OpenSSH/OpenSSH_2k.log",
                           "Zookeeper/Zookeeper_2k.log"}) {
    std::ifstream in(test::DataDir() + "/loghub/" + file);
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      for (const Value& src : {source, Value()}) {
        expect_same(*f.CreateLogItem(src, std::string_view(line), TextMap{})->GetData());
      }
      if (lines % 10 == 0) {
        expect_same(
            *f.CreateLogItem(source, std::string_view(line), TextMap{{"f", "1"}})->GetData());
      }
    }
    EXPECT_EQ(lines, 2000u) << file;
  }

  std::mt19937_64 rng(62);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto text = [&] {
    static const std::string_view kPieces[] = {"a",
                                               " ",
                                               "\"",
                                               "\\",
                                               "<",
                                               ">",
                                               "&",
                                               "\n",
                                               "\x01",
                                               "\xe2\x80\xa8",
                                               "\xff",
                                               "\xc3\xa9",
                                               "0123456789abcdef",
                                               "line"};
    std::string t;
    for (size_t n = pick(12); n > 0; --n) t += kPieces[pick(std::size(kPieces))];
    return t;
  };
  auto value = [&](int depth) -> Value {
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0:
        return Value(text());
      case 1:
        return Value::Bytes(text());
      case 2:
        return Value::Int64(static_cast<int64_t>(rng()));
      case 3:
        return Value::Int(static_cast<int64_t>(rng() % 1000));
      case 4:
        return Value();
      case 5:
        return pick(20) == 0 ? Value(std::nan("")) : Value(0.5);
      case 6:
        return Value::StatType("avg");
      default: {
        ValueMap m;
        for (size_t n = pick(4); n > 0; --n) {
          m.Set(pick(3) == 0 ? "__" + text() : text(), Value(text()));
        }
        return Value(std::move(m));
      }
    }
  };
  static const std::string_view kKeys[] = {"_fq",    "_raw", "_timestamp", "_type", "a", "__fields",
                                           "__type", "_zz",  "_fq2",       "_ra",   ""};
  for (int i = 0; i < 20000; ++i) {
    ValueMap m;
    // mostly the four keys of a line, with values of any kind
    for (std::string_view k : {"_fq", "_raw", "_timestamp", "_type"}) {
      if (pick(8) != 0) m.Set(k, value(1));
    }
    for (size_t n = pick(4) == 0 ? 1 + pick(2) : 0; n > 0; --n) {
      m.Set(kKeys[pick(std::size(kKeys))], value(1));
    }
    expect_same(m);
  }
  EXPECT_GT(one_pass, 20000u);
  EXPECT_GT(compared, 36000u);
}

// A line's object is written in pieces the thread keeps (its start with the time, the source
// map's text with the closing brace): for generated lines of type "log" among other types, times
// that repeat and change, source maps that repeat, change, fail or are no map, and lines of any
// kind, two items in a row in one list give what the walk gives, and so does a fresh line's item.
TEST(Json, ALineInPiecesWritesWhatTheWalkWrites) {
  auto written = [](auto writer, const ValueMap& a, const ValueMap& b) {
    std::string out;
    codec::JsonWriter w(out);
    w.BeginArray();  // the second item comes after a comma
    writer(w, &a, true);
    writer(w, &b, true);
    w.EndArray();
    w.Finish();
    return w.ok() ? out : "failed: " + w.error()->message();
  };
  const Value sources[] = {Value(ValueMap{{"tag", Value("t")}, {"host", Value("h <&>")}}),
                           Value(ValueMap{{"tag", Value("u")}, {"n", Value::Int(3)}}),
                           Value(ValueMap{{"bad", Value(std::nan(""))}}), Value(), Value("no map")};
  const Value times[] = {Value::Int64(1700000000123),
                         Value::Int64(1700000000124),
                         Value::Int64(-7),
                         Value::Int64(std::numeric_limits<int64_t>::min()),
                         Value::Int64(std::numeric_limits<int64_t>::max()),
                         Value::Int(5),
                         Value("soon"),
                         Value(0.5)};
  const Value types[] = {Value("log"),    Value("log"),        Value("log"),
                         Value("metric"), Value::Bytes("log"), Value()};
  std::mt19937_64 rng(2029);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto raw = [&]() -> Value {
    static const std::string_view kPieces[] = {"GET /index.html",
                                               " ",
                                               "\"",
                                               "\\",
                                               "<",
                                               "&",
                                               "\r",
                                               "\x01",
                                               "\xe2\x80\xa8",
                                               "\xff",
                                               "0123456789abcdef0123456789abcdef"};
    std::string t;
    for (size_t n = pick(10); n > 0; --n) t += kPieces[pick(std::size(kPieces))];
    switch (pick(10)) {
      case 0:
        return Value(t);
      case 1:
        return Value::Int(7);
      case 2:
        return Value(ValueMap{{"x", Value(pick(2) == 0 ? std::nan("") : 1.5)}});
      default:
        return Value::Bytes(t);
    }
  };
  // mostly the same source and time, as the lines of one read have them
  auto line = [&] {
    ValueMap m;
    m.Set("_fq", sources[pick(4) == 0 ? pick(std::size(sources)) : 0]);
    m.Set("_raw", raw());
    m.Set("_timestamp", times[pick(3) == 0 ? pick(std::size(times)) : 0]);
    m.Set("_type", types[pick(std::size(types))]);
    return m;
  };
  size_t fast = 0;
  for (int i = 0; i < 20000; ++i) {
    const ValueMap a = line(), b = line();
    SCOPED_TRACE(Sprintf("%v %v", a, b));
    ASSERT_EQ(written(WriteItemJson, a, b), written(WriteItemJsonWalk, a, b));
    if (a.Find("_type")->IsText() && a.Find("_fq")->IsMap()) ++fast;
  }
  EXPECT_GT(fast, 8000u);

  Factory f("fq");
  const auto now = Time(std::chrono::milliseconds(1700000000123));
  for (int i = 0; i < 2000; ++i) {
    model::Message m;
    m.Line = raw();
    if (!m.Line.IsBytes()) m.Line = Value::Bytes("plain");
    if (pick(3) == 0) m.Timestamp = static_cast<int64_t>(pick(3)) * 1'000'000;
    const Value& source = sources[pick(std::size(sources))];
    auto item = f.NewMessageItemTaking(m, source, now);
    ASSERT_NE(item, nullptr);
    std::string fresh;
    bool fresh_ok;
    {
      codec::JsonWriter w(fresh);
      WriteItemJsonOf(w, *item);  // before anything makes its data map
      fresh_ok = w.ok();
    }
    std::string walked;
    codec::JsonWriter w(walked);
    WriteItemJsonWalk(w, item->GetData(), true);
    w.Finish();
    ASSERT_EQ(fresh_ok, w.ok());
    if (fresh_ok) {
      ASSERT_EQ(fresh, walked);
    }
  }
}

TEST(Json, EscapesAndMissingMap) {
  auto item = Plain({{"s", Value("a&b\xe2\x80\xa8\xff\t")}});
  EXPECT_EQ(*item->MarshalJSON(), R"({"s":"a\u0026b\u2028\ufffd\t"})");
  Factory f("fq");
  auto empty = f.CreateDefaultFQItem(DataType{"log"}, nullptr, std::nullopt);
  EXPECT_EQ(*empty->MarshalJSON(), "{}");
  EXPECT_FALSE(Plain({{"nan", Value(std::nan(""))}})->MarshalJSON());
}

TEST(Json, ReadingBackIsNotIdentity) {
  auto item = Plain({{"_timestamp", Value::Int64(7)},
                     {"_type", Value("log")},
                     {"_raw", Value::Bytes("l")},
                     {"__fields", Value(TextMap{{"f", "1"}})},
                     {"_fq", Value(ValueMap{{"__src_name", Value("n")}})}});
  item->SetFlag(kFlagIsShared, Value(true));
  const int64_t full = item->Size().Full().Bytes();
  auto json = item->MarshalJSON();
  ASSERT_TRUE(json);
  auto back = Plain({});
  back->Size();
  ASSERT_TRUE(back->UnmarshalJSON(*json));
  EXPECT_EQ(back->GetTimestamp(), 0);  // a float64 now
  EXPECT_TRUE(back->Find("_timestamp")->AsFloat64());
  EXPECT_TRUE(back->Find("_raw")->IsText());
  EXPECT_EQ(back->GetSourceName(), "");
  EXPECT_EQ(back->Find("__fields"), nullptr);
  EXPECT_FALSE(back->GetBoolFlagVal(kFlagIsShared));
  EXPECT_EQ(back->DataType().Name, "log");
  EXPECT_NE(back->Size().Full().Bytes(), full);  // the size record is left as it was

  // a malformed document gives the decoder's error and changes nothing
  EXPECT_FALSE(item->UnmarshalJSON("{\"_type\": "));
  EXPECT_EQ(item->GetTimestamp(), 7);
  EXPECT_TRUE(item->GetBoolFlagVal(kFlagIsShared));
  EXPECT_FALSE(item->UnmarshalJSON("[1]"));
}

TEST(EncodedForm, RoundTripsEveryKind) {
  TagMetadataMap md;
  md.Set("a", model::TagMetadata{"log_field"});
  ValueMap data{{"null", Value()},
                {"text", Value("t")},
                {"bytes", Value::Bytes("\x00\xff")},
                {"bool", Value(true)},
                {"i8", Value::Int8(-1)},
                {"i16", Value::Int16(-2)},
                {"i32", Value::Int32(-3)},
                {"i64", Value::Int64(-4)},
                {"int", Value::Int(-5)},
                {"u8", Value::Uint8(1)},
                {"u16", Value::Uint16(2)},
                {"u32", Value::Uint32(3)},
                {"u64", Value::Uint64(4)},
                {"uint", Value::Uint(5)},
                {"f32", Value::Float32(1.5f)},
                {"f64", Value(2.5)},
                {"texts", Value(TextList{"a", "b"})},
                {"list", Value(ValueList{Value::Int(1), Value("x")})},
                {"map", Value(ValueMap{{"k", Value::Uint8(9)}})},
                {"text_map", Value(TextMap{{"k", "v"}})},
                {"stat", Value::StatType("avg")},
                {"schema", Value::ItemSchema("otel")},
                {"__attributes_metadata", Value::MakeObject<TagMetadataObject>(md)},
                {"_parsed", Value::MakeObject<ParsedJson>(Value(ValueMap{{"a", Value(1.0)}}))}};
  auto item = Plain(data);
  item->Size().SetRaw(fq::Size(12));
  item->SetFlag(kFlagIsShared, Value(true));
  auto bytes = item->GobEncode();
  ASSERT_TRUE(bytes) << bytes.error().message();

  auto back = Plain({});
  ASSERT_TRUE(back->GobDecode(*bytes));
  EXPECT_EQ(back->DataType().Name, "log");
  EXPECT_EQ(*back->GetData(), data);
  EXPECT_EQ(back->Size().Raw().Bytes(), 12);
  EXPECT_EQ(back->Size().Full().Bytes(), item->Size().Full().Bytes());
  EXPECT_TRUE(back->GetBoolFlagVal(kFlagIsShared));

  // an unset raw size arrives as 0, set
  auto unset = Plain({{"a", Value("b")}});
  auto decoded = Plain({});
  ASSERT_TRUE(decoded->GobDecode(*unset->GobEncode()));
  EXPECT_TRUE(decoded->Size().IsRawSet());
  EXPECT_EQ(decoded->Size().Raw().Bytes(), 0);
}

TEST(EncodedForm, HostileBytesGiveAnErrorAndKeepWhatWasRead) {
  auto item = Plain({{"a", Value("b")}, {"_type", Value("metric")}});
  auto bytes = item->GobEncode();
  ASSERT_TRUE(bytes);
  for (size_t cut = 0; cut < bytes->size(); ++cut) {
    SCOPED_TRACE(cut);
    auto back = Plain({{"old", Value("x")}});
    EXPECT_FALSE(back->GobDecode(std::string_view(*bytes).substr(0, cut)));
  }
  // cut inside the sizes: the data type and data map are kept
  auto back = Plain({{"old", Value("x")}});
  std::string truncated = *bytes;
  truncated.resize(truncated.size() - 3);
  EXPECT_FALSE(back->GobDecode(truncated));
  EXPECT_EQ(*back->GetData(), *item->GetData());

  EXPECT_FALSE(Plain({})->GobDecode("\xc1\xc1\xc1"));
  // a data map that is not a map is refused
  std::string wrong = *codec::EncodeMsgPack(Value("log"));
  wrong += *codec::EncodeMsgPack(Value::Int64(1));
  EXPECT_FALSE(Plain({})->GobDecode(wrong));
}

}  // namespace
}  // namespace fq::item

namespace fq::item {
namespace {

// Small maps are walked, larger ones searched in order: both answer as the map's own Find, for
// keys of one length, an empty key and keys that are absent.
TEST(FindIn, AnswersAsTheMapForEverySize) {
  for (size_t n : {0u, 1u, 4u, 8u, 9u, 20u}) {
    ValueMap m;
    for (size_t i = 0; i < n; ++i) m.Set(Sprintf("k%02d", i), Value::Int(static_cast<int>(i)));
    if (n > 0) m.Set("", Value("empty"));
    for (const auto& [k, v] : m) {
      const Value* found = FindIn(&m, k);
      ASSERT_NE(found, nullptr) << n << " entries, key " << k;
      EXPECT_EQ(found, m.Find(k)) << n << " entries, key " << k;
    }
    for (std::string_view absent : {"k99", "k0", "k000", "x", "_raw"}) {
      EXPECT_EQ(FindIn(&m, absent), nullptr) << n << " entries, key " << absent;
    }
    if (n == 0) {
      EXPECT_EQ(FindIn(&m, ""), nullptr);
    }
  }
  EXPECT_EQ(FindIn(nullptr, "k00"), nullptr);
}

}  // namespace
}  // namespace fq::item
