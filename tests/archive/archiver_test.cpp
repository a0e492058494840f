// The archiver: the client's retry table against a scripted endpoint, the handler's answers,
// and the road from a posted Parquet archive to re-archived files of a local destination, with
// the staged file deleted only once every prefix it fed has flushed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "archive/fixtures.h"
#include "fq/archive/archiver/client.h"
#include "fq/archive/archiver/decoder.h"
#include "fq/archive/archiver/entry_loop.h"
#include "fq/archive/archiver/handler.h"
#include "fq/archive/archiver/persistence.h"
#include "fq/archive/local/pusher.h"
#include "fq/archive/writer.h"
#include "fq/codec/compress/sink.h"
#include "fq/codec/compress/stream.h"
#include "fq/model/features.h"
#include "fq/net/base_client.h"
#include "support/eventually.h"
#include "support/http_receiver.h"
#include "support/started.h"
#include "support/temp_dir.h"

namespace fq::archive::archiver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Client and handler fixtures must be given the same token: the tests with another one expect 401.
constexpr const char* kToken = "archiver-token-5e1b";

// Compresses in memory. Close comes before the return because it writes the end of the gzip
// stream; without it `out` would hold a truncated member that a reader rejects.
std::string Gzip(std::string_view data) {
  std::string out;
  codec::StringSink sink(&out);
  auto w = codec::compress::GzipWriter::New(&sink, {});
  EXPECT_TRUE(w);
  EXPECT_TRUE((*w)->Write(data));
  EXPECT_TRUE((*w)->Close());
  return out;
}

// A Parquet archive of `n` records, the first half from host-1 and the rest from host-2.
std::string ParquetArchive(int n) {
  fq::test::CaptureLogger log;
  WriterConfig c;
  c.InitSize = 1 << 16;
  c.Encoding = "parquet";
  c.Compression = "snappy";
  c.UseNativeCompression = true;
  auto w = NewLogEncodeCompressBinaryWriter(log.logger, std::move(c));
  EXPECT_TRUE(w);
  for (int i = 0; i < n; ++i) {
    auto r = testing::FullRecord(i);
    // Integer division puts the extra record of an odd `n` in host-2. For 10 records, 0 to 4 are
    // host-1 and 5 to 9 are host-2, which gives the five lines per host counted further down.
    r.Host = i < n / 2 ? "host-1" : "host-2";
    EXPECT_TRUE((*w)->WritePayload(r, 10));
  }
  // The result can be an error or an empty optional, so both are checked before the double
  // dereference. Callers also pass n = 0 and rely on getting an archive without rows rather than
  // nothing.
  auto batch = (*w)->GetDataAsObservationsAndReset();
  EXPECT_TRUE(batch && batch->has_value());
  return testing::BytesOf(**batch);
}

TEST(ArchiverClient, RetryTable) {
  // A status of 0 with an error is a request that got no response at all. 501 is the one 5xx here
  // that is not retried, while 413 is retried because room may appear later.
  const struct {
    int status;
    bool err, retry;
  } cases[] = {{413, false, true}, {501, false, false}, {429, false, true},  {500, false, true},
               {503, false, true}, {0, true, true},     {200, false, false}, {404, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(
        RetryIfNoSpaceOnHandler(c.status, c.err ? std::optional<Error>(Error("x")) : std::nullopt),
        c.retry)
        << c.status;
  }
}

// Each case gets its own endpoint and client, so request counts and metrics start at zero.
TEST(ArchiverClient, PostsEachArchiveAndRetriesAsTheTableSays) {
  testing::ArchiveRun run;
  const auto rt = run.View();
  model::ArchiveData a;
  a.RawData = {'P', 'A', 'R', '1'};
  const struct {
    const char* name;
    // Statuses in the order they are answered. The last one repeats, so {413} answers 413 to as
    // many attempts as the client makes, and the count of 3 shows where it gives up.
    std::vector<int> script;
    size_t requests;
    const char* error;
  } cases[] = {
      {"413 then 200", {413, 200}, 2, ""},
      {"three 413", {413}, 3, "413"},
      {"501 is not retried", {501}, 1, "501"},
      {"404 is not retried", {404}, 1, "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpReceiver endpoint;
    endpoint.Script(c.script, test::HttpReceiver::Then::kRepeatLast);
    auto client = NewClient(rt, "Localstorage", "cold", {.token = kToken, .base = {}});
    ASSERT_TRUE(client->Start(Background()));
    auto done =
        client->FlushToHandler(Background(), {a}, "p", "cold", "LocalStorage", endpoint.URL());
    const auto reqs = endpoint.Requests();
    EXPECT_EQ(reqs.size(), c.requests);
    // Not const, because indexing Metrics by name needs a mutable map.
    auto h = client->Health();
    if (*c.error == '\0') {
      ASSERT_TRUE(done) << done.error().message();
      // Two requests reached the endpoint in this case, yet the count is 1: it follows the flushed
      // archive and not the attempts, and a 413 that a retry overcomes is no error.
      EXPECT_EQ(h.Metrics["request.count"].AsFloat64(), 1.0);
      EXPECT_EQ(h.Metrics["error.count"].AsFloat64(), 0.0);
      EXPECT_EQ(h.Status, "ok");
      ASSERT_FALSE(reqs.empty());
      // The last request is the retry, so the checks below also prove that a second attempt
      // carries the full headers and the whole body again, not a body already consumed by the
      // first.
      const auto& r = reqs.back();
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.header.Get("Content-Type"), "application/parquet");
      EXPECT_EQ(r.header.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(r.header.Get("X-FQ-Host"), "host-1");
      EXPECT_EQ(r.header.Get("Authorization"), std::string("Bearer ") + kToken);
      // The body travels gzipped on top of whatever the archive uses inside; one inflation gives
      // back the four raw bytes.
      EXPECT_EQ(testing::Inner(r.body, "gzip"), "PAR1");
      // The HTTP client reports its own statistics under its name.
      const auto reporters = run.run.health->Reporters();
      EXPECT_TRUE(std::any_of(reporters.begin(), reporters.end(), [](const auto& e) {
        return std::string_view(e.first).starts_with("LOCALSTORAGE/cold");
      })) << "no statistics of the HTTP client";
    } else {
      ASSERT_FALSE(done);
      EXPECT_THAT(done.error().message(), HasSubstr("LocalStorage"));
      EXPECT_THAT(done.error().message(), HasSubstr(c.error));
      EXPECT_EQ(h.Metrics["error.count"].AsFloat64(), 1.0);
      EXPECT_EQ(h.Status, "nok");
    }
    EXPECT_TRUE(client->Stop(Background()));
  }
}

// The port "80a0" is not a number, so parsing fails before anything is sent. That is why
// error.count rises to 1 while request.count stays 0, and why the message shows the URL with
// "/cold" already appended.
TEST(ArchiverClient, AnEndpointNoRequestCanBeMadeOfIsLoggedAndCounted) {
  testing::ArchiveRun run;
  model::ArchiveData a;
  a.RawData = {'P', 'A', 'R', '1'};
  auto client = NewClient(run.View(), "Localstorage", "cold", {.token = kToken, .base = {}});
  ASSERT_TRUE(client->Start(Background()));
  auto done = client->FlushToHandler(Background(), {a}, "p", "cold", "LocalStorage",
                                     "http://archiver:80a0");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            R"(parse "http://archiver:80a0/cold": invalid port ":80a0" after host)");
  EXPECT_TRUE(run.run.log.Has("Failed to create request to archiver handler, err: parse "));
  auto h = client->Health();
  EXPECT_EQ(h.Metrics["error.count"].AsFloat64(), 1.0);
  EXPECT_EQ(h.Metrics["request.count"].AsFloat64(), 0.0);
  EXPECT_TRUE(client->Stop(Background()));
}

// Free space as a test sets it.
class FakeDiskStats final : public DiskStats {
 public:
  // A set `fail` wins over `usage`, which lets a test turn a working disk into a failing one
  // without touching the numbers.
  Result<DiskUsage> CurrentDiskStats(const std::string&) override {
    std::lock_guard lock(mu);
    if (fail) return Error("statfs: input/output error");
    return usage;
  }
  std::mutex mu;
  // By default 1 GiB of 2 GiB is in use. The total needs the `ull` suffix, since 2 << 30 does not
  // fit a 32-bit int.
  DiskUsage usage{.available = 1 << 30, .total = 2ull << 30, .free = 1 << 30};
  bool fail = false;
};

// Wires a local destination, the staging layer and the handler over one temporary directory.
// Member order matters: `rt` is built from `run`, and members are destroyed in reverse, so the
// directory and the run outlive the pointers declared after them.
struct Archiver {
  testing::ArchiveRun run;
  WriterView rt = run.View(1 << 20, std::chrono::hours(1));
  fq::test::TempDir dir;
  std::shared_ptr<FakeDiskStats> disk = std::make_shared<FakeDiskStats>();
  std::shared_ptr<ArchivePusher> dest;
  std::shared_ptr<DiskPersistenceLayer> layer;
  std::shared_ptr<Handler> handler;

  // `order` names the record fields that feed the prefix and `format` lays them out: {"Host"} with
  // "%s/" turns a record of host-1 into the prefix "host-1/".
  explicit Archiver(Settings settings = {}, std::string format = "",
                    std::vector<std::string> order = {}) {
    output::StreamerView ort;
    ort.logger = run.run.log.logger;
    ort.tag = "prod";
    ort.host_name = "archiver-1";
    ort.agent_mode = "archiver";
    ort.clock = &run.run.clock;
    // The destination is started first because the layer's configuration takes it as its pusher.
    // It writes below "out", apart from "staging", so tests can look at staged and re-archived
    // files separately.
    auto p = test::Started(local::NewPusher(ort, *model::NewFeaturesV3("archive"), "cold", "prod",
                                            (fs::path(dir.path()) / "out").string(), {}));
    EXPECT_TRUE(p);
    dest = *p;
    auto folder = FetchDumpFolder((fs::path(dir.path()) / "staging").string(), "cold", *rt.logger);
    EXPECT_TRUE(folder);
    PersistenceConfig cfg;
    cfg.integration_name = "cold";
    cfg.dump_folder = *folder;
    cfg.pusher = dest;
    cfg.path_prefix_fns = PrepareOrderingFuncs(order).Funcs;
    cfg.path_prefix_format = std::move(format);
    cfg.decoder = std::make_shared<ParquetDecoder>();
    cfg.disk_stats = disk;
    cfg.settings = settings;
    layer = NewDiskPersistenceLayer(rt, cfg);
    EXPECT_TRUE(layer->Start(Background()));
    // The handler gets the entry check interval as well, since it is the wait it announces in
    // Retry-After when there is no room.
    handler = NewHandler(rt, "cold", layer,
                         {.token = kToken, .entry_check_interval = settings.entry_check_interval});
    EXPECT_TRUE(handler->Start(Background()));
  }
  // Stops in the direction the data flows: the handler first so that no new file is staged, then
  // the layer, and the destination last so that it can still take what the layer hands over.
  // Results are dropped because some tests have already stopped a part themselves.
  ~Archiver() {
    (void)handler->Stop(Background());
    (void)layer->Stop(Background());
    (void)dest->Stop(Background());
  }
  // Lists only regular files directly in the dump folder, so the quarantine folder and its
  // contents do not count. The order is whatever the file system gives.
  std::vector<std::string> Staged() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(layer->dump_folder())) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    return out;
  }
  // Calls the handler directly, without a server or socket. A valid token and the true length are
  // set first, then `headers` override them.
  net::ServerResponse Post(std::string body, std::map<std::string, std::string> headers) {
    net::ServerRequest req;
    req.method = "POST";
    req.path = "/cold";
    req.header.Set("Authorization", std::string("Bearer ") + kToken);
    req.header.Set("Content-Length", Sprintf("%d", body.size()));
    for (const auto& [k, v] : headers) {
      // An empty value removes the header, so the "no token" and "empty length" cases send
      // requests that lack the header altogether.
      if (v.empty()) {
        req.header.Del(k);
      } else {
        req.header.Set(k, v);
      }
    }
    req.body = std::move(body);
    net::ServerResponse resp;
    handler->HandleConnection(req, resp);
    return resp;
  }
};

TEST(ArchiverHandler, AnswersTheStatusTable) {
  Archiver a;
  const std::string archive = ParquetArchive(4);
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    // Looked up in the raw JSON body, where quotes are escaped; that is why the literals below
    // spell a quote as backslash plus quote.
    std::string error;
  } cases[] = {
      {"no token", {{"Authorization", ""}}, archive, 401, "token"},
      {"a wrong token", {{"Authorization", "Bearer nope"}}, archive, 401, "token"},
      {"empty length",
       {{"Content-Length", ""}},
       archive,
       500,
       "Empty \\\"Content-Length\\\" header, it should be a proper number"},
      {"letters for a length",
       {{"Content-Length", "12ab"}},
       archive,
       500,
       "\\\"Content-Length\\\" header's value is not a number, err: "},
      {"a body that is not gzip",
       {{"Content-Encoding", "gzip"}},
       archive,
       500,
       "Failed to create gzip reader for the payload, err: "},
      {"stored as it comes", {}, archive, 200, ""},
      {"GZIP in capitals", {{"Content-Encoding", "GZIP"}}, Gzip(archive), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = a.Post(c.body, c.headers);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (!c.error.empty()) {
      EXPECT_THAT(resp.body, HasSubstr(c.error));
      EXPECT_TRUE(resp.body.starts_with("{\"Error\":")) << resp.body;
      EXPECT_TRUE(resp.body.ends_with("}\n"));
    } else {
      EXPECT_TRUE(resp.body.empty());
    }
  }
  // Seven posts, two accepted. The refused ones, including the body that fails to inflate, must
  // leave no file behind.
  ASSERT_EQ(a.Staged().size(), 2u);
  for (const auto& name : a.Staged()) {
    EXPECT_TRUE(name.ends_with(".parquet.snappy")) << name;
    // Both files equal the plain archive, so the gzipped post was inflated before it was stored.
    EXPECT_EQ(fq::test::ReadFile((fs::path(a.layer->dump_folder()) / name).string()), archive);
  }
  auto h = a.handler->Health();
  // The key is the host, a dot and the metric name, so an empty host gives ".request_count". Only
  // the two accepted posts are counted, not the five refused ones.
  EXPECT_EQ(h.Metrics[".request_count"].AsFloat64(), 2.0) << "no X-FQ-Host: the empty host";

  // Only POST is served.
  net::ServerRequest get;
  get.method = "GET";
  net::ServerResponse resp;
  a.handler->HandleConnection(get, resp);
  // The request carries no token and still gets 405 rather than 401, so the method is checked
  // before the authorization.
  EXPECT_EQ(resp.status, 405);

  // Stopped: 406.
  ASSERT_TRUE(a.handler->Stop(Background()));
  // The token is valid here, so 406 comes from the stopped state alone.
  EXPECT_EQ(a.Post(archive, {}).status, 406);
}

// Goes two hosts past the bound. Those two share the key "other", which makes kMaxTrackedHosts
// keys plus one, with a count of 2 under "other".
TEST(ArchiverHandler, PerHostStatisticsAreBounded) {
  Archiver a;
  for (size_t i = 0; i < kMaxTrackedHosts + 2; ++i) {
    ASSERT_EQ(a.Post("x", {{"X-FQ-Host", Sprintf("h%d", i)}}).status, 200);
  }
  auto h = a.handler->Health();
  size_t hosts = 0;
  for (const auto& [key, v] : h.Metrics) hosts += key.ends_with(".request_count") ? 1 : 0;
  EXPECT_EQ(hosts, kMaxTrackedHosts + 1);
  EXPECT_EQ(h.Metrics["other.request_count"].AsFloat64(), 2.0);
  // The body "x" is one byte long, and h0 came early enough to have its own key.
  EXPECT_EQ(h.Metrics["h0.log_size"].AsFloat64(), 1.0);
}

TEST(ArchiverHandler, RoomAndRetryAfter) {
  const struct {
    const char* name;
    Duration interval;
    const char* retry_after;
  } intervals[] = {{"default", std::chrono::seconds(60), "60"},
                   {"ninety seconds", std::chrono::seconds(90), "90"},
                   {"one and a half", std::chrono::milliseconds(1500), "2"}};
  for (const auto& c : intervals) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.entry_check_interval = c.interval;
    Archiver a(s);
    // Exactly as many bytes as the body has. The comparison is strict, so equality is already a
    // refusal.
    a.disk->usage.available = 100;
    auto resp = a.Post(std::string(100, 'x'), {});
    EXPECT_EQ(resp.status, 413) << "the free space must exceed the length";
    // The header holds whole seconds and is rounded up: 1500 ms becomes "2", so a sender never
    // returns before the next check is due.
    EXPECT_EQ(resp.header.Get("Retry-After"), c.retry_after);
    EXPECT_THAT(resp.body,
                HasSubstr("Cannot process this request as this end does not have enough space"));
  }
  Archiver a;
  // Small on the wire, large once inflated: refused once the room is used up, nothing left.
  a.disk->usage.available = 10'000;
  // 50,000 equal bytes shrink far below 10,000, so Content-Length passes the first check and the
  // limit is met only while inflating. The partly written file has to be removed then.
  auto resp = a.Post(Gzip(std::string(50'000, 'z')), {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(resp.status, 413);
  EXPECT_TRUE(a.Staged().empty());
  a.disk->fail = true;
  resp = a.Post("x", {});
  // When the free space cannot be read the answer is 500, not 413, because a lack of room was not
  // established.
  EXPECT_EQ(resp.status, 500);
  EXPECT_THAT(resp.body,
              HasSubstr("Failed to get if persistence mechanism has enough space, err: "));
}

TEST(ArchiverPersistence, HasSpaceAndSettings) {
  Settings s;
  s.disk_consumption_size_limit = 10ull << 30;
  Archiver a(s);
  a.disk->usage = {
      .available = 5ull << 30, .total = 14ull << 30, .free = 5ull << 30};  // 9 GiB used
  // 14 GiB total less 5 GiB free is 9 GiB used. Adding 2 GiB makes 11, above the limit of 10,
  // although 5 GiB are available; adding 512 MiB makes 9.5 and passes.
  EXPECT_FALSE(*a.layer->HasSpace(2ll << 30)) << "the limit holds though the volume has room";
  EXPECT_TRUE(*a.layer->HasSpace(int64_t{512} << 20));
  a.disk->usage.available = 100;
  // A hundred bytes more stay well under the consumption limit, so this refusal comes from the
  // strict comparison with the available space.
  EXPECT_FALSE(*a.layer->HasSpace(100));

  fq::test::CaptureLogger log;
  runtime::Vars vars;
  vars.Set("FQ_ARCHIVER_READ_BATCH_SIZE", "lots");
  vars.Set("FQ_ARCHIVER_ENTRY_CHECK_INTERVAL", "90s");
  vars.Set("FQ_ARCHIVER_DISK_CONSUMPTION_SIZE_LIMIT", "10 GB");
  const auto got = ReadSettings(vars, *log.logger);
  // An unreadable value is logged and the default stays in force; it does not stop the other
  // settings from being read.
  EXPECT_EQ(got.read_batch_size, 1000);
  EXPECT_TRUE(log.Has("FQ_ARCHIVER_READ_BATCH_SIZE=\"lots\" is invalid due to err: "));
  EXPECT_EQ(got.entry_check_interval, std::chrono::seconds(90));
  // "GB" is decimal, 10 to the power of 9, unlike the binary 10ull << 30 used for the limit above.
  EXPECT_EQ(got.disk_consumption_size_limit, 10'000'000'000ull);
  EXPECT_EQ(got.dump_folder, "/var/fernquill/archiver");
}

// Covers the life of a staged file: offered, processed, held while its prefixes are unflushed,
// then deleted. Deleting earlier could lose rows that so far exist only in memory.
TEST(ArchiverPersistence, RowsAreReArchivedAndTheFileWaitsForBothPrefixes) {
  Settings s;
  // Ten rows do not divide by three, so the last batch is a short one and its row must not be
  // lost.
  s.read_batch_size = 3;
  Archiver a(s, "%s/", {"Host"});
  // X-FQ-Host says "sender", yet the prefixes expected below are host-1/ and host-2/: they come
  // from the rows, not from the request.
  ASSERT_EQ(
      a.Post(Gzip(ParquetArchive(10)), {{"Content-Encoding", "gzip"}, {"X-FQ-Host", "sender"}})
          .status,
      200);
  ASSERT_EQ(a.Post(ParquetArchive(0), {}).status, 200);
  auto entries = a.layer->GetEntries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& e : *entries) EXPECT_TRUE(a.layer->ProcessEntry(e)) << e;
  ASSERT_EQ(a.Staged().size(), 1u) << "the file of no rows is deleted at once";
  const auto waiting = a.layer->Waiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.begin()->second, (std::set<std::string>{"host-1/", "host-2/"}));
  EXPECT_TRUE(a.layer->GetEntries()->empty()) << "a file waiting for flushes is not offered again";

  // Plays the destination's report that a prefix has been flushed. The scope matches the
  // integration name "cold" given to the layer.
  auto flushed = [&](std::string prefix) {
    model::EventData e;
    e.Type = std::string(model::kArchiveFileFlushedEvent);
    e.Scope = "cold";
    e.Payload = std::move(prefix);
    a.layer->ProcessEvent(e);
  };
  // The file never fed host-3/, so this event must change nothing; after host-2/ it still waits
  // for host-1/. Only the last outstanding prefix deletes it.
  flushed("host-3/");
  flushed("host-2/");
  EXPECT_EQ(a.Staged().size(), 1u);
  flushed("host-1/");
  EXPECT_TRUE(a.Staged().empty());

  // The pairs' last flush goes to the local destination below each prefix.
  for (auto& [prefix, pair] : *a.layer->pairs()) ASSERT_TRUE(pair.Reporter->Stop(Background()));
  // Stopped after the reporters, whose final flush goes into this destination; stopping it earlier
  // would leave that data without a taker.
  ASSERT_TRUE(a.dest->Stop(Background()));
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(a.dir.path()) / "out")) {
    // Names beginning with an underscore are left out of the count, which is about the archives
    // themselves.
    if (!e.is_regular_file() || e.path().filename().string()[0] == '_') continue;
    ++files;
    const std::string rel = fs::relative(e.path(), fs::path(a.dir.path()) / "out").string();
    EXPECT_TRUE(rel.starts_with("host-1/") || rel.starts_with("host-2/")) << rel;
    const std::string lines = testing::Inner(fq::test::ReadFile(e.path().string()), "gzip");
    // Ten rows split evenly by host, one newline per row. Together with the file count of 2 this
    // shows that no row was lost or written twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5) << rel;
  }
  EXPECT_EQ(files, 2);
}

TEST(ArchiverPersistence, UndecodableFilesGoToQuarantine) {
  Archiver a;
  // The handler stores any body it has room for; whether it is Parquet shows only when the entry
  // is processed.
  ASSERT_EQ(a.Post("not parquet at all", {}).status, 200);
  std::ofstream(fs::path(a.layer->dump_folder()) / "notes.txt") << "ignored";
  // A failed file stays on offer until it has failed kMaxDecodeFailures times, so every round
  // still sees exactly one entry, and notes.txt is never among them. The last failure moves the
  // file away.
  for (int round = 0; round < kMaxDecodeFailures; ++round) {
    auto entries = a.layer->GetEntries();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u) << round;
    auto done = a.layer->ProcessEntry(entries->at(0));
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().message(),
                HasSubstr("failed to start decoder for disk persistence layer"));
  }
  EXPECT_TRUE(a.layer->GetEntries()->empty());
  // The distance from the first entry to the end iterator is the number of entries, here the one
  // bad file.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(a.layer->dump_folder()) / "quarantine"),
                          fs::directory_iterator()),
            1);
  EXPECT_TRUE(a.run.run.log.Has("that cannot be decoded to"));
  auto h = a.layer->Health();
  EXPECT_EQ(h.Metrics["file_count"].AsInt64(), 2) << "the text file and the quarantine folder";
  EXPECT_EQ(h.Metrics["health_error"].AsText().value_or(""), "<nil>");
}

TEST(ArchiverEndToEnd, TheClientPostsAndTheEntryCheckReArchives) {
  Archiver a;
  net::HttpServer server({.address = "127.0.0.1"});
  // Registered before the server starts, so the route exists when the first request arrives.
  a.handler->Register(server);
  ASSERT_TRUE(server.Start());
  auto client = NewClient(a.rt, "Localstorage", "cold", {.token = kToken, .base = {}});
  model::ArchiveData archive;
  const std::string bytes = ParquetArchive(6);
  archive.RawData.assign(bytes.begin(), bytes.end());
  auto sent =
      client->FlushToHandler(Background(), {archive}, "p", "cold", "LocalStorage", server.URL());
  ASSERT_TRUE(sent) << sent.error().message();
  auto wrong = NewClient(a.rt, "Localstorage", "cold", {.token = "guess", .base = {}});
  auto refused =
      wrong->FlushToHandler(Background(), {archive}, "p", "cold", "LocalStorage", server.URL());
  ASSERT_FALSE(refused);
  // 401 is not retried and its status ends up in the error text. The refused post stages nothing,
  // hence one file below.
  EXPECT_THAT(refused.error().message(), HasSubstr("401"));
  ASSERT_EQ(a.Staged().size(), 1u);

  EntryLoop loop(a.rt, a.layer, std::chrono::seconds(60));
  // The loop is started before the clock is advanced, since its interval is measured on that
  // scripted clock and an earlier step would not count towards it.
  ASSERT_TRUE(loop.Start(Background()));
  a.run.run.clock.Advance(std::chrono::seconds(60));
  // The round runs on the loop's task: wait for its outcome, generously.
  test::Eventually([&] { return !a.layer->Waiting().empty(); }, std::chrono::seconds(30));
  ASSERT_TRUE(loop.Stop(Background()));
  EXPECT_EQ(a.layer->Waiting().size(), 1u);
  server.Stop(std::chrono::seconds(1));
}

ArchiverSetup ArchiverSetupOf(std::shared_ptr<Configuration> conf, const WriterView& rt,
                              const runtime::Vars& vars) {
  ArchiverSetup a;
  a.conf = std::move(conf);
  a.rt = rt;
  // Kept as a pointer: `vars` must outlive the setup and whatever is built from it.
  a.vars = &vars;
  return a;
}

// The view points into `run` for its clock, so `run` must outlive any pusher made with it. `mode`
// separates the archiver from a sender.
output::StreamerView OutputRuntime(testing::ArchiveRun& run, std::string mode) {
  output::StreamerView rt;
  rt.logger = run.run.log.logger;
  rt.tag = "prod";
  rt.host_name = "host-1";
  rt.agent_mode = std::move(mode);
  rt.clock = &run.run.clock;
  return rt;
}

TEST(ArchiverPushers, SendersPostAndTheArchiverReArchives) {
  testing::ArchiveRun run;
  const WriterView rt = run.View(1 << 20, std::chrono::hours(1));
  fq::test::TempDir dir;
  runtime::Vars vars;
  vars.Set("FQ_ARCHIVER_DUMP_FOLDER", (fs::path(dir.path()) / "staging").string());
  vars.Set("FQ_ARCHIVER_TOKEN", kToken);
  net::HttpServer server({.address = "127.0.0.1"});
  auto conf = std::make_shared<Configuration>();
  // A configuration with a Router serves as the archiver and one with an Endpoint as a sender. The
  // pusher adds its route to this server, so the server starts only after the pusher has.
  conf->Router = &server;
  conf->PathPrefixFormat = "by-host/%s/";
  conf->PathPrefixOrder = {"Host"};
  auto archiver = test::Started(local::NewPusher(
      OutputRuntime(run, "archiver"), *model::NewFeaturesV3("archive"), "cold", "prod",
      (fs::path(dir.path()) / "out").string(), {}, ArchiverSetupOf(conf, rt, vars)));
  ASSERT_TRUE(archiver) << archiver.error().message();
  ASSERT_TRUE(server.Start());

  // A sender whose archives the archiver could not read is refused, naming the settings.
  auto sender_conf = std::make_shared<Configuration>();
  sender_conf->Endpoint = server.URL();
  sender_conf->Token = kToken;
  // The default pusher settings do not use Parquet, the only encoding accepted here, so this fails
  // at start and not later with archives piling up undecoded.
  auto unreadable = test::Started(local::NewPusher(
      OutputRuntime(run, "standalone"), *model::NewFeaturesV3("archive"), "cold", "prod",
      (fs::path(dir.path()) / "unused").string(), {}, ArchiverSetupOf(sender_conf, rt, vars)));
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(),
              HasSubstr("failed to initialize archiver configuration"));
  EXPECT_THAT(unreadable.error().message(), HasSubstr("encoding must be \"parquet\""));

  local::PusherConf parquet{.Compression = "snappy",
                            .Encoding = "parquet",
                            .UseNativeCompression = true,
                            .DisableMetadataIngestion = false};
  auto sender = test::Started(local::NewPusher(
      OutputRuntime(run, "standalone"), *model::NewFeaturesV3("archive"), "cold", "prod",
      (fs::path(dir.path()) / "unused").string(), parquet, ArchiverSetupOf(sender_conf, rt, vars)));
  ASSERT_TRUE(sender) << sender.error().message();
  model::Observations batch;
  auto g = std::make_shared<model::ObservationGroup>();
  auto o = std::make_shared<model::Observation>();
  o->IsArchive = true;
  const std::string bytes = ParquetArchive(8);
  o->Bytes.assign(bytes.begin(), bytes.end());
  g->Observations.push_back(o);
  batch.Groups.push_back(g);
  // The clock is advanced right after the push, and the round it triggers must find the file
  // staged, so the push has to be complete when BatchPush returns.
  batch.PushOptions.SyncMode = true;
  ASSERT_TRUE((*sender)->BatchPush(batch));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "unused")) << "sent to the archiver, not stored";

  run.run.clock.Advance(kDefaultEntryCheckInterval);
  // The archiver's pusher put its layer into the shared `conf`, which is how the test can watch
  // it.
  test::Eventually([&] { return !conf->PersistenceLayer->Waiting().empty(); },
                   std::chrono::seconds(30));
  ASSERT_EQ(conf->PersistenceLayer->Waiting().size(), 1u);
  // Stopping the archiver flushes its pairs through its own queue before that stops.
  ASSERT_TRUE((*archiver)->Stop(Background()));
  std::set<std::string> folders;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(dir.path()) / "out")) {
    // Takes the last folder of each path, so out/by-host/host-1/ gives "host-1". A file anywhere
    // else would add a name and break the exact comparison below.
    if (e.is_regular_file()) folders.insert(e.path().parent_path().filename().string());
  }
  EXPECT_EQ(folders, (std::set<std::string>{"host-1", "host-2"}));
  EXPECT_TRUE((*sender)->Stop(Background()));
  server.Stop(std::chrono::seconds(1));
}

}  // namespace
}  // namespace fq::archive::archiver
