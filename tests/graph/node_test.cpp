#include "fq/graph/node/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "fq/base/stack_room.h"
#include "fq/graph/link/link.h"
#include "fq/graph/processors/item_buffer.h"
#include "fq/item/default_item.h"
#include "graph/fakes.h"
#include "support/capture_logger.h"
#include "support/sanitizer.h"
#include "support/small_stack.h"
#include "support/watch_master.h"

namespace fq::graph {
namespace {

using ::testing::ElementsAre;
using testing::FuncProcessor;
using ::testing::HasSubstr;
using testing::RecordingDiagnostics;
using testing::RecordingNode;

Value Metric(const fq::Health& h, std::string_view key) {
  const Value* v = h.Metrics.Find(key);
  return v ? *v : Value();
}

class RecordingHealth final : public model::HealthManager {
 public:
  std::string Name() const override { return "RecordingHealth"; }
  void Stop(runtime::StopCompletion) override {}
  void Deregister(std::string_view name) override { registered.erase(std::string(name)); }
  void Register(std::string_view name, std::shared_ptr<model::Reporter>) override {
    registered.insert(std::string(name));
  }
  void RegisterTemporarily(std::string_view, std::shared_ptr<model::Reporter>) override {}
  Result<void> Start(const Context&) override { return Ok(); }
  std::set<std::string> registered;
};

class NodeTest : public ::testing::Test {
 protected:
  node::NodeView Runtime() { return node::NodeView{health, "tag", factory, log.logger, &clock}; }
  std::unique_ptr<item::Item> Log(std::string_view line = "a line") {
    return factory->CreateLogItem(Value(), line, {});
  }
  // A batch of given-up lines, each flagged with its place ("line") and its `whats` entry
  // ("what"); a "gap" is an empty place.
  item::Items MarkedBatch(const std::vector<std::string>& whats) {
    item::Items batch;
    for (size_t i = 0; i < whats.size(); ++i) {
      if (whats[i] == "gap") {
        batch.push_back(nullptr);
        continue;
      }
      auto it = Log("a line");
      it->SetFlag("line", Value(std::to_string(i)));
      it->SetFlag("what", Value(whats[i]));
      it->GiveUp();
      batch.push_back(std::move(it));
    }
    return batch;
  }
  // Wires `links` out of `from` into its handler.
  void Wire(Node& from, std::vector<std::shared_ptr<Link>> links) {
    auto handler = link::NewOutgoingDataHandler(&from, log.logger, {link::WithLinks(links)});
    ASSERT_TRUE(handler);
    from.SetOutgoingDataHandler(*handler);
  }
  std::shared_ptr<Link> MakeLink(Node& from, Node& to, std::string path = "", bool copy = false) {
    auto l = link::NewLink(&from, &to, false, copy, log.logger, {link::WithFromPath(path)});
    EXPECT_TRUE(l);
    return *l;
  }

  FakeClock clock;
  fq::test::CaptureLogger log{{.trace = true}};
  std::shared_ptr<RecordingHealth> health = std::make_shared<RecordingHealth>();
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::shared_ptr<RecordingDiagnostics> diagnostics = std::make_shared<RecordingDiagnostics>();
  std::vector<std::string> events;
};

TEST_F(NodeTest, RoutesByProcessResult) {
  using processors::ProcessResult;
  struct Case {
    std::string name;
    std::function<ProcessResult(item::Item&)> fn;
    std::vector<std::string> want_on;  // targets that receive an item
    std::string log;                   // a message the node writes, if any
  };
  const std::vector<nodespec::Path> paths = {
      {"", "success"}, {"failure", "failure"}, {"named", "success"}};
  std::vector<Case> cases = {
      {"explicit paths win over stop",
       [](item::Item&) {
         ProcessResult r;
         r.StopProcessing = true;
         r.Paths = {"named"};
         return r;
       },
       {"named"},
       ""},
      {"multi items go on success",
       [this](item::Item&) {
         ProcessResult r;
         r.StopProcessing = true;
         r.Items.push_back(Log("one"));
         r.Items.push_back(Log("two"));
         return r;
       },
       {"default", "default", "named", "named"},
       ""},
      {"no stop: success even with an error",
       [](item::Item&) {
         ProcessResult r;
         r.Error = Error("bad");
         return r;
       },
       {"default", "named"},
       ""},
      {"stop without error drops silently",
       [](item::Item&) {
         ProcessResult r;
         r.StopProcessing = true;
         return r;
       },
       {},
       ""},
      {"stop with error takes failure",
       [](item::Item&) {
         ProcessResult r;
         r.StopProcessing = true;
         r.Error = Error("bad");
         return r;
       },
       {"failure"},
       "Node: parse had an error while processing an item due to an error, err: bad"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> received;
    auto processor = std::make_shared<FuncProcessor>("p", c.fn);
    auto n =
        node::NewNode(Runtime(), "parse", processor, diagnostics, testing::ProcessorSpec(paths));
    RecordingNode def("default", testing::OutputSpec(), &events);
    RecordingNode fail("failure", testing::OutputSpec(), &events);
    RecordingNode named("named", testing::OutputSpec(), &events);
    Wire(*n, {MakeLink(*n, def), MakeLink(*n, fail, "failure"), MakeLink(*n, named, "named")});
    auto it = Log();
    n->Process(Background(), *it);
    for (auto* r : {&def, &fail, &named}) {
      for (size_t i = 0; i < r->received.size(); ++i) received.push_back(r->Name());
    }
    EXPECT_EQ(received, c.want_on);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log));
    }
  }
}

// With tracing on, a node writes its path table once it is made, and how each result that is
// not the plain one resolved to paths by its condition.
TEST_F(NodeTest, TraceLinesShowThePathTableAndEachResolution) {
  using processors::ProcessResult;
  const std::vector<nodespec::Path> paths = {
      {"", "success"}, {"failure", "failure"}, {"named", "all"}};
  const std::string table = R"(map["failure":["failure" "named"] "success":["" "named"]])";
  struct Case {
    std::string name;
    std::function<ProcessResult(item::Item&)> fn;
    std::vector<std::string> lines;  // the node's trace and warning lines, in order
  };
  std::vector<Case> cases = {
      {"replacement items resolve on success",
       [this](item::Item&) {
         ProcessResult r;
         r.StopProcessing = true;
         r.Items.push_back(Log("one"));
         return r;
       },
       {"DEBUG Condition to paths map: " + table +
        R"(, condition: success, resolved paths: ["" "named"])"}},
      {"a failure resolves on failure, then warns",
       [](item::Item&) {
         ProcessResult r;
         r.StopProcessing = true;
         r.Error = Error("bad");
         return r;
       },
       {"DEBUG Node: parse had an error while processing an item due to an error, err: bad",
        "DEBUG Condition to paths map: " + table +
            R"(, condition: failure, resolved paths: ["failure" "named"])",
        "WARN Node: parse had an error while processing an item due to an error, err: bad"}},
      {"explicit paths resolve nothing",
       [](item::Item&) {
         ProcessResult r;
         r.Paths = {"named"};
         return r;
       },
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fq::test::CaptureLogger trace{{.trace = true}};
    node::NodeView view = Runtime();
    view.logger = trace.logger;
    auto n = node::NewNode(view, "parse", std::make_shared<FuncProcessor>("p", c.fn), diagnostics,
                           testing::ProcessorSpec(paths));
    auto it = Log();
    n->Process(Background(), *it);
    std::vector<std::string> lines = trace.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              R"(DEBUG Predefined paths: [nodespec.Path{Name:"", Condition:"success"} )"
              R"(nodespec.Path{Name:"failure", Condition:"failure"} )"
              R"(nodespec.Path{Name:"named", Condition:"all"}], condition to paths map: )" +
                  table);
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(NodeTest, FailureWithoutFailurePathIsLoggedAsError) {
  auto processor = std::make_shared<FuncProcessor>("p", [](item::Item&) {
    processors::ProcessResult r;
    r.StopProcessing = true;
    r.Error = Error("boom");
    return r;
  });
  auto n = node::NewNode(Runtime(), "parse", processor, diagnostics, testing::ProcessorSpec());
  auto it = Log();
  n->Process(Background(), *it);
  EXPECT_TRUE(log.Has("Node: parse will stop processing an item due to an error, err: boom"));
}

TEST_F(NodeTest, SharedFlagOnlyWhenMoreThanOneLinkTakesTheItem) {
  for (int links : {1, 2}) {
    SCOPED_TRACE(links);
    auto processor = std::make_shared<FuncProcessor>("p");
    auto n = node::NewNode(Runtime(), "parse", processor, diagnostics, testing::ProcessorSpec());
    RecordingNode a("a", testing::OutputSpec(), &events), b("b", testing::OutputSpec(), &events);
    std::vector<std::shared_ptr<Link>> ls;
    ls.reserve(2);
    ls.push_back(MakeLink(*n, a));
    if (links == 2) ls.push_back(MakeLink(*n, b));
    Wire(*n, ls);
    auto it = Log();
    n->Process(Background(), *it);
    EXPECT_EQ(it->GetBoolFlagVal(item::kFlagIsShared), links == 2);
  }
}

TEST_F(NodeTest, CopyLinkDeliversUnsharedCopyAndLeavesOriginal) {
  RecordingNode from("from", testing::InputSpec(), &events);
  RecordingNode to("to", testing::OutputSpec(), &events);
  auto copy = MakeLink(from, to, "", true);
  auto it = Log();
  copy->Add(Background(), *it);  // unshared: the same object
  ASSERT_EQ(to.received.size(), 1u);
  EXPECT_EQ(to.received[0], it.get());

  it->SetFlag(item::kFlagIsShared, Value(true));
  to.received.clear();
  // The copy lives only for the call: check it while it is delivered.
  struct Checker final : public Node {
    item::Item* original = nullptr;
    bool copy_unshared = false, distinct = false;
    fq::Health Health() override { return {}; }
    std::string Name() const override { return "check"; }
    void Process(const Context&, item::Item& got) override {
      distinct = &got != original;
      copy_unshared = !got.GetBoolFlagVal(item::kFlagIsShared);
    }
    void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
    nodespec::NodeSpec Spec() const override { return {}; }
    Result<void> Start(const Context&) override { return {}; }
    Result<void> Stop(const Context&) override { return {}; }
  } checker;
  checker.original = it.get();
  auto to_checker = MakeLink(from, checker, "", true);
  to_checker->Add(Background(), *it);
  EXPECT_TRUE(checker.distinct);
  EXPECT_TRUE(checker.copy_unshared);
  EXPECT_TRUE(it->GetBoolFlagVal(item::kFlagIsShared));
}

TEST_F(NodeTest, LinkNamesAndHandlerCounts) {
  RecordingNode from("from", testing::InputSpec(), &events);
  RecordingNode to("to", testing::OutputSpec(), &events);
  auto a = MakeLink(from, to);
  auto b = MakeLink(from, to);
  auto c = MakeLink(from, to, "failure");
  EXPECT_EQ(a->Name(), "|from=from,to=to|");
  EXPECT_EQ(c->Name(), "|from=from.failure,to=to|");
  auto handler = link::NewOutgoingDataHandler(&from, log.logger, {link::WithLinks({a, b, c})});
  ASSERT_TRUE(handler);
  EXPECT_EQ((*handler)->Name(), "|from=from|");
  EXPECT_EQ((*handler)->NumberOfLinks(""), 2);
  EXPECT_EQ((*handler)->NumberOfLinks("failure"), 1);
  EXPECT_EQ((*handler)->NumberOfLinks("none"), 0);
  auto it = Log();
  (*handler)->Add(Background(), *it, "none");
  EXPECT_TRUE(to.received.empty());
}

TEST_F(NodeTest, BufferFlushMultiSendsOneCountedItem) {
  auto processor = std::make_shared<FuncProcessor>("buf");
  auto n = node::NewBufferNode(Runtime(), "buf", processor, diagnostics, testing::ProcessorSpec());
  RecordingNode out("out", testing::OutputSpec(), &events);
  Wire(*n, {MakeLink(*n, out)});
  ASSERT_TRUE(n->Start(Background()));
  EXPECT_EQ(processor->flusher, n.get());
  item::Items items;
  items.push_back(Log("1"));
  items.push_back(Log("2"));
  n->Flush(Background(), std::move(items), true);
  EXPECT_EQ(out.received.size(), 1u);
  EXPECT_EQ(Metric(n->Health(), "buf.out_items.count.one_minute"), Value(1.0));
  ASSERT_TRUE(n->Stop(Background()));
  EXPECT_EQ(processor->flusher, nullptr);
}

// The lines of a flush that a producer's batch brings about let their acknowledgements go
// before the call returns, as if freed there; the lines themselves are freed by the producer's
// next batches, as many as they bring once they have brought 32 (the node frees parked lines
// 32 at a time or more, under one lock), by the next flush and by the stop: none is kept longer.
TEST_F(NodeTest, AProducersFlushLetsGoOfItsLinesByTheNextBatchesAndTheStop) {
  const int64_t line = Log("line")->FullBytes();
  auto buf = node::NewBufferNode(
      Runtime(), "buf",
      processors::NewItemBufferProcessor({"tag", log.logger, &clock}, "out",
                                         {Size(64 * line), std::chrono::hours(1)}),
      diagnostics, testing::ProcessorSpec());
  auto o = std::make_shared<FuncProcessor>("o");
  auto out = node::NewOutputNode(Runtime(), "out", o, diagnostics, testing::OutputSpec());
  Wire(*buf, {MakeLink(*buf, *out)});
  ASSERT_TRUE(out->Start(Background()));
  ASSERT_TRUE(buf->Start(Background()));

  std::atomic<int> acked = 0;
  std::vector<std::weak_ptr<ValueMap>> made;  // each line's data, gone once the line is freed
  auto send = [&](int n) {
    item::Items batch;
    for (int i = 0; i < n; ++i) {
      auto it = Log("line");
      it->SetAck(std::make_shared<model::Completion>([&](bool) { ++acked; }));
      it->GiveUp();
      made.push_back(it->SharedData());
      batch.push_back(std::move(it));
    }
    EXPECT_EQ(buf->ProcessOwned(Background(), batch).items, n) << "the buffer keeps them";
  };
  auto alive = [&] {
    int n = 0;
    for (const auto& w : made) n += !w.expired();
    return n;
  };
  struct Step {
    int lines;
    int flushes, acked, alive;  // after the batch
  };
  const std::vector<Step> steps = {
      {32, 0, 0, 32},    // kept
      {32, 1, 64, 64},   // the limit: the 64 go out, acknowledged
      {10, 1, 64, 74},   // ten brought: none freed yet, its own ten kept
      {22, 1, 64, 64},   // 32 brought: 32 of them freed, its own 22 kept
      {32, 2, 128, 64},  // frees the other 32, and the limit again: 64 more go out
      {5, 2, 128, 69},   // five brought: none freed, its own five kept
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    send(steps[k].lines);
    EXPECT_EQ(o->seen.load(), steps[k].flushes);
    EXPECT_EQ(acked, steps[k].acked);
    EXPECT_EQ(alive(), steps[k].alive);
  }
  ASSERT_TRUE(buf->Stop(Background()));
  EXPECT_EQ(o->seen.load(), 3) << "the stop's flush";
  EXPECT_EQ(acked, 133);
  EXPECT_EQ(alive(), 0);
  ASSERT_TRUE(out->Stop(Background()));
}

TEST_F(NodeTest, InputNodeRefusedByWatchMasterIsNotRegistered) {
  auto n =
      node::NewInputNode(Runtime(), "files", std::make_shared<test::FakeWatchMaster>("no room"),
                         diagnostics, testing::InputSpec(), {});
  auto started = n->Start(Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "failed to add node: files to watch master, err: no room");
  EXPECT_TRUE(diagnostics->registered.empty());
  EXPECT_TRUE(n->Stop(Background()));
}

TEST_F(NodeTest, LifecycleRegistersAndMeters) {
  auto processor = std::make_shared<FuncProcessor>("mask-proc");
  auto n = node::NewNode(Runtime(), "N", processor, diagnostics,
                         testing::ProcessorSpec({{"", "success"}, {"P", "all"}}));
  ASSERT_TRUE(n->Start(Background()));
  ASSERT_TRUE(n->Start(Background()));
  EXPECT_EQ(processor->starts, 1);
  EXPECT_TRUE(health->registered.contains("mask-proc"));
  EXPECT_TRUE(diagnostics->registered.contains("N"));
  auto it = Log();
  n->Process(Background(), *it);
  auto d = diagnostics->registered.at("N")->Health();
  EXPECT_EQ(d.Status, "ok");
  EXPECT_EQ(Metric(d, "component"), Value("mask"));
  EXPECT_EQ(Metric(d, "N.in_items.count.one_minute"), Value(1.0));
  // Output counters exist for each resolved path even though no link leaves them.
  EXPECT_EQ(Metric(d, "N.out_items.count.one_minute"), Value(1.0));
  EXPECT_EQ(Metric(d, "N.P.out_items.count.one_minute"), Value(1.0));
  ASSERT_TRUE(n->Stop(Background()));
  ASSERT_TRUE(n->Stop(Background()));
  EXPECT_EQ(processor->stops, 1);
  EXPECT_TRUE(health->registered.empty());
  EXPECT_TRUE(diagnostics->registered.empty());
}

// Every meter of an input -> processor -> output chain after a known traffic from several
// threads at once: counts and byte sums are exact, and they leave the window a minute later.
TEST_F(NodeTest, MetersAreExactAfterKnownTrafficFromManyThreads) {
  // Every second call fails, and a failed line leaves on the "failure" path only.
  std::atomic<int> calls{0};
  auto processor = std::make_shared<FuncProcessor>("p", [&calls](item::Item&) {
    processors::ProcessResult r;
    if (calls.fetch_add(1) % 2 == 1) {
      r.StopProcessing = true;
      r.Error = Error("odd");
    }
    return r;
  });
  auto in = node::NewInputNode(Runtime(), "in", nullptr, diagnostics, testing::InputSpec(), {});
  auto p = node::NewNode(Runtime(), "p", processor, diagnostics,
                         testing::ProcessorSpec({{"", "success"}, {"failure", "failure"}}));
  auto out = node::NewOutputNode(Runtime(), "out", std::make_shared<FuncProcessor>("o"),
                                 diagnostics, testing::OutputSpec());
  Wire(*in, {MakeLink(*in, *p)});
  Wire(*p, {MakeLink(*p, *out), MakeLink(*p, *out, "failure")});
  for (Node* n : {static_cast<Node*>(in.get()), p.get(), out.get()})
    ASSERT_TRUE(n->Start(Background()));

  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  const int64_t line_bytes = Log("line 0")->Size().Full().Bytes();
  ASSERT_GT(line_bytes, 0);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 2 * kPerThread; ++i) {
        auto it = Log("line 0");
        in->Process(Background(), *it);
      }
    });
  }
  for (auto& t : threads) t.join();

  const double all = kThreads * 2 * kPerThread;
  const double half = all / 2;
  const double b = static_cast<double>(line_bytes);
  struct Case {
    Node* node;
    std::string key;
    double want;
  };
  const Case cases[] = {
      {in.get(), "in.in_items.count.one_minute", all},
      {in.get(), "in.in_bytes.sum.one_minute", all * b},
      {in.get(), "in.out_items.count.one_minute", all},
      {in.get(), "in.out_bytes.sum.one_minute", all * b},
      {p.get(), "p.in_items.count.one_minute", all},
      {p.get(), "p.in_bytes.sum.one_minute", all * b},
      {p.get(), "p.out_items.count.one_minute", half},
      {p.get(), "p.out_bytes.sum.one_minute", half * b},
      {p.get(), "p.failure.out_items.count.one_minute", half},
      {p.get(), "p.failure.out_bytes.sum.one_minute", half * b},
      {out.get(), "out.in_items.count.one_minute", all},
      {out.get(), "out.in_bytes.sum.one_minute", all * b},
      {out.get(), "out.out_items.count.one_minute", all},
      {out.get(), "out.out_bytes.sum.one_minute", all * b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Metric(c.node->Health(), c.key), Value(c.want));
    // the diagnostics read the same
    EXPECT_EQ(Metric(diagnostics->registered.at(c.node->Name())->Health(), c.key), Value(c.want));
  }
  EXPECT_EQ(p->Health().Metrics.size(), 7u);  // six counters and "component"

  clock.Advance(std::chrono::seconds(60));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Metric(c.node->Health(), c.key), Value(0.0));
  }
  for (Node* n : {static_cast<Node*>(in.get()), p.get(), out.get()})
    ASSERT_TRUE(n->Stop(Background()));
}

// Each node of an input -> a -> b -> output chain counts the sizes its neighbours leave: its
// input as the node before left the lines, its output as the nodes behind left them; a grows
// each line, the output's processor grows it again, b drops the lines marked so. The same
// whether the lines come one by one, as a lent batch or as an owned one.
TEST_F(NodeTest, AChainCountsTheSizesEachNeighbourLeaves) {
  auto grown = [](item::Item& it, const char* key) { it.Base()->Set(key, Value("grown")); };
  auto marked = [&](bool drop) {
    auto it = Log("line");
    it->SetFlag("drop", Value(drop));
    return it;
  };
  const int64_t line = marked(false)->FullBytes();
  int64_t after_a = 0, after_out = 0;
  {
    auto it = marked(false);
    grown(*it, "a");
    after_a = it->FullBytes();
    grown(*it, "o");
    after_out = it->FullBytes();
  }
  ASSERT_LT(line, after_a);
  ASSERT_LT(after_a, after_out);

  enum class Feed { kOneByOne, kLent, kOwned };
  struct Case {
    Feed feed;
    std::vector<bool> dropped;  // by b, per line
  };
  const std::vector<bool> none(5, false);
  const std::vector<bool> second = {false, true, false, false, false};
  const Case cases[] = {
      {Feed::kOneByOne, none},   {Feed::kLent, none},   {Feed::kOwned, none},
      {Feed::kOneByOne, second}, {Feed::kLent, second}, {Feed::kOwned, second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "feed " << static_cast<int>(c.feed) << ", "
                 << std::count(c.dropped.begin(), c.dropped.end(), true) << " dropped");
    auto a = std::make_shared<FuncProcessor>("a", [&](item::Item& it) {
      grown(it, "a");
      return processors::ProcessResult();
    });
    auto b = std::make_shared<FuncProcessor>("b", [](item::Item& it) {
      processors::ProcessResult r;
      r.StopProcessing = it.GetBoolFlagVal("drop");
      return r;
    });
    auto o = std::make_shared<FuncProcessor>("o", [&](item::Item& it) {
      grown(it, "o");
      return processors::ProcessResult();
    });
    auto in = node::NewInputNode(Runtime(), "in", nullptr, diagnostics, testing::InputSpec(), {});
    auto an = node::NewNode(Runtime(), "a", a, diagnostics, testing::ProcessorSpec());
    auto bn = node::NewNode(Runtime(), "b", b, diagnostics, testing::ProcessorSpec());
    auto out = node::NewOutputNode(Runtime(), "out", o, diagnostics, testing::OutputSpec());
    Wire(*in, {MakeLink(*in, *an)});
    Wire(*an, {MakeLink(*an, *bn)});
    Wire(*bn, {MakeLink(*bn, *out)});
    const std::vector<Node*> road{in.get(), an.get(), bn.get(), out.get()};
    for (Node* n : road) ASSERT_TRUE(n->Start(Background()));

    item::Items lines;
    for (bool drop : c.dropped) {
      auto it = marked(drop);
      it->GiveUp();
      lines.push_back(std::move(it));
    }
    switch (c.feed) {
      case Feed::kOneByOne:
        for (auto& it : lines) in->Process(Background(), *it);
        break;
      case Feed::kLent:
        in->ProcessBatch(Background(), Lend(lines));
        break;
      case Feed::kOwned:
        EXPECT_EQ(in->ProcessOwned(Background(), lines).items, 0);
        break;
    }

    const double n = static_cast<double>(c.dropped.size());
    const double dropped =
        static_cast<double>(std::count(c.dropped.begin(), c.dropped.end(), true));
    const double kept = n - dropped;
    const std::pair<std::string, double> want[] = {
        {"in.in_bytes.sum.one_minute", n * line},
        {"in.out_bytes.sum.one_minute", n * line},
        {"a.in_bytes.sum.one_minute", n * line},
        {"a.out_items.count.one_minute", n},
        {"a.out_bytes.sum.one_minute", kept * after_out + dropped * after_a},
        {"b.in_bytes.sum.one_minute", n * after_a},
        {"b.out_items.count.one_minute", kept},
        {"b.out_bytes.sum.one_minute", kept * after_out},
        {"out.in_items.count.one_minute", kept},
        {"out.in_bytes.sum.one_minute", kept * after_a},
        {"out.out_bytes.sum.one_minute", kept * after_a},
    };
    for (const auto& [key, value] : want) {
      SCOPED_TRACE(key);
      Node* node = key.starts_with("in.")  ? road[0]
                   : key.starts_with("a.") ? road[1]
                   : key.starts_with("b.") ? road[2]
                                           : road[3];
      EXPECT_EQ(Metric(node->Health(), key), Value(value));
    }
    for (Node* n : road) ASSERT_TRUE(n->Stop(Background()));
  }
}

// An input hands each item through the nodes its plain links lead to in one loop of its own:
// every node's meters still read what its own calls would give, whatever the road's shape (longer
// than one loop takes, ending at a node of another kind, fed from more threads than there are
// counting slots, a node failing an item), and they empty a minute later, also after an idle
// minute in between.
TEST_F(NodeTest, ARoadOfPlainLinksMetersEachNodeAsItsOwnCallsWould) {
  struct Case {
    const char* name;
    int processors;
    bool output;  // else a node of another kind ends the road
    int threads;
    int fail_at;  // the processor that fails every second item it sees; -1 for none
  };
  const Case cases[] = {
      {"two processors and an output", 2, true, 1, -1},
      {"straight to the output", 0, true, 1, -1},
      {"longer than one loop takes", 11, true, 1, -1},
      {"ending at a node of another kind", 2, false, 1, -1},
      {"more threads than counting slots", 2, true, 12, -1},
      {"the second processor fails every second item", 3, true, 1, 1},
  };
  constexpr int kPerThread = 40;
  const double b = static_cast<double>(Log()->FullBytes());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = node::NewInputNode(Runtime(), "in", nullptr, diagnostics, testing::InputSpec(), {});
    std::vector<std::shared_ptr<Node>> road{in};
    for (int i = 0; i < c.processors; ++i) {
      auto calls = std::make_shared<std::atomic<int>>(0);
      const bool fails = i == c.fail_at;
      auto p = std::make_shared<FuncProcessor>("p", [calls, fails](item::Item&) {
        processors::ProcessResult r;
        if (fails && calls->fetch_add(1) % 2 == 1) {
          r.StopProcessing = true;
          r.Error = Error("odd");
        }
        return r;
      });
      road.push_back(node::NewNode(Runtime(), "p" + std::to_string(i), p, diagnostics,
                                   testing::ProcessorSpec()));
    }
    auto end = std::make_shared<RecordingNode>("end", testing::ProcessorSpec(), &events);
    if (c.output) {
      road.push_back(node::NewOutputNode(Runtime(), "out", std::make_shared<FuncProcessor>("o"),
                                         diagnostics, testing::OutputSpec()));
    } else {
      road.push_back(end);
    }
    for (size_t i = 0; i + 1 < road.size(); ++i) Wire(*road[i], {MakeLink(*road[i], *road[i + 1])});
    for (auto& n : road) ASSERT_TRUE(n->Start(Background()));

    const auto send = [&] {
      std::barrier start(c.threads);
      std::vector<std::thread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&] {
          start.arrive_and_wait();  // every thread alive at once, so some have no slot
          for (int i = 0; i < kPerThread; ++i) in->Process(Background(), *Log());
        });
      }
      for (auto& t : threads) t.join();
    };
    const double all = static_cast<double>(c.threads * kPerThread);
    // Each metered node's items in and out; the road beyond a failing processor sees half.
    const auto check = [&](double scale) {
      double seen = all;
      for (size_t i = 0; i < road.size(); ++i) {
        if (road[i] == end) continue;
        const bool halves = c.fail_at >= 0 && static_cast<int>(i) == c.fail_at + 1;
        const double out = halves ? seen / 2 : seen;
        const std::string name = road[i]->Name();
        SCOPED_TRACE(name);
        const fq::Health h = road[i]->Health();
        EXPECT_EQ(Metric(h, name + ".in_items.count.one_minute"), Value(scale * seen));
        EXPECT_EQ(Metric(h, name + ".in_bytes.sum.one_minute"), Value(scale * seen * b));
        EXPECT_EQ(Metric(h, name + ".out_items.count.one_minute"), Value(scale * out));
        EXPECT_EQ(Metric(h, name + ".out_bytes.sum.one_minute"), Value(scale * out * b));
        seen = out;
      }
    };
    send();
    check(1);
    clock.Advance(std::chrono::seconds(60));
    check(0);
    send();
    check(1);
    clock.Advance(std::chrono::seconds(60));
    check(0);
    if (!c.output) {
      EXPECT_EQ(end->received.size(), static_cast<size_t>(2 * all));
    }
    for (auto& n : road) ASSERT_TRUE(n->Stop(Background()));
  }
}

// A node whose items leave on more paths than its counters keep side by side, fed from more
// threads than there are counting slots: every counter, the grouped ones and those beyond, reads
// exactly the traffic once the calls have returned, and empties a minute later.
TEST_F(NodeTest, MetersOfManyPathsFromManyThreadsAreExact) {
  constexpr int kPaths = 11;  // more than the node's grouped counters hold
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) paths.push_back("p" + std::to_string(i));
  std::atomic<int> calls{0};
  auto processor = std::make_shared<FuncProcessor>("p", [&](item::Item&) {
    processors::ProcessResult r;
    if (calls.fetch_add(1) % 2 == 1) r.Paths = paths;  // every second item on all of them
    return r;
  });
  auto n = node::NewNode(Runtime(), "n", processor, diagnostics, testing::ProcessorSpec());
  ASSERT_TRUE(n->Start(Background()));

  constexpr int kThreads = 12;
  constexpr int kPerThread = 200;
  const int64_t line_bytes = Log("line 0")->Size().Full().Bytes();
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        auto it = Log("line 0");
        n->Process(Background(), *it);
      }
    });
  }
  for (auto& t : threads) t.join();

  const double all = kThreads * kPerThread;
  const double half = all / 2;
  const double b = static_cast<double>(line_bytes);
  std::vector<std::pair<std::string, double>> want = {
      {"n.in_items.count.one_minute", all},
      {"n.in_bytes.sum.one_minute", all * b},
      {"n.out_items.count.one_minute", half},
      {"n.out_bytes.sum.one_minute", half * b},
  };
  for (const auto& p : paths) {
    want.emplace_back("n." + p + ".out_items.count.one_minute", half);
    want.emplace_back("n." + p + ".out_bytes.sum.one_minute", half * b);
  }
  const fq::Health h = n->Health();
  EXPECT_EQ(h.Metrics.size(), want.size() + 1);  // and "component"
  for (const auto& [key, value] : want) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Metric(h, key), Value(value));
  }
  clock.Advance(std::chrono::seconds(60));
  for (const auto& [key, value] : want) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Metric(n->Health(), key), Value(0.0));
  }
  ASSERT_TRUE(n->Stop(Background()));
}

// The same batches of given-up lines handed over lent and owned, through input -> p (drops
// "drop", replaces "swap") -> grow (adds a field) -> item buffer -> out, and with a fan-out at
// the input to a second node. Every meter reads the same either way, and every line's
// acknowledgement comes back once: a dropped or replaced line's when its caller lets go, a
// kept one's at the flush. Owned and unshared, the buffer keeps the lines themselves: their
// slots in the caller's batch are left empty, what was taken comes back counted, and the very
// items are flushed. Shared by a fan-out, or in a run mixed with replacements, nothing is
// taken and the buffer keeps copies or contents, as for lent lines.
TEST_F(NodeTest, OwnedBatchesAreKeptThemselvesAndMeterAsLentOnes) {
  const std::vector<std::vector<std::string>> batches = {
      {"keep", "drop", "keep", "keep", "drop"},  // kept and dropped lines
      {"swap", "swap"},                          // replaced: the replacements are p's own
      {"keep", "swap", "keep"},                  // a run mixed of both owners goes on lent
  };
  const int64_t kept_in_first = 3;
  const int64_t line_bytes = Log("line")->FullBytes();
  int64_t grown_bytes = 0;
  {
    auto it = Log("line");
    it->Base()->Set("seen", Value("yes"));
    grown_bytes = it->FullBytes();
  }
  ASSERT_GT(grown_bytes, line_bytes);

  for (bool fan_out : {false, true}) {
    std::map<std::string, Value> meters[2];
    for (bool owned : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << (fan_out ? "fan-out" : "chain") << ", " << (owned ? "owned" : "lent"));
      auto p = std::make_shared<FuncProcessor>("p", [&](item::Item& it) {
        processors::ProcessResult r;
        const std::string what = it.GetStringFlagVal("what");
        if (what == "drop") r.StopProcessing = true;
        if (what == "swap") r.Items.push_back(Log("line"));
        return r;
      });
      auto grow = std::make_shared<FuncProcessor>("grow", [](item::Item& it) {
        it.Base()->Set("seen", Value("yes"));
        return processors::ProcessResult();
      });
      // What the buffer's task flushed.
      std::mutex mu;
      std::condition_variable cv;
      std::vector<item::Item*> flushed;
      auto o = std::make_shared<FuncProcessor>("o", [&](item::Item& it) {
        std::lock_guard lock(mu);
        for (item::Item* m : it.Items()) flushed.push_back(m);
        cv.notify_all();
        return processors::ProcessResult();
      });
      auto in = node::NewInputNode(Runtime(), "in", nullptr, diagnostics, testing::InputSpec(), {});
      auto pn = node::NewNode(Runtime(), "p", p, diagnostics, testing::ProcessorSpec());
      auto gn = node::NewNode(Runtime(), "grow", grow, diagnostics, testing::ProcessorSpec());
      auto buf = node::NewBufferNode(
          Runtime(), "buf",
          processors::NewItemBufferProcessor({"tag", log.logger, &clock}, "out",
                                             {Size(1 << 20), std::chrono::seconds(1)}),
          diagnostics, testing::ProcessorSpec());
      auto out = node::NewOutputNode(Runtime(), "out", o, diagnostics, testing::OutputSpec());
      RecordingNode side("side", testing::OutputSpec(), &events);
      std::vector<std::shared_ptr<Link>> from_in{MakeLink(*in, *pn)};
      if (fan_out) from_in.push_back(MakeLink(*in, side));
      Wire(*in, from_in);
      Wire(*pn, {MakeLink(*pn, *gn)});
      Wire(*gn, {MakeLink(*gn, *buf)});
      Wire(*buf, {MakeLink(*buf, *out)});
      const std::vector<Node*> road{in.get(), pn.get(), gn.get(), buf.get(), out.get()};
      for (Node* n : road) ASSERT_TRUE(n->Start(Background()));
      ASSERT_TRUE(clock.WaitForArmed(1)) << "the buffer's flush ticker";

      std::atomic<int> acked = 0, abandoned = 0;
      int lines = 0;
      std::vector<item::Item*> first_kept;
      item::Items left;  // what the caller let go of, kept so that no address is used again
      for (size_t b = 0; b < batches.size(); ++b) {
        item::Items batch;
        for (const std::string& what : batches[b]) {
          auto it = Log("line");
          it->SetFlag("what", Value(what));
          it->SetAck(std::make_shared<model::Completion>([&](bool gave_up) {
            ++acked;
            abandoned += gave_up;
          }));
          it->GiveUp();
          if (b == 0 && what == "keep") first_kept.push_back(it.get());
          batch.push_back(std::move(it));
          ++lines;
        }
        Taken taken;
        if (owned) {
          taken = in->ProcessOwned(Background(), batch);
        } else {
          in->ProcessBatch(Background(), Lend(batch));
        }
        const bool takes = owned && !fan_out && b == 0;
        EXPECT_EQ(taken.items, takes ? kept_in_first : 0) << "batch " << b;
        EXPECT_EQ(taken.bytes, takes ? kept_in_first * grown_bytes : 0) << "batch " << b;
        for (size_t k = 0; k < batch.size(); ++k) {
          const bool gone = takes && batches[b][k] == "keep";
          EXPECT_EQ(batch[k] == nullptr, gone) << "batch " << b << " line " << k;
        }
        for (auto& it : batch) {
          if (it == nullptr) continue;
          it->SetAck(nullptr);  // as freeing it would
          left.push_back(std::move(it));
        }
      }
      EXPECT_EQ(acked, 2 + 2 + 1) << "the dropped and replaced lines";
      clock.Advance(std::chrono::seconds(1));  // the buffer's flush, within the meters' minute
      {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                                [&] { return flushed.size() >= 3u + 2u + 3u; }));
        EXPECT_EQ(flushed.size(), 3u + 2u + 3u);
        for (item::Item* it : first_kept) {
          const bool same = std::find(flushed.begin(), flushed.end(), it) != flushed.end();
          EXPECT_EQ(same, owned && !fan_out);
        }
      }
      // The flush is metered once the send returns, a moment after the output has it, and the
      // lines let go of their acknowledgements a moment after that.
      for (int i = 0;
           i < 600 && (Metric(buf->Health(), "buf.out_items.count.one_minute").IsNull() ||
                       acked.load() != lines);
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling for the outcome
      }
      EXPECT_EQ(acked, lines);
      EXPECT_EQ(abandoned, 0);
      for (Node* n : road) {
        for (const auto& [key, value] : n->Health().Metrics) meters[owned][key] = value;
      }
      for (Node* n : road) ASSERT_TRUE(n->Stop(Background()));
    }
    EXPECT_EQ(meters[0], meters[1]) << (fan_out ? "fan-out" : "chain");
    // The nodes before the grower count what it made of the lines.
    EXPECT_EQ(meters[1]["p.out_bytes.sum.one_minute"], Value(8.0 * grown_bytes));
    EXPECT_EQ(meters[1]["in.out_bytes.sum.one_minute"], Value(10.0 * line_bytes));
    EXPECT_EQ(meters[1]["buf.out_bytes.sum.one_minute"], Value(8.0 * grown_bytes));
  }
}

// A line several links take is the same line on each of them, whatever a writer does on
// another: a writer on a copying link writes its own copy, a buffer keeps a copy where another
// link reads the line after it, and the last link's buffer keeps the line itself (no other link
// reads it then), so that what writes behind that buffer changes what no other link has.
TEST_F(NodeTest, AWriterOnOneLinkLeavesWhatTheOtherLinksSeeUnchanged) {
  struct Case {
    std::vector<std::string> links;  // from the input, in order
    std::string owner;               // the keeper whose flush holds the lines themselves
  };
  const std::vector<Case> cases = {
      {{"writer", "reader", "keeper"}, "keeper"},       {{"keeper", "writer", "reader"}, ""},
      {{"keeper", "writing keeper"}, "writing keeper"}, {{"writing keeper", "keeper"}, "keeper"},
      {{"reader", "writing keeper", "writer"}, ""},
  };
  const int kLines = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.links));
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> touched_seen = 0, writes = 0;
    auto seen = [](item::Item& it) { return it.Base()->Find("seen") != nullptr; };
    auto writer = std::make_shared<FuncProcessor>("w", [&](item::Item& it) {
      it.Base()->Set("seen", Value("writer"));
      ++writes;
      return processors::ProcessResult();
    });
    auto reader = std::make_shared<FuncProcessor>("r", [&](item::Item& it) {
      touched_seen += seen(it);
      return processors::ProcessResult();
    });
    struct Kept {
      std::vector<item::Item*> items;
      int touched = 0;
    };
    std::map<std::string, Kept> flushed;
    auto in = node::NewInputNode(Runtime(), "in", nullptr, diagnostics, testing::InputSpec(), {});
    std::vector<std::shared_ptr<Node>> nodes{in};
    std::vector<std::shared_ptr<Link>> from_in;
    for (const std::string& name : c.links) {
      if (name == "writer" || name == "reader") {
        auto n = node::NewNode(Runtime(), name, name == "writer" ? writer : reader, diagnostics,
                               testing::ProcessorSpec());
        from_in.push_back(MakeLink(*in, *n, "", /*copy=*/name == "writer"));
        nodes.push_back(n);
        continue;
      }
      const bool writes_behind = name == "writing keeper";
      auto o = std::make_shared<FuncProcessor>(name, [&, name, writes_behind](item::Item& batch) {
        std::lock_guard lock(mu);
        for (item::Item* m : batch.Items()) {
          flushed[name].items.push_back(m);
          flushed[name].touched += seen(*m);
          if (writes_behind) m->Base()->Set("seen", Value("behind"));
        }
        cv.notify_all();
        return processors::ProcessResult();
      });
      auto buf = node::NewBufferNode(
          Runtime(), name + " buffer",
          processors::NewItemBufferProcessor({"tag", log.logger, &clock}, name,
                                             {Size(1 << 20), std::chrono::seconds(1)}),
          diagnostics, testing::ProcessorSpec());
      auto out =
          node::NewOutputNode(Runtime(), name + " out", o, diagnostics, testing::OutputSpec());
      Wire(*buf, {MakeLink(*buf, *out)});
      from_in.push_back(MakeLink(*in, *buf));
      nodes.push_back(buf);
      nodes.push_back(out);
    }
    Wire(*in, from_in);
    for (auto& n : nodes) ASSERT_TRUE(n->Start(Background()));
    const size_t keepers =
        static_cast<size_t>(std::count_if(c.links.begin(), c.links.end(), [](const std::string& l) {
          return l.ends_with("keeper");
        }));
    ASSERT_TRUE(clock.WaitForArmed(keepers)) << "the buffers' flush tickers";

    item::Items batch;
    std::vector<item::Item*> lines;
    for (int i = 0; i < kLines; ++i) {
      auto it = Log("line");
      it->GiveUp();
      lines.push_back(it.get());
      batch.push_back(std::move(it));
    }
    const Taken taken = in->ProcessOwned(Background(), batch);
    EXPECT_EQ(taken.items, c.owner.empty() ? 0 : kLines);
    for (size_t k = 0; k < batch.size(); ++k) {
      EXPECT_EQ(batch[k] == nullptr, !c.owner.empty()) << "line " << k;
      if (batch[k] != nullptr) {
        EXPECT_FALSE(seen(*batch[k])) << "the caller's line " << k;
      }
    }
    clock.Advance(std::chrono::seconds(1));  // the buffers' flushes
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] {
        size_t done = 0;
        for (const auto& [name, kept] : flushed) done += kept.items.size() == kLines;
        return done == keepers;
      }));
      for (const auto& [name, kept] : flushed) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kept.touched, 0) << "a kept line as it came";
        EXPECT_EQ(kept.items == lines, name == c.owner) << "the lines themselves";
      }
    }
    EXPECT_EQ(touched_seen, 0) << "the reader's lines as they came";
    const bool has_writer = std::find(c.links.begin(), c.links.end(), "writer") != c.links.end();
    EXPECT_EQ(writes, has_writer ? kLines : 0);
    for (auto& n : nodes) ASSERT_TRUE(n->Stop(Background()));
  }
}

// A processor that passes, drops or throws at each item as its "what" flag says, item by item
// or, where `batches`, a batch in one call (PassOrDrop).
class VerdictProcessor final : public processors::Processor {
 public:
  explicit VerdictProcessor(bool batches) : batches_(batches) {}
  fq::Health Health() override { return {std::string(kHealthOK), {}}; }
  std::string Name() const override { return "p"; }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  processors::ProcessResult Process(const Context&, item::Item& it) override {
    processors::ProcessResult r;
    r.StopProcessing = Drops(it);
    return r;
  }
  bool PassOrDrop(const Context&, item::ItemSpan items, std::vector<size_t>& dropped,
                  size_t& done) override {
    return batches_ && All(items, dropped, done);
  }
  bool PassOrDrop(const Context&, std::span<const std::unique_ptr<item::Item>> items,
                  std::vector<size_t>& dropped, size_t& done) override {
    return batches_ && All(items, dropped, done);
  }

 private:
  static bool Drops(item::Item& it) {
    const std::string what = it.GetStringFlagVal("what");
    if (what == "throw") throw std::runtime_error("bad line");
    return what == "drop";
  }
  template <class Span>
  static bool All(Span items, std::vector<size_t>& dropped, size_t& done) {
    for (; done < items.size(); ++done) {
      item::Item* it = EntryOf(items[done]);
      if (it != nullptr && Drops(*it)) dropped.push_back(done);
    }
    return true;
  }
  bool batches_;
};

// Records what reaches it, in order, and takes out of an owned batch the lines flagged "take".
class TakingNode final : public Node {
 public:
  explicit TakingNode(std::string name, std::vector<std::string>* seen)
      : name_(std::move(name)), seen_(seen) {}
  fq::Health Health() override { return {}; }
  std::string Name() const override { return name_; }
  void Process(const Context&, item::Item& it) override { Record(it, "lent"); }
  Taken ProcessOwned(const Context&, item::Items& items) override {
    Taken taken;
    for (auto& it : items) {
      if (it == nullptr) continue;
      Record(*it, "owned");
      if (it->GetStringFlagVal("what") != "take") continue;
      ++taken.items;
      taken.bytes += it->FullBytes();
      kept.push_back(std::move(it));
    }
    return taken;
  }
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
  nodespec::NodeSpec Spec() const override { return testing::OutputSpec(); }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  item::Items kept;

 private:
  void Record(item::Item& it, std::string_view how) {
    seen_->push_back(name_ + " " + std::string(how) + " " + it.GetStringFlagVal("line"));
  }
  std::string name_;
  std::vector<std::string>* seen_;
};

// A processor that takes a batch in one call (PassOrDrop) hands on, meters and lets the nodes
// behind take what one called item by item would: over generated batches, lent and owned, with
// gaps, dropped lines, lines that throw (and take the failure path), lines the next node keeps,
// on the default path alone, on several success paths, and to a fan-out of two links.
TEST_F(NodeTest, ABatchInOneCallGoesOnAsItemByItem) {
  const std::vector<nodespec::Path> several = {
      {"", "success"}, {"named", "success"}, {"failure", "failure"}};
  std::mt19937 rng(20261220);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int shape = static_cast<int>(rng() % 3);  // 0 default path, 1 several, 2 fan-out
    const bool owned = rng() % 2 == 0;
    const bool throws = rng() % 4 == 0;
    std::vector<std::string> whats(1 + rng() % 40);
    for (auto& w : whats) {
      const unsigned r = rng() % 20;
      w = r == 0 ? "gap" : r < 3 ? "drop" : r < 6 ? "take" : r == 6 && throws ? "throw" : "pass";
    }
    struct Outcome {
      std::vector<std::string> seen;
      Taken taken;
      std::vector<bool> left;
      ValueMap meters;
    };
    auto run = [&](bool batches) {
      Outcome o;
      auto n = node::NewNode(
          Runtime(), "p", std::make_shared<VerdictProcessor>(batches), diagnostics,
          testing::ProcessorSpec(shape == 1 ? several : std::vector<nodespec::Path>{}));
      TakingNode a("a", &o.seen), b("b", &o.seen), f("f", &o.seen);
      std::vector<std::shared_ptr<Link>> links{MakeLink(*n, a)};
      if (shape == 1) links.push_back(MakeLink(*n, b, "named"));
      if (shape == 1) links.push_back(MakeLink(*n, f, "failure"));
      if (shape == 2) links.push_back(MakeLink(*n, b));
      Wire(*n, links);
      EXPECT_TRUE(n->Start(Background()));
      item::Items batch = MarkedBatch(whats);
      if (owned) {
        o.taken = n->ProcessOwned(Background(), batch);
      } else {
        n->ProcessBatch(Background(), Lend(batch));
      }
      for (const auto& it : batch) o.left.push_back(it != nullptr);
      o.meters = n->Health().Metrics;
      EXPECT_TRUE(n->Stop(Background()));
      return o;
    };
    const Outcome by_item = run(false);
    const Outcome at_once = run(true);
    EXPECT_EQ(at_once.seen, by_item.seen);
    EXPECT_EQ(at_once.taken.items, by_item.taken.items);
    EXPECT_EQ(at_once.taken.bytes, by_item.taken.bytes);
    EXPECT_EQ(at_once.left, by_item.left);
    EXPECT_EQ(at_once.meters, by_item.meters);
  }
}

// A buffer processor that takes a batch in one call and records what it was handed: the size
// of each call and each line in order, and whether the line came marked shared. `later` says
// whether it hands on only from a task of its own (an aggregator) or may within a call.
class GatheringProcessor final : public processors::BufferProcessor {
 public:
  explicit GatheringProcessor(bool later) : later_(later) {}
  fq::Health Health() override { return {std::string(kHealthOK), {}}; }
  std::string Name() const override { return "gathering"; }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  void SetFlusher(Flusher*) override {}
  bool HandsOnLater() const override { return later_; }
  processors::ProcessResult Process(const Context&, item::Item& it) override {
    calls.push_back(1);
    Record(it);
    return {};
  }
  bool ProcessBatch(const Context&, item::ItemSpan items, std::vector<Error>&) override {
    calls.push_back(0);
    for (item::Item* it : items) {
      if (it == nullptr) continue;
      ++calls.back();
      Record(*it);
    }
    return true;
  }
  std::vector<int> calls;
  std::vector<std::string> lines;
  int unshared = 0;

 private:
  void Record(item::Item& it) {
    lines.push_back(it.GetStringFlagVal("line"));
    unshared += !it.GetBoolFlagVal(item::kFlagIsShared);
  }
  bool later_;
};

// Records "<name> <line>" for what reaches it, in order; out of an owned batch it takes the
// lines flagged "take".
class SinkNode final : public Node {
 public:
  SinkNode(std::string name, std::vector<std::string>* seen)
      : name_(std::move(name)), seen_(seen) {}
  fq::Health Health() override { return {}; }
  std::string Name() const override { return name_; }
  void Process(const Context&, item::Item& it) override { Record(it); }
  Taken ProcessOwned(const Context&, item::Items& items) override {
    Taken taken;
    for (auto& it : items) {
      if (it == nullptr) continue;
      Record(*it);
      if (it->GetStringFlagVal("what") != "take") continue;
      unshared_taken += !it->GetBoolFlagVal(item::kFlagIsShared);
      ++taken.items;
      taken.bytes += it->FullBytes();
      kept.push_back(std::move(it));
    }
    return taken;
  }
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
  nodespec::NodeSpec Spec() const override { return testing::OutputSpec(); }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  item::Items kept;
  int unshared_taken = 0;

 private:
  void Record(item::Item& it) { seen_->push_back(name_ + " " + it.GetStringFlagVal("line")); }
  std::string name_;
  std::vector<std::string>* seen_;
};

// A fan-out hands a link to an aggregator (a node that hands on only at its own ticks) the
// input's batch whole, ahead of the other links, and those take it as before: what meets again
// behind two links arrives in the order single items would, a single link left takes the batch
// whole (owned: its one reader, it keeps lines themselves), and a buffer that may flush within
// the call still takes it item by item. Each case runs beside the same graph whose aggregators
// do not say they hand on later, which the fan-out serves item by item.
TEST_F(NodeTest, AnAggregatorTakesTheBatchWholeAndTheOrderBehindTheOthersStays) {
  struct Case {
    std::vector<std::string> links;  // from the input, in order
    bool sink_takes;                 // "sink" is the one link left besides the aggregators
  };
  // "agg", "agg2": aggregators; "buf": a buffer that may hand on within a call; "a", "b":
  // passing nodes that both lead to the merge point "m"; "sink": a node that keeps lines.
  const std::vector<Case> cases = {
      {{"agg", "a", "b"}, false},         {{"a", "agg", "b"}, false},
      {{"a", "b", "agg", "agg2"}, false}, {{"agg", "sink"}, true},
      {{"sink", "agg2", "agg"}, true},    {{"a", "agg", "sink"}, false},
      {{"agg", "agg2"}, false},           {{"buf", "agg", "a", "b"}, false},
  };
  const std::vector<std::string> whats = {"pass", "take", "gap", "pass", "take", "pass", "take"};
  const int lines = static_cast<int>(whats.size()) - 1;
  const int takes = 3;
  for (const Case& c : cases) {
    for (bool owned : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(c.links) + (owned ? " owned" : " lent"));
      struct Outcome {
        std::vector<std::string> seen;  // at "m", "sink" and the passing nodes, in order
        std::map<std::string, std::vector<std::string>> gathered;
        std::map<std::string, std::vector<int>> calls;
        std::map<std::string, int> unshared;
        Taken taken;
        int left = 0;
        int unshared_taken = 0;
      };
      auto run = [&](bool later) {
        Outcome o;
        auto in =
            node::NewInputNode(Runtime(), "in", nullptr, diagnostics, testing::InputSpec(), {});
        SinkNode m("m", &o.seen), sink("sink", &o.seen);
        std::vector<std::shared_ptr<Node>> nodes{in};
        std::map<std::string, std::shared_ptr<GatheringProcessor>> gatherers;
        std::vector<std::shared_ptr<Link>> from_in;
        for (const std::string& name : c.links) {
          if (name == "sink") {
            from_in.push_back(MakeLink(*in, sink));
            continue;
          }
          if (name == "a" || name == "b") {
            auto pass = std::make_shared<FuncProcessor>(name, [&o, name](item::Item& it) {
              o.seen.push_back(name + " " + it.GetStringFlagVal("line"));
              return processors::ProcessResult();
            });
            auto n = node::NewNode(Runtime(), name, pass, diagnostics, testing::ProcessorSpec());
            Wire(*n, {MakeLink(*n, m)});
            from_in.push_back(MakeLink(*in, *n));
            nodes.push_back(n);
            continue;
          }
          auto g = std::make_shared<GatheringProcessor>(later && name != "buf");
          gatherers[name] = g;
          auto n = node::NewBufferNode(Runtime(), name, g, diagnostics, testing::ProcessorSpec());
          from_in.push_back(MakeLink(*in, *n));
          nodes.push_back(n);
        }
        Wire(*in, from_in);
        for (auto& n : nodes) EXPECT_TRUE(n->Start(Background()));
        item::Items batch = MarkedBatch(whats);
        if (owned) {
          o.taken = in->ProcessOwned(Background(), batch);
        } else {
          in->ProcessBatch(Background(), Lend(batch));
        }
        for (const auto& it : batch) o.left += it != nullptr;
        for (auto& [name, g] : gatherers) {
          o.gathered[name] = g->lines;
          o.calls[name] = g->calls;
          o.unshared[name] = g->unshared;
        }
        o.unshared_taken = sink.unshared_taken;
        for (auto& n : nodes) EXPECT_TRUE(n->Stop(Background()));
        return o;
      };
      const Outcome by_item = run(false);
      const Outcome whole = run(true);
      EXPECT_EQ(whole.seen, by_item.seen) << "the order behind the other links";
      EXPECT_EQ(whole.gathered, by_item.gathered) << "what the aggregators had, in order";
      for (const auto& [name, calls] : whole.calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(whole.unshared.at(name), 0) << "lines others read came marked shared";
        EXPECT_EQ(by_item.calls.at(name), std::vector<int>(lines, 1));
        if (name == "buf") {
          EXPECT_EQ(calls, std::vector<int>(lines, 1)) << "a buffer that may hand on at once";
        } else {
          EXPECT_EQ(calls, std::vector<int>{lines}) << "the batch whole";
        }
      }
      const bool kept = owned && c.sink_takes;
      EXPECT_EQ(whole.taken.items, kept ? takes : 0);
      EXPECT_EQ(whole.left, kept ? lines - takes : lines);
      EXPECT_EQ(whole.unshared_taken, kept ? takes : 0) << "the last reader's lines, unshared";
      EXPECT_EQ(by_item.taken.items, 0);
      EXPECT_EQ(by_item.left, lines);
    }
  }
}

// The output node starts its processor, which starts the destination behind it: nothing is
// started before the graph starts the node.
TEST_F(NodeTest, OutputNodeStartsAndStopsItsProcessorOnce) {
  auto processor = std::make_shared<FuncProcessor>("out");
  auto n = node::NewOutputNode(Runtime(), "out", processor, diagnostics, testing::OutputSpec());
  EXPECT_EQ(processor->starts, 0);
  ASSERT_TRUE(n->Start(Background()));
  ASSERT_TRUE(n->Start(Background()));
  EXPECT_EQ(processor->starts, 1);
  ASSERT_TRUE(n->Stop(Background()));
  EXPECT_EQ(processor->stops, 1);
}

TEST(NoOpFlush, WritesTraceLine) {
  fq::test::CaptureLogger log{{.trace = true}};
  processors::NoOpFlush flush("agg", log.logger);
  item::Items items;
  flush.Flush(Background(), std::move(items), false);
  EXPECT_TRUE(log.Has("NoOpFlush flush 0 items for processor agg."));
}

}  // namespace
}  // namespace fq::graph

namespace fq::graph {
namespace {

// A chain of as many nodes as a document may hold, each handing on to the next by a nested
// call, on a thread whose stack holds a small part of them: the calls go on on stack segments
// of the same thread, and every item arrives, once and in order, by each way an input hands on
// (one item, a lent batch, an owned batch) and each way a node does (its one plain link, a
// fan-out to the next node and a side node, a result that names its path).
TEST_F(NodeTest, AChainLongerThanTheStackHoldsDeliversEveryItemInOrder) {
  // The thread sanitizer keeps its own record of each thread's nested calls, 65,536 of them at
  // most, which a chain of 10,000 nodes (several calls each) may pass.
  constexpr int kChain = fq::test::kThreadSanitizer ? 2'000 : 10'000;
  fq::test::CaptureLogger quiet;  // no trace lines: ten thousand nodes would write many
  const node::NodeView rt{health, "tag", factory, quiet.logger, &clock};
  enum class Shape { kPlain, kFanOut, kNamedPath };
  for (Shape shape : {Shape::kPlain, Shape::kFanOut, Shape::kNamedPath}) {
    SCOPED_TRACE(static_cast<int>(shape));
    std::vector<std::string> end_seen, side_seen;
    TakingNode end("end", &end_seen), side("side", &side_seen);
    auto in = node::NewInputNode(rt, "in", nullptr, diagnostics, testing::InputSpec(), {});
    std::vector<std::shared_ptr<Node>> chain;
    chain.reserve(kChain);
    auto named = [](item::Item&) {
      processors::ProcessResult r;
      r.Paths = {""};
      return r;
    };
    for (int i = 0; i < kChain; ++i) {
      chain.push_back(node::NewNode(
          rt, Sprintf("f%d", i),
          std::make_shared<FuncProcessor>(
              "f", shape == Shape::kNamedPath ? FuncProcessor::Fn(named) : FuncProcessor::Fn()),
          diagnostics, testing::ProcessorSpec()));
    }
    Node* before = in.get();
    for (int i = 0; i <= kChain; ++i) {
      Node& next = i < kChain ? *chain[static_cast<size_t>(i)] : static_cast<Node&>(end);
      std::vector<std::shared_ptr<Link>> links{MakeLink(*before, next)};
      if (shape == Shape::kFanOut && i > 0) links.push_back(MakeLink(*before, side));
      Wire(*before, links);
      before = &next;
    }
    for (auto& n : chain) ASSERT_TRUE(n->Start(Background()));
    ASSERT_TRUE(in->Start(Background()));
    size_t segments = 0;
    // The chain runs on a thread of 256 KiB of stack, a small part of what it needs.
    test::OnThreadWithStack(size_t{256} << 10, [&] {
      item::Items items = MarkedBatch(std::vector<std::string>(12, "pass"));
      for (size_t i = 0; i < 4; ++i) in->Process(Background(), *items[i]);
      const std::vector<item::Item*> lent = Lend(items);
      in->ProcessBatch(Background(), ItemSpan(lent).subspan(4, 4));
      item::Items owned;
      for (size_t i = 8; i < items.size(); ++i) owned.push_back(std::move(items[i]));
      in->ProcessOwned(Background(), owned);
      segments = StackSegmentsHeld();
    });
    EXPECT_GT(segments, 0u) << "the chain went on on stack segments";
    // Behind a fan-out each item, shared, is lent to the end of the chain and then to the side
    // node on every side link.
    std::vector<std::string> want;
    for (int i = 0; i < 12; ++i) {
      const bool owned = i >= 8 && shape != Shape::kFanOut;
      want.push_back(Sprintf("end %s %d", owned ? "owned" : "lent", i));
    }
    if (shape == Shape::kFanOut) {
      EXPECT_EQ(side_seen.size(), size_t{12} * kChain);
    }
    EXPECT_EQ(end_seen, want);
    const fq::Health last = chain.back()->Health();
    EXPECT_EQ(Metric(last, Sprintf("f%d.in_items.count.one_minute", kChain - 1)), Value(12.0));
    ASSERT_TRUE(in->Stop(Background()));
    for (auto& n : chain) ASSERT_TRUE(n->Stop(Background()));
  }
}

TEST_F(NodeTest, ThrowingProcessorTakesTheFailurePath) {
  auto processor = std::make_shared<FuncProcessor>(
      "p", [](item::Item&) -> processors::ProcessResult { throw std::runtime_error("bad input"); });
  auto n = node::NewNode(Runtime(), "parse", processor, diagnostics,
                         testing::ProcessorSpec({{"", "success"}, {"failure", "failure"}}));
  RecordingNode fail("failure", testing::OutputSpec(), &events);
  Wire(*n, {MakeLink(*n, fail, "failure")});
  auto it = Log();
  n->Process(Background(), *it);
  EXPECT_EQ(fail.received.size(), 1u);
  EXPECT_TRUE(log.Has("processor p failed: bad input"));
}

}  // namespace
}  // namespace fq::graph
