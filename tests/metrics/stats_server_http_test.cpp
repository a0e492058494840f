// The statistics server over the network. It starts at most once per process, so one test
// walks through its start-up rules and pages in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "fq/base/context.h"
#include "fq/codec/json.h"
#include "fq/metrics/registry.h"
#include "fq/metrics/stats_server.h"
#include "fq/net/base_client.h"
#include "fq/net/http_server.h"
#include "support/capture_logger.h"
#include "test_support.h"

namespace fq::metrics::exp {
namespace {

using fq::test::CaptureLogger;
using ::testing::HasSubstr;

// One fetched page. Status 0 means that no response came, and body then holds the error message,
// so a failed check can print the reason.
struct Page {
  int status = 0;
  std::string content_type;
  std::string body;
};

Page Get(std::string_view path) {
  auto client = net::DefaultClient(std::chrono::seconds(10));
  auto resp = client->Get(Background(), Sprintf("http://127.0.0.1:%d%s", BoundPort(), path));
  if (!resp) return {0, "", resp.error().message()};
  auto body = net::ReadAll(*resp->body);
  return {resp->status_code, resp->header.Get("Content-Type"), body ? *body : ""};
}

TEST(StatsServer, StartsFromTheSettingAndServesItsPages) {
  CaptureLogger log;
  runtime::Vars vars;
  EXPECT_FALSE(TryStartFromEnv("STORE_PORT", vars, *log.logger));
  EXPECT_FALSE(Enabled());
  // Published before the server has started, so it is discarded and not kept for later; the page
  // is checked for its absence below.
  Publish("dropped", [] { return Value("x"); });

  vars.Set("STORE_PORT", "abc");
  EXPECT_FALSE(TryStartFromEnv("STORE_PORT", vars, *log.logger));
  EXPECT_EQ(log.Count("Failed to parse environment variable abc as port, err: "
                      "strconv.Atoi: parsing \"abc\": invalid syntax"),
            1u);
  // A setting that cannot be parsed does not use up the single start: the next attempt in this
  // process still succeeds.
  EXPECT_FALSE(Enabled());

  // Port 0 lets the system pick a free port, so requests have to use BoundPort and not the
  // setting.
  vars.Set("STORE_PORT", "0");
  ASSERT_TRUE(TryStartFromEnv("STORE_PORT", vars, *log.logger));
  // Once the server runs, a further call reports success without a second start.
  EXPECT_TRUE(TryStartFromEnv("STORE_PORT", vars, *log.logger));  // already started
  ASSERT_TRUE(Enabled());
  ASSERT_GT(BoundPort(), 0);

  testing::TagRuntime rt("t");
  auto c = *BuildCounter(rt, {"http", "count"}).Build();
  c->Add(4);
  DefaultRegistry()->Register({c});
  PublishExpvar([] { return false; });
  PublishHealth("pipeline", [] { return Value(ValueMap{{"healthy", Value(true)}}); });
  // Shows the conversions for the metrics page: dots and dashes in the name become underscores,
  // the quote in the label value is escaped, and 2 is written with six decimals.
  PublishProm("store", [] {
    return std::vector<PromMetric>{{"lines.in-total", {{"src", "a\"b"}}, 2, 0}};
  });

  Page vars_page = Get("/debug/vars");
  ASSERT_EQ(vars_page.status, 200) << vars_page.body;
  // Parsed as a whole first, because the substring checks below would also match in a broken
  // document.
  auto doc = codec::ParseJson(vars_page.body);
  ASSERT_TRUE(doc) << doc.error().message() << vars_page.body;
  ASSERT_NE(doc->AsMap(), nullptr);
  for (const char* member : {"cmdline", "fq", "health", "memstats"}) {
    EXPECT_TRUE(doc->AsMap()->Contains(member)) << member;
  }
  EXPECT_THAT(vars_page.body, HasSubstr("\"http.count\":4"));
  EXPECT_THAT(vars_page.body, HasSubstr("\"onboarding\":false"));
  EXPECT_THAT(vars_page.body, ::testing::Not(HasSubstr("dropped")));

  Page indented = Get("/vars");
  ASSERT_EQ(indented.status, 200) << indented.body;
  EXPECT_EQ(indented.content_type, "text/plain; charset=UTF-8");
  // Expects four spaces for each level, counted from the outer object, so "health" starts at four
  // and "healthy" at twelve.
  EXPECT_THAT(indented.body,
              HasSubstr("\n    \"health\": {\n        \"pipeline\": {\n            \"healthy\": "
                        "true\n        }\n    }"));

  // The indented document is built in the handler: twenty requests in a row are each answered,
  // well inside a client time-out that a request waiting on its own server would outlast.
  auto quick = net::DefaultClient(std::chrono::seconds(5));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto resp = quick->Get(Background(), Sprintf("http://127.0.0.1:%d/vars", BoundPort()));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status_code, 200);
    (void)net::ReadAll(*resp->body);
  }
  // The log names the port actually bound, not the 0 from the setting.
  EXPECT_TRUE(log.Has(Sprintf("Statistics server listening on :%d", BoundPort())));
  EXPECT_TRUE(
      log.Has(Sprintf("The statistics server listens on every interface (:%d)", BoundPort())));

  Page metrics = Get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4");
  EXPECT_EQ(metrics.body, "lines_in_total{src=\"a\\\"b\"} 2.000000\n");

  // One health value without a JSON form replaces the whole member.
  PublishHealth("broken", [] { return Value(std::numeric_limits<double>::infinity()); });
  // Infinity cannot be written as JSON. The error takes the place of the healthy "pipeline" entry
  // too, while the page itself is still served.
  EXPECT_THAT(Get("/debug/vars").body,
              HasSubstr("\"health\": {\"health_error\":\"json: unsupported value: +Inf\"}"));
  UnPublishHealth("broken");
  // The default registry outlives this test, so the counter is taken out again.
  DefaultRegistry()->Deregister({c});
}

TEST(WriteCustomStatus, ErrorDocumentWithLineFeed) {
  net::ServerResponse resp;
  resp.header.Set("Content-Type", "text/plain");
  // Quotes in the message must come out escaped, or the document would not be valid JSON. The
  // content type set beforehand is kept, and DetailedError is present even though no detail was
  // given.
  WriteCustomStatus(resp, 500, "Failed to read body, err: \"eof\"");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body,
            "{\"Error\":\"Failed to read body, err: \\\"eof\\\"\",\"DetailedError\":\"\"}\n");
  EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain");
}

}  // namespace
}  // namespace fq::metrics::exp
