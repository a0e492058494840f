/*
 * Calls Register in each test on two fresh registries, one keyed by filter type and one by
 * constructor name, and checks that the rows it adds build processors. The usual path is to look a
 * row up by its string key, test the lookup, then call the row with a request and inspect the
 * result. Rows of the first table read their settings from a model definition that the request
 * points to, rows of the second from a typed argument struct carried in the request. An Env in
 * each test supplies the runtime.
 */
#include <gtest/gtest.h>

#include "fq/workflow/filters/register.h"
#include "workflow/filters/fixture.h"

namespace fq::workflow::filters::test {
namespace {

// One definition is filled with enough for every type in the table, so the loop needs no set-up
// per type. A new type with a mandatory setting needs that setting added to the shared definition,
// or its row fails to build here.
TEST(WorkflowFilterRows, EachTypeBuildsItsKindFromTheDefinition) {
  Env env;
  auto types = ptypes::NewFilterTypeRegistry();
  auto procs = ptypes::NewProcessorRegistry();
  ASSERT_TRUE(Register(*types, *procs, env.Rt()));
  struct Case {
    std::string type;
    std::string suffix;
  } cases[] = {
      {"regex", "-regex-filter"},
      {"combination", "-combination-filter"},
      {"custom-attributes", "-attribute-filter"},
      {"mask", "-mask-filter"},
      {"base64-decode", "-base64-decode-filter"},
      {"gzip-decompressor", "-gzip-decompressor-filter"},
      {"split-with-delimiter", "-split-with-delimiter-filter"},
      {"log-level-detector", "-log-level-detector"},
      {"extract-json-field", "-json-field-extractor"},
      {"drop-json-fields", "-drop-json-fields-filter"},
      {"enrichment", "-enrichment-filter"},
      {"source-detection", "-source-detector-filter"},
      {"log-filter-javascript", "-log-filter-javascript"},
      {"log-transformer-javascript", "-log-transformer-javascript"},
      {"enrichment-using-javascript", "-enrichment-using-javascript"},
  };
  model::SourceDef source;
  // Stays empty for the whole loop, so the combination row is also expected to build when no named
  // filters are known.
  std::map<std::string, model::FilterDef> named;
  for (const auto& c : cases) {
    model::FilterDef def;
    def.Type = c.type;
    def.Name = "f";
    def.Pattern = Regex::MustCompile("x");
    def.Operator = "and";
    def.SourceDetection = std::make_shared<model::SourceDetection>();
    ptypes::FilterRequest req;
    req.Name = "pipe-f";
    // The request holds plain pointers, so the definition, the source and the map must live until
    // the row has been called.
    req.Def = &def;
    req.Source = &source;
    req.FilterMap = &named;
    auto row = types->Find(c.type);
    ASSERT_TRUE(row) << c.type;
    auto built = (**row)(req);
    ASSERT_TRUE(built) << c.type << ": " << built.error().message();
    // The processor's name is the request's name plus a suffix fixed by the type: "mask" gives
    // "pipe-f-mask-filter". The definition's own name "f" adds nothing to it.
    EXPECT_EQ((*built)->Name(), "pipe-f" + c.suffix);
  }
  // The trace processors take their settings from the request.
  for (const auto& [type, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"buffered-trace", "-buffered-trace-processor"},
           {"buffered-elastic-apm-processor", "-buffered-elastic-apm-processor"},
           {"buffered-otlp-trace-processor", "-buffered-otlp-trace-processor"}}) {
    model::FilterDef def;
    def.Type = type;
    ptypes::FilterRequest req;
    req.Name = "pipe-f";
    req.Def = &def;
    req.Source = &source;
    // The call without TraceDef has to come first, because the same request is then completed and
    // used again. That way the missing settings are the one difference between the failing and the
    // succeeding call.
    EXPECT_FALSE((**types->Find(type))(req)) << type << " without its settings";
    if (type == "buffered-trace") {
      req.TraceDef = model::BufferedTraceProcessorDef{};
    } else if (type == "buffered-otlp-trace-processor") {
      req.TraceDef = model::BufferedOTLPTraceProcessorDef{};
    } else {
      req.TraceDef = model::BufferedElasticAPMProcessorDef{};
    }
    auto built = (**types->Find(type))(req);
    ASSERT_TRUE(built) << type;
    EXPECT_EQ((*built)->Name(), "pipe-f" + suffix);
  }
  // A row asked without its definition answers with an error, not a crash.
  ptypes::FilterRequest bare;
  bare.Name = "pipe-f";
  EXPECT_FALSE((**types->Find("mask"))(bare));
  // Kinds without a row are reported by the table.
  auto missing = types->Find("no-such-filter");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no processor is registered for filter type \"no-such-filter\"");
}

TEST(WorkflowFilterRows, TheBuildersProcessorsAreRegisteredByConstructorName) {
  Env env;
  auto types = ptypes::NewFilterTypeRegistry();
  auto procs = ptypes::NewProcessorRegistry();
  ASSERT_TRUE(Register(*types, *procs, env.Rt()));
  auto re = Regex::MustCompile("(a)");
  // Each entry pairs a constructor name with the argument struct its row expects. Only the success
  // of the build is checked, not the name of the result.
  const ptypes::ProcessorRequest requests[] = {
      {std::string(ptypes::ctor::kRegexParser), "p-regex-parser",
       ptypes::RegexParserArgs{re, re->GroupNames()}},
      {std::string(ptypes::ctor::kFieldAdder), "p-field-adder", ptypes::FieldAdderArgs{}},
      {std::string(ptypes::ctor::kRegexFilter), "p", ptypes::RegexFilterArgs{re}},
      {std::string(ptypes::ctor::kTimeFilter), "p", ptypes::TimeFilterArgs{"x", {}}},
      {std::string(ptypes::ctor::kDefaultLogLevelDetector), "p", ptypes::NameOnlyArgs{}},
      {std::string(ptypes::ctor::kFieldMatcher), "p", ptypes::FieldMatcherArgs{"f", re}},
      {std::string(ptypes::ctor::kOTLPLogTransformer), "p", ptypes::NameOnlyArgs{}},
      {std::string(ptypes::ctor::kDetectorFilter), "p",
       ptypes::DetectorFilterArgs{{.IsOffendFieldPath = "o",
                                   .OffendingThreshold = 1,
                                   .CaptureKeyFieldPath = "k",
                                   .DetectionWindow = std::chrono::seconds(1)}}},
  };
  for (const auto& req : requests) {
    auto row = procs->Find(req.Constructor);
    ASSERT_TRUE(row) << req.Constructor;
    auto built = (**row)(req);
    EXPECT_TRUE(built) << req.Constructor;
  }
  // Arguments of another constructor are an error.
  auto wrong = (**procs->Find(std::string(ptypes::ctor::kRegexParser)))(
      {std::string(ptypes::ctor::kRegexParser), "p", ptypes::NameOnlyArgs{}});
  // The key matches the row but the arguments are of another type, so the row itself must check
  // which struct it was given.
  EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace fq::workflow::filters::test
