// Typed items, the source map, the otel schema, batches, the ring and the decorators.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <optional>
#include <thread>

#include "fq/base/clock.h"
#include "fq/item/buffer.h"
#include "fq/item/factory.h"
#include "fq/model/log.h"
#include "support/value_keys.h"

namespace fq::item {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

template <class M>
std::vector<std::string> KeysOf(const M& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.first);
  return out;
}

// Fixture with a factory whose clock stands at a fixed time, so timestamps and JSON can be
// compared exactly. The clock is declared before the factory, hence built first and destroyed
// last, and is alive whenever the factory asks for the time.
class Items : public ::testing::Test {
 protected:
  Items() : factory_("fq") { WithClock(clock_)(factory_); }
  FakeClock clock_{Time(std::chrono::milliseconds(1'700'000'000'123))};
  Factory factory_;
};

// A file source whose concrete path and glob differ, so a test can tell which of the two a key was
// filled from. Tests for other source types change Type and keep the rest, which is why a K8s
// source below also has a file path.
SourceIdentity FileSource() {
  SourceIdentity s;
  s.Type = "File";
  s.Tag = "app";
  s.Host = "h1";
  s.Path = "/var/log/a.log";
  s.GlobPath = "/var/log/*.log";
  s.Name = "app|stat|h1|File|/var/log/*.log";
  s.ShortName = "/var/log/*.log";
  s.GroupName = "app|stat|h1|File|/var/log/*.log";
  return s;
}

// ---- source map --------------------------------------------------------------------------

TEST(SourceMap, KeysPerSourceType) {
  // One set of attributes serves every source type, so the differences in the expected keys come
  // from the type alone. "unrelated" must not turn up in any of the maps.
  TextMap attributes{{"labels.app", "web"},
                     {"annotations.team", "core"},
                     {"controllerKind", "Deployment"},
                     {"containerName", "c1"},
                     {std::string("labels.") + std::string(kECSClusterLabel), "prod"},
                     {"unrelated", "x"}};
  struct Case {
    std::string type;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> common = {"__group_name",     "__logical_source",
                                           "__short_src_name", "__src_name",
                                           "config_id",        "host",
                                           "src_type",         "tag"};
  // Adds the common keys and sorts, because the comparison below is by position and the map gives
  // its keys in sorted order. The lists in the table can therefore be in any order.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  const Case cases[] = {
      {"File", with({"file_glob_path", "file_path"})},
      {"K8s", with({"k8s_namespace", "k8s_controller_kind", "k8s_controller_name",
                    "k8s_controller_logical_name", "k8s_pod_name", "k8s_container_name",
                    "k8s_container_image", "k8s_pod_id", "k8s_docker_id", "k8s_file_path",
                    "k8s_labels", "k8s_annotations"})},
      {"ECS", with({"ecs_cluster", "ecs_container_name", "ecs_task_family", "ecs_task_version",
                    "ecs_file_path", "ecs_container_image", "ecs_container_id", "ecs_labels"})},
      {"Docker", with({"docker_container_name", "docker_image_name", "docker_container_id"})},
      {"Custom", with({"custom_source_labels"})},
      {"Exec", with({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SourceIdentity s = FileSource();
    s.Type = c.type;
    ValueMap m = CreateFqMap(s, "", "cfg", &attributes);
    EXPECT_EQ(fq::testing::KeysOf(m), c.keys);
  }
}

TEST(SourceMap, ValuesLabelsAndLogicalSource) {
  ValueMap file = CreateFqMap(FileSource(), "", "cfg", nullptr);
  EXPECT_EQ(*file.Find("__logical_source")->AsText(), "File,/var/log/*.log");
  // An empty IP leaves the key out altogether instead of storing an empty text; the next check
  // passes an address and finds it.
  EXPECT_EQ(file.Find("ip"), nullptr);
  EXPECT_EQ(*CreateFqMap(FileSource(), "10.0.0.1", "cfg", nullptr).Find("ip")->AsText(),
            "10.0.0.1");

  SourceIdentity k8s = FileSource();
  k8s.Type = "K8s";
  k8s.PodNamespace = "ns";
  k8s.ContainerName = "c";
  TextMap attributes{{"labels.app", "web"}, {"annotations.team", "core"}};
  ValueMap m = CreateFqMap(k8s, "", "cfg", &attributes);
  // The prefix decides which map an attribute goes to and is then cut off: "labels.app" is stored
  // as "app" in k8s_labels, "annotations.team" as "team" in k8s_annotations.
  EXPECT_EQ(*m.Find("k8s_labels")->AsTextMap(), (TextMap{{"app", "web"}}));
  EXPECT_EQ(*m.Find("k8s_annotations")->AsTextMap(), (TextMap{{"team", "core"}}));
  EXPECT_EQ(*m.Find("k8s_pod_id")->AsText(), "");
  // Parts that are not set keep their commas, so the position of each part stays fixed: namespace
  // "ns", two empty parts, then container "c".
  EXPECT_EQ(*m.Find("__logical_source")->AsText(), "K8s,ns,,,c");
  // What remains once the known source tags are taken out. Unset IDs are reported as empty texts,
  // not skipped.
  EXPECT_EQ(
      GetAllButKnownSourceTagsFromFqMap(&m, "K8s"),
      (TextMap{{"k8s_docker_id", ""}, {"k8s_file_path", "/var/log/a.log"}, {"k8s_pod_id", ""}}));
  // A K8sEvent source is read with the same keys as a K8s one.
  EXPECT_EQ(GetCustomSourceAttributesFromFqMap(&m, "K8sEvent"),
            GetCustomSourceAttributesFromFqMap(&m, "K8s"));

  SourceIdentity ecs = FileSource();
  ecs.Type = "ECS";
  // With no "labels." attribute the map gets no ecs_labels key, yet reading the source attributes
  // back still gives a label map. Code that reads the map directly has to expect the key to be
  // absent.
  TextMap only_annotations{{"annotations.team", "core"}};
  ValueMap e = CreateFqMap(ecs, "", "cfg", &only_annotations);
  EXPECT_EQ(e.Find("ecs_labels"), nullptr);
  EXPECT_TRUE(GetSourceAttributesFromFqMap(&e, "ECS").Find("ecs_labels")->IsTextMap());

  SourceIdentity custom = FileSource();
  custom.Type = "Custom";
  ValueMap c = CreateFqMap(custom, "", "cfg", nullptr);
  // Unlike ECS, a Custom source gets its label map even from null attributes; it is then empty,
  // and so are the source attributes read from it.
  EXPECT_TRUE(c.Find("custom_source_labels")->AsTextMap()->empty());
  EXPECT_TRUE(GetSourceAttributesFromFqMap(&c, "Custom").empty());
}

TEST(SourceMap, CustomTagsRoundTripThroughTheMap) {
  CustomSourceTags tags;
  tags.DockerContainerName = "c";
  tags.DockerImageName = "img";
  // Set although the type is Docker, to show that the type picks the tags: the cluster is not
  // written to the map and so cannot come back from it.
  tags.ECSCluster = "not docker";
  ValueMap m;
  SetFqMapAttributesFromCustomSourceTags(m, "Docker", tags);
  EXPECT_THAT(fq::testing::KeysOf(m), ElementsAre("docker_container_name", "docker_image_name"));
  CustomSourceTags back = GetCustomSourceAttributesFromFqMap(&m, "Docker");
  EXPECT_EQ(back.DockerImageName, "img");
  EXPECT_EQ(back.ECSCluster, "");
  // A Docker source is named by its image. Exec has no tag of its own to use, so the short name
  // given as the second argument takes its place.
  EXPECT_EQ(tags.ToHierarchyString("Docker", "short"), "Docker,img");
  EXPECT_EQ(tags.ToHierarchyString("Exec", "short"), "Exec,short");
}

// ---- log items ---------------------------------------------------------------------------

TEST_F(Items, LogItemCreation) {
  Value source(CreateFqMap(FileSource(), "", "cfg", nullptr));
  // No line at all is different from an empty line. Here there is no raw value and the raw size
  // counts as not set; the empty line further down has a raw value and a raw size that is set, to
  // 0.
  auto bare = factory_.CreateLogItem(source, std::nullopt, {});
  EXPECT_FALSE(bare->GetRaw());
  EXPECT_EQ(bare->Find("__fields"), nullptr);
  EXPECT_EQ(bare->GetTimestamp(), 1'700'000'000'123);
  EXPECT_FALSE(bare->Size().IsRawSet());
  EXPECT_EQ(bare->GetTag(), "app");
  EXPECT_EQ(bare->GetSourceType(), "File");
  EXPECT_EQ(bare->GetLogicalSource(), "File,/var/log/*.log");

  auto empty = factory_.CreateLogItem(source, std::string_view(), {});
  ASSERT_TRUE(empty->GetRaw());
  EXPECT_EQ(empty->Size().Raw().Bytes(), 0);
  EXPECT_TRUE(empty->Size().IsRawSet());

  auto with_field = factory_.CreateLogItem(Value(), std::string_view("line"), TextMap{{"a", "1"}});
  EXPECT_EQ(*with_field->GetInternalFieldsValue("a"), "1");
  EXPECT_EQ(*with_field->Find("a")->AsText(), "1");
  EXPECT_EQ(with_field->GetAttributesMetadataValue("a")->Type, "log_field");
  // _fq(3) _type(5+3) _timestamp(10+8) _raw(4+4) __fields(8+2) a(1+1); metadata not counted
  EXPECT_EQ(with_field->Size().Full().Bytes(), 3 + 8 + 18 + 8 + 10 + 2);
  EXPECT_EQ(with_field->Size().Raw().Bytes(), 4);
  // The JSON has an order of its own, with "_fq" at the end, and leaves out "__fields", although
  // that key is counted in the full size above. The raw bytes are printed as text.
  auto json = with_field->MarshalJSON();
  EXPECT_EQ(*json,
            R"({"_timestamp":1700000000123,"_type":"log","_raw":"line","a":"1","_fq":null})");
}

// A line handed over as a part of its read block: the item reads the block's bytes in place
// and is the same item as one made from a copy of the line; changing it leaves the block alone.
TEST_F(Items, LogItemOfSharedBytes) {
  Value source(CreateFqMap(FileSource(), "", "cfg", nullptr));
  const std::string text = "2024-01-01 first line of the block\n2024-01-01 second line of it\n";
  const Value block = Value::Bytes(text);
  // The first line is 34 characters plus its newline, so the second starts at offset 35; it is 28
  // long without its newline.
  const std::string_view second = std::string_view(*block.AsBytesView()).substr(35, 28);
  auto shared = factory_.CreateLogItemOfBytes(source, Value::BytesIn(block, second), {},
                                              clock_.Now());
  auto copied = factory_.CreateLogItem(source, second, {});
  // Comparing addresses, not texts, is what proves that the line was not copied out of the block.
  EXPECT_EQ(shared->GetRaw()->data(), second.data());
  EXPECT_EQ(*shared->GetRaw(), "2024-01-01 second line of it");
  EXPECT_EQ(*shared->MarshalJSON(), *copied->MarshalJSON());
  EXPECT_EQ(shared->Size().Full().Bytes(), copied->Size().Full().Bytes());
  EXPECT_EQ(shared->Size().Raw().Bytes(), copied->Size().Raw().Bytes());
  // The item's bytes belong to the block, which other lines may still read, so the new text must
  // go into storage of its own.
  shared->UpdateRaw("changed");
  EXPECT_EQ(*block.AsBytesView(), text);
  // A text value is accepted as a line too, but is stored as bytes, so that "_raw" has one kind
  // whichever way the item was made.
  auto from_text = factory_.CreateLogItemOfBytes(source, Value("as text"), {}, clock_.Now());
  EXPECT_EQ(*from_text->GetRaw(), "as text");
  EXPECT_TRUE(from_text->Find("_raw")->IsBytes());
}

// A line is read where its "_raw" was last found in the data map: whatever moves, removes or
// replaces that entry (keys added before and after it, through the item or a view sharing its
// map, "_raw" removed, set again, masked), GetRaw answers what a walk of the map finds.
TEST_F(Items, GetRawFollowsTheMapThroughEveryChange) {
  Value source(CreateFqMap(FileSource(), "", "cfg", nullptr));
  const std::string line(40, 'x');
  // The reference answer: a plain walk over the whole map, which relies on no remembered position
  // and so cannot go stale.
  auto walk = [](Item& item) -> std::optional<std::string_view> {
    for (const auto& [k, v] : *item.GetData()) {
      if (k == "_raw") return v.AsBytesView();
    }
    return std::nullopt;
  };
  // Keys that sort before "_raw" ("_a", "__b", "_fields") and after it ("_z", "zz").
  const std::string_view keys[] = {"_a", "__b", "_fields", "_z", "zz", "_fq"};
  uint64_t seed = 7;
  // A small generator with a fixed seed, so a failing round and step come up again on the next
  // run. The result is taken from the high bits, as the low bits of such a generator repeat after
  // short periods.
  auto next = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto log = factory_.CreateLogItem(source, std::string_view(line), {});
    ASSERT_EQ(log->GetRaw(), std::optional<std::string_view>(line));
    // The view shares the item's data map. A change made through it moves or removes "_raw"
    // without any call on the item, which is the case a remembered position could miss.
    auto view = factory_.NewLogItem(*log);
    ASSERT_TRUE(view);
    for (int step = 0; step < 12; ++step) {
      SCOPED_TRACE(step);
      // About one step in three goes through the view, the others through the item itself.
      BaseItem& by = next(3) == 0 ? static_cast<BaseItem&>(**view) : *log;
      // Two of the six outcomes set a key, one removes a key, one removes "_raw", one sets it anew
      // with 10 to 49 bytes, and the last replaces the line through UpdateRaw, which may find no
      // "_raw" in the map.
      switch (next(6)) {
        case 0:
        case 1:
          by.Set(keys[next(std::size(keys))], Value("v"));
          break;
        case 2:
          by.Remove(keys[next(std::size(keys))]);
          break;
        case 3:
          by.Remove("_raw");
          break;
        case 4:
          by.Set("_raw", Value::Bytes(std::string(10 + next(40), 'r')));
          break;
        default:
          log->UpdateRaw(std::string(5 + next(40), 'm'));
          break;
      }
      EXPECT_EQ(log->GetRaw(), walk(*log));
      EXPECT_EQ(static_cast<LogItem&>(**view).GetRaw(), walk(*log));
    }
  }
}

// A masked line written back where the item alone holds the line's bytes reuses them; a line
// whose bytes another value or item still reads is written anew, and every other holder keeps
// its bytes. Either way the item reads, sizes and prints as one made from the new line.
TEST_F(Items, UpdateRawLeavesOtherHoldersOfTheLineAlone) {
  Value source(CreateFqMap(FileSource(), "", "cfg", nullptr));
  const std::string text = "user 555-123-4567 paid with 4111111111111111 for order 98231";
  // 44 bytes against the 60 of the original, so the new line fits into the old one's buffer and
  // can be written in place.
  const std::string masked = "user ****** paid with ****** for order 98231";
  const Value block = Value::Bytes("prefix " + text);
  const std::string_view of_block = std::string_view(*block.AsBytesView()).substr(7);
  struct Case {
    const char* name;
    bool part_of_block;  // the line is a share of `block`
    bool keep_copy;      // a value holds a copy of the line
    bool keep_view;      // another item is made from a copy of the line's map
  };
  const Case cases[] = {{"alone", false, false, false},
                        {"a copy held", false, true, false},
                        {"its block held", true, false, false},
                        {"another item over a copy of its map", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = c.part_of_block ? factory_.CreateLogItemOfBytes(
                                     source, Value::BytesIn(block, of_block), {}, clock_.Now())
                               : factory_.CreateLogItem(source, std::string_view(text), {});
    auto want = factory_.CreateLogItem(source, std::string_view(masked), {});
    // Both are sized before the change, so UpdateRaw has sizes to bring up to date; the checks
    // below would show an old size left behind.
    log->Size();
    want->Size();
    std::optional<Value> copy;
    // Copying the value shares its bytes, which is enough to forbid writing over them.
    if (c.keep_copy) copy = *log->Find("_raw");
    std::unique_ptr<Item> other;
    if (c.keep_view)
      other = std::make_unique<LogItem>(Schema::kFQ, log->DataType(), *log->GetData());
    // Past UpdateRaw this view is good for its address alone: in the first case the bytes it
    // points to have been overwritten.
    const std::string_view before = *log->GetRaw();
    log->UpdateRaw(masked);
    EXPECT_EQ(*log->GetRaw(), masked);
    // The buffer is reused in the "alone" case and in no other. A held copy, a second item or the
    // block each force new storage.
    EXPECT_EQ(log->GetRaw()->data() == before.data(),
              !c.keep_copy && !c.keep_view && !c.part_of_block);
    EXPECT_EQ(*log->MarshalJSON(), *want->MarshalJSON());
    EXPECT_EQ(log->Size().Full().Bytes(), want->Size().Full().Bytes());
    EXPECT_EQ(log->Size().Raw().Bytes(), want->Size().Raw().Bytes());
    if (copy) {
      EXPECT_EQ(*copy->AsBytesView(), text);
    }
    if (other) {
      EXPECT_EQ(*static_cast<LogItem&>(*other).GetRaw(), text);
    }
  }
  EXPECT_EQ(*block.AsBytesView(), "prefix " + text);
}

// A line replaced by a part of itself is the item UpdateRaw makes of the same text, its bytes
// kept where they already are: a line the item holds alone takes the part (or bytes from
// elsewhere) at the start of its own buffer, a line that is a share of a read block shares the
// part. Long and short parts, a part from elsewhere and an empty one, of a fresh line and of one
// whose data map was made; a copy made before sees no change, and neither does the block.
TEST_F(Items, UpdateRawWithinAsUpdateRaw) {
  Value source(CreateFqMap(FileSource(), "", "cfg", nullptr));
  // The opening {"msg":" takes 8 characters, so a part at offset 8 starts with the message. Seven
  // bytes give "a value", and 48 run up to and including the closing quote.
  const std::string text = R"({"msg":"a value longer than the inline bytes of a value","n":1})";
  const Value block = Value::Bytes("prefix " + text + " suffix");
  const std::string elsewhere = "a text that lies outside of the line entirely";
  enum class Where { kLineStart, kPart, kOwn };  // kOwn: storage of the new value's own
  struct Case {
    const char* name;
    bool of_block;  // the line is a share of `block`
    bool copied_before;  // a deep copy of the item is made before the update
    size_t at, len;  // the part within the line; npos: `elsewhere`
    Where where;
    bool map_made = false;  // the item's data map is made before the update
  };
  // The outcome depends on length and on who else holds the bytes. A long part moves to the start
  // of a buffer held by the item alone, but stays in place when a block or a copy shares it. A
  // short or empty part gets storage of its own either way. Bytes from elsewhere go into the
  // line's buffer if it is free and into new storage if not.
  const Case cases[] = {
      {"long part", false, false, 8, 48, Where::kLineStart},
      {"long part, a copy made before", false, true, 8, 48, Where::kPart},
      {"short part", false, false, 8, 7, Where::kOwn},
      {"whole line", false, false, 0, text.size(), Where::kLineStart},
      {"of a block", true, false, 8, 48, Where::kPart},
      {"short part of a block", true, false, 8, 7, Where::kOwn},
      {"elsewhere", false, false, std::string::npos, 0, Where::kLineStart},
      {"elsewhere, a copy made before", false, true, std::string::npos, 0, Where::kOwn},
      {"elsewhere, of a block", true, false, std::string::npos, 0, Where::kOwn},
      {"empty", false, false, 3, 0, Where::kOwn},
      {"long part, the map made", false, false, 8, 48, Where::kLineStart, true},
      {"long part of a block, the map made", true, false, 8, 48, Where::kPart, true},
      {"short part, the map made", false, false, 8, 7, Where::kOwn, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [&] {
      if (!c.of_block) return factory_.CreateLogItem(source, std::string_view(text), {});
      const std::string_view line = std::string_view(*block.AsBytesView()).substr(7, text.size());
      return factory_.CreateLogItemOfBytes(source, Value::BytesIn(block, line), {}, clock_.Now());
    };
    auto within = make();
    auto copied = make();
    within->Size();  // the sizes as a processor finds them
    copied->Size();
    if (c.map_made) {
      ASSERT_NE(within->GetData(), nullptr);
    }
    // Taken after the data map was made, where the case asks for that, so that the view points at
    // the line's current bytes.
    const std::string_view raw = *within->GetRaw();
    const std::string_view part =
        c.at == std::string::npos ? std::string_view(elsewhere) : raw.substr(c.at, c.len);
    // A copy made before the update, which may move bytes around in the very buffer that the part
    // points into.
    const std::string want(part);
    // The deep copy shares the line's bytes with the item. That turns the first case's result from
    // the line's start into a share of the part, and the copy must still read the full text
    // afterwards.
    auto before = c.copied_before ? within->DeepCopy() : nullptr;
    within->UpdateRawWithin(part);
    copied->UpdateRaw(want);
    EXPECT_EQ(*within->GetRaw(), want);
    if (before) {
      EXPECT_EQ(std::string(*before->GetData()->Find("_raw")->AsBytesView()), text);
    }
    EXPECT_EQ(*within->MarshalJSON(), *copied->MarshalJSON());
    EXPECT_EQ(within->Size().Full().Bytes(), copied->Size().Full().Bytes());
    EXPECT_EQ(within->Size().Raw().Bytes(), copied->Size().Raw().Bytes());
    EXPECT_TRUE(within->Find("_raw")->IsBytes());
    const char* now = within->GetRaw()->data();
    // For the whole line, part and line start at the same address, so the address alone cannot
    // tell the two apart. The start of the line is tested first, and it counts when the case
    // expects it.
    const Where where = now == raw.data() && c.where == Where::kLineStart ? Where::kLineStart
                        : now == part.data()                              ? Where::kPart
                                                                          : Where::kOwn;
    EXPECT_EQ(where, c.where);
  }
  EXPECT_EQ(*block.AsBytesView(), "prefix " + text + " suffix");
}

TEST_F(Items, LogItemViewsAndErrors) {
  auto fqac = factory_.CreateFqacItem(Value(), "l", "m", "avg", 0, {});
  auto view = factory_.NewLogItem(*fqac);
  ASSERT_TRUE(view);
  // The view has a data type of its own, "log", while "_type" in the shared data still says
  // "fqac". Code that needs the type of the stored item has to read the latter.
  EXPECT_EQ((*view)->DataType().Name, "log");
  EXPECT_EQ(*(*view)->Find("_type")->AsText(), "fqac");
  (*view)->Set("shared", Value("yes"));
  EXPECT_EQ(*fqac->Find("shared")->AsText(), "yes");  // a view lives on the same data

  auto metric = factory_.CreateMetricItem(Value(), "n", "avg", {}, 1);
  struct Case {
    std::function<Result<void>()> view;
    std::string error;
  };
  // Drops the view and keeps the error, so that factory calls with different item types fit into
  // one table.
  auto err = [](auto r) -> Result<void> {
    if (r) return Ok();
    return std::unexpected(r.error());
  };
  auto log = factory_.CreateLogItem(Value(), std::nullopt, {});
  const Case cases[] = {
      {[&] { return err(factory_.NewLogItem(*metric)); },
       R"(expected "log" or "fqac" as item type, obtained "metric")"},
      {[&] { return err(factory_.NewFqacItem(*log)); },
       R"(expected "fqac" as item type, obtained "log")"},
      {[&] { return err(factory_.NewHealthItem(*log)); },
       R"(expected ["health","diagnostic"] as item type, obtained "log")"},
      {[&] { return err(factory_.NewClusterPatternSamplesItem(*log)); },
       R"(expected "cluster_pattern_and_sample" as item type, obtained "log")"},
      {[&] { return err(factory_.NewMetricItem(*log)); },
       R"(expected "metric" as item type, obtained "log")"},
      {[&] { return err(factory_.NewOTLPTraceItem(*log)); },
       R"(expected "otlp_trace" as item type, obtained "log")"},
      {[&] { return err(factory_.NewCustomItem(*log)); },
       R"(expected "custom" as item type, obtained "log")"},
  };
  for (const auto& c : cases) {
    auto r = c.view();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(Items, UpdateRawParseAndParsed) {
  auto log = factory_.CreateLogItem(Value(), std::string_view("0123456789"), {});
  EXPECT_EQ(log->Size().Raw().Bytes(), 10);
  const int64_t full = log->Size().Full().Bytes();
  log->UpdateRaw("abcd");
  EXPECT_EQ(log->Size().Raw().Bytes(), 4);
  // The full size follows the raw one: 10 bytes become 4, so it falls by 6.
  EXPECT_EQ(log->Size().Full().Bytes(), full - 6);

  // Here no size was asked for before the change, so there is nothing to adjust, and the first
  // call to Size has to count the new line.
  auto never_sized = factory_.CreateLogItem(Value(), std::string_view("0123456789"), {});
  never_sized->UpdateRaw("xyz");
  EXPECT_EQ(never_sized->Size().Raw().Bytes(), 3);

  auto json = factory_.CreateLogItem(Value(), std::string_view(R"({"a":1})"), {});
  const Value* parsed = json->Parse();
  ASSERT_NE(parsed, nullptr);
  // JSON numbers are parsed as floating point, so the 1 in the line compares equal to 1.0 here.
  EXPECT_EQ(*parsed->Find("a"), Value(1.0));
  EXPECT_EQ(json->Parse(), parsed);  // kept, not parsed again
  json->UpdateRaw("not json");
  EXPECT_EQ(json->GetParsed(), parsed);  // the old parsed value stays

  // A failed parse gives null, and asking again gives null again.
  auto text = factory_.CreateLogItem(Value(), std::string_view("not json"), {});
  EXPECT_EQ(text->Parse(), nullptr);
  EXPECT_EQ(text->Parse(), nullptr);

  // a replaced parsed object is written back into the line and into the JSON form
  auto replaced = factory_.CreateLogItem(Value(), std::string_view(R"({"a":1})"), {});
  replaced->Size();
  replaced->UpdateParsed(Value(ValueMap{{"b", Value("c")}}));
  EXPECT_EQ(*replaced->GetRaw(), R"({"b":"c"})");
  EXPECT_EQ(replaced->Size().Raw().Bytes(), 9);
  EXPECT_EQ(*replaced->MarshalJSON(),
            R"({"_timestamp":1700000000123,"_type":"log","_raw":"{\"b\":\"c\"}","_fq":null,)"
            R"("_parsed":{"b":"c"}})");
  // A text value is written into the line bare, without JSON quotes: abc and not "abc". An object,
  // as above, is written as JSON.
  replaced->UpdateParsed(Value("abc"));
  EXPECT_EQ(*replaced->GetRaw(), "abc");
}

TEST_F(Items, LogItemCopyIsIndependentButSharesTheSourceMap) {
  Value source(CreateFqMap(FileSource(), "", "cfg", nullptr));
  auto log = factory_.CreateLogItem(source, std::string_view("l"), TextMap{{"f", "1"}});
  log->Parse();
  log->SetFlag(kFlagIsShared, Value(true));
  auto copy = log->DeepCopy();
  auto* copy_log = dynamic_cast<LogItem*>(copy.get());
  ASSERT_NE(copy_log, nullptr);
  // The same pointer, so the copy costs no second source map. The line, the fields and the flags
  // changed below are the copy's own.
  EXPECT_EQ(copy_log->GetFqMap(), log->GetFqMap());
  copy_log->UpdateRaw("other");
  copy_log->UpdateInternalFieldsValue("f", "2");
  copy_log->SetFlag(kFlagIsShared, Value(false));
  EXPECT_EQ(*log->GetRaw(), "l");
  EXPECT_EQ(*log->GetInternalFieldsValue("f"), "1");
  EXPECT_TRUE(log->GetBoolFlagVal(kFlagIsShared));
  // Writing to a source map that two items share must first give the writer its own, or the
  // original's tag would change as well.
  copy_log->SetFqMapField("tag", Value("changed"));
  EXPECT_EQ(log->GetTag(), "app");
}

TEST_F(Items, FqacItem) {
  auto item = factory_.CreateFqacItem(Value(), "line", "metric", "p99", 0, {});
  // An ID of 0 is a real ID for this item type, whereas an alert item takes 0 to mean that there
  // is none.
  EXPECT_EQ(*item->GetFqacID(), 0);
  EXPECT_EQ(*item->GetStatType(), "p99");
  // The stat type is stored as a tagged value, not as plain text, so it has to be read through
  // GetStatType.
  EXPECT_FALSE(item->Find("_stat_type")->IsText());
  // The fields map exists even when no fields are given; a log item made the same way has no
  // "__fields" key.
  EXPECT_NE(item->GetInternalFieldsMap(), nullptr);
  EXPECT_EQ(*item->GetName(), "metric");
  auto copy = item->DeepCopy();
  EXPECT_NE(dynamic_cast<FqacItem*>(copy.get()), nullptr);
}

// ---- otel schema -------------------------------------------------------------------------

TEST_F(Items, OtelLogItem) {
  WithSchema("otel")(factory_);
  ValueMap flat = CreateFqMap(FileSource(), "", "cfg", nullptr);
  // A key the conversion does not know keeps its name and its place at the top of the resources.
  flat.Set("custom_key", Value("v"));
  auto log = factory_.CreateLogItem(Value(flat), std::string_view("line"),
                                    TextMap{{"a", "1"}, {"_hidden", "2"}});
  EXPECT_THAT(fq::testing::KeysOf(*log->GetData()),
              ElementsAre("__schema", "_timestamp", "_type", "attributes", "body", "resources"));
  // The line is under "body" in this schema, so GetRaw finds nothing even though the item has a
  // line.
  EXPECT_FALSE(log->GetRaw());
  EXPECT_TRUE(log->Find("__schema")->IsTagged(TextTag::kItemSchema));
  const ValueMap* r = log->GetFqMap();
  ASSERT_NE(r, nullptr);
  // The flat keys are regrouped: file_path and file_glob_path now sit under "file", while type,
  // name and logical source sit under "source". The getters below must give the answers they would
  // give for the flat map.
  EXPECT_THAT(fq::testing::KeysOf(*r),
              ElementsAre("__short_src_name", "__src_group_name", "config_id", "custom_key", "file",
                          "host", "source", "tag"));
  EXPECT_EQ(*mapext::GetValueFromNestedMap(*r, {"file", "glob", "path"})->AsText(),
            "/var/log/*.log");
  EXPECT_EQ(log->GetSourceType(), "File");
  EXPECT_EQ(log->GetSourceName(), "app|stat|h1|File|/var/log/*.log");
  EXPECT_EQ(log->GetGroupName(), "app|stat|h1|File|/var/log/*.log");
  EXPECT_EQ(log->GetCustomSourceAttributes().FileGlobPath, "/var/log/*.log");
  EXPECT_EQ(log->GetAllButKnownSourceTags(), (TextMap{{"file.path", "/var/log/a.log"}}));
  // "_hidden" is stored with the attributes and printed in the JSON, but is not counted as the
  // user's. Nor is "top", set next, since it lies outside the attributes.
  EXPECT_THAT(fq::testing::KeysOf(log->GetUserAttributes()), ElementsAre("a"));
  log->Set("top", Value("t"));
  EXPECT_THAT(fq::testing::KeysOf(log->GetUserAttributes()), ElementsAre("a"));
  // The body is printed in base64, "bGluZQ==" for "line", where the other schema prints its raw
  // line as text.
  EXPECT_EQ(*log->MarshalJSON(),
            R"({"_timestamp":1700000000123,"_type":"log","attributes":{"_hidden":"2","a":"1"},)"
            R"("body":"bGluZQ==","resources":{"__short_src_name":"/var/log/*.log",)"
            R"("__src_group_name":"app|stat|h1|File|/var/log/*.log","config_id":"cfg",)"
            R"("custom_key":"v","file":{"glob":{"path":"/var/log/*.log"},"path":"/var/log/a.log"},)"
            R"("host":"h1","source":{"logical":"File,/var/log/*.log",)"
            R"("name":"app|stat|h1|File|/var/log/*.log","type":"File"},"tag":"app"},"top":"t"})");
  auto copy = log->DeepCopy();
  EXPECT_EQ(dynamic_cast<LogItem&>(*copy).GetSchema(), Schema::kOtel);

  log->SetFqMap(flat);  // stored unconverted
  // The getters look for the nested keys of this schema. A flat map put in through SetFqMap has
  // none of them, so the type reads as empty.
  EXPECT_EQ(log->GetSourceType(), "");
}

TEST_F(Items, OtelSourceAttributes) {
  WithSchema("otel")(factory_);
  SourceIdentity k8s = FileSource();
  k8s.Type = "K8s";
  k8s.PodNamespace = "ns";
  TextMap attributes{{"labels.app", "web"}, {"controllerLogicalName", "api"}};
  auto log =
      factory_.CreateLogItem(Value(CreateFqMap(k8s, "", "cfg", &attributes)), std::nullopt, {});
  // The nested source map is flattened again for the caller, with the source type in front and
  // dots between the levels.
  ValueMap attrs = log->GetSourceAttributes();
  EXPECT_EQ(*attrs.Find("K8s.namespace")->AsText(), "ns");
  EXPECT_EQ(*attrs.Find("K8s.labels.app")->AsText(), "web");
  EXPECT_EQ(*attrs.Find("K8s.controller.logical.name")->AsText(), "api");
  EXPECT_EQ(*attrs.Find("K8s.pod.id")->AsText(), "");  // present, empty

  SourceIdentity docker = FileSource();
  docker.Type = "Docker";
  ValueMap flat = CreateFqMap(docker, "", "cfg", nullptr);
  // Erased before the item is made, and still reported below as an empty text: a missing tag and
  // an empty one look alike to the caller.
  flat.Erase("docker_container_id");
  auto d = factory_.CreateLogItem(Value(flat), std::nullopt, {});
  EXPECT_EQ(d->GetAllButKnownSourceTags(), (TextMap{{"docker.container.id", ""}}));
}

TEST_F(Items, UnknownSchemaMakesNoLogItem) {
  WithSchema("other")(factory_);
  // A schema the factory does not know gives a null item, not an error value, so callers have to
  // test the pointer. The decorator below behaves the same way.
  EXPECT_EQ(
      factory_.CreateLogItemWithTime(Value(), std::nullopt, {}, clock_.Now(), {WithCalculateSize}),
      nullptr);
  model::Message message;
  EXPECT_EQ(factory_.NewMessageDecorator(message, Value()), nullptr);
}

// ---- metric, alert, health, heartbeat, archive, patterns, events -------------------------

TEST_F(Items, MetricItem) {
  auto metric =
      factory_.CreateMetricItemWithTime(Value(), "requests", "count", TextMap{{"env", "prod"}}, 3.5,
                                        clock_.Now(), {WithCalculateSize});
  EXPECT_EQ(*metric->GetValue(), 3.5);
  EXPECT_EQ(*metric->GetStatType(), "count");
  // Asking for the size at creation means that it is already set here, before any other call has
  // needed it.
  EXPECT_TRUE(metric->Size().IsFullSet());
  metric->SetMetricCategory("l2m");
  EXPECT_EQ(*metric->GetMetricCategory(), "l2m");
  // A plain text under "_stat_type" is not taken for a stat type, so the getter finds none until
  // SetStatType stores one in the expected form.
  metric->Set("_stat_type", Value("plain"));
  EXPECT_FALSE(metric->GetStatType());
  metric->SetStatType("avg");
  EXPECT_EQ(*metric->GetStatType(), "avg");

  // Tags share the top level with the item's own keys. A tag named "_value" replaces the number
  // with a text, after which GetValue has no number to give.
  auto overwritten = factory_.CreateMetricItem(Value(), "n", "count", TextMap{{"_value", "x"}}, 1);
  EXPECT_FALSE(overwritten->GetValue());
}

TEST_F(Items, AlertItem) {
  ValueMap alert{{"title", Value("High")}, {"name", Value("m")}, {"value", Value(2.0)}};
  // An ID of 0 and an empty stat type mean "not given": neither is stored. The next item passes 12
  // and "avg" and gets its ID back.
  auto bare = factory_.CreateAlertItem(Value(), alert, 0, "", {});
  EXPECT_FALSE(bare->GetFqacID());
  EXPECT_EQ(bare->Find("_stat_type"), nullptr);
  EXPECT_EQ(bare->GetAlertTitle(), "High");
  EXPECT_EQ(bare->GetMetricName(), "m");
  auto full = factory_.CreateAlertItem(Value(), alert, 12, "avg", TextMap{{"team", "a"}});
  EXPECT_EQ(*full->GetFqacID(), 12);
  auto copy = full->DeepCopy();
  // The copy points to the same alert map, not to one with equal contents.
  EXPECT_EQ(dynamic_cast<AlertItem&>(*copy).GetInternalAlertMap(), full->GetInternalAlertMap());
}

TEST_F(Items, HealthAndHeartbeat) {
  auto health = factory_.CreateHealthItem(Value(), ValueMap{{"status", Value("ok")}}, "diagnostic",
                                          TextMap{{"ignored", "x"}});
  // The data type tells a diagnostic from a health item, but "_type" in the data is "health" for
  // both. A view made from the item keeps the finer name. The attributes passed in are not stored.
  EXPECT_EQ(health->DataType().Name, "diagnostic");
  EXPECT_EQ(*health->Find("_type")->AsText(), "health");
  EXPECT_EQ(health->Find("ignored"), nullptr);
  auto view = factory_.NewHealthItem(*health);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->DataType().Name, "diagnostic");
  EXPECT_EQ((*view)->GetInternalHealthMap(), health->GetInternalHealthMap());

  auto beat = factory_.CreateHeartbeatItem(Value(), {});
  EXPECT_THAT(fq::testing::KeysOf(*beat->GetData()), ElementsAre("_fq", "_timestamp", "_type"));
  auto err = factory_.NewHealthItem(*beat);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            R"(expected ["health","diagnostic"] as item type, obtained "heartbeat")");
}

TEST_F(Items, ArchiveAndPatternSizes) {
  auto archive = factory_.CreateArchiveItem(Value(), std::string(1000, 'x'), "", 7, "");
  EXPECT_EQ(archive->Size().Raw().Bytes(), 1000);
  // Empty texts for metadata and path prefix are treated as not given, so the getters return no
  // value instead of "".
  EXPECT_FALSE(archive->GetMetadata());
  EXPECT_FALSE(archive->GetPathPrefix());
  EXPECT_EQ(*archive->GetLineCount(), 7);

  struct Case {
    TextList samples;
    bool sample, additional;
    int64_t raw;
  };
  // The raw size is the pattern plus all its samples: 10 alone, 10 + 4 = 14 with one, 10 + 4 + 5 +
  // 6 = 25 with three. The first sample is kept apart, and the additional list exists only from
  // the second one on.
  const Case cases[] = {{{}, false, false, 10},
                        {{"abcd"}, true, false, 14},
                        {{"abcd", "abcde", "abcdef"}, true, true, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples.size());
    auto p = factory_.CreateClusterPatternSamplesItem(Value(), "0123456789", c.samples, 3,
                                                      TextMap{{"tag", "t"}}, 0.5);
    EXPECT_EQ(p->GetSample().has_value(), c.sample);
    EXPECT_EQ(p->GetAdditionalSamples() != nullptr, c.additional);
    EXPECT_EQ(p->Size().Raw().Bytes(), c.raw);
    EXPECT_EQ(p->GetAttributesMetadata(), nullptr);
  }
  // A second type name is accepted for this view, "cluster_sample"; the view then goes by its own
  // type name, not by the one it was made from.
  auto sample = factory_.CreateDefaultFQItem(DataType{"cluster_sample"}, nullptr, ValueMap());
  auto view = factory_.NewClusterPatternSamplesItem(*sample);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->DataType().Name, "cluster_pattern_and_sample");
}

class FakeEvent final : public K8sEventRecord {
 public:
  std::unique_ptr<ValueObject> Clone() const override { return std::make_unique<FakeEvent>(); }
  std::string_view TypeName() const override { return "*test.Event"; }
  int64_t EventSize() const override { return 23; }
};

// Carries nothing but its kind, which Clone must hand on: a deep copy of an item clones its
// record, and the copy is checked below for type and size.
class FakeOTLP final : public OTLPRecord {
 public:
  explicit FakeOTLP(OTLPKind kind) : kind_(kind) {}
  std::unique_ptr<ValueObject> Clone() const override { return std::make_unique<FakeOTLP>(kind_); }
  std::string_view TypeName() const override { return "*test.OTLP"; }
  OTLPKind Kind() const override { return kind_; }
  int64_t EstimatedSize() const override { return 42; }

 private:
  OTLPKind kind_;
};

TEST_F(Items, EventAndOTLPRawSizes) {
  auto event = factory_.CreateK8sEventItem(Value(), Value::MakeObject<FakeEvent>(), {});
  EXPECT_EQ(event->Size().Raw().Bytes(), 23);
  EXPECT_NE(event->Find("__fields"), nullptr);
  // A value that is no event is not rejected. The item is made, but has no event object and leaves
  // its raw size unset, which differs from a size of 0.
  auto not_event = factory_.CreateK8sEventItem(Value(), Value("text"), {});
  EXPECT_EQ(not_event->GetEventObject(), nullptr);
  EXPECT_FALSE(not_event->Size().IsRawSet());

  auto logs = factory_.CreateOTLPLogItem(Value(), Value::MakeObject<FakeOTLP>(OTLPKind::kLogs), {});
  EXPECT_EQ(logs->Size().Raw().Bytes(), 42);
  // The record itself does not appear in the JSON; only the item's own keys do.
  EXPECT_EQ(*logs->MarshalJSON(), R"({"_timestamp":1700000000123,"_type":"otlp_log","_fq":null})");
  auto copy = logs->DeepCopy();
  EXPECT_EQ(copy->Size().Raw().Bytes(), 42);
  EXPECT_EQ(copy->DataType().Name, "otlp_log");
  // A record of the wrong kind, logs in a metric item, is treated as no record at all: no size is
  // taken from it and the getter gives null.
  auto wrong =
      factory_.CreateOTLPMetricItem(Value(), Value::MakeObject<FakeOTLP>(OTLPKind::kLogs), {});
  EXPECT_FALSE(wrong->Size().IsRawSet());
  EXPECT_EQ(wrong->GetOTLPMetric(), nullptr);
  auto view = factory_.NewOTLPLogItem(*logs);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->GetData(), logs->GetData());
}

// ---- custom and multi --------------------------------------------------------------------

TEST_F(Items, CustomItem) {
  auto custom = factory_.CreateCustomItem(
      ValueMap{{"__inner", Value("i")}, {"b", Value::Bytes("x")}, {"a", Value("1")}});
  // A custom item's data holds just what the caller put in. "_type" is added once SetDataType is
  // called, so recognising the copy below as custom cannot depend on that key.
  EXPECT_EQ(custom->GetData()->Find("_type"), nullptr);
  // Keys are printed in sorted order, internal-looking ones included, and bytes in base64: "x"
  // becomes "eA==".
  EXPECT_EQ(*custom->MarshalJSON(), R"({"__inner":"i","a":"1","b":"eA=="})");
  auto copy = custom->DeepCopy();
  auto view = factory_.NewCustomItem(*copy);
  ASSERT_TRUE(view);
  EXPECT_EQ(*(*view)->MarshalJSON(), *custom->MarshalJSON());
  custom->SetDataType(DataType{"custom"});
  EXPECT_EQ(*custom->GetData()->Find("_type")->AsText(), "custom");
}

TEST_F(Items, MultiItem) {
  auto empty = factory_.CreateMultiItem({});
  EXPECT_EQ(empty->DataType().Name, "");
  EXPECT_FALSE(empty->GetBoolFlagVal(kFlagIsShared));
  EXPECT_EQ(empty->Size().Full().Bytes(), 0);
  EXPECT_EQ(empty->GetData(), nullptr);

  // Qualified, because inside a test of this fixture plain Items names the fixture class.
  item::Items members;
  for (int i = 0; i < 3; ++i)
    members.push_back(factory_.CreateLogItem(Value(), std::string_view("ab"), {}));
  members[1]->SetFlag(kFlagIsShared, Value(true));
  // Noted before the members move into the batch. Moving a unique_ptr leaves its object where it
  // is, so these pointers stay good for as long as the batch owns the items.
  std::vector<Item*> raw{members[0].get(), members[1].get(), members[2].get()};
  const int64_t one = members[0]->Size().Full().Bytes();
  auto batch = factory_.CreateMultiItem(std::move(members));
  // One member with the flag is enough for the batch to answer true.
  EXPECT_TRUE(batch->GetBoolFlagVal(kFlagIsShared));
  EXPECT_EQ(batch->DataType().Name, "log");
  EXPECT_EQ(batch->Items(), raw);
  EXPECT_EQ(batch->Size().Full().Bytes(), 3 * one);
  EXPECT_EQ(batch->Size().Raw().Bytes(), 6);
  // A flag set on a batch of several stays with the batch, while a data type set on it is passed
  // on to the members.
  batch->SetFlag("x", Value(true));
  EXPECT_FALSE(raw[0]->GetBoolFlagVal("x"));
  batch->SetDataType(DataType{"renamed"});
  EXPECT_EQ(raw[2]->DataType().Name, "renamed");
  EXPECT_TRUE(factory_.NewDefaultFQItem(*batch));

  auto copy = batch->DeepCopy();
  EXPECT_EQ(copy->Items().size(), 3u);
  EXPECT_NE(copy->Items()[0], raw[0]);

  auto log = factory_.CreateLogItem(Value(), std::nullopt, {});
  // A batch around one existing item does not take it over or copy it: Items gives back the same
  // pointer, and here, unlike above, a flag set on the batch reaches the item.
  auto single = factory_.NewMultiItem(*log);
  single->SetFlag("seen", Value(true));
  EXPECT_TRUE(log->GetBoolFlagVal("seen"));
  EXPECT_EQ(single->Items(), std::vector<Item*>{log.get()});
}

// ---- ring --------------------------------------------------------------------------------

TEST_F(Items, RingKeepsTheLatestWithTheirSizes) {
  auto ring = NewCircularItemBuffer(3);
  std::vector<Item*> written;
  std::vector<int64_t> sizes;
  for (std::string line : {"a", "bb", "ccc", "dddd"}) {
    auto item = factory_.CreateLogItem(Value(), std::string_view(line), {});
    // Pointer and size are noted first, since the item belongs to the ring after Write.
    written.push_back(item.get());
    sizes.push_back(item->Size().Full().Bytes());
    ring->Write(std::move(item));
  }
  // The fourth write pushed out "a". The rest come oldest first, and the byte total must have lost
  // the size of "a" as well. Reading takes nothing out, so a second Read gives the same list.
  EXPECT_EQ(ring->Read(), (std::vector<Item*>{written[1], written[2], written[3]}));
  EXPECT_EQ(ring->Read(), ring->Read());
  EXPECT_EQ(ring->Stats().ItemSize, 3u);
  EXPECT_EQ(ring->Stats().ByteSize, static_cast<uint64_t>(sizes[1] + sizes[2] + sizes[3]));

  // This one hands the items over to the caller and leaves the ring empty, its byte total back at
  // 0.
  auto taken = ring->ReadAndReset();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].get(), written[1]);
  EXPECT_TRUE(ring->Read().empty());
  EXPECT_TRUE(ring->ReadAndReset().empty());
  EXPECT_EQ(ring->Stats().ByteSize, 0u);

  ring->Write(factory_.CreateLogItem(Value(), std::string_view("x"), {}));
  // Whatever was written before a Reset must not show up again, and the ring has to take new items
  // as usual.
  ring->Reset();
  auto last = factory_.CreateLogItem(Value(), std::string_view("y"), {});
  Item* last_raw = last.get();
  ring->Write(std::move(last));
  EXPECT_EQ(ring->Read(), std::vector<Item*>{last_raw});
  EXPECT_EQ(ring->Stats().ItemSize, 1u);

  auto one = NewCircularItemBuffer(0);  // taken as one slot
  one->Write(factory_.CreateLogItem(Value(), std::string_view("1"), {}));
  one->Write(factory_.CreateLogItem(Value(), std::string_view("2"), {}));
  EXPECT_EQ(one->Stats().ItemSize, 1u);
}

// ---- decorators and generated items ------------------------------------------------------

TEST_F(Items, MessageDecorator) {
  model::Message message;
  message.Timestamp = 1'600'000'000'123'456'789;  // t * 10^6 + r
  message.Data = {'h', 'i'};
  message.Fields = {{"f", "v"}};
  auto d = factory_.NewMessageDecorator(message, Value());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->DataType().Name, "log");
  // Message times are in nanoseconds and item times in milliseconds, so the last six digits,
  // 456789, are cut off and not rounded.
  EXPECT_EQ(*d->GetData()->Find("_timestamp")->AsInt64(), 1'600'000'000'123);
  // A decorator is an item in its own right and lists itself as its single member, so code that
  // loops over Items needs no special case.
  EXPECT_EQ(d->Items(), std::vector<Item*>{d.get()});
  d->SetFlag(kFlagIsShared, Value(true));
  auto copy = d->DeepCopy();
  auto* copy_d = dynamic_cast<Decorator*>(copy.get());
  ASSERT_NE(copy_d, nullptr);
  EXPECT_NE(copy_d->GetData(), d->GetData());
  EXPECT_TRUE(copy_d->GetBoolFlagVal(kFlagIsShared));
  EXPECT_EQ(d->Size().Raw().Bytes(), 2);

  message.Timestamp = 0;
  auto now = factory_.NewMessageDecorator(message, Value());
  // A timestamp of 0 means that the message has none, and the factory's clock supplies the time.
  EXPECT_EQ(*now->GetData()->Find("_timestamp")->AsInt64(), 1'700'000'000'123);

  message.ObjectType = "otlp_log";
  message.Object = Value::MakeObject<FakeOTLP>(OTLPKind::kLogs);
  auto otlp = factory_.NewMessageDecorator(message, Value());
  EXPECT_EQ(otlp->DataType().Name, "otlp_log");
  // The message still has its Data from above, but for an object type the factory knows, the
  // object is the content and no raw line is stored.
  EXPECT_EQ(otlp->GetData()->Find("_raw"), nullptr);

  message.ObjectType = "something";
  auto other = factory_.NewMessageDecorator(message, Value());
  EXPECT_EQ(other->DataType().Name, "log");
  // With an unknown object type the message falls back to a log item, and the object is left out
  // even though it is still set.
  EXPECT_EQ(other->GetData()->Find("__object"), nullptr);

  model::Log record;
  record.RawData = {'x'};
  auto log = factory_.NewLogDecorator(record, Value());
  EXPECT_EQ(log->GetKind(), Decorator::Kind::kLog);
  EXPECT_EQ(log->Size().Raw().Bytes(), 1);
}

TEST_F(Items, GeneratedLogItems) {
  auto counted = factory_.GenerateLogItemWithCount(2);
  ASSERT_EQ(counted.size(), 2u);
  auto line = *dynamic_cast<LogItem&>(*counted[1]).GetRaw();
  // The lines are numbered from 1, so the item at index 1 is "no. 2".
  EXPECT_TRUE(line.starts_with("Random log no. 2. Value: ")) << line;
  // The size asked for is the number of items, each with a line of one byte: 3 bytes make three
  // items. Zero and negative amounts give an empty list.
  auto sized = factory_.GenerateLogItemWithSize(fq::Size(3));
  ASSERT_EQ(sized.size(), 3u);
  EXPECT_EQ(sized[2]->Size().Raw().Bytes(), 1);
  EXPECT_TRUE(factory_.GenerateLogItemWithCount(0).empty());
  EXPECT_TRUE(factory_.GenerateLogItemWithSize(fq::Size(-1)).empty());
}

}  // namespace
}  // namespace fq::item

namespace fq::item {
namespace {

// Writers and readers at once: the ring's total stays the sum of what it holds.
TEST(RingConcurrency, TotalMatchesTheItemsHeld) {
  Factory factory("fq");
  auto ring = NewCircularItemBuffer(8);
  constexpr int kWriters = 4, kWrites = 200;
  // The four writers and this thread wait for each other, so the writes and the Stats calls below
  // overlap as much as possible.
  std::barrier start(kWriters + 1);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, since the loop goes on changing w. It also sets
    // the line length, 1 to 4 bytes, so that a wrong item subtracted from the total tends to show
    // up in the sum.
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kWrites; ++i) {
        ring->Write(
            factory.CreateLogItem(Value(), std::string(static_cast<size_t>(w + 1), 'x'), {}));
      }
    });
  }
  start.arrive_and_wait();
  // Even in the middle of a write, the count must not go above the ring's eight slots.
  for (int i = 0; i < 100; ++i) EXPECT_LE(ring->Stats().ItemSize, 8u);
  // Joined before the items are read: Read gives plain pointers, and a writer still running could
  // push out the items behind them. After 4 * 200 = 800 writes the ring is full.
  for (auto& t : threads) t.join();
  uint64_t sum = 0;
  for (Item* item : ring->Read()) sum += static_cast<uint64_t>(item->Size().Full().Bytes());
  EXPECT_EQ(ring->Stats().ItemSize, 8u);
  EXPECT_EQ(ring->Stats().ByteSize, sum);
}

TEST(DataSizeConcurrency, AddsFromManyTasks) {
  DataSize size;
  // Just the four adding threads meet here; this thread goes straight on to join them.
  std::barrier start(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 1000; ++i) size.AddFull(fq::Size(1));
    });
  }
  for (auto& t : threads) t.join();
  // 4 * 1000 additions of one byte. An update lost between two threads would leave the total below
  // 4000.
  EXPECT_EQ(size.Full().Bytes(), 4000);
}

}  // namespace
}  // namespace fq::item
