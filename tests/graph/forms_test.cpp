// The built-in forms of the catalogue: their shared blocks, orders and feature lists, the
// merge into the specs, and how the records are written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/nodespec/records.h"

namespace fq::graph::nodespec {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns a pointer into the component's own list, or null when no field has the name. The
// component must outlive it, which is why the tests keep the form tables in local variables.
const Feature* FieldOf(const Component& c, std::string_view name) {
  for (const auto& f : c.Features) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

// Keeps the order of the fields, so callers can check the order in which a form lists them.
std::vector<std::string> NamesOf(const std::vector<Feature>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.Name);
  return out;
}

// A value that is not a list gives an empty result, the same as an empty list. An element that is
// not text becomes "?", so it shows up in a comparison and is not lost.
std::vector<std::string> Texts(const Value& v) {
  std::vector<std::string> out;
  if (const auto* list = v.AsList()) {
    for (const auto& e : *list) out.push_back(std::string(e.AsText().value_or("?")));
  }
  return out;
}

// The sizes are exact, so adding or removing a form means changing them here. Forms without fields
// are checked by name, the others by what they have in common.
TEST(Forms, TablesHoldEveryFormOnce) {
  EXPECT_EQ(forms::GetInputConfigs().size(), 18u);
  EXPECT_EQ(forms::GetProcessorConfigs().size(), 19u);
  EXPECT_EQ(forms::GetOutputConfigs().size(), 23u);
  auto inputs = forms::GetInputConfigs();
  auto processors = forms::GetProcessorConfigs();
  auto outputs = forms::GetOutputConfigs();
  for (std::string type : {"fq_pipeline_io_stats_input", "fq_component_health_input",
                           "fq_node_health_input"}) {
    EXPECT_TRUE(inputs[type].Features.empty()) << type;
    // Indexing the table adds an empty form for a type it lacks, so a missing entry would pass the
    // check for no fields and fail here.
    EXPECT_FALSE(inputs[type].DisplayName.empty()) << type;
    EXPECT_FALSE(inputs[type].Description.empty()) << type;
  }
  for (std::string type : {"base64_decode", "gzip_decompress", "opentsdb_parse"}) {
    EXPECT_TRUE(processors[type].Features.empty()) << type;
    EXPECT_FALSE(processors[type].Description.empty()) << type;
  }
  for (std::string type :
       {"fq_archive_output", "fq_metrics_output", "fq_health_output", "fq_patterns_output"}) {
    EXPECT_TRUE(outputs[type].Features.empty()) << type;
  }
  // Output forms with fields start with the integration field; from "elastic_output" on they
  // have no description, except the OpenMetrics one.
  for (const auto& [type, form] : outputs) {
    // Skips forms without fields, as the checks below read the first one.
    if (form.Features.empty()) continue;
    EXPECT_EQ(form.Features[0].Name, "node_reference") << type;
    EXPECT_EQ(form.Features[0].Order, 1) << type;
    // Compares two truths. For "openmetrics_output" the right side is false, so its description
    // must be filled; for another output with fields, such as "s3_output", it must be empty.
    EXPECT_EQ(form.Description.empty(), type != "openmetrics_output") << type;
  }
  int with_links = 0;
  // Counts over the three tables together: of 18 + 19 + 23 = 60 forms, 34 have a link.
  for (auto* table : {&inputs, &processors, &outputs}) {
    for (const auto& [type, form] : *table) with_links += form.DocLink.empty() ? 0 : 1;
  }
  EXPECT_EQ(with_links, 34);
}

TEST(Forms, ListeningPortsAndTheTlsBlock) {
  auto inputs = forms::GetInputConfigs();
  const auto& tcp = inputs["tcp_input"];
  // Checks order as well as presence, and fails on an extra field.
  EXPECT_THAT(NamesOf(tcp.Features),
              ElementsAre("port", "listen", "read_timeout", "read_size", "tls"));
  const Feature* port = FieldOf(tcp, "port");
  // The pointer and then the validation are asserted, since the lines below read through both.
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->Validation);
  EXPECT_EQ(port->Validation->Type, "min-max");
  EXPECT_EQ(port->Validation->Min, 1);
  EXPECT_EQ(port->Validation->Max, 65535);
  EXPECT_TRUE(port->Required);
  EXPECT_EQ(port->PlaceholderText, "3421");
  const Feature* tls = FieldOf(tcp, "tls");
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->Order, 5);
  EXPECT_EQ(tls->ValueType, "TLSConfig");
  EXPECT_EQ(tls->FieldVisibility, "advanced");
  ASSERT_EQ(tls->Features.size(), 9u);
  // Orders inside the block count from 1 again, whatever place the block has in its form: index 0
  // has order 1 and index 8 has order 9, while the block itself is fifth here.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(tls->Features[i].Order, static_cast<int>(i + 1));
  EXPECT_THAT(tls->Features[7].OptionList,
              ElementsAre("TLSv1_0", "TLSv1_1", "TLSv1_2", "TLSv1_3"));
  EXPECT_EQ(FieldOf(inputs["udp_input"], "tls"), nullptr);
  // The same field can stand in a different place in each form: "tls" has order 5 in the TCP form
  // and 8 in the fluentd one.
  EXPECT_EQ(FieldOf(inputs["splunk_hec_input"], "port")->Order, 2);
  EXPECT_EQ(FieldOf(inputs["fluentd_input"], "tls")->Order, 8);
}

TEST(Forms, StreamFeatures) {
  auto outputs = forms::GetOutputConfigs();
  const Feature* dd = FieldOf(outputs["datadog_output"], "features");
  ASSERT_NE(dd, nullptr);
  EXPECT_EQ(dd->OptionList.size(), 9u);
  EXPECT_THAT(dd->OptionDisplayList, ::testing::Contains("cluster pattern"));
  EXPECT_THAT(dd->OptionDisplayList, ::testing::Contains("cluster sample"));
  // Six of the nine options are chosen beforehand, and their order counts.
  EXPECT_THAT(Texts(dd->PredefinedValues),
              ElementsAre("metric", "fqac", "cluster", "log", "topk", "alert"));
  EXPECT_EQ(dd->FieldVisibility, "hidden");
  EXPECT_EQ(dd->Order, 0);

  const Feature* om = FieldOf(outputs["openmetrics_output"], "features");
  ASSERT_NE(om, nullptr);
  EXPECT_THAT(om->OptionList, ElementsAre("metric"));
  EXPECT_THAT(Texts(om->PredefinedValues), ElementsAre("metric"));

  // An unknown stream is no error. It still gives a field named "features", only with nothing to
  // choose from.
  auto none = forms::GetStreamFeatures("no-such-stream");
  EXPECT_TRUE(none.OptionList.empty());
  EXPECT_TRUE(none.OptionDisplayList.empty());
  EXPECT_TRUE(Texts(none.PredefinedValues).empty());
  EXPECT_EQ(none.Name, "features");
}

TEST(Forms, ArchiveOutputOrders) {
  auto outputs = forms::GetOutputConfigs();
  const auto& s3 = outputs["s3_output"];
  // Reading an absent name from this map gives 0. None of the orders expected below is 0, so a
  // missing field fails its check.
  std::map<std::string, int> order;
  for (const auto& f : s3.Features) order[f.Name] = f.Order;
  EXPECT_EQ(order["path_prefix"], 13);
  EXPECT_EQ(order["tls"], 14);
  EXPECT_EQ(order["buffer_ttl"], 23);
  EXPECT_EQ(order["buffer_path"], 24);
  EXPECT_EQ(order["buffer_max_bytesize"], 25);
  EXPECT_EQ(order["flush_interval"], 26);
  EXPECT_EQ(order["max_byte_limit"], 27);
  EXPECT_EQ(order["disable_compaction"], 28);
  EXPECT_EQ(order["endpoint"], 12);
  EXPECT_THAT(FieldOf(s3, "compression")->OptionList,
              ElementsAre("gzip", "zstd", "snappy", "uncompressed"));
  // Orders belong to the form and not to the key: "disable_compaction" is at 28 in the S3 form and
  // at 13 in the local storage one.
  EXPECT_EQ(FieldOf(outputs["digitalocean_spaces_output"], "send_as_json")->Order, 26);
  EXPECT_EQ(FieldOf(outputs["minio_output"], "s3_force_path_style")->Order, 12);
  EXPECT_EQ(FieldOf(outputs["localstorage_output"], "disable_compaction")->Order, 13);
  // AsText gives an optional, so a value that is absent or not text compares unequal to "main" and
  // fails the check without being read.
  EXPECT_EQ(FieldOf(outputs["splunk_output"], "index")->PredefinedValues.AsText(), "main");
  EXPECT_EQ(FieldOf(outputs["slack_output"], "notify_content")->Order, 5);
}

TEST(Forms, ProcessorFieldsHaveNoOrderUnlessGiven) {
  auto processors = forms::GetProcessorConfigs();
  // Zero is what a field has when its form sets no order.
  for (const auto& f : processors["log_to_pattern"].Features) EXPECT_EQ(f.Order, 0) << f.Name;
  const Feature* mappings = FieldOf(processors["enrich"], "field_mappings");
  ASSERT_NE(mappings, nullptr);
  EXPECT_EQ(mappings->Order, 1);
  std::vector<int> sub_orders;
  // As in the TLS block, the nested fields are numbered from 1 on their own.
  for (const auto& f : mappings->Features) sub_orders.push_back(f.Order);
  EXPECT_THAT(sub_orders, ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(FieldOf(processors["top_k"], "separator")->OptionList,
              ElementsAre(",", ";", ".", "|", "tab"));
  EXPECT_TRUE(FieldOf(processors["mask"], "predefined_pattern")->SingleSelect);
}

TEST(Forms, ConfigureMergesAFormIntoEveryVisibleSpec) {
  auto m = NewManager();
  // The second part of the result holds the specs that found no form, and it must be empty. The
  // specs are looked up only after this call, because it is what merges the forms in.
  auto [collection, without_form] = m->Configure();
  EXPECT_TRUE(without_form.empty()) << without_form.size() << " first "
                                    << (without_form.empty() ? "" : without_form[0].NodeType);
  auto spec = m->MustGetNodeSpecOfType("tcp_input");
  ASSERT_TRUE(spec && spec->Config.Features);
  EXPECT_EQ(spec->Config.Features->DisplayName, "TCP Input");
  auto observer = m->MustGetNodeSpecOfType("observer");
  ASSERT_TRUE(observer && observer->Config.Features) << "the internal observer has one too";
  // These types need not be known to the manager. If one is, it must have no form, and it must not
  // have been listed above as lacking one.
  for (std::string type : {"memory_input", "archive_buffered", "item_buffered"}) {
    auto s = m->MustGetNodeSpecOfType(type);
    if (s) {
      EXPECT_FALSE(s->Config.Features) << type;
    }
  }
}

// A settings record whose keys hold every kind a form row can take from it, one inline.
struct Inner {
  std::string Tail;
};
// One member for each kind of value, so that the rows show how each kind is named. Hidden is
// described as a JSON-only key further down and therefore must yield no row.
struct Settings {
  std::string Name;
  bool On = false;
  int64_t Count = 0;
  uint32_t Small = 0;
  double Ratio = 0;
  Duration Every{0};
  std::vector<std::string> Names;
  Inner More;
  std::string Hidden;
};
// The pointer argument is never read; its type alone picks the overload. The record is a static
// local, built on the first call, so the returned reference stays valid.
const codec::Record<Inner>& DescribeRecord(const Inner*) {
  static const auto r = codec::Record<Inner>("Inner").Field("tail", "Tail", &Inner::Tail).Done();
  return r;
}
const codec::Record<Settings>& DescribeRecord(const Settings*) {
  using S = Settings;
  // The order of these calls is the order the rows must come out in. Inline puts the keys of Inner
  // among those of Settings, so its key appears as plain "tail" after "names".
  static const auto r = codec::Record<S>("Settings")
                            .Field("name", "Name", &S::Name)
                            .Field("on", "On", &S::On)
                            .Field("count", "Count", &S::Count)
                            .Field("small", "Small", &S::Small)
                            .Field("ratio", "Ratio", &S::Ratio)
                            .Field("every", "Every", &S::Every)
                            .Field("names", "Names", &S::Names)
                            .Inline("More", &S::More)
                            .Field("", "hidden", "Hidden", &S::Hidden, codec::kJsonOnly)
                            .Done();
  return r;
}

// The rows of a settings record follow its keys in its order, whatever order the notes come in,
// take each note's texts and marks, and type each key by its value kind unless the note types it.
TEST(Forms, RecordRowsFollowTheSettingsRecord) {
  using forms::Row;
  // The notes are given in the reverse of the record's order, so rows that merely followed the
  // notes would fail. Most leave the type out to have it worked out from the member.
  auto rows = forms::RowsOf<Settings>({
      {.name = "tail", .help = "Inline."},
      {.name = "names", .type = "[]text", .marks = forms::kHidden},
      {.name = "every", .placeholder = "1m"},
      {.name = "ratio"},
      {.name = "small"},
      {.name = "count"},
      {.name = "on"},
      {.name = "name", .type = "regex", .marks = forms::kRequired, .help = "The name."},
  });
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.name + ":" + r.type);
  // "count" and "small" both come out as int although one is 64 bits wide and the other 32. "name"
  // is text in the record but keeps the type "regex" from its note, and "names" has its type from
  // its note as well.
  EXPECT_THAT(got, ElementsAre("name:regex", "on:bool", "count:int", "small:int", "ratio:double",
                               "every:duration", "names:[]text", "tail:text"));
  // Indexes follow the record, not the notes: 0 is "name", 5 is "every", 6 is "names" and 7 is
  // "tail".
  EXPECT_EQ(rows[0].marks, unsigned{forms::kRequired});
  EXPECT_EQ(rows[0].help, "The name.");
  EXPECT_EQ(rows[5].placeholder, "1m");
  EXPECT_EQ(rows[6].marks, unsigned{forms::kHidden});
  EXPECT_EQ(rows[7].help, "Inline.");
}

// A form that leaves a key out, names a key the record lacks, or leaves a list untyped is a
// faulty declaration and stops the program naming the record and the key.
TEST(FormsDeathTest, RecordRowsRefuseNotesThatDoNotFitTheRecord) {
  // The threadsafe style runs the test binary anew for each death check instead of going on from a
  // plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using forms::Row;
  // A full set of notes that fits the record. The cases differ from it by one change, so a death
  // can only come from that change.
  const std::vector<Row> all = {{.name = "name"},
                                {.name = "on"},
                                {.name = "count"},
                                {.name = "small"},
                                {.name = "ratio"},
                                {.name = "every"},
                                {.name = "names", .type = "[]text"},
                                {.name = "tail"}};
  struct Case {
    const char* name;
    std::vector<Row> notes;
    const char* message;
  };
  // Copies the notes except the one named, and leaves the full set as it is for the other cases.
  auto without = [&](std::string_view key) {
    std::vector<Row> out;
    for (const auto& r : all) {
      if (r.name != key) out.push_back(r);
    }
    return out;
  };
  auto with = [&](Row extra) {
    auto out = all;
    out.push_back(std::move(extra));
    return out;
  };
  auto untyped = all;
  // Index 6 is "names", the list. A list has no type of its own to fall back on, unlike the single
  // values. The change must come before the cases, which copy these notes.
  untyped[6].type.clear();
  // A key the record writes in JSON only is refused with the same words as a key it does not have
  // at all.
  const Case cases[] = {
      {"a key left out", without("tail"), R"(record Settings has no row for the key "tail")"},
      {"a key the record lacks", with({.name = "nope"}),
       R"(record Settings has a row for no key "nope")"},
      {"a key written in JSON only", with({.name = "hidden"}),
       R"(record Settings has a row for no key "hidden")"},
      {"a list without a type", untyped, R"(record Settings gives no type for the key "names")"},
  };
  for (const auto& c : cases) {
    // The message is matched as a regular expression against what the dying process writes to
    // standard error. The cast discards a result that is never reached.
    EXPECT_DEATH((void)forms::RowsOf<Settings>(c.notes), c.message) << c.name;
  }
}

TEST(Forms, RecordsLeaveEmptyKeysOut) {
  auto inputs = forms::GetInputConfigs();
  auto json = codec::EncodeJson(inputs["tcp_input"]);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_THAT(*json, HasSubstr(R"("display_name":"TCP Input")"));
  // Matches the whole object, so it also pins the order of the keys and that the limits are
  // written as numbers.
  EXPECT_THAT(*json, HasSubstr(R"("validation":{"type":"min-max","min":1,"max":65535})"));
  EXPECT_THAT(*json, Not(HasSubstr(R"("id")")));
  EXPECT_THAT(*json, Not(HasSubstr("default_value")));
  EXPECT_THAT(*json, Not(HasSubstr("mutex_groups")));
  auto yaml = codec::RenderYaml(inputs["tcp_input"]);
  ASSERT_TRUE(yaml) << yaml.error().message();
  EXPECT_THAT(*yaml, HasSubstr("value_type: TLSConfig"));

  // A spec with nothing set still writes these three keys, unlike the empty keys of a form, which
  // are left out.
  NodeSpec spec;
  auto written = codec::RenderYaml(spec);
  ASSERT_TRUE(written);
  EXPECT_THAT(*written, HasSubstr("node_category:"));
  EXPECT_THAT(*written, HasSubstr("subcategories:"));
  EXPECT_THAT(*written, HasSubstr("node_type:"));
  // Present and empty is not absent.
  spec.IncomingDataTypes = {{"log"}};
  // Nothing has been set for the internal types yet, so the getter falls back on the ordinary
  // incoming ones and returns the single "log" entry.
  EXPECT_EQ(spec.GetInternalIncomingDataTypes().size(), 1u);
  // Makes the list present but empty. From here on the getter returns this empty list and no
  // longer falls back.
  spec.InternalIncomingDataTypes.emplace();
  EXPECT_TRUE(spec.GetInternalIncomingDataTypes().empty());
  EXPECT_TRUE(PatternPlaceholderExpression().Match("id <UUID> took <NUMBER> ms"));
}

}  // namespace
}  // namespace fq::graph::nodespec
