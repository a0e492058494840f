// The network listeners of the workflow generation, which are also the graph's tcp, udp, http
// and fluentd inputs: where each says it listens, and which silent or trickling clients it
// drops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fq/ingest/factory.h"
#include "fq/ingest/net/port_listener.h"
#include "ingest/net_fakes.h"
#include "support/listener_probe.h"

namespace fq::ingest::net {
namespace listening_test {

using namespace std::chrono_literals;
using test::Holding;
using testing::MessageIngester;

model::SourceDef Source(std::string type, std::string protocol, std::string listen = "127.0.0.1") {
  model::SourceDef s;
  s.Type = std::move(type);
  s.Tag = "t1";
  s.Protocol = std::move(protocol);
  s.Listen = std::move(listen);
  if (s.Type == "fluentd") s.Schema = "FluentdForward";
  if (s.Type == "otlp") s.DataType = "otlp_log";
  return s;
}

// A started listener with a run of its own, so that its log holds only its own lines.
struct Started {
  testing::Run run;
  std::shared_ptr<Tailer> tailer;

  ~Started() {
    if (tailer) (void)tailer->Stop(Context());
  }
  // The address from the line the listener wrote once bound.
  std::string Address() const {
    const std::string said = tailer->Name() + " is listening on ";
    for (const auto& m : run.run.log.Messages()) {
      if (m.starts_with(said)) return m.substr(said.size());
    }
    return "";
  }
  uint16_t Port() const {
    const std::string address = Address();
    if (address.empty()) return 0;
    return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }
};

// Built as the input factory builds it, or as a port listener with limits of its own.
std::unique_ptr<Started> Start(const model::SourceDef& source,
                               std::optional<ListenerLimits> limits = std::nullopt) {
  auto s = std::make_unique<Started>();
  auto ingester = std::make_shared<MessageIngester>();
  if (limits) {
    auto made = NewPortTailer(RuntimeFrom(s->run.View()), ingester, nullptr, source, *limits);
    EXPECT_TRUE(made) << made.error().message();
    if (made) s->tailer = *made;
  } else {
    auto made = ingest::NewTailer(s->run.View(), TailerDeps{.ingester = ingester}, source, {},
                                  *s->run.tailers);
    EXPECT_FALSE(made.error) << made.error->message();
    s->tailer = made.tailer;
  }
  if (s->tailer) {
    auto started = s->tailer->Start(Context());
    EXPECT_TRUE(started) << started.error().message();
  }
  return s;
}

TEST(NetworkListeners, SayWhereTheyListenAndWarnWhenItIsEveryInterface) {
  struct Case {
    std::string type, protocol;
    std::string every;  // the address of every interface, without the port
  };
  const Case cases[] = {
      {"tcp", "tcp", "0.0.0.0"},     {"udp", "udp", "0.0.0.0"},  {"http", "http", "0.0.0.0"},
      {"fluentd", "tcp", "0.0.0.0"}, {"Port", "tcp", "0.0.0.0"}, {"Port", "udp", "0.0.0.0"},
      {"otlp", "", "[::]"},
  };
  for (const auto& c : cases) {
    for (const std::string listen : {"127.0.0.1", ""}) {
      SCOPED_TRACE(c.type + "/" + c.protocol + " on '" + listen + "'");
      auto s = Start(Source(c.type, c.protocol, listen));
      ASSERT_NE(s->tailer, nullptr);
      EXPECT_GT(s->Port(), 0) << "the port the kernel chose, not the 0 asked for";
      test::ExpectSaysWhereItListens(s->run.run.log, s->tailer->Name(), listen, s->Port(),
                                     c.every);
    }
  }
}

// A TCP connection is read for the source's read time-out from its accept; a forward message
// must come whole within it; an HTTP request's headers are due within 10 s (shortened here).
// The syslog and OTLP listeners name no time-out for a connection that holds back.
TEST(NetworkListeners, DropSilentAndTricklingClientsWhereTheirTimeOutsSay) {
  auto timed = [](model::SourceDef source, Duration read_timeout) {
    source.ReadTimeout = read_timeout;
    return source;
  };
  ListenerLimits quick_headers;
  quick_headers.header_timeout = 1s;
  auto raw = Start(timed(Source("tcp", "tcp"), 1s));
  auto raw_untimed = Start(Source("tcp", "tcp"));
  auto flattened = Start(
      [&] {
        auto s = timed(Source("tcp", "tcp"), 1s);
        s.Schema = "FlattenedObservation";
        return s;
      }(),
      ListenerLimits{});
  auto fluentd = Start(timed(Source("fluentd", "tcp"), 1s));
  auto http = Start(Source("http", "http"), quick_headers);
  auto http_read = Start(timed(Source("http", "http"), 1s), ListenerLimits{});
  auto syslog = Start(Source("Port", "tcp"));
  auto otlp = Start(Source("otlp", ""));

  const std::string line = "a line that never ends " + std::string(40, '.');
  // A forward message (an array of 3) whose tag promises 200 bytes and gets 40.
  const std::string forward = std::string("\x93\xd9\xc8") + std::string(40, 'a');
  const std::string head =
      "POST /v0/collect HTTP/1.1\r\nHost: a\r\nX-Padding: " + std::string(60, 'p') +
      "\r\nContent-Length: 40\r\n\r\n";
  const std::string syslog_frame = "<13>1 2024-03-02T10:20:31Z web1 app - - - started";
  const std::string preface = "PRI * HTTP/2.0\r\n";
  auto on = [](const std::unique_ptr<Started>& s, std::string name, test::HoldingClient client,
               std::optional<std::chrono::milliseconds> dropped_after) {
    return test::HoldingCase{std::move(name), s->Port(), std::move(client), dropped_after};
  };
  const test::HoldingCase cases[] = {
      on(raw, "tcp read 1s", {.how = Holding::kSilent}, 1s),
      on(raw, "tcp read 1s", {.how = Holding::kHalf, .bytes = line}, 1s),
      on(raw, "tcp read 1s", {.how = Holding::kTrickle, .bytes = line + "\n" + line}, 1s),
      on(raw_untimed, "tcp no read time-out", {.how = Holding::kSilent}, {}),
      on(raw_untimed, "tcp no read time-out", {.how = Holding::kTrickle, .bytes = line}, {}),
      on(flattened, "flattened read 1s", {.how = Holding::kTrickle, .bytes = line}, 1s),
      on(fluentd, "fluentd read 1s", {.how = Holding::kSilent}, 1s),
      on(fluentd, "fluentd read 1s", {.how = Holding::kHalf, .bytes = forward}, 1s),
      on(fluentd, "fluentd read 1s", {.how = Holding::kTrickle, .bytes = forward}, 1s),
      on(http, "http headers 1s", {.how = Holding::kSilent}, 1s),
      on(http, "http headers 1s", {.how = Holding::kHalf, .bytes = head.substr(0, 30)}, 1s),
      on(http, "http headers 1s", {.how = Holding::kTrickle, .bytes = head}, 1s),
      // Without a read time-out a body may come as slowly as it likes.
      on(http, "http headers 1s", {.how = Holding::kTrickle, .bytes = line, .prefix = head}, {}),
      on(http_read, "http read 1s", {.how = Holding::kTrickle, .bytes = line, .prefix = head}, 1s),
      on(syslog, "syslog", {.how = Holding::kSilent}, {}),
      on(syslog, "syslog", {.how = Holding::kHalf, .bytes = syslog_frame}, {}),
      on(syslog, "syslog", {.how = Holding::kTrickle, .bytes = syslog_frame}, {}),
      on(otlp, "otlp", {.how = Holding::kSilent}, {}),
      on(otlp, "otlp", {.how = Holding::kHalf, .bytes = preface}, {}),
  };
  test::ExpectDroppedOrKept(cases);
}

}  // namespace listening_test
}  // namespace fq::ingest::net
