// The processors of this area as configured nodes build them, and chained one after another as
// a graph passes items on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "fq/codec/json.h"
#include "fq/config/v3/config.h"
#include "fq/graph/node/node.h"
#include "fq/graph/register.h"
#include "fq/graph/registry.h"
#include "graph/processors/fixture.h"
#include "model/fake_run.h"
#include "graph/stand_in.h"

namespace fq::graph::processors {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds processors from one-node YAML configs through the node registry, then runs them on log
// items singly or in sequence. Built holds the registry and services, and its Make returns either
// a processor or the error of whichever stage failed. The tests check those errors by prefix, or
// feed the processors with items from a separate ProcessorRun. RunChain hands each processor what
// the one before it let through, and Gzip prepares compressed input for that chain. The node view
// points at the clock inside Built, so a Built should outlive the processors made from it.
struct Built {
  model::testing::FakeRun run;
  // Must stay declared ahead of registry, whose initializer reads it; members are initialized in
  // declaration order.
  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  FlowServices rt;

  Built() {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and so does not compile
    // in a constructor.
    EXPECT_TRUE(Register(registry));
    auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
    rt.node = node::NodeView{run.health, "tag", factory, run.log.logger, &run.clock};
    rt.services = item::GraphServices{run.Services(), factory};
  }

  // The snippet is a flow mapping in braces, so it fits behind "- " as the single list entry.
  // Parse errors, an unknown type and a failed creation all come back through the same Result.
  Result<std::shared_ptr<Processor>> Make(const std::string& yaml) {
    auto cfg = config::v3::Unmarshal("nodes:\n  - " + yaml + "\n");
    if (!cfg) return std::unexpected(cfg.error());
    const auto& node = cfg->Nodes.front();
    auto reg = registry.Find(node.Type);
    if (!reg) return Errorf("unregistered %s", node.Type);
    return graph::testing::ProcessorOf((*reg)->Make(rt, node));
  }
};

TEST(ProcessorNodes, CreationFailuresNameTheNode) {
  struct Case {
    std::string yaml;
    std::string error_prefix;
  };
  // Only the start of each message is compared, so prefixes ending in "err: " leave the wording of
  // the underlying compile error open.
  const Case cases[] = {
      {"{name: lv, type: log_level_detector, pattern: '('}",
       "failed to compile pattern: ( for processor: lv, err: error parsing regexp"},
      {"{name: lv, type: log_level_detector, pattern: '(a)(b)'}",
       "pattern: (a)(b) for processor: lv has 2 capture groups"},
      {"{name: mk, type: mask, pattern: '('}",
       "failed to compile pattern: ( for processor: mk, err: error parsing regexp"},
      {"{name: mk, type: mask, predefined_pattern: nope}",
       "unknown predefined_pattern \"nope\" for processor: mk"},
      {"{name: rf, type: regex_filter, pattern: '('}", "failed to compile regex pattern: (, err: "},
      {"{name: en, type: enrich, field_mappings: [{field_name: f, value: 'item.('}]}",
       "failed to create enrichment processor for: en, err: "},
      {"{name: gz, type: gzip_decompress, max_decompressed_size: 0B}",
       "invalid max_decompressed_size \"0B\" for processor: gz"},
      {"{name: js, type: extract_json_field}", "js-json-field-extractor: field_path is required"},
      {"{name: rt, type: route, paths: [{path: p, condition: 'item.('}]}",
       "failed to create router processor for: rt, err: "},
      {"{name: lt, type: log_transform, transformations: [{field_path: item.a, operation: upsert, "
       "value: 'item.('}]}",
       "failed to create log transform for: lt, err: "},
      {"{name: ot, type: output_transform, transformations: [{field_path: item.a, operation: "
       "upsert, value: 'item.('}]}",
       "failed to create log transform for: ot, err: "},
  };
  Built b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto p = b.Make(c.yaml);
    // Has to precede p.error(), which is undefined on a Result that holds a value. A failure here
    // also skips the remaining cases.
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message(), StartsWith(c.error_prefix));
  }
}

TEST(ProcessorNodes, SettingsReachTheProcessors) {
  Built b;
  auto mask = b.Make("{name: mk, type: mask, predefined_pattern: us_phone_dash, mask: '[phone]'}");
  ASSERT_TRUE(mask) << mask.error().message();
  // Only the text captured by group u is replaced, so "user=alice" keeps its "user=" and becomes
  // "user=<user>".
  auto groups =
      b.Make("{name: g, type: mask, pattern: 'user=(?P<u>\\w+)', mask_captured: {u: '<user>'}}");
  ASSERT_TRUE(groups) << groups.error().message();
  auto filter = b.Make("{name: rf, type: regex_filter, pattern: debug, negate: true}");
  ASSERT_TRUE(filter);
  auto gzip = b.Make("{name: gz, type: gzip_decompress, max_decompressed_size: 1KiB}");
  ASSERT_TRUE(gzip);

  testing::ProcessorRun run;
  auto line = run.Log("call 555-123-4567 by user=alice");
  // Both masks edit the same item in place: after this call the line reads "call [phone] by
  // user=alice", and the next one masks the name.
  EXPECT_FALSE((*mask)->Process(Background(), *line).ShouldStop());
  EXPECT_FALSE((*groups)->Process(Background(), *line).ShouldStop());
  EXPECT_EQ(run.Raw(*line), "call [phone] by user=<user>");
  auto debug = run.Log("a debug line");
  // With negate set, a match stops the item instead of letting it through.
  EXPECT_TRUE((*filter)->Process(Background(), *debug).ShouldStop());
  EXPECT_EQ((*filter)->Name(), "rf-regex-filter");
}

std::string Gzip(std::string_view plain) {
  // One deflate call must fit the whole stream. compressBound allows for the zlib wrapper, and the
  // 64 spare bytes cover the larger gzip header and trailer.
  std::string out(compressBound(plain.size()) + 64, '\0');
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Drops the unused tail, so no padding zeros follow the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Passes items through processors as linked nodes do: the result's items replace the input,
// a stopped result ends the item (failures are collected), anything else goes on.
struct ChainOutput {
  item::Items passed;
  std::vector<std::string> failures;
};
// Works stage by stage: all items pass one processor before the next starts, and order is kept,
// with made items taking their input's place. A failure ends only its own item.
ChainOutput RunChain(const std::vector<std::shared_ptr<Processor>>& chain, item::Items items) {
  ChainOutput out;
  for (const auto& p : chain) {
    item::Items next;
    for (auto& item : items) {
      auto r = p->Process(Background(), *item);
      // Tested first, so replacement items go on even if the result also asks to stop.
      if (!r.MultiItems().empty()) {
        for (auto& made : r.MultiItems()) next.push_back(std::move(made));
      } else if (!r.ShouldStop()) {
        next.push_back(std::move(item));
      } else if (r.Err()) {
        // A stop without an error, such as a filter's drop, leaves no trace in the output.
        out.failures.push_back(p->Name() + ": " + r.Err()->message());
      }
    }
    items = std::move(next);
  }
  out.passed = std::move(items);
  return out;
}

TEST(ProcessorChain, DecodesExtractsMasksAndFilters) {
  Built b;
  std::vector<std::shared_ptr<Processor>> chain;
  for (const char* yaml : {
           "{name: b64, type: base64_decode}",
           "{name: gz, type: gzip_decompress}",
           "{name: js, type: extract_json_field, field_path: 'records[*].msg'}",
           "{name: mk, type: mask, predefined_pattern: credit_card}",
           "{name: rf, type: regex_filter, pattern: 'payment|refund'}",
       }) {
    auto p = b.Make(yaml);
    ASSERT_TRUE(p) << yaml << ": " << p.error().message();
    (*p)->Start(Background());
    chain.push_back(*p);
  }
  const std::string envelope =
      R"({"records":[{"msg":"payment by 4111111111111111 ok"},{"msg":"login"},)"
      R"({"msg":"refund to 378282246310005"}]})";
  testing::ProcessorRun run;
  item::Items items;
  // Wrapped in the reverse of the chain's order: gzip first, then base64. The three records become
  // three items, and the filter drops "login", leaving two.
  items.push_back(run.Log(codec::EncodeBase64(Gzip(envelope))));
  // Fails at the first stage because of the space and "!", which shows that one bad item does not
  // hold up the other.
  items.push_back(run.Log("not base64!"));
  auto out = RunChain(chain, std::move(items));
  // ASSERT guards the indexing below.
  ASSERT_EQ(out.passed.size(), 2u);
  EXPECT_EQ(run.Raw(*out.passed[0]), "payment by ****** ok");
  EXPECT_EQ(run.Raw(*out.passed[1]), "refund to ******");
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_THAT(out.failures[0], HasSubstr("b64-base64-decoder: illegal base64 data"));
  for (auto& p : chain) p->Stop(Background());
}

}  // namespace
}  // namespace fq::graph::processors
