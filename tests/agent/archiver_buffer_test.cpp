// The buffer in front of the backend's archive output: when the run makes one, the schema it
// requires, and how the assigned archive store's window and size meet the run's settings.
#include <gtest/gtest.h>

#include "fq/agent/graph_run/backend.h"
#include "fq/agent/services/organisation.h"
#include "fq/archive/runtime.h"
#include "fq/model/noop.h"
#include "support/forwarding_admin_client.h"

namespace fq::agent {
namespace {

// Answers from its fields at the time of each call, so a test can change the organisation's
// settings between two calls on the same run.
class ArchiveStoreAdmin final : public test::ForwardingAdminClient {
 public:
  Result<std::optional<model::ArchiveStoreBackend>> GetArchiveBackend(const Context&) override {
    // Having no store is a success with an empty optional, not an error.
    if (!store_json) return std::optional<model::ArchiveStoreBackend>();
    return model::ArchiveStoreBackend{"s3", *store_json};
  }
  Result<model::LogSearchSetting> GetLogSearchSettings(const Context&) override {
    if (settings_err) return std::unexpected(*settings_err);
    return model::LogSearchSetting{.ArchivePayloadSchema = schema, .SnowflakeTableSchema = ""};
  }
  std::optional<std::string> store_json;
  // Takes precedence over `schema` when set.
  std::optional<Error> settings_err;
  std::string schema;
};

// One agent run reduced to what the buffer's definition depends on: flush interval, size limit,
// mode, archive toggle and, after AssignStore, the store. Without AssignStore the pusher stays
// null and the run's own settings stand.
struct ArchiveRun {
  ArchiveRun(Duration flush, int64_t max_bytes, bool archive_ingest = true,
             std::string mode = "standalone") {
    holders::AgentConfig c;
    c.OrgID = "org-1";
    c.Tag = "tag";
    c.AgentMode = std::move(mode);
    c.ArchiveFlushInterval = flush;
    c.ArchiveMaxByteLimit = max_bytes;
    rt = std::make_shared<holders::AgentRuntime>(std::move(c));
    // The runtime and the test share this client, so changes made through run.admin are seen by
    // the next Def call.
    rt->WithAdminClient(admin);
    std::map<model::DataSetType, model::DataSetToggles> toggles = {
        {"archive", {.Ingest = archive_ingest, .FrontEnd = true}}};
    rt->WithDataPreferences(toggles, Duration::zero());
  }
  ~ArchiveRun() {
    // Tests that assign no store have no pusher to stop.
    if (pusher) (void)pusher->Stop(Background());
  }
  // The run's backend pusher over the assigned archive store.
  void AssignStore(std::string json) {
    // Set before the pusher is made, so the store is there whether making or starting it asks.
    // This is a method and not part of the constructor because gtest's ASSERT macros return from
    // the function they stand in, which a constructor does not allow.
    admin->store_json = std::move(json);
    auto made =
        NewRunBackendPusher(Background(), *rt, runtime::env::ProcessVars(), SystemClock(), "host");
    ASSERT_TRUE(made) << made.error().message();
    pusher = *made;
    ASSERT_TRUE(pusher->Start(Background()));
  }
  // Three outcomes: an error, a success with an empty optional when the run needs no buffer, or
  // the definition itself. Callers therefore check twice, `def && *def`.
  Result<std::optional<graph::processors::ArchiveBufferProcessorDef>> Def(bool backend = true) {
    return InitArchiverBuffer(Background(), *rt, pusher.get(), backend);
  }
  std::shared_ptr<ArchiveStoreAdmin> admin = std::make_shared<ArchiveStoreAdmin>();
  std::shared_ptr<holders::AgentRuntime> rt;
  std::shared_ptr<RunBackendPusher> pusher;
};

// The first three runs each break one condition and must give an empty optional; the star unwraps
// the Result, so it is the optional that is tested.
TEST(ArchiverBuffer, MadeOnlyForABackendRunThatIngestsArchivesOutsideAnAggregator) {
  const auto kFlush = archive::kDefaultFlushInterval;
  const auto kMax = archive::kDefaultMaxByteLimit;
  EXPECT_FALSE(*ArchiveRun(kFlush, kMax).Def(/*backend=*/false));
  EXPECT_FALSE(*ArchiveRun(kFlush, kMax, /*archive_ingest=*/false).Def());
  EXPECT_FALSE(*ArchiveRun(kFlush, kMax, true, "aggregator").Def());
  auto def = ArchiveRun(kFlush, kMax).Def();
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->Schema, "ArchiveLogPayload");
  EXPECT_EQ((*def)->Encoding, "json");
  EXPECT_EQ((*def)->Compression, "gzip");
  EXPECT_EQ((*def)->Buffer.FlushInterval, kFlush);
  EXPECT_EQ((*def)->Buffer.MaxSize.Bytes(), kMax);
  EXPECT_EQ((*def)->PaddedMaxSize, kMax + 10240);
}

// One run is asked repeatedly while its settings change, so each Def call must fetch them afresh.
TEST(ArchiverBuffer, TheLogSearchSchemaMustBeTheArchivedLogRecord) {
  ArchiveRun run(archive::kDefaultFlushInterval, archive::kDefaultMaxByteLimit);
  run.admin->schema = "ArchiveLogPayload";
  EXPECT_TRUE(*run.Def());
  run.admin->schema = "Other";
  auto refused = run.Def();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to initialize Archiver's buffer definition due to Log Search's schema settings "
            "is not currently supported, supported one is ArchiveLogPayload, current value is "
            "Other");
  // The schema is still "Other" here, yet the message is about the settings: a failed lookup is
  // reported before any schema is compared.
  run.admin->settings_err = Error("no settings");
  auto failed = run.Def();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to initialize Archiver's buffer definition due to Log Search settings of the "
            "org, err: no settings");
  // Without archive ingest nothing is asked.
  ArchiveRun off(archive::kDefaultFlushInterval, archive::kDefaultMaxByteLimit, false);
  // Any lookup would now fail, so the success below shows that none was made.
  off.admin->settings_err = Error("no settings");
  EXPECT_TRUE(off.Def());
}

TEST(ArchiverBuffer, TheStoresWindowAndSizeReplaceOnlyTheDefaults) {
  struct Case {
    std::string name;
    std::string window, size;
    Duration run_flush;
    int64_t run_max;
    Duration flush;
    int64_t max;
  };
  const auto kFlush = archive::kDefaultFlushInterval;
  const auto kMax = archive::kDefaultMaxByteLimit;
  // Sizes are decimal: "2MB" is 2 × 1000² = 2,000,000 bytes, and "1.5 g" is 1.5 × 1000³ =
  // 1,500,000,000, with fraction, space and lower case accepted. Passing kFlush and kMax as the
  // run's values stands for a run that configured neither. Text that cannot be read leaves the
  // defaults and raises no error.
  const Case cases[] = {
      {"the store over the defaults", "10m", "2MB", kFlush, kMax, std::chrono::minutes(10),
       2'000'000},
      {"configured values win", "10m", "2MB", std::chrono::minutes(5), 1000,
       std::chrono::minutes(5), 1000},
      {"unreadable values are ignored", "soon", "lots", kFlush, kMax, kFlush, kMax},
      {"decimal multipliers", "1h", "1.5 g", kFlush, kMax, std::chrono::hours(1), 1'500'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveRun run(c.run_flush, c.run_max);
    // For the first case this gives "window":"10m","size_byte":"2MB" after the bucket and upload
    // flag.
    run.AssignStore(R"({"bucket":"b","force_presigned_upload":true,"window":")" + c.window +
                    R"(","size_byte":")" + c.size + R"("})");
    auto def = run.Def();
    // error() may only be called on a failed Result, hence the choice; an empty optional prints no
    // message.
    ASSERT_TRUE(def && *def) << (def ? "" : def.error().message());
    EXPECT_EQ((*def)->Buffer.FlushInterval, c.flush);
    EXPECT_EQ((*def)->Buffer.MaxSize.Bytes(), c.max);
  }
}

TEST(ParseDecimalSize, UnitsArePowersOfAThousand) {
  struct Case {
    std::string text;
    std::optional<int64_t> bytes;
  };
  // The unit may be left out, but the number may not. Binary units such as "MiB" and negative
  // numbers are refused, not rounded or clamped.
  const Case cases[] = {{"900", 900},      {"2k", 2000},  {"2 KB", 2000},   {"3mb", 3'000'000},
                        {"1T", 1'000'000'000'000}, {"1pb", 1'000'000'000'000'000}, {"", std::nullopt}, {"MB", std::nullopt},
                        {"2 MiB", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDecimalSize(c.text);
    // Turned into an optional so that one comparison covers both accepted and refused text; the
    // error's wording is not checked.
    EXPECT_EQ(got ? std::optional<int64_t>(*got) : std::nullopt, c.bytes);
  }
}

}  // namespace
}  // namespace fq::agent
