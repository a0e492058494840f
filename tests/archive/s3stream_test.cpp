// The S3 streamer against s3rver: hourly keys, the first object's gzip header naming the
// pusher, the cut past 1 KiB of compressed lines, and the last object at stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/fixtures.h"
#include "fakes/aws/s3rver.h"
#include "fq/archive/s3stream/pusher.h"
#include "fq/base/ids.h"
#include "fq/stores/aws/s3/client.h"
#include "model/fake_run.h"
#include "stores/aws_support.h"
#include "support/peers.h"
#include "support/started.h"

namespace fq::archive::s3stream {
namespace {

using ::testing::MatchesRegex;

// The FNAME field of a gzip member's header, "" when it has none.
std::string GzipName(const std::string& object) {
  // Byte 3 of the ten fixed header bytes holds the flags, and 0x08 is the bit for a stored name.
  // The name is read right after those ten bytes, so this relies on the member having no extra
  // field, which would come before it.
  if (object.size() < 10 || (static_cast<uint8_t>(object[3]) & 0x08) == 0) return "";
  // The name ends at its zero byte. A header cut off before that byte yields "", the same result
  // as a member without a name.
  const size_t end = object.find('\0', 10);
  return end == std::string::npos ? "" : object.substr(10, end - 10);
}

// Each batch carries one line, so the pusher meets its size check many times over. The objects
// read back must then hold exactly the lines that went in, spread over several keys.
TEST(S3Streamer, HourlyObjectsCutPastTheByteSize) {
  using fq::test::aws::S3rver;
  FQ_REQUIRE_PEER(std::string(S3rver::Installed() ? "s3rver" : ""), "the s3rver package");
  S3rver server;
  ASSERT_TRUE(server.Start({"stream"}));
  model::testing::FakeRun run;
  output::StreamerView rt;
  rt.logger = run.log.logger;
  rt.tag = "prod";
  rt.host_name = "web-1";
  rt.clock = &run.clock;
  Settings settings;
  settings.conf.Bucket = "stream";
  settings.conf.Region = "us-east-1";
  settings.conf.Endpoint = server.URL();
  settings.conf.AWSKeyID = settings.conf.AWSSecretKey = fq::test::aws::kS3rverKey;
  // The limit counts compressed bytes. Each line carries a UUID of its own, which gzip can shrink
  // but not fold away, so 120 lines fill 1 KiB more than once.
  settings.flush_byte_size = 1024;
  stores::aws::Settings session;
  session.ForcePathStyle = true;
  session.Base.logger = run.log.logger;
  session.Base.getenv = stores::test::FakeEnv();
  auto p = test::Started(NewPusher(rt, *model::NewFeaturesV3("log"), "logs", settings, session));
  ASSERT_TRUE(p) << p.error().message();

  constexpr int kLines = 120;
  for (int i = 0; i < kLines; ++i) {
    model::Observations batch;
    batch.PushOptions.SyncMode = true;
    auto g = std::make_shared<model::ObservationGroup>();
    g->Attributes = std::make_shared<model::ObservationAttributes>();
    g->Attributes->LogType = "log";
    auto o = std::make_shared<model::Observation>();
    const std::string text = Sprintf("line %d %s", i, UUID());
    o->Bytes.assign(text.begin(), text.end());
    g->Observations.push_back(o);
    batch.Groups.push_back(g);
    ASSERT_TRUE((*p)->BatchPush(batch));
  }
  // Metrics on a destination of logs only: nothing is queued.
  model::Observations metrics;
  // This group has a FloatValue but no Bytes and no LogType. The push must still succeed, and the
  // line total at the end shows that it added nothing.
  auto mg = std::make_shared<model::ObservationGroup>();
  auto m = std::make_shared<model::Observation>();
  m->FloatValue = 1.5;
  mg->Observations.push_back(m);
  metrics.Groups.push_back(mg);
  ASSERT_TRUE((*p)->BatchPush(metrics));
  // Stop has to come before the listing: lines gathered since the last cut are uploaded here and
  // would be missing from the total otherwise.
  ASSERT_TRUE((*p)->Stop(Background()));

  std::vector<std::string> session_keys;
  // The pusher took its endpoint and keys from settings.conf. The reading client has no such conf,
  // so its copy of the session gets them through Endpoint.
  stores::aws::Settings reader = session;
  model::S3Endpoint ep;
  ep.AccessKeyID = ep.SecretAccessKey = fq::test::aws::kS3rverKey;
  ep.Region = "us-east-1";
  ep.Endpoint = server.URL();
  reader.Endpoint = ep;
  auto s3c = stores::aws::s3::Client::NewClient({stores::aws::s3::WithSessionSettings(reader)});
  ASSERT_TRUE(s3c);
  auto listed = (*s3c)->ListObjects(Background(), "stream", "");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_GE(listed->size(), 3u) << "several cuts and the last object at stop";
  int named = 0, lines = 0, small = 0;
  for (const auto& o : *listed) {
    // The fake clock is not advanced, so all objects share one hour folder. The 36 characters are
    // a UUID: 32 hex digits and 4 dashes.
    EXPECT_THAT(o.FileName, MatchesRegex("2024/01/01/00/prod/web-1/[-0-9a-f]{36}\\.log\\.gz"));
    auto body = (*s3c)->DownloadObject(Background(), "stream", o.FileName);
    ASSERT_TRUE(body);
    const std::string name = GzipName(*body);
    if (!name.empty()) {
      EXPECT_EQ(name, "S3-Streamer-Pusher:logs");
      ++named;
    }
    // A cut object passed 1 KiB with its last line; only the one made at stop may be smaller.
    if (body->size() <= 1024) ++small;
    // A cut comes after the line that passes the limit, so an object may exceed 1024 bytes by that
    // line and the end of the gzip member, for which 200 bytes are allowed.
    EXPECT_LT(body->size(), 1024u + 200u);
    const std::string plain = testing::Inner(*body, "gzip");
    lines += static_cast<int>(std::count(plain.begin(), plain.end(), '\n'));
  }
  EXPECT_EQ(named, 1) << "only the first object names the pusher";
  EXPECT_LE(small, 1);
  EXPECT_EQ(lines, kLines);
}

}  // namespace
}  // namespace fq::archive::s3stream
