// The container-engine client against the fake engine on a Unix socket, the stream
// demultiplexer over in-memory streams, and the self container ID over canned process tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/docker/fake_engine.h"
#include "fq/net/http.h"
#include "fq/platform/docker/client.h"
#include "fq/platform/docker/demux.h"
#include "fq/platform/docker/self_id.h"
#include "support/temp_dir.h"

namespace fq::platform::docker {
namespace {

using test::docker::FakeDockerEngine;
using test::docker::Frame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A stream that hands out its bytes in pieces of the given sizes, then the rest at once.
class PiecewiseBody final : public net::Body {
 public:
  PiecewiseBody(std::string data, std::vector<size_t> pieces)
      : data_(std::move(data)), pieces_(std::move(pieces)) {}
  // Returns the smallest of the caller's room, the bytes left and the next piece size. A piece is
  // used up by one call even if the caller had less room, and 0 is returned once the data is
  // exhausted, which readers take as the end.
  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), data_.size() - pos_);
    if (next_ < pieces_.size()) n = std::min(n, pieces_[next_++]);
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  Result<void> Close() override { return Ok(); }

 private:
  std::string data_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

// Everything the demultiplexer hands out, and the error that ended it ("" at a clean end).
std::pair<std::string, std::string> Drain(net::Body& body, size_t buffer = 4096) {
  StdDemuxer demux(body);
  std::string out;
  std::vector<char> buf(buffer);
  for (;;) {
    auto n = demux.Read(buf);
    if (!n) return {out, n.error().message()};
    // Zero bytes means the end of the stream, so the demultiplexer must skip an empty frame rather
    // than return 0 for it. The "empty frame" case would lose its "a" otherwise.
    if (*n == 0) return {out, ""};
    out.append(buf.data(), *n);
  }
}

TEST(StdDemuxer, HandsOutPayloadsAndFailsOnBrokenFrames) {
  std::string big(70000, 'x');
  // A frame starts with an 8-byte header, so five bytes stop inside it.
  std::string header_only = Frame(1, "abc").substr(0, 5);
  std::string bad_kind = Frame(1, "abc");
  // The first header byte carries the stream kind; the frames that are accepted here use 1 and 2.
  bad_kind[0] = 3;
  struct Case {
    std::string name;
    std::string stream;
    std::vector<size_t> pieces;
    std::string payload;
    std::string error;
  };
  // In the last case the frame is cut to 10 bytes: 8 of header announcing 6 of payload, then only
  // "ab". Those two bytes are still handed out before the error. Likewise "ok" arrives before the
  // oversized frame is refused.
  const Case cases[] = {
      {"both streams", Frame(1, "out\n") + Frame(2, "err\n"), {}, "out\nerr\n", ""},
      {"split headers and payloads",
       Frame(1, "hello ") + Frame(2, "world\n"),
       {3, 2, 4, 1, 7},
       "hello world\n",
       ""},
      {"empty frame", Frame(1, "") + Frame(1, "a"), {}, "a", ""},
      {"empty stream", "", {}, "", ""},
      {"frame over the limit", Frame(1, "ok") + Frame(1, big), {}, "ok", "exceeds the limit"},
      {"unknown kind", bad_kind, {}, "", "unrecognized input header: 3"},
      {"ends inside a header", Frame(1, "a") + header_only, {}, "a", "unexpected EOF"},
      {"ends inside a payload", Frame(1, "abcdef").substr(0, 10), {}, "ab", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PiecewiseBody body(c.stream, c.pieces);
    auto [payload, error] = Drain(body);
    EXPECT_EQ(payload, c.payload);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
    }
  }
}

TEST(StdDemuxer, NeverCrossesAFrameAndKeepsItsFailure) {
  // The stray last byte begins a header that never completes. The 16-byte buffer could hold both
  // payloads at once, yet the reads return 4 and then 2.
  PiecewiseBody body(Frame(1, "aaaa") + Frame(2, "bb") + "\x09", {});
  StdDemuxer demux(body);
  char buf[16];
  // 99 is larger than the buffer, so a failed read cannot pass for a byte count.
  EXPECT_EQ(demux.Read(buf).value_or(99), 4u);
  EXPECT_EQ(demux.Read(buf).value_or(99), 2u);
  auto failed = demux.Read(buf);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsDemuxError(failed.error()));
  // The failure is kept: reading on gives a demultiplexer error again, not a clean end.
  auto again = demux.Read(buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsDemuxError(again.error()));
}

TEST(ParseHost, ReadsUnixAndTcpHosts) {
  // An empty host selects the default Unix socket.
  auto d = ParseHost("");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->unix_socket, "/var/run/docker.sock");
  auto tcp = ParseHost("tcp://10.0.0.2:2375");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->unix_socket, "");
  EXPECT_EQ(tcp->base_url, "http://10.0.0.2:2375");
  // Schemes other than unix and tcp are refused, and so are those two with nothing after them.
  for (const char* bad : {"ssh://host", "unix://", "tcp://", "npipe:////./pipe/docker"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHost(bad));
  }
}

class EngineClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use cli without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(engine.Start());
    auto made = NewClient(engine.Host());
    ASSERT_TRUE(made) << made.error().message();
    cli = *made;
  }
  FakeDockerEngine engine;
  std::shared_ptr<Client> cli;
  Context ctx = Background();
};

TEST_F(EngineClientTest, AgreesTheLowerVersionAndListsContainers) {
  // Ping goes to an unversioned path; the version agreed there then appears in the path of the
  // list request, as the recorded targets show.
  engine.SetAPIVersion("1.40");
  engine.SetContainers(
      R"([{"Id":"c1","Names":["/web","/alias"],"Image":"nginx:1","State":"running",)"
      R"("Labels":{"app":"web"}},{"Id":"c2","Names":[],"Image":"redis"}])");
  auto version = cli->Ping(ctx);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "1.40");
  auto list = cli->ContainerList(ctx);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "c1");
  EXPECT_THAT((*list)[0].Names, ElementsAre("/web", "/alias"));
  EXPECT_EQ((*list)[0].Labels.at("app"), "web");
  EXPECT_EQ((*list)[1].Image, "redis");
  EXPECT_THAT(engine.Targets(), ElementsAre("/_ping", "/v1.40/containers/json"));
}

TEST_F(EngineClientTest, NewerEnginesAreSpokenToInTheClientsVersion) {
  // The lower of the two versions wins, so this holds only while kClientAPIVersion is not above
  // 1.45.
  engine.SetAPIVersion("1.45");
  auto version = cli->Ping(ctx);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, kClientAPIVersion);
}

TEST_F(EngineClientTest, MalformedAndRefusedAnswersNameTheRequest) {
  // In order: broken JSON, an object where a list is due, a container without an Id, and an error
  // status. The message names the path without a version prefix.
  const std::pair<std::string, int> cases[] = {{"{not json", 200},
                                               {R"({"Id":"x"})", 200},
                                               {R"([{"Names":[]}])", 200},
                                               {R"({"message":"engine down"})", 500}};
  for (const auto& [body, status] : cases) {
    SCOPED_TRACE(body);
    engine.SetContainers(body, status);
    auto list = cli->ContainerList(ctx);
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().message(), HasSubstr("GET /containers/json"));
  }
  engine.SetContainers(R"({"message":"engine down"})", 500);
  EXPECT_THAT(cli->ContainerList(ctx).error().message(), HasSubstr("engine down"));
}

TEST_F(EngineClientTest, StatsSampleIsDecodedOrRefused) {
  // Traffic is summed over the interfaces: 1 + 10 received and 2 + 20 sent give the 11 and 22
  // below.
  engine.SetStats("c1", R"({"read":"2024-01-01T00:00:00Z","cpu_stats":{"cpu_usage":)"
                        R"({"total_usage":200},"system_cpu_usage":1000,"online_cpus":2},)"
                        R"("precpu_stats":{"cpu_usage":{"total_usage":100}},)"
                        R"("memory_stats":{"usage":50,"limit":100},)"
                        R"("networks":{"eth0":{"rx_bytes":1,"tx_bytes":2},)"
                        R"("eth1":{"rx_bytes":10,"tx_bytes":20}}})");
  engine.SetStats("bad", "[1,2]");
  auto s = cli->ContainerStatsOnce(ctx, "c1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->CPUTotalUsage, 200u);
  EXPECT_EQ(s->PreCPUTotalUsage, 100u);
  EXPECT_EQ(s->OnlineCPUs, 2u);
  EXPECT_EQ(s->MemoryLimit, 100u);
  EXPECT_EQ(s->NetworkRxBytes, 11u);
  EXPECT_EQ(s->NetworkTxBytes, 22u);
  auto bad = cli->ContainerStatsOnce(ctx, "bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("GET /containers/bad/stats"));
  EXPECT_FALSE(cli->ContainerStatsOnce(ctx, "missing"));
  // This ID would lead out of /containers/ if it were put into the path, so it is refused for its
  // form, with a message unlike that for an unknown container.
  auto hostile = cli->ContainerStatsOnce(ctx, "../../_ping");
  ASSERT_FALSE(hostile);
  EXPECT_THAT(hostile.error().message(), HasSubstr("invalid container ID"));
}

TEST_F(EngineClientTest, LogStreamArrivesThroughChunksAndEnds) {
  auto& stream = engine.Logs("c1");
  std::string frames = Frame(1, "first line\n") + Frame(2, std::string(70000, 'e'));
  // Frames split across HTTP chunks, and a 70,000-byte frame that the demultiplexer refuses.
  stream.Push(frames.substr(0, 5));
  stream.Push(frames.substr(5, 12));
  stream.Push(frames.substr(17));
  stream.End();
  auto body =
      cli->ContainerLogs(ctx, "c1", {.Since = "2024-03-01T10:20:30.123456789Z", .Follow = true});
  ASSERT_TRUE(body) << body.error().message();
  auto [payload, error] = Drain(**body);
  EXPECT_EQ(payload, "first line\n");
  EXPECT_THAT(error, HasSubstr("exceeds the limit"));
  (void)(*body)->Close();
  // The timestamp becomes Unix seconds with all nine fraction digits kept: 10:20:30 UTC on that
  // day is 1709288430.
  EXPECT_EQ(stream.LastQuery(), "stdout=1&stderr=1&since=1709288430.123456789&follow=1");
}

TEST_F(EngineClientTest, FollowedStreamDeliversPushedFramesAndCleanEnd) {
  auto& stream = engine.Logs("c2");
  stream.Push(Frame(1, "a\n"));
  auto body = cli->ContainerLogs(ctx, "c2", {.Follow = true});
  ASSERT_TRUE(body) << body.error().message();
  StdDemuxer demux(**body);
  char buf[64];
  auto n = demux.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "a\n");
  // Pushed only after the first frame was read, so that read must have returned without waiting
  // for more data or for the end.
  stream.Push(Frame(2, "b\n"));
  n = demux.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "b\n");
  stream.End();
  n = demux.Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
  (void)(*body)->Close();
}

TEST(EngineClient, UnreachableEngineFailsThePing) {
  test::TempDir dir("fqdk");
  auto cli = NewClient("unix://" + dir.Path("none.sock"));
  // Creating the client does not connect, so a missing socket shows only when the engine is first
  // asked.
  ASSERT_TRUE(cli);
  auto version = (*cli)->Ping(Background());
  ASSERT_FALSE(version);
  EXPECT_THAT(version.error().message(), HasSubstr("failed to ping the docker daemon"));
}

TEST(GetSelfContainerID, ReadsCgroupV1AndMountInfo) {
  const std::string id(64, 'a');
  const std::string other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string cgroup;
    std::string mountinfo;
    std::string want;
  };
  // An ID is exactly 64 hex digits: the last case has 66 and gives nothing, rather than its first
  // 64. Under cgroup v2 the "0::/" line holds no ID, so it has to come from the mount paths.
  const Case cases[] = {
      {"v1 docker path", "12:memory:/docker/" + id + "\n1:name=systemd:/docker/" + id + "\n", "",
       id},
      {"v1 systemd scope", "3:cpu:/system.slice/docker-" + other + ".scope\n", "", other},
      {"v2 mounts", "0::/\n",
       "1 2 8:1 /var/lib/docker/containers/" + other + "/hostname /etc/hostname rw - ext4\n",
       other},
      {"not in a container", "0::/user.slice\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", ""},
      {"too long an ID", "4:pids:/docker/" + id + "ff\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("fqself");
    std::filesystem::create_directories(root.path() / "proc/self");
    test::WriteFile(root.Path("proc/self/cgroup"), c.cgroup);
    test::WriteFile(root.Path("proc/self/mountinfo"), c.mountinfo);
    EXPECT_EQ(GetSelfContainerID(root.path().string()), c.want);
  }
  // Without any process files the answer is an empty string, the same as outside a container.
  test::TempDir empty("fqself");
  EXPECT_EQ(GetSelfContainerID(empty.path().string()), "");
}

}  // namespace
}  // namespace fq::platform::docker
