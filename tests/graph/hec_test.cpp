/*
 * Runs the HTTP event collector input on a local port, sends it requests and checks both the
 * status returned and the items that reach the node behind it. A request's body is turned into log
 * items, and the node stores a copy of each item's data under a lock. Tests wait for the expected
 * number of items before comparing, then compare the whole list, so an item that should have been
 * refused shows up as an extra entry. Most requests come from a small built-in client, while some
 * tests use curl or a Node.js library as the sender.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "fq/codec/json.h"
#include "fq/graph/inputs/factory.h"
#include "fq/graph/inputs/hec/tailer.h"
#include "fq/net/listener.h"
#include "graph/inputs_fakes.h"
#include "ingest/net_fakes.h"
#include "net/test_pki.h"
#include "support/listener_probe.h"
#include "support/peers.h"

namespace fq::graph::inputs {
namespace hec_test {

using namespace std::chrono_literals;
using ingest::testing::HttpStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps each item's data.
class DataNode final : public InputNode {
 public:
  fq::Health Health() override { return {}; }
  std::string Name() const override { return "hec"; }
  // Copies the data, since the item belongs to the caller and need not outlive this call. An item
  // without data is stored as an empty map, so the number of entries equals the number of items.
  void Process(const Context&, item::Item& item) override {
    std::lock_guard lock(mu_);
    data_.push_back(item.GetData() ? *item.GetData() : ValueMap{});
    cv_.notify_all();
  }
  // The handler is dropped: this node is the end of the line and passes nothing on.
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
  nodespec::NodeSpec Spec() const override { return testing::InputSpec(); }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  // Returns true once at least n items are stored and false after 20 seconds. It says nothing
  // about further items, so an exact count needs its own check.
  bool Wait(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return data_.size() >= n; });
  }
  // Returns a copy, so pointers found in it are valid only as long as the caller keeps that copy.
  std::vector<ValueMap> Data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  // Gives one line per item in order of arrival. The raw value may be bytes or text; an item with
  // neither gives an empty string, so positions here match those in Data().
  std::vector<std::string> Raw() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& d : data_) {
      const Value* raw = d.Find(item::key::kRaw);
      std::string line;
      if (raw && raw->AsBytesView()) line = std::string(*raw->AsBytesView());
      if (raw && raw->AsText()) line = std::string(*raw->AsText());
      out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ValueMap> data_;
};

// An empty token leaves the endpoint open to requests without an Authorization header. No port is
// set here, so tests ask the tailer for the one it bound.
model::SourceDef HecSource(std::string token = "") {
  model::SourceDef s;
  s.Type = "SplunkHEC";
  s.Protocol = "http";
  s.Listen = "127.0.0.1";
  s.SharedKey = std::move(token);
  return s;
}

struct Fixture {
  // Declared first and therefore destroyed last, so it outlives the node and the tailer, which is
  // created from its view.
  testing::InputsRun r;
  std::shared_ptr<DataNode> node = std::make_shared<DataNode>();
  std::shared_ptr<ingest::Tailer> tailer;
  hec::Tailer* hec = nullptr;
  explicit Fixture(model::SourceDef source = HecSource()) {
    auto made = NewTailer(r.View(), node, {}, nullptr, {}, source);
    EXPECT_TRUE(made) << made.error().message();
    tailer = *made;
    // The factory returns the general tailer type. The cast proves that this source type selected
    // the collector and gives access to its port; ownership stays with the shared pointer.
    hec = dynamic_cast<hec::Tailer*>(tailer.get());
    EXPECT_NE(hec, nullptr);
    EXPECT_TRUE(tailer->Start(Context()));
  }
  ~Fixture() { (void)tailer->Stop(Context()); }
  // Extra headers are passed as raw lines, each ending in \r\n.
  int Post(std::string_view path, std::string_view body, std::string_view headers = "") {
    return HttpStatus(hec->BoundPort(), "POST", path, body, headers);
  }
};

TEST(HecInput, EventsBecomeItemsWithTheirMetadataAndFields) {
  Fixture f;
  EXPECT_EQ(f.tailer->Name(), "hec-splunk-hec-tailer");
  // Four objects in one body, separated by white space or a line end. The one whose event is
  // "metric" and the one without an event give no item, so two arrive.
  const std::string body =
      R"({"time":1700000000,"event":"one","sourcetype":"st","host":"h","index":"i","source":"s",)"
      R"("fields":{"team":"core","n":3,"_raw":"forged","_fq":{}}})"
      "\n  "
      R"({"event":"metric","fields":{"a":1}} {"fields":{"b":2}} {"event":"two"})";
  EXPECT_EQ(f.Post("/services/collector/event", body), 200);
  ASSERT_TRUE(f.node->Wait(2));
  auto data = f.node->Data();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_THAT(f.node->Raw(), ElementsAre("one", "two"));
  EXPECT_EQ(*data[0].Find("team"), Value::Text("core"));
  EXPECT_EQ(*data[0].Find("n"), Value::Int64(3));
  const ValueMap* meta = data[0].Find("_splunk_hec_event")->AsMap();
  ASSERT_NE(meta, nullptr);
  // The time is sent in seconds and kept in milliseconds: 1700000000 becomes 1700000000000.
  EXPECT_EQ(*meta->Find("time"), Value::Int64(1700000000000));
  EXPECT_EQ(*meta->Find("source_type"), Value::Text("st"));
  EXPECT_EQ(*meta->Find("host"), Value::Text("h"));
  EXPECT_EQ(*meta->Find("index"), Value::Text("i"));
  EXPECT_EQ(*meta->Find("source"), Value::Text("s"));
  // An event sent without metadata gets no metadata map at all, rather than an empty one.
  EXPECT_EQ(data[1].Find("_splunk_hec_event"), nullptr);
  // The two ignored fields are _raw and _fq; the first item's raw line is still "one", not
  // "forged".
  EXPECT_EQ(*f.hec->Health().Metrics.Find("ignored_fields"), Value::Int64(2))
      << "the sender cannot replace the agent's own keys";
}

TEST(HecInput, BadBodiesAreRefusedWholeAndRoutesAreChecked) {
  Fixture f;
  // The first body has two good events before the broken third, so it shows that nothing is handed
  // on until the whole body has been read. The others hold a time that is a word, a boolean or a
  // number with a trailing letter, fields that are not an object, and an array at the top level.
  const char* bad[] = {
      R"({"event":"a"}{"event":"b"}{"event":)", R"({"event":"a","time":"soon"})",
      R"({"event":"a","time":true})",           R"({"event":"a","time":"1e3x"})",
      R"({"event":"a","fields":[1]})",          R"([{"event":"a"}])",
  };
  for (const char* body : bad) EXPECT_EQ(f.Post("/services/collector/event", body), 400) << body;
  EXPECT_EQ(f.Post("/services/collector/event", ""), 200);
  EXPECT_EQ(HttpStatus(f.hec->BoundPort(), "GET", "/services/collector/event", ""), 405);
  EXPECT_EQ(f.Post("/services/collector", "x"), 404);
  // Raw bodies are split at \n alone, so the \r stays with its line, and what follows the last \n
  // counts as a line even when empty: "a\r", "b" and "".
  EXPECT_EQ(f.Post("/services/collector/raw", "a\r\nb\n"), 200);
  // The refused bodies were posted earlier, so anything queued from them would stand ahead of
  // these three lines.
  ASSERT_TRUE(f.node->Wait(3));
  EXPECT_THAT(f.node->Raw(), ElementsAre("a\r", "b", "")) << "nothing of the refused bodies";
}

TEST(HecInput, ATokenIsRequiredOnceSet) {
  Fixture f(HecSource("s3cret"));
  // A missing header and a wrong token give the same status, here on the raw and the event
  // endpoint in turn.
  EXPECT_EQ(f.Post("/services/collector/raw", "x"), 401);
  EXPECT_EQ(
      f.Post("/services/collector/event", R"({"event":"x"})", "Authorization: Splunk wrong\r\n"),
      401);
  EXPECT_EQ(
      f.Post("/services/collector/event", R"({"event":"ok"})", "Authorization: Splunk s3cret\r\n"),
      200);
  ASSERT_TRUE(f.node->Wait(1));
  EXPECT_THAT(f.node->Raw(), ElementsAre("ok"));
}

TEST(HecInput, HttpsNeedsTlsAndAPortInUseFailsStart) {
  testing::InputsRun r;
  auto source = HecSource();
  source.Protocol = "https";
  // Missing TLS settings are reported when the tailer is created, before any attempt to listen.
  auto made = NewTailer(r.View(), std::make_shared<DataNode>(), {}, nullptr, {}, source);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "hec-splunk-hec-tailer has protocol:HTTPS but TLS is not setup");

  // Port 0 lets the system choose a free port. The listener stays open to the end of the test, so
  // the port is certain to be taken.
  auto holder = fq::net::TcpListener::Listen({.address = "127.0.0.1:0"});
  ASSERT_TRUE(holder);
  source = HecSource();
  source.Port = (*holder)->Port();
  // Creation succeeds because the port is bound only in Start, which is where the conflict shows.
  // Stop must still succeed after that failed start.
  auto taken = NewTailer(r.View(), std::make_shared<DataNode>(), {}, nullptr, {}, source);
  ASSERT_TRUE(taken);
  auto started = (*taken)->Start(Context());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("failed to listen on address"));
  EXPECT_TRUE((*taken)->Stop(Context()));
}

// The headers of a request are due within 10 s (shortened here), its body within the node's
// read_timeout; where it listens is said once bound, with a warning for every interface.
TEST(HecInput, SaysWhereItListensAndDropsClientsAtItsTimeOuts) {
  using test::Holding;
  testing::InputsRun r;
  // Calls the collector's own constructor function rather than the general factory, because this
  // one accepts limits and so allows a header time-out of one second.
  auto start = [&](std::string listen, Duration read_timeout) {
    auto source = HecSource();
    source.Listen = std::move(listen);
    source.ReadTimeout = read_timeout;
    hec::Limits limits;
    limits.header_timeout = 1s;
    auto made = hec::NewTailer(r.View(), std::make_shared<DataNode>(), source, {}, "", limits);
    EXPECT_TRUE(made) << made.error().message();
    EXPECT_TRUE((*made)->Start(Context()));
    return *made;
  };
  // A read time-out of zero sets no limit on the body, so this tailer drops clients only over
  // their headers. The second one listens on every interface and limits the body to one second.
  auto headers_due = start("127.0.0.1", Duration::zero());
  auto body_due = start("", 1s);
  test::ExpectSaysWhereItListens(r.run.log, "hec-splunk-hec-tailer", "127.0.0.1",
                                 headers_due->BoundPort());
  test::ExpectSaysWhereItListens(r.run.log, "hec-splunk-hec-tailer", "", body_due->BoundPort());

  // The declared length matches the 40 bytes of body below, so the request is complete only when
  // the last of them has arrived.
  const std::string head =
      "POST /services/collector/raw HTTP/1.1\r\nHost: a\r\nX-Padding: " + std::string(60, 'p') +
      "\r\nContent-Length: 40\r\n\r\n";
  const std::string body(40, 'b');
  // The last value of a case is when the client should be dropped, and an empty one means it is
  // kept. Thirty bytes of the head end just after the "H" of "HTTP/1.1", so that request line is
  // never finished. Trickled headers are dropped too, so arriving bytes do not extend the limit.
  // The trickled body is kept by the first tailer, where the header limit no longer applies once
  // the headers are in, and dropped by the second.
  const test::HoldingCase cases[] = {
      {"headers 1s", headers_due->BoundPort(), {.how = Holding::kSilent}, 1s},
      {"headers 1s",
       headers_due->BoundPort(),
       {.how = Holding::kHalf, .bytes = head.substr(0, 30)},
       1s},
      {"headers 1s", headers_due->BoundPort(), {.how = Holding::kTrickle, .bytes = head}, 1s},
      {"headers 1s",
       headers_due->BoundPort(),
       {.how = Holding::kTrickle, .bytes = body, .prefix = head},
       {}},
      {"read 1s",
       body_due->BoundPort(),
       {.how = Holding::kTrickle, .bytes = body, .prefix = head},
       1s},
  };
  test::ExpectDroppedOrKept(cases);
  EXPECT_TRUE(headers_due->Stop(Context()));
  EXPECT_TRUE(body_due->Stop(Context()));
}

TEST(HecInput, CurlAsTheSender) {
  const std::string curl = fq::test::FindProgram("curl");
  FQ_REQUIRE_PEER(curl, "curl");
  Fixture f(HecSource("tok"));
  // The response body is discarded and curl prints only the status code, so the output can be
  // compared directly. The doubled percent sign becomes a single one when the command is
  // formatted.
  auto run = fq::test::RunShell(
      Sprintf("%s -s -o /dev/null -w '%%{http_code}' -H 'Authorization: Splunk tok' "
              "--data-binary '{\"event\":\"from curl\",\"sourcetype\":\"c\"}' "
              "http://127.0.0.1:%d/services/collector/event",
              curl, f.hec->BoundPort()));
  EXPECT_EQ(run.output, "200");
  ASSERT_TRUE(f.node->Wait(1));
  EXPECT_THAT(f.node->Raw(), ElementsAre("from curl"));
}

// curl over HTTPS with a test authority: events and raw lines arrive, a request without the
// token gets 401 and queues nothing, and a client that does not trust the server gets nothing.
TEST(HecInput, CurlOverHttpsWithATestAuthority) {
  const std::string curl = fq::test::FindProgram("curl");
  FQ_REQUIRE_PEER(curl, "curl");
  const auto& pki = fq::net::testing::TestPki::Get();
  auto source = HecSource("tok");
  source.Protocol = "https";
  model::TLS tls;
  tls.CRTFile = pki.server_cert;
  tls.KeyFile = pki.server_key;
  source.TLS = tls;
  Fixture f(source);
  // The body travels through a pipe, and --data-binary sends it with its line ends intact. It
  // stands inside a single-quoted printf format, so it must hold neither a single quote nor a
  // percent sign.
  const auto post = [&](const std::string& flags, const std::string& path,
                        const std::string& body) {
    // printf turns each "\n" of a body into a line end.
    return fq::test::RunShell(Sprintf("printf '%s' | %s -s -o /dev/null -w '%%{http_code}' %s "
                                      "--data-binary @- https://127.0.0.1:%d%s",
                                      body, curl, flags, f.hec->BoundPort(), path))
        .output;
  };
  const std::string trusted = "--cacert " + pki.ca_cert;
  EXPECT_EQ(post(trusted, "/services/collector/event", R"({"event":"no token"})"), "401");
  EXPECT_EQ(post(trusted + " -H 'Authorization: Splunk tok'", "/services/collector/event",
                 R"({"event":"one"}{"event":"two","fields":{"team":"core"}})"),
            "200");
  EXPECT_EQ(post(trusted + " -H 'Authorization: Splunk tok'", "/services/collector/raw",
                 "three\\nfour"),
            "200");
  // curl prints 000 when it received no HTTP response, which is the case when the TLS handshake
  // fails.
  EXPECT_EQ(post("--cacert " + pki.other_ca_cert + " -H 'Authorization: Splunk tok'",
                 "/services/collector/event", R"({"event":"untrusted"})"),
            "000")
      << "curl refuses a server its authority did not sign";
  // Two events and two raw lines make four; the request without a token and the untrusted one add
  // nothing.
  ASSERT_TRUE(f.node->Wait(4));
  EXPECT_THAT(f.node->Raw(), ElementsAre("one", "two", "three", "four"));
}

// Senders write the time as whole seconds or with a fraction, as a number or in quotes, and an
// event as text or as a JSON value; each form is read, and the versioned path is the same
// endpoint.
TEST(HecInput, TimesAndEventsInTheFormsSendersWrite) {
  struct Case {
    std::string body, raw;
    int64_t time_ms;
  };
  // Fractions survive as milliseconds, so "1.25" gives 1250. An event that is an object or array
  // becomes its compact JSON text. A time of 0 marks the case that sends none, where no metadata
  // is expected.
  const Case cases[] = {
      {R"({"event":"a","time":1700000000})", "a", 1700000000000},
      {R"({"event":"a","time":1700000000.123})", "a", 1700000000123},
      {R"({"event":"a","time":"1700000000"})", "a", 1700000000000},
      {R"({"event":"a","time":"1700000000.5"})", "a", 1700000000500},
      {R"({"event":{"message":"m","severity":"info"},"time":"1.25"})",
       R"({"message":"m","severity":"info"})", 1250},
      {R"({"event":["x",2]})", R"(["x",2])", 0},
  };
  for (const std::string path : {"/services/collector/event", "/services/collector/event/1.0"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " " + c.body);
      // A new tailer and node for each case, so that the first stored item is the one this case
      // sent.
      Fixture f;
      ASSERT_EQ(f.Post(path, c.body), 200);
      ASSERT_TRUE(f.node->Wait(1));
      EXPECT_THAT(f.node->Raw(), ElementsAre(c.raw));
      const std::vector<ValueMap> data = f.node->Data();  // what meta points into
      const Value* meta = data[0].Find("_splunk_hec_event");
      if (c.time_ms == 0) {
        EXPECT_EQ(meta, nullptr);
      } else {
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(*meta->AsMap()->Find("time"), Value::Int64(c.time_ms));
      }
    }
  }
  // Without a line end after "r2" there is no empty third line, unlike a body that ends in \n.
  Fixture f;
  EXPECT_EQ(f.Post("/services/collector/raw/1.0", "r1\nr2"), 200);
  ASSERT_TRUE(f.node->Wait(2));
  EXPECT_THAT(f.node->Raw(), ElementsAre("r1", "r2"));
}

// splunk-logging, as applications run it with its defaults: one request per event and a batch
// of events in one request arrive with their metadata and fields, and a wrong token is refused
// with nothing queued.
TEST(HecInput, EventsFromSplunkLogging) {
  FQ_REQUIRE_PEER(fq::test::FindNodePeer("splunk-logging"),
                  "node with splunk-logging (tests/peers)");
  constexpr int kCount = 12;
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "one by one");
    Fixture f(HecSource("s3cret"));
    auto sent =
        fq::test::RunShell(Sprintf("node %s/tests/peers/hec_send.js %d s3cret %d %d", FQ_SOURCE_DIR,
                                   f.hec->BoundPort(), kCount, batch ? 1 : 0));
    ASSERT_EQ(sent.exit_code, 0) << sent.output;
    EXPECT_THAT(sent.output, HasSubstr("DONE"));
    EXPECT_THAT(sent.output, ::testing::Not(HasSubstr("ERROR")));
    // Counts the successful answers the sender printed, one per request: 1 for the batch and 12
    // when the events go one by one.
    size_t ok = 0;
    for (size_t at = sent.output.find("STATUS 200"); at != std::string::npos;
         at = sent.output.find("STATUS 200", at + 1)) {
      ++ok;
    }
    EXPECT_EQ(ok, batch ? 1u : static_cast<size_t>(kCount)) << sent.output;
    ASSERT_TRUE(f.node->Wait(kCount));
    auto data = f.node->Data();
    auto raw = f.node->Raw();
    ASSERT_EQ(data.size(), static_cast<size_t>(kCount));
    // The order of arrival is not assumed. Twelve items with twelve different numbers mean that
    // each event arrived exactly once.
    std::set<int64_t> seqs;
    for (size_t i = 0; i < data.size(); ++i) {
      SCOPED_TRACE(raw[i]);
      auto event = codec::ParseJson(raw[i]);
      ASSERT_TRUE(event && event->AsMap());
      const ValueMap* message = event->AsMap()->Find("message")->AsMap();
      ASSERT_NE(message, nullptr);
      // Read as a floating-point number whichever numeric type the parser chose; the conversion
      // back is exact for numbers this small.
      const int64_t seq = static_cast<int64_t>(*message->Find("seq")->WidenFloat());
      seqs.insert(seq);
      EXPECT_EQ(*message->Find("text"), Value::Text(Sprintf("event %d", seq)));
      EXPECT_EQ(*event->AsMap()->Find("severity"), Value::Text("info"));
      const ValueMap* meta = data[i].Find("_splunk_hec_event")->AsMap();
      ASSERT_NE(meta, nullptr);
      // Each event's time is one second after the previous one's, with a quarter of a second
      // added: number 3 gives 1709374834250.
      EXPECT_EQ(*meta->Find("time"), Value::Int64((1709374831 + seq) * 1000 + 250));
      EXPECT_EQ(*meta->Find("source"), Value::Text("peer-src"));
      EXPECT_EQ(*meta->Find("source_type"), Value::Text("peer-st"));
      EXPECT_EQ(*meta->Find("host"), Value::Text("peer-host"));
      EXPECT_EQ(*meta->Find("index"), Value::Text("peer-idx"));
    }
    EXPECT_EQ(seqs.size(), static_cast<size_t>(kCount));

    // The same tailer now gets a batch of two events with a wrong token, and its node must still
    // hold just the first twelve.
    auto refused = fq::test::RunShell(
        Sprintf("node %s/tests/peers/hec_send.js %d wrong 2 1", FQ_SOURCE_DIR, f.hec->BoundPort()));
    EXPECT_THAT(refused.output, HasSubstr("STATUS 401")) << refused.output;
    EXPECT_EQ(f.node->Data().size(), static_cast<size_t>(kCount)) << "nothing of a refused sender";
  }
}

}  // namespace hec_test
}  // namespace fq::graph::inputs
