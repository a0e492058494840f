// The archive destination types of the workflow generation's output factory: each type builds
// its pusher from the destination's configured keys.
#include "fq/archive/destinations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fq/codec/json.h"
#include "model/fake_run.h"
#include "samples/samples.h"
#include "support/temp_dir.h"

namespace fq::archive::destinations_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The view points at the run's clock, so `run` must outlive the view and whatever is built from it
// that uses the clock.
output::StreamerView RuntimeOf(model::testing::FakeRun& run) {
  output::StreamerView rt;
  rt.logger = run.log.logger;
  rt.health_manager = run.health;
  rt.tag = "prod";
  rt.host_name = "web-1";
  rt.agent_mode = "standalone";
  rt.clock = &run.clock;
  return rt;
}

// Bad JSON fails the test through EXPECT and yields an empty Value. ASSERT cannot be used in a
// function that returns a value.
Value Settings(const std::string& json) {
  auto v = codec::ParseJson(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : Value();
}

TEST(ArchiveDestinations, EveryTypeBuildsItsPusher) {
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(archive::RegisterDestinations(types));
  fq::test::TempDir dir;
  const std::string mount = (fs::path(dir.path()) / "mnt").string();
  // A case with an empty `error` must build a pusher called `name`. A case with an `error` must
  // fail with a message containing that text, and its `name` is left blank.
  struct Case {
    std::string type, settings, name, error;
  } cases[] = {
      {"s3", R"({"bucket":"b","region":"us-east-1","aws_key_id":"k","aws_sec_key":"s"})",
       "AWS-Pusher:cold", ""},
      {"minio",
       R"({"bucket":"b","endpoint":"http://127.0.0.1:1","access_key":"k",
                   "secret_key":"s","s3_force_path_style":true,"disable_ssl":true,
                   "buffer_path":")" +
           (fs::path(dir.path()) / "buffer").string() + R"(","buffer_ttl":60000000000})",
       "MINIO-Pusher:cold", ""},
      {"gcs", R"({"bucket":"b","hmac_access_key":"k","hmac_secret":"s"})", "GCP-Pusher:cold", ""},
      {"dos", R"({"bucket":"b","endpoint":"http://127.0.0.1:1","access_key":"k","secret_key":"s"})",
       "DOS-Pusher:cold", ""},
      {"blob", R"({"account_name":"acct","account_key":"a2V5","container":"c"})",
       "Azblob-Pusher:cold", ""},
      {"localstorage", R"({"mounted_path":")" + mount + R"(","encoding":"parquet"})",
       "LocalStorage-Pusher:cold", ""},
      {"s3stream", R"({"bucket":"b","region":"us-east-1","aws_key_id":"k","aws_sec_key":"s",
                      "flush_interval":60000000000,"flush_bytesize":"1 KB"})",
       "S3-Streamer-Pusher:cold", ""},
      // Bad settings name what is wrong.
      {"blob", R"({"account_name":"acct","account_key":"not base64!","container":"c"})", "",
       "failed to initialize azure blob client"},
      {"localstorage", R"({"mounted_path":7})", "",
       "invalid settings of localstorage destination cold"},
      // A sender to an archiver: what it sends must be Parquet as it is.
      {"localstorage", R"({"mounted_path":")" + mount + R"(","encoding":"parquet",
                          "compression":"snappy","use_native_compression":true,
                          "archiver":{"endpoint":"http://127.0.0.1:1","token":"t"}})",
       "LocalStorage-Pusher:cold", ""},
      {"minio", R"({"bucket":"b","archiver":{"endpoint":"http://127.0.0.1:1"}})", "",
       "encoding must be \"parquet\""},
      {"blob", R"({"account_name":"acct","account_key":"a2V5","container":"c","archiver":{}})", "",
       "blob destination cold: archiver.endpoint is empty"},
  };
  // Every case gets a run of its own, so the logger, health and clock of one pusher are not shared
  // with the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.settings);
    model::testing::FakeRun run;
    auto make = types.Find(c.type);
    ASSERT_TRUE(make);
    auto features = model::NewFeaturesV3("archive");
    ASSERT_TRUE(features);
    // "cold" is the destination's name. It comes back after the colon in the pusher's name and in
    // the error messages that tell which destination is wrong.
    auto p = (**make)(RuntimeOf(run), *features, "cold", Settings(c.settings));
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_THAT(p.error().message(), HasSubstr(c.error));
      // There is no pusher to name or stop after an expected failure.
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->Name(), c.name);
    // The pusher was never started, and Stop must still succeed.
    EXPECT_TRUE((*p)->Stop(Background()));
  }
  // Serving as the archiver needs the run's archiver server, which this runtime has not.
  model::testing::FakeRun run;
  auto rt = RuntimeOf(run);
  // The agent mode decides what an archiver section means. In the standalone runtime above, the
  // localstorage case with such a section built a pusher that sends to the archiver; in this mode
  // the same kind of section makes the agent the archiver itself.
  rt.agent_mode = "archiver";
  auto make = types.Find("localstorage");
  ASSERT_TRUE(make);
  auto serving = (**make)(rt, *model::NewFeaturesV3("archive"), "cold",
                          Settings(R"({"mounted_path":")" + mount +
                                   R"(","archiver":{"endpoint":"http://127.0.0.1:1"}})"));
  ASSERT_FALSE(serving);
  EXPECT_THAT(serving.error().message(),
              HasSubstr("localstorage destination cold: its archiver section makes this agent "
                        "the archiver"));
  // The superset check lets further types be registered without touching this test. It also covers
  // "ibmos" and "zenko", which no case above builds.
  EXPECT_THAT(types.Names(), ::testing::IsSupersetOf({"s3", "gcs", "dos", "ibmos", "minio", "zenko",
                                                      "blob", "localstorage", "s3stream"}));
}

TEST(ArchiveDestinations, S3RecordsOfTheCompatibleStores) {
  // The three access keys all differ, so the key that ends up in the result shows which setting
  // was read: AWSKeyID for s3, HMACAccessKey for gcs and AccessKey for the others.
  archive::DestinationSettings s;
  s.AWSKeyID = "aws-k";
  s.AccessKey = "k";
  s.HMACAccessKey = "h";
  s.Endpoint = "http://store";
  s.Region = "eu-west-1";
  s.RoleARN = "arn";
  // Only s3 keeps the configured region; the others get a fixed one, so "eu-west-1" turns into
  // "us-east-1" for minio and "auto" for the rest. For gcs the configured endpoint is replaced as
  // well.
  const struct {
    const char* type;
    const char* cloud;
    const char* region;
    const char* key;
    const char* endpoint;
  } cases[] = {
      {"s3", "aws", "eu-west-1", "aws-k", "http://store"},
      {"gcs", "gcp", "auto", "h", "https://storage.googleapis.com"},
      {"minio", "minio", "us-east-1", "k", "http://store"},
      {"zenko", "zenko", "auto", "k", "http://store"},
      {"ibmos", "ibmos", "auto", "k", "http://store"},
      {"dos", "dos", "auto", "k", "http://store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto conf = archive::S3ConfOf(c.type, s);
    EXPECT_EQ(conf.Cloud, c.cloud);
    EXPECT_EQ(conf.Region, c.region);
    EXPECT_EQ(conf.AWSKeyID, c.key);
    EXPECT_EQ(conf.Endpoint, c.endpoint);
    // The role is passed on for s3 alone. The type is wrapped in std::string because comparing two
    // char pointers would compare addresses, not text.
    EXPECT_EQ(conf.RoleARN, std::string(c.type) == "s3" ? "arn" : "");
    // Neither compression nor encoding was set above, so these are the defaults: gzip and json.
    EXPECT_EQ(conf.Compression, "gzip");
    EXPECT_EQ(conf.Encoding, "json");
  }
}

}  // namespace
}  // namespace fq::archive::destinations_test

namespace fq::archive::destinations_test {
namespace {

// The archive module's samples keep the shared lifecycle: nok before Start and after Stop, ok
// while running, a second Start or Stop does nothing.
TEST(ArchiveComponents, SamplesStartAndStopTwice) {
  ComponentRegistry registry("component");
  ASSERT_TRUE(archive::RegisterSamples(registry));
  for (const char* type : {"archive_s3_streamer", "archive_s3_pusher", "archive_local_pusher"}) {
    SCOPED_TRACE(type);
    auto samples = registry.Find(type);
    ASSERT_TRUE(samples);
    auto made = (*samples)->minimal();
    ASSERT_TRUE(made) << made.error().message();
    // `made` owns the component and `c` only refers to it, so `made` has to stay in scope until
    // the last check.
    Component& c = **made;
    EXPECT_EQ(c.Health().Status, kHealthNOK);
    ASSERT_TRUE(c.Start(Background()));
    ASSERT_TRUE(c.Start(Background()));
    EXPECT_EQ(c.Health().Status, kHealthOK);
    EXPECT_TRUE(c.Health().Metrics.Contains("component"));
    // Both Stop calls share one deadline of ten seconds, so a component that hangs while stopping
    // has a limit to run into. The second call must succeed on a component that is already
    // stopped.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    EXPECT_TRUE(c.Stop(ctx));
    EXPECT_TRUE(c.Stop(ctx));
    EXPECT_EQ(c.Health().Status, kHealthNOK);
  }
}

}  // namespace
}  // namespace fq::archive::destinations_test
