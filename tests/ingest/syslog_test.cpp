/*
 * Tests syslog intake from parsing text to receiving it over sockets. The first tests call the
 * parser, splitter and time formatter directly with fixed inputs. The later ones start a listener
 * through Fixture on a loopback port, send bytes from test sockets or from real client programs,
 * wait for the MessageIngester to collect the expected number of messages, and then compare the
 * rendered lines. Delivery is asynchronous, so Wait has to succeed before the collected data is
 * indexed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "fq/base/task.h"
#include "fq/ingest/net/syslog/parse.h"
#include "fq/ingest/net/syslog_listener.h"
#include "fq/net/listener.h"
#include "ingest/net_fakes.h"
#include "support/peers.h"

namespace fq::ingest::net {
namespace syslog_test {

using namespace std::chrono_literals;
using testing::Dial;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MessageIngester;
using testing::SendAll;
using testing::SendAndClose;

// Passed to the parser as the present time; RFC 3164 timestamps name no year, so they take 2024
// from it.
const WallTime kNow = WallTime(std::chrono::seconds(1709374831));  // 2024-03-02 10:20:31 UTC

TEST(SyslogParse, RendersBothRfcsAndWhatAPartialParseFilled) {
  struct Case {
    std::string in, out;
  };
  // The priority packs two fields as facility * 8 + severity: 34 is 4 * 8 + 2 and 165 is 20 * 8 +
  // 5. A field that was not reached prints as <nil>, so month 13 leaves the priority values in
  // place and voids what follows. A dash in the input stays a dash for the host name but gives a
  // <nil> timestamp. Only the RFC 5424 form prints the client, and the byte order mark ahead of a
  // message is dropped.
  const Case cases[] = {
      {"<13>Mar  2 10:20:31 web1 app: started",
       "timestamp:2024-03-02 10:20:31 +0000 UTC hostname:web1 facility:1 priority:13 severity:5 "
       "tag:app content:started\n"},
      {"<34>Oct 11 22:14:15 mymachine su[230]: 'su root' failed",
       "timestamp:2024-10-11 22:14:15 +0000 UTC hostname:mymachine facility:4 priority:34 "
       "severity:2 tag:su content:'su root' failed\n"},
      {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
       "[exampleSDID@32473 iut=\"3\" eventSource=\"App\\]lication\"] \xEF\xBB\xBF"
       "An application "
       "event",
       "timestamp:2003-10-11 22:14:15.003 +0000 UTC hostname:mymachine.example.com client:peer "
       "facility:20 priority:165 severity:5 app_name:evntslog message:An application event "
       "structured_data:[exampleSDID@32473 iut=\"3\" eventSource=\"App\\]lication\"]\n"},
      {"<13>1 2024-03-02T12:20:31.500000+02:00 h app 12 - -",
       "timestamp:2024-03-02 12:20:31.5 +0200 +0200 hostname:h client:peer facility:1 "
       "priority:13 severity:5 app_name:app message: structured_data:-\n"},
      // Years past 2262 and before 1678, beyond a nanosecond clock.
      {"<13>1 9999-12-31T23:59:59.25Z h app - - -",
       "timestamp:9999-12-31 23:59:59.25 +0000 UTC hostname:h client:peer facility:1 "
       "priority:13 severity:5 app_name:app message: structured_data:-\n"},
      {"<13>1 0001-01-01T00:30:00+01:00 h app - - -",
       "timestamp:0001-01-01 00:30:00 +0100 +0100 hostname:h client:peer facility:1 "
       "priority:13 severity:5 app_name:app message: structured_data:-\n"},
      {"<13>1 - - - - - - hello",
       "timestamp:<nil> hostname:- client:peer facility:1 priority:13 severity:5 app_name:- "
       "message:hello structured_data:-\n"},
      {"no priority",
       "timestamp:<nil> hostname:<nil> facility:<nil> priority:<nil> "
       "severity:<nil> tag:<nil> content:<nil>\n"},
      {"<13>1 2024-13-02T00:00:00Z h a - - -",
       "timestamp:<nil> hostname:<nil> client:peer facility:1 priority:13 severity:5 "
       "app_name:<nil> message:<nil> structured_data:<nil>\n"},
  };
  // The listener's renderer, which keeps the last time's text, writes the same lines in any
  // order of times.
  syslog::LineRenderer renderer;
  // The second pass makes the first case follow the last one, so a kept time text is also tried
  // after a message without a time.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.in);
      auto parts = syslog::Parse(c.in, kNow);
      // The sender is not part of the message text, so the caller fills it in after parsing.
      parts.client = "peer";
      EXPECT_EQ(syslog::Render(parts), c.out);
      auto in_place = syslog::ParseInPlace(c.in, kNow);
      in_place.client = "peer";
      // Append must add to the string and leave what it already holds, so the prefix has to
      // survive.
      std::string line = "kept:";
      renderer.Append(in_place, line);
      EXPECT_EQ(line, "kept:" + c.out);
    }
  }
  // Parse reports an error beside the fields it managed to fill. A header made only of dashes,
  // with no message after it, is complete and no error.
  EXPECT_TRUE(syslog::Parse("no priority", kNow).error);
  EXPECT_FALSE(syslog::Parse("<13>1 - - - - - -", kNow).error);
}

TEST(SyslogSplitter, PatternKeepsTheMatchsFirstByteAndDropsAnUnmatchedTail) {
  syslog::Splitter lines;
  // The length leaves the line ending out while consumed covers it: "one" is 3 bytes, and with
  // \r\n 5 bytes are used up.
  auto t = lines.Next("one\r\ntwo", false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->length, 3u);
  EXPECT_EQ(t->consumed, 5u);
  // Without a newline the splitter asks for more input; only the flag for the end of input turns
  // the rest into a token.
  EXPECT_FALSE(lines.Next("two", false));
  ASSERT_TRUE(lines.Next("two", true));
  EXPECT_EQ(lines.Next("two", true)->length, 3u);

  syslog::Splitter by(Regex::MustCompile("\\|\\|"));
  // The match starts at byte 1, so the token is "a|" and 2 bytes are consumed. The next scan
  // therefore begins at the second bar, with "|b||c" left.
  auto p = by.Next("a||b||c", false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->length, 2u) << "the token keeps the match's first byte";
  EXPECT_EQ(p->consumed, 2u);
  EXPECT_FALSE(by.Next("c", true)) << "an unmatched tail is dropped";
}

TEST(SyslogParse, TimesKeepTheirFractionAndOffset) {
  EXPECT_EQ(syslog::FormatTime({kNow, 0}), "2024-03-02 10:20:31 +0000 UTC");
  // Trailing zeros of the fraction are dropped, so 120 ms prints as .12. The offset moves the
  // printed clock from 10:20 to 05:20 and appears twice, the second time where UTC stands for
  // offset 0.
  EXPECT_EQ(syslog::FormatTime({kNow + 120ms, -5 * 3600}), "2024-03-02 05:20:31.12 -0500 -0500");
  // Calendar edges: before 1970, leap days, the end of a year and the offset crossing a day.
  struct Case {
    int64_t unix_seconds;
    int offset;
    std::string want;
  };
  // Times before 1970 are negative and must round down to the day: -1 is the last second of 1969,
  // and a further 365 days back is the last second of 1968. 4107542399 is one second before March
  // 2100, as that year has no leap day. The offset of -1800 has an hour part of zero, yet its
  // minus sign must still be printed.
  const Case cases[] = {
      {0, 0, "1970-01-01 00:00:00 +0000 UTC"},
      {-1, 0, "1969-12-31 23:59:59 +0000 UTC"},
      {-86400 * 365 - 1, 0, "1968-12-31 23:59:59 +0000 UTC"},
      {951782400, 0, "2000-02-29 00:00:00 +0000 UTC"},
      {4107542399, 0, "2100-02-28 23:59:59 +0000 UTC"},
      {1704067199, 0, "2023-12-31 23:59:59 +0000 UTC"},
      {1704067199, 3600, "2024-01-01 00:59:59 +0100 +0100"},
      {1704067200, -1800, "2023-12-31 23:30:00 -0030 -0030"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syslog::FormatTime({WallTime(std::chrono::seconds(c.unix_seconds)), c.offset}),
              c.want)
        << c.unix_seconds;
  }
}

// Port is not set here; tests that need a given port set it themselves, the others ask the
// listener which one it bound.
model::SourceDef SyslogSource(std::string protocol) {
  model::SourceDef s;
  s.Type = "Port";
  s.Protocol = std::move(protocol);
  s.Listen = "127.0.0.1";
  return s;
}

// Builds an octet-counted frame, the byte count and a blank ahead of the message: "abc" becomes "3
// abc". No newline ends it, so frames can be put directly after one another.
std::string Octet(std::string_view message) {
  return std::to_string(message.size()) + " " + std::string(message);
}

// A running listener together with what it reports to. Construction starts it and destruction
// stops it, while run and ingester still exist, because members are destroyed only after the
// destructor body. The constructor checks with EXPECT because the fatal ASSERT macros cannot be
// used in a constructor.
struct Fixture {
  testing::Run run;
  std::shared_ptr<MessageIngester> ingester = std::make_shared<MessageIngester>();
  std::shared_ptr<SyslogListener> listener;
  explicit Fixture(model::SourceDef source, SyslogLimits limits = {}) {
    auto made = NewSyslogTailer(RuntimeFrom(run.View()), ingester, source, limits);
    EXPECT_TRUE(made) << made.error().message();
    listener = *made;
    auto started = listener->Start(Context());
    EXPECT_TRUE(started) << started.error().message();
  }
  ~Fixture() { (void)listener->Stop(Context()); }
  uint16_t port() const { return listener->BoundPort(); }
};

TEST(SyslogListener, ConstructionChecksProtocolAndTls) {
  testing::Run run;
  auto view = RuntimeFrom(run.View());
  // Protocol names are matched in lower case only, so "TCP" is refused where "tcp" is accepted.
  EXPECT_EQ(NewSyslogTailer(view, nullptr, SyslogSource("TCP")).error().message(),
            "not supported protocol TCP");
  auto tls = SyslogSource("tcp");
  tls.Port = 514;
  tls.TLS.emplace();
  tls.TLS->CRTFile = "/nonexistent.crt";
  tls.TLS->KeyFile = "/nonexistent.key";
  // Certificate files are read at construction, so a bad path shows up before Start is called.
  EXPECT_THAT(NewSyslogTailer(view, nullptr, tls).error().message(),
              HasSubstr("failed to load tls cert for port 514, err: "));
  auto udp = SyslogSource("udp");
  udp.TLS = tls.TLS;
  EXPECT_TRUE(NewSyslogTailer(view, nullptr, udp)) << "datagrams ignore the tls block";
  auto named = SyslogSource("tcp");
  named.Listen = "";
  named.Port = 514;
  // An empty listen address leaves just the colon and the port in the name.
  EXPECT_EQ((*NewSyslogTailer(view, nullptr, named))->Name(), "Net-Tailer-:514");
  auto bad_pattern = SyslogSource("tcp");
  bad_pattern.LinePattern = "(";
  // An invalid line pattern does not fail construction; it is logged, and lines are split the
  // default way.
  EXPECT_TRUE(NewSyslogTailer(view, nullptr, bad_pattern));
  EXPECT_TRUE(run.run.log.Has("Default line splitting will be used"));
}

TEST(SyslogListener, TcpFramesByLineOrOctetCountAndRefusesABadFrame) {
  Fixture f(SyslogSource("tcp"));
  SendAndClose(f.port(), "<13>Mar  2 10:20:31 web1 app: one\n<13>Mar  2 10:20:31 web1 app: two");
  // The second connection uses octet counts, two frames back to back. The last message is empty,
  // and its trailing blank is included in the count.
  SendAndClose(f.port(), Octet("<13>1 - host app - - - three") + Octet("<13>1 - h a - - - "));
  ASSERT_TRUE(f.ingester->Wait(4));
  auto data = f.ingester->Data();
  EXPECT_THAT(data[0], HasSubstr("tag:app content:one\n"));
  EXPECT_THAT(data[1], HasSubstr("tag:app content:two\n")) << "the tail at the end is a message";
  EXPECT_THAT(data[2], MatchesRegex("timestamp:<nil> hostname:host client:127\\.0\\.0\\.1:[0-9]+ "
                                    "facility:1 priority:13 severity:5 app_name:app message:three "
                                    "structured_data:-\n"));
  EXPECT_THAT(data[3], HasSubstr("app_name:a message: structured_data:-"));
  // The time parsed from the text appears only in the rendered line; the message's own Timestamp
  // stays 0.
  for (const auto& m : f.ingester->Messages()) {
    EXPECT_EQ(m.Timestamp, 0);
    EXPECT_TRUE(m.Fields.empty());
  }

  // The count of the second frame has eleven digits and is refused before any such amount is read.
  // The frame ahead of it is already complete and must still be delivered.
  SendAndClose(f.port(), Octet("<13>1 - h a - - - kept") + "12345678901 <13>1 - h a - - - lost");
  ASSERT_TRUE(f.ingester->Wait(5));
  EXPECT_EQ(f.ingester->size(), 5u) << "the frame before the bad one is kept";
  EXPECT_TRUE(f.run.run.log.Has("refused a frame from remote \"127.0.0.1:"));
}

// Frames of changing length over one connection after another, many batches' worth: each
// message has exactly its own line, in order.
TEST(SyslogListener, ManyFramesOfChangingLengthArriveWholeAndInOrder) {
  Fixture f(SyslogSource("tcp"));
  std::vector<std::string> want;
  for (int conn = 0; conn < 2; ++conn) {
    std::string sent;
    for (int i = 0; i < 2500; ++i) {
      // The padding runs through 0 to 299 bytes in a scattered order, since 37 and 300 share no
      // factor: 0, 37, 74 and so on, with i = 9 giving 333 - 300 = 33. Short lines thus follow
      // long ones, which would show bytes left over from an earlier frame.
      const std::string content = "c" + std::to_string(conn) + "-" + std::to_string(i) + "-" +
                                  std::string(static_cast<size_t>(i * 37 % 300), 'x');
      sent += "<13>Mar  2 10:20:31 web1 app: " + content + "\n";
      want.push_back(content);
    }
    // Connections are used one after the other because want lists the first one's messages ahead
    // of the second's.
    EXPECT_EQ(SendAndClose(f.port(), sent), "");
  }
  ASSERT_TRUE(f.ingester->Wait(want.size()));
  auto data = f.ingester->Data();
  // A fatal check, since the loop below indexes data by the positions of want.
  ASSERT_EQ(data.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_THAT(data[i], ::testing::EndsWith(" tag:app content:" + want[i] + "\n")) << i;
    ASSERT_THAT(data[i], ::testing::StartsWith("timestamp:")) << i;
  }
}

// Open connections are read on the listener's few threads, not on a thread each.
TEST(SyslogListener, OpenConnectionsShareTheListenersThreads) {
  constexpr size_t kConnections = 20;
  Fixture f(SyslogSource("tcp"));
  std::vector<int> fds;
  for (size_t i = 0; i < kConnections; ++i) {
    fds.push_back(Dial(f.port()));
    ASSERT_GE(fds.back(), 0);
    SendAll(fds.back(), "<13>Mar  2 10:20:31 web1 app: hello " + std::to_string(i) + "\n");
  }
  // One message from each connection proves that it was accepted and is being read before the
  // threads are counted.
  ASSERT_TRUE(f.ingester->Wait(kConnections));
  size_t reading = 0;
  // Tasks are recognised by their name, the listener's name followed by "-conn"; the comparison
  // adds 1 for a match and 0 otherwise.
  for (const auto& t : RunningTasks()) reading += t.name.starts_with(f.listener->Name() + "-conn");
  EXPECT_EQ(reading, kServingThreads) << DescribeRunningTasks();
  for (int fd : fds) ::close(fd);
}

TEST(SyslogListener, TokensBeyondTheLimitEndTheConnection) {
  // The first line is 27 bytes long and fits the limit of 32; the run of 100 x does not, and ends
  // the connection.
  Fixture f(SyslogSource("tcp"), SyslogLimits{.max_token_bytes = 32});
  SendAndClose(f.port(), "<13>Mar  2 10:20:31 h a: ok\n" + std::string(100, 'x') + "\n");
  ASSERT_TRUE(f.ingester->Wait(1));
  EXPECT_TRUE(f.run.run.log.Has("reached its message size limit"));
  // Only the offending connection is lost. A new one is served as before, and its 30-byte line
  // fits again.
  EXPECT_EQ(SendAndClose(f.port(), "<13>Mar  2 10:20:31 h a: again\n"), "");
  ASSERT_TRUE(f.ingester->Wait(2));
}

TEST(SyslogListener, UdpDatagramIsOneMessage) {
  Fixture f(SyslogSource("udp"));
  int fd = Dial(f.port(), SOCK_DGRAM);
  // A newline inside a datagram does not split it, but line endings at its end are cut off, so the
  // rendered text ends in the single newline that the renderer adds.
  SendAll(fd, "<13>Mar  2 10:20:31 web1 app: line one\nline two\n\r\n");
  ASSERT_TRUE(f.ingester->Wait(1));
  // Without a year the message takes the clock's.
  EXPECT_THAT(f.ingester->Data()[0],
              MatchesRegex("timestamp:[0-9]{4}-03-02 10:20:31 \\+0000 UTC hostname:web1 facility:1 "
                           "priority:13 severity:5 tag:app content:line one\nline two\n"));
  ::close(fd);
}

TEST(SyslogListener, PortInUseFailsStart) {
  // Port 0 lets the system choose a free port. The holder has to live to the end of the test, or
  // the port would be free again when Start tries it.
  auto holder = fq::net::TcpListener::Listen({.address = "127.0.0.1:0"});
  ASSERT_TRUE(holder);
  testing::Run run;
  auto source = SyslogSource("tcp");
  source.Port = (*holder)->Port();
  auto made = NewSyslogTailer(RuntimeFrom(run.View()), std::make_shared<MessageIngester>(), source);
  // Construction succeeds because the port is bound only in Start.
  ASSERT_TRUE(made);
  auto started = (*made)->Start(Context());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(),
              HasSubstr(Sprintf("failed to listen tcp port %d, err: failed to listen on address",
                                source.Port)));
  // A failed start must leave the listener reported as not running, and Stop must still succeed on
  // it.
  EXPECT_EQ((*made)->Health().Metrics["running"], Value(false));
  EXPECT_TRUE((*made)->Stop(Context()));
}

// syslog-client, as applications run it, over both transports in both forms, newline-framed
// and octet-counted: every message arrives once, in order on a connection, with its header.
TEST(SyslogListener, MessagesFromSyslogClient) {
  FQ_REQUIRE_PEER(fq::test::FindNodePeer("syslog-client"), "node with syslog-client (tests/peers)");
  constexpr int kCount = 20;
  struct Case {
    std::string protocol, rfc, framing, want;  // a regular expression, %d for the number
  };
  // A time on a whole second is printed without a fraction.
  const std::string rfc5424 =
      "timestamp:[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}(\\.[0-9]+)? \\+0000 UTC hostname:peer-host "
      "client:127\\.0\\.0\\.1:[0-9]+ facility:20 priority:164 severity:4 app_name:peer-app "
      "message:hello %d structured_data:-\n";
  const std::string rfc3164 =
      "timestamp:[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} \\+0000 UTC hostname:peer-host facility:20 "
      "priority:164 severity:4 tag:peer-app content:hello %d\n";
  // Octet counts are tried over TCP only: they mark frames in a stream, while a datagram is one
  // message by itself. Priority 164 in both patterns is 20 * 8 + 4.
  const Case cases[] = {
      {"tcp", "5424", "newline", rfc5424}, {"tcp", "5424", "octet", rfc5424},
      {"tcp", "3164", "newline", rfc3164}, {"tcp", "3164", "octet", rfc3164},
      {"udp", "5424", "newline", rfc5424}, {"udp", "3164", "newline", rfc3164},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.rfc + " " + c.framing);
    Fixture f(SyslogSource(c.protocol));
    // The client runs in UTC because RFC 3164 times carry no zone.
    auto run =
        fq::test::RunShell(Sprintf("TZ=UTC node %s/tests/peers/syslog_send.js %d %s %s %s %d",
                                   FQ_SOURCE_DIR, f.port(), c.protocol, c.rfc, c.framing, kCount));
    // The sender's own result is checked first, so its failure is reported with its output and not
    // as a time-out in Wait.
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_THAT(run.output, HasSubstr(Sprintf("DONE %d", kCount)));
    ASSERT_TRUE(f.ingester->Wait(kCount)) << ::testing::PrintToString(f.run.run.log.Lines());
    auto data = f.ingester->Data();
    ASSERT_EQ(data.size(), static_cast<size_t>(kCount));
    // The set folds repeated texts into one. A repeated message would take the place of another
    // among the 20 received, and that number would then be missing below.
    std::set<std::string> got(data.begin(), data.end());
    for (int i = 0; i < kCount; ++i) {
      // Datagrams may be read out of order; a connection's messages come in order.
      if (c.protocol == "tcp") {
        EXPECT_THAT(data[i], MatchesRegex(Sprintf(c.want, i)));
      }
      // The regular expression has to match the whole text, so the pattern for "hello 1" does not
      // also count "hello 19".
      EXPECT_EQ(std::count_if(got.begin(), got.end(),
                              [&](const std::string& d) {
                                return ::testing::Matches(MatchesRegex(Sprintf(c.want, i)))(d);
                              }),
                1)
          << i << ": " << ::testing::PrintToString(data);
    }
  }
}

// The system's logger(1) as the sender.
TEST(SyslogListener, LinesFromLogger) {
  const std::string logger = fq::test::FindProgram("logger");
  FQ_REQUIRE_PEER(logger, "logger");
  struct Case {
    std::string protocol, flags, want;
  };
  // With the time and host switched off, logger sends dashes for them: the timestamp becomes <nil>
  // and the host name stays a dash. Leaving out the time quality empties the structured data. The
  // user.notice level is 1 * 8 + 5 = 13.
  const std::string rfc5424 =
      "timestamp:<nil> hostname:- client:127\\.0\\.0\\.1:[0-9]+ facility:1 priority:13 "
      "severity:5 app_name:app message:hello structured_data:-\n";
  // The -d flag sends datagrams and -T uses TCP, so it has to agree with the protocol the listener
  // is started with.
  const Case cases[] = {
      {"udp", "-d --rfc5424=notime,notq,nohost", rfc5424},
      {"tcp", "-T --rfc5424=notime,notq,nohost", rfc5424},
      {"tcp", "-T --octet-count --rfc5424=notime,notq,nohost", rfc5424},
      {"udp", "-d --rfc3164",
       "timestamp:[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} \\+0000 UTC hostname:[^ ]+ facility:1 "
       "priority:13 severity:5 tag:app content:hello\n"},
      {"tcp", "-T --rfc3164 --octet-count",
       "timestamp:[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} \\+0000 UTC hostname:[^ ]+ facility:1 "
       "priority:13 severity:5 tag:app content:hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    Fixture f(SyslogSource(c.protocol));
    auto run = fq::test::RunShell(
        Sprintf("%s -n 127.0.0.1 -P %d %s -t app -p user.notice hello", logger, f.port(), c.flags));
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(f.ingester->Wait(1));
    EXPECT_THAT(f.ingester->Data()[0], MatchesRegex(c.want));
  }
}

// logger(1) with every RFC 5424 header field, and many messages over one connection.
TEST(SyslogListener, FullHeadersAndManyMessagesFromLogger) {
  const std::string logger = fq::test::FindProgram("logger");
  FQ_REQUIRE_PEER(logger, "logger");
  {
    Fixture f(SyslogSource("tcp"));
    // The message id is sent but is not among the rendered fields, while the structured data comes
    // back in its brackets. The local4.warning level gives 20 * 8 + 4 = 164.
    auto run = fq::test::RunShell(Sprintf(
        "TZ=UTC %s -n 127.0.0.1 -P %d -T --rfc5424=notq --msgid ID47 --sd-id exampleSDID@32473 "
        "--sd-param 'iut=\"3\"' -t app -p local4.warning hello world",
        logger, f.port()));
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(f.ingester->Wait(1));
    EXPECT_THAT(f.ingester->Data()[0],
                MatchesRegex("timestamp:[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}(\\.[0-9]+)? \\+0000 "
                             "[^ ]+ hostname:[^ ]+ client:127\\.0\\.0\\.1:[0-9]+ facility:20 "
                             "priority:164 severity:4 app_name:app message:hello world "
                             "structured_data:\\[exampleSDID@32473 iut=\"3\"\\]\n"));
  }
  const std::string file = ::testing::TempDir() + "/syslog_lines.txt";
  {
    // The stream lives in its own block so that it is closed, and the lines are on disk, before
    // logger reads the file.
    std::ofstream out(file);
    out << "first\nsecond\nthird\n";
  }
  for (const std::string flags : {"-T", "-T --octet-count"}) {
    SCOPED_TRACE(flags);
    Fixture f(SyslogSource("tcp"));
    // With -f, logger sends each line of the file as a message of its own, and their order must be
    // kept in both framings.
    auto run = fq::test::RunShell(
        Sprintf("%s -n 127.0.0.1 -P %d %s --rfc5424=notime,notq,nohost -t app -f %s", logger,
                f.port(), flags, file));
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(f.ingester->Wait(3));
    auto data = f.ingester->Data();
    ASSERT_EQ(data.size(), 3u);
    EXPECT_THAT(data[0], HasSubstr("app_name:app message:first structured_data:-\n"));
    EXPECT_THAT(data[1], HasSubstr("message:second "));
    EXPECT_THAT(data[2], HasSubstr("message:third "));
  }
}

}  // namespace syslog_test
}  // namespace fq::ingest::net
