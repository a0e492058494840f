// The OTLP log transformer: one line per non-blank record body, arrays flattened.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>

#include "fq/net/http_server.h"
#include "fq/workflow/filters/otlp_object.h"
#include "support/peers.h"
#include "workflow/filters/fixture.h"

namespace fq::workflow::filters::test {
namespace {

namespace otlp = opentelemetry::proto;

// Setting the string selects the value's kind; the transformer goes by that kind to tell text from
// numbers, arrays and bytes.
otlp::common::v1::AnyValue Text(std::string s) {
  otlp::common::v1::AnyValue v;
  v.set_string_value(std::move(s));
  return v;
}

TEST(WorkflowOTLPLogTransformer, EachBodyBecomesALine) {
  otlp::logs::v1::ResourceLogs rl;
  auto* scope = rl.add_scope_logs();
  *scope->add_log_records()->mutable_body() = Text("first line");
  *scope->add_log_records()->mutable_body() = Text("   ");  // blank: nothing
  scope->add_log_records();                                 // no body
  // Asking for the mutable array makes this body an array. Its entries are a text, an array
  // holding one text, and a number, so flattening has to go down two levels and skip the last
  // entry.
  auto* array = scope->add_log_records()->mutable_body()->mutable_array_value();
  *array->add_values() = Text("a");
  *array->add_values()->mutable_array_value()->add_values() = Text(" nested ");
  array->add_values()->set_int_value(7);  // not text: nothing
  rl.add_scope_logs()->add_log_records()->mutable_body()->set_bytes_value("raw bytes");

  Env env;
  auto t = NewOTLPLogTransformer(env.Rt(), "p");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Name(), "p-otlp-log-transformer");
  model::Log log = Line("");
  log.SourceID = "src";
  log.Timestamp = 5;
  log.ObjectType = "otlp_log";
  log.Object = Value::MakeObject<OtlpLogs>(rl);
  log.Fields = model::StringMap{{"k", "v"}};
  auto r = (*t)->Process(log);
  EXPECT_TRUE(r.StopProcessing);
  std::vector<std::string> got;
  // The incoming line itself stops; its texts go on as new lines, each carrying the source,
  // timestamp, object type and fields of the line it came from.
  for (const auto& child : r.MultiLog) {
    got.push_back(Raw(child));
    EXPECT_EQ(child.SourceID, "src");
    EXPECT_EQ(child.Timestamp, 5);
    EXPECT_EQ(child.ObjectType, "otlp_log");
    EXPECT_EQ(child.Fields->at("k"), "v");
  }
  // The order is that of the records across both scopes. Blank text is left out, but text that is
  // kept is not trimmed, so " nested " keeps its spaces.
  EXPECT_EQ(got, (std::vector<std::string>{"first line", "a", " nested ", "raw bytes"}));

  // Other kinds and objects stop here as misses.
  auto plain = Line("text");
  EXPECT_TRUE((*t)->Process(plain).StopProcessing);
  // The type label says logs while the object holds spans, so the label alone is not enough for a
  // line to be transformed.
  auto spans = Line("");
  spans.ObjectType = "otlp_log";
  spans.Object = Value::MakeObject<OtlpSpans>(otlp::trace::v1::ResourceSpans());
  auto rs = (*t)->Process(spans);
  EXPECT_TRUE(rs.StopProcessing);
  EXPECT_TRUE(rs.MultiLog.empty());
  auto h = (*t)->Health();
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 3);
  // The ratio counts incoming lines, not the lines made from them: one of three lines was a hit,
  // although it produced four children.
  EXPECT_EQ(Num(h, "hit_ratio_last_one_hour"), 1.0 / 3);
}

}  // namespace
}  // namespace fq::workflow::filters::test

namespace fq::workflow::filters::test {
namespace {

// Keeps the lines a processor hands back. Add takes the lock because it may run on another thread;
// the tests read the list without the lock, and only after Stop has returned.
class SpanHead final : public ptypes::LogPipeHead {
 public:
  std::mutex mu;
  std::vector<ptypes::LogPtr> got;
  void Add(ptypes::LogPtr log) override {
    std::lock_guard lock(mu);
    got.push_back(std::move(log));
  }
  int Position() const override { return 0; }
  Context RunContext() const override { return Background(); }
};

// A trace id is 16 raw bytes, not hex text. Passing another length makes an id that the processor
// does not accept.
std::string Id(char c, size_t n = 16) { return std::string(n, c); }

// Each span starts at one second and ends the given number of milliseconds later: the default 10
// gives an end of 1,010,000,000 ns. The returned pointer belongs to the scope's message, so it
// must not be deleted or used after that message is gone.
otlp::trace::v1::Span* AddSpan(otlp::trace::v1::ScopeSpans* scope, const std::string& trace,
                               std::string name, uint64_t millis = 10) {
  auto* s = scope->add_spans();
  s->set_trace_id(trace);
  s->set_name(std::move(name));
  s->set_start_time_unix_nano(1'000'000'000);
  s->set_end_time_unix_nano(1'000'000'000 + millis * 1'000'000);
  return s;
}

// Takes the message by value, so a caller that passes an lvalue keeps its own copy; the case loop
// below relies on this to send the same spans again for each case.
model::Log SpansLine(otlp::trace::v1::ResourceSpans rs) {
  auto log = Line("");
  log.ObjectType = "otlp_trace";
  log.Object = Value::MakeObject<OtlpSpans>(std::move(rs));
  return log;
}

// The span names the head received, per rebuilt record and scope: "scope:name,name|...".
std::vector<std::string> Received(SpanHead& head) {
  std::vector<std::string> out;
  for (auto& l : head.got) {
    EXPECT_EQ(l->Metadata->at("otlp-trace-passed"), "1");
    const auto& rs = l->Object.AsObjectOf<OtlpSpans>()->message();
    // The text begins with the key of the first resource attribute, which shows that the resource
    // came back with the spans. A comma follows each span name, so a rebuilt record reads like
    // "service.name|lib1:a1,|lib2:a2,", and a scope that was left out has no entry.
    std::string text = rs.resource().attributes_size() ? rs.resource().attributes(0).key() : "";
    for (const auto& scope : rs.scope_spans()) {
      text += "|" + scope.scope().name() + ":";
      for (const auto& s : scope.spans()) text += s.name() + ",";
    }
    out.push_back(text);
  }
  return out;
}

TEST(WorkflowBufferedOTLPTrace, OnlyThePassingTracesSpansComeBack) {
  otlp::trace::v1::ResourceSpans rs;
  rs.mutable_resource()->add_attributes()->set_key("service.name");
  // Trace A spans lib1 and lib2, and only a2 carries the failing attribute, so a1 comes back only
  // if the decision covers the whole trace. lib3 holds nothing but a span of trace B, so that
  // scope must vanish when B is dropped.
  auto* s1 = rs.add_scope_spans();
  s1->mutable_scope()->set_name("lib1");
  AddSpan(s1, Id('A'), "a1");
  AddSpan(s1, Id('B'), "b1");
  AddSpan(s1, Id('C', 8), "short id");  // left out of everything
  auto* s2 = rs.add_scope_spans();
  s2->mutable_scope()->set_name("lib2");
  auto* failing = AddSpan(s2, Id('A'), "a2");
  auto* attr = failing->add_attributes();
  attr->set_key("http.status_code");
  attr->mutable_value()->set_int_value(500);
  AddSpan(s2, Id('B'), "b2");
  auto* s3 = rs.add_scope_spans();
  s3->mutable_scope()->set_name("lib3");
  AddSpan(s3, Id('B'), "b3");

  // Each entry of want is one rebuilt record. Six spans are sent, but in is 5 in each case because
  // the span with the short id is not counted.
  struct Case {
    std::string name;
    model::BufferedOTLPTraceProcessorDef def;
    std::vector<std::string> want;
    double failed, ok, in;
  } cases[] = {
      // A failed (an escaped dot keeps the attribute key whole; 500 reads as "500"), B is
      // successful at rate 0: only A's spans return, under their scopes.
      {"failed and unsampled",
       {.TraceDeadline = std::chrono::seconds(5),
        .ShouldFilterTraces = true,
        .FailurePath = R"(attributes.http\.status_code)",
        .FailureValuePattern = Regex::MustCompile("^5"),
        .LatencyThreshold = std::nullopt,
        .SuccessSampleRate = 0},
       {"service.name|lib1:a1,|lib2:a2,"}, 1, 1, 5},
      {"unfiltered",
       {.TraceDeadline = std::chrono::seconds(5),
        .ShouldFilterTraces = false,
        .FailurePath = "",
        .FailureValuePattern = nullptr,
        .LatencyThreshold = std::nullopt,
        .SuccessSampleRate = 0},
       {"service.name|lib1:a1,b1,|lib2:a2,b2,|lib3:b3,"}, 0, 0, 5},
      // A span lasting exactly the threshold is not slow.
      {"latency", {.TraceDeadline = std::chrono::seconds(5),
                   .ShouldFilterTraces = true,
                   .FailurePath = "name",
                   .FailureValuePattern = Regex::MustCompile("^never$"),
                   .LatencyThreshold = 10,
                   .SuccessSampleRate = 0},
       {}, 0, 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto p = NewBufferedOTLPTraceProcessor(env.Rt(), "pipe-f", c.def);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Name(), "pipe-f-buffered-otlp-trace-processor");
    SpanHead head;
    ASSERT_TRUE((*p)->Start(head));
    auto line = SpansLine(rs);
    // The completion has no callback; it serves as an identity that can be compared with what the
    // rebuilt lines carry.
    const auto ack = std::make_shared<model::Completion>(nullptr);
    line.Ack = ack;
    EXPECT_TRUE((*p)->Process(line).StopProcessing);
    // Its type is not a trace, so it neither goes on nor changes the counts checked below.
    auto other = Line("not a trace");
    other.ObjectType = "otlp_log";
    EXPECT_TRUE((*p)->Process(other).StopProcessing);  // swallowed
    // Stop settles the traces still held, so the results can be read right away instead of waiting
    // for the five-second deadline.
    ASSERT_TRUE((*p)->Stop(Background()));
    EXPECT_EQ(Received(head), c.want);
    // The spans sent are the line's: its input finishes it once they are delivered.
    for (const auto& l : head.got) EXPECT_EQ(l->Ack, ack);
    auto h = (*p)->Health();
    EXPECT_EQ(Num(h, "failure_trace.count"), c.failed);
    EXPECT_EQ(Num(h, "successful_trace.count"), c.ok);
    EXPECT_EQ(Num(h, "in.count"), c.in);
    // This counts rebuilt records, not spans: the unfiltered case sends five spans in one record
    // and reports 1.
    EXPECT_EQ(Num(h, "out.count"), static_cast<double>(c.want.size()));
  }
}

// The failure test reads an attribute as text: a string as it is, a bool as true or false, an
// integer in decimal, a double with two decimals; other kinds read as the empty text, which
// never fails a trace.
TEST(WorkflowBufferedOTLPTrace, AttributeValuesAreTestedAsTheirText) {
  using otlp::common::v1::AnyValue;
  // An empty pattern matches any text, so the last two cases show that a kind without a text form
  // is not taken as a failure even then. 2.345 is expected as "2.35", so the second decimal is
  // rounded rather than cut off.
  struct Case {
    std::function<void(AnyValue&)> set;
    std::string pattern;
    bool failed;
  } cases[] = {
      {[](AnyValue& v) { v.set_string_value("err"); }, "^err$", true},
      {[](AnyValue& v) { v.set_bool_value(true); }, "^true$", true},
      {[](AnyValue& v) { v.set_int_value(-7); }, "^-7$", true},
      {[](AnyValue& v) { v.set_double_value(0.5); }, "^0\\.50$", true},
      {[](AnyValue& v) { v.set_double_value(2.345); }, "^2\\.35$", true},
      {[](AnyValue& v) { v.set_bytes_value("err"); }, "", false},
      {[](AnyValue& v) { v.mutable_array_value(); }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    otlp::trace::v1::ResourceSpans rs;
    auto* scope = rs.add_scope_spans();
    auto* attr = AddSpan(scope, Id('A'), "a")->add_attributes();
    attr->set_key("k");
    c.set(*attr->mutable_value());
    Env env;
    auto p = NewBufferedOTLPTraceProcessor(
        env.Rt(), "p",
        {.TraceDeadline = std::chrono::seconds(5),
         .ShouldFilterTraces = true,
         .FailurePath = "attributes.k",
         .FailureValuePattern = Regex::MustCompile(c.pattern),
         .LatencyThreshold = std::nullopt,
         .SuccessSampleRate = 0});
    ASSERT_TRUE(p);
    SpanHead head;
    ASSERT_TRUE((*p)->Start(head));
    auto line = SpansLine(rs);
    (*p)->Process(line);
    ASSERT_TRUE((*p)->Stop(Background()));
    // With no latency threshold and a sample rate of 0, failing is the one way for this trace to
    // be sent, so the head's count follows the failure count.
    EXPECT_EQ(Num((*p)->Health(), "failure_trace.count"), c.failed ? 1 : 0);
    EXPECT_EQ(head.got.size(), c.failed ? 1u : 0u);
  }
}

// What an OpenTelemetry SDK sends over OTLP/HTTP: the peer's tracer makes trace A (a failing
// child span) and trace B (a successful one); the bodies the in-test server receives feed the
// trace processor, which returns A's spans only, and the log transformer.
TEST(WorkflowOTLPPeer, SDKExportedSpansAndLogsRunThroughTheProcessors) {
  const std::string node = fq::test::FindNodePeer("@opentelemetry/sdk-trace-base");
  FQ_REQUIRE_PEER(node, "node with @opentelemetry/sdk-trace-base and protobufjs (tests/peers)");

  // The handler uses both by reference. They are declared before the server, so they are destroyed
  // after it.
  std::mutex mu;
  std::map<std::string, std::string> bodies;
  net::HttpServer server({.name = "otlp-capture", .address = "127.0.0.1"});
  server.Handle("POST", "/v1/", [&](const net::ServerRequest& req, net::ServerResponse& res) {
    std::lock_guard lock(mu);
    // Bodies are kept by full path, so traces and logs stay apart; a second request to the same
    // path would replace the first.
    bodies[req.path] = req.body;
    res.status = 200;
  });
  ASSERT_TRUE(server.Start());
  // The address above names no port, so the script is given the URL once the server has started.
  auto run = fq::test::RunShell("node " + std::string(FQ_SOURCE_DIR) +
                                "/tests/peers/otlp_export.js " + server.URL());
  // The server is stopped before the bodies are read, since the reads below do not take the lock.
  server.Stop(std::chrono::seconds(5));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_NE(run.output.find("DONE"), std::string::npos) << run.output;

  // "TRACE <hex id> <names>" per trace, A first.
  std::vector<std::pair<std::string, std::string>> traces;
  std::istringstream lines(run.output);
  // Reads word by word and skips everything up to a TRACE marker; the two words after it are the
  // id and the names. The names are joined by commas without spaces, so they come in as one word.
  for (std::string word; lines >> word;) {
    if (word != "TRACE") continue;
    std::string id, names;
    lines >> id >> names;
    traces.emplace_back(id, names);
  }
  ASSERT_EQ(traces.size(), 2u) << run.output;
  EXPECT_EQ(traces[0].second, "a-fail,a-root");

  otlp::trace::v1::TracesData sent;
  ASSERT_TRUE(sent.ParseFromString(bodies["/v1/traces"]));
  // A path that was never posted gives an empty body, which still parses as an empty message; this
  // count is what catches it.
  ASSERT_EQ(sent.resource_spans_size(), 1);

  Env env;
  auto p = NewBufferedOTLPTraceProcessor(env.Rt(), "peer",
                                         {.TraceDeadline = std::chrono::seconds(5),
                                          .ShouldFilterTraces = true,
                                          .FailurePath = R"(attributes.http\.status_code)",
                                          .FailureValuePattern = Regex::MustCompile("^5"),
                                          .LatencyThreshold = std::nullopt,
                                          .SuccessSampleRate = 0});
  ASSERT_TRUE(p);
  SpanHead head;
  ASSERT_TRUE((*p)->Start(head));
  auto line = SpansLine(sent.resource_spans(0));
  EXPECT_TRUE((*p)->Process(line).StopProcessing);
  ASSERT_TRUE((*p)->Stop(Background()));
  // Sets make the check independent of how the spans are split over records and of their order.
  std::set<std::string> names, ids;
  for (auto& l : head.got) {
    const auto& rs = l->Object.AsObjectOf<OtlpSpans>()->message();
    for (const auto& scope : rs.scope_spans()) {
      for (const auto& s : scope.spans()) {
        names.insert(s.name());
        std::string hex;
        // The bytes must be read as unsigned: a negative char would give a negative index. Byte
        // 0xa7 becomes "a7", high half first, to compare with the id the script printed.
        for (unsigned char c : s.trace_id()) {
          hex += "0123456789abcdef"[c >> 4];
          hex += "0123456789abcdef"[c & 15];
        }
        ids.insert(hex);
      }
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"a-fail", "a-root"}));
  EXPECT_EQ(ids, (std::set<std::string>{traces[0].first}));
  auto h = (*p)->Health();
  EXPECT_EQ(Num(h, "failure_trace.count"), 1);
  EXPECT_EQ(Num(h, "successful_trace.count"), 1);

  otlp::logs::v1::LogsData logs;
  ASSERT_TRUE(logs.ParseFromString(bodies["/v1/logs"]));
  ASSERT_EQ(logs.resource_logs_size(), 1);
  auto t = NewOTLPLogTransformer(env.Rt(), "peer");
  ASSERT_TRUE(t);
  auto log = Line("");
  log.ObjectType = "otlp_log";
  log.Object = Value::MakeObject<OtlpLogs>(logs.resource_logs(0));
  auto r = (*t)->Process(log);
  std::vector<std::string> got;
  for (const auto& child : r.MultiLog) got.push_back(Raw(child));
  // Comparing the whole list checks the number of lines and their order as well as the texts.
  EXPECT_EQ(got, (std::vector<std::string>{"peer log one", "peer log two"}));
}

}  // namespace
}  // namespace fq::workflow::filters::test
