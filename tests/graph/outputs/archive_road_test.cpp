// The archive road end to end: a v3 document file_input -> localstorage_output, through the archive
// buffer the flow puts in front of the output, with the real file discovery and tailer on a
// FakeClock. Lines appended to the watched file are in an archive below the mounted path once its
// flush interval passed: gzip JSON lines with their metadata beside them, or a Parquet file the
// Parquet reader reads back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/aws/s3rver.h"
#include "fq/codec/gzip.h"
#include "fq/codec/parquet/reader.h"
#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/outputs/archive/node_types.h"
#include "fq/graph/processors/archive_buffer/archive_buffer.h"
#include "fq/stores/aws/s3/client.h"
#include "graph/inputs_fakes.h"
#include "graph/stand_in.h"
#include "support/capture_logger.h"
#include "support/graph_run.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::graph {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The archives and metadata files below `dir`, as a reader of the archive finds them: the
// spool folder of the archives still being written is not among them.
std::vector<std::filesystem::path> FilesBelow(const std::string& dir) {
  // A folder that does not exist yet sets `ec` at construction, so the loop body never runs and
  // the result is empty. Callers use that to poll for archives before the output has made the
  // folder.
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The recursion has to be switched off while the iterator still stands on the spool folder,
    // because the following increment would otherwise descend into it and count half-written
    // archives.
    if (it->is_directory() && it->path().filename() == ".fernquill-partial") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(it->path());
  }
  // Directory iteration has no defined order, so the paths are sorted to make the result
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Binary mode keeps gzip and Parquet bytes unchanged. A file that cannot be opened reads as an
// empty string, which then fails in the caller's checks on the content.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the processed-lines counter that the named node reports to the health manager. It gives -1
// while the node has no reporter, or the metric is absent or not a number, so a loop waiting for
// `< 3` keeps going in those cases too.
double Processed(model::testing::RecordingHealthManager& health, const std::string& name) {
  auto reporters = health.Reporters();
  auto it = reporters.find(name);
  if (it == reporters.end()) return -1;
  const fq::Health h = it->second->Health();
  const Value* v = h.Metrics.Find("num_logs_processed_count");
  return v && v->AsFloat64() ? *v->AsFloat64() : -1;
}

// One encoding to run the test with. `output_settings` is pasted straight after "flush_interval:
// 1m" in the YAML, so it is either empty or starts with ", ". `suffix` is the expected file ending
// without its leading dot, and it also picks how the test decodes the archive.
struct Road {
  std::string output_settings;  // the output node's own keys
  std::string suffix;
};

class ArchiveRoad : public ::testing::TestWithParam<Road> {};

// file_input -> `output` (a flow node line's keys after "name: out, "), started, with three
// lines appended to the watched file and taken in by the archive buffer, whose flush interval (1
// minute) has not passed yet.
struct StartedRoad {
  // Member order matters in this struct: `log_file` is built from `dir`, and `registry` from
  // `catalogue`. `flow` is declared after them, so it is destroyed before the clock, folder and
  // registry it was made with.
  testing::InputsRun r;
  test::TempDir dir{"archive-road"};
  std::string log_file = dir.Path("app.log");
  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  std::unique_ptr<test::GraphRun> flow;
  // A deadline in real time, counted from the construction of the struct. The fake clock moves
  // only when told to, so it could not end a wait that hangs.
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + 20s;

  // The ASSERT macros return from this function alone, so a caller has to wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well. Otherwise it would go on with a `flow` that may be
  // null.
  void Start(const std::string& output) {
    r.run.settings.SourceDiscoveryInterval = 1s;
    // Brings the fake clock level with the system clock, whatever time it started at. The watched
    // file is a real one, and its timestamps come from the system.
    r.run.clock.Advance(std::chrono::system_clock::now() - r.run.clock.Now());
    // The file exists but is empty when the flow starts. The lines are appended after its
    // discovery, so they arrive through the tailer as new content.
    test::WriteFile(log_file, "");
    ASSERT_TRUE(registry.Add(inputs::FileInputNodeType()));
    ASSERT_TRUE(registry.Add(processors::ArchiveBufferNodeType()));
    ASSERT_TRUE(registry.Add(outputs::ArchiveOutputNodeTypes()));
    // A processor made from nothing but the node's name takes the place of the incoming-stats
    // type, which is registered here although the YAML below does not mention it.
    auto pass = [](const FlowServices&,
                   const config::v3::Node& n) -> Result<std::shared_ptr<processors::Processor>> {
      return std::make_shared<testing::FuncProcessor>(n.Name);
    };
    ASSERT_TRUE(registry.Add(
        testing::StandIn(std::string(executionflow::kIncomingStatsType), Kind::kProcessor, pass)));

    auto cfg = config::v3::Unmarshal(
        "nodes:\n"
        "  - {name: files, type: file_input, path: '" +
        dir.Path("*.log") +
        "'}\n"
        "  - {name: out, " +
        output +
        "}\n"
        "links:\n"
        "  - {from: files, to: out}\n");
    ASSERT_TRUE(cfg) << cfg.error().message();

    auto made = test::GraphRun::Create(r.run, r.factory, *cfg, registry, catalogue,
                                       {.events = r.events, .tag = "prod"});
    ASSERT_TRUE(made) << made.error().message();
    flow = std::move(*made);
    auto& g = flow->graph();
    // The document names just "files" and "out". The buffer node is put in by the flow and named
    // after its output, and that name is the key under which `Processed` finds its counter.
    ASSERT_TRUE(g.Nodes().contains("out-archive-buffer"));
    ASSERT_TRUE(g.Start(Background()));

    auto& clock = r.run.clock;
    // The watcher lists the folder at its next tick.
    ASSERT_TRUE(clock.WaitForArmed(3));
    // Each round first waits 50 ms of real time for the discovery event and moves the fake clock
    // by one second if it has not come. Since the wait is in the condition, no further second is
    // added once the event is there.
    for (int i = 0; i < 40 && !r.events->Wait(1, 50ms); ++i) clock.Advance(1s);
    ASSERT_TRUE(r.events->Wait(1)) << "app.log found";
    // The temporary stream is closed at the end of this statement, which flushes the three lines
    // to the file together. The angle brackets in the first line let the tests see whether the
    // JSON encoder escapes them.
    std::ofstream(log_file, std::ios::binary | std::ios::app) << "one <1>\ntwo\nthree\n";
    // The tailer reads at its next trigger; the buffer's interval (1 minute) is not reached here.
    for (int advanced = 0; Processed(*r.run.health, "out-archive-buffer") < 3 &&
                           std::chrono::steady_clock::now() < until;) {
      // At most 30 fake seconds are spent here, half of the buffer's one-minute interval. After
      // that the loop just sleeps in real time and gives the worker threads a chance to catch up
      // until the deadline.
      if (advanced < 30) {
        clock.Advance(1s);
        ++advanced;
      }
      std::this_thread::sleep_for(10ms);
    }
    // An exact match, so a node without a reporter (-1) fails as well as a line that was counted
    // twice.
    ASSERT_EQ(Processed(*r.run.health, "out-archive-buffer"), 3) << "the lines reached the buffer";
  }
};

TEST_P(ArchiveRoad, AppendedLinesAreArchivedBelowTheMountedPath) {
  StartedRoad road;
  const std::string mounted = road.dir.Path("archive");
  // The parameter's settings follow the flush interval directly. For Parquet the node line ends in
  // "flush_interval: 1m, encoding: parquet, compression: snappy, use_native_compression: true".
  ASSERT_NO_FATAL_FAILURE(road.Start("type: localstorage_output, mounted_path: '" + mounted +
                                     "', flush_interval: 1m" + GetParam().output_settings));
  auto& clock = road.r.run.clock;
  auto& flow = road.flow;
  const auto until = road.until;
  const std::string& log_file = road.log_file;
  // `FilesBelow` leaves out the spool folder, so this holds even though an archive has already
  // been begun there.
  EXPECT_TRUE(FilesBelow(mounted).empty()) << "held until the flush interval passes";
  const std::string spool = mounted + "/.fernquill-partial";
  // This overload of `is_empty` throws when the path does not exist, so the line also requires
  // that the spool folder has been created.
  EXPECT_FALSE(std::filesystem::is_empty(spool)) << "the archive being written";

  // The interval passes: the archive is written by the output's worker.
  clock.Advance(1min);
  std::vector<std::filesystem::path> files;
  // The fake minute is over at once, but the output's worker needs real time to write. The loop
  // therefore polls until both the archive and its metadata are visible, with 20 seconds added to
  // the deadline of the start.
  while (files.size() < 2 && std::chrono::steady_clock::now() < until + 20s) {
    files = FilesBelow(mounted);
    if (files.size() < 2) std::this_thread::sleep_for(10ms);
  }
  // `files` was collected before the stop, so what is checked below was written because the
  // interval passed and not because the flow was shutting down.
  ASSERT_TRUE(flow->Stop());

  ASSERT_EQ(files.size(), 2u) << "the archive and its metadata";
  // Renamed into place; a Parquet writer has begun its next file ("PAR1") at once.
  size_t partial = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(spool)) ++partial;
  EXPECT_EQ(partial, GetParam().suffix.starts_with("parquet") ? 1u : 0u);
  // Where the metadata file sorts depends on the first character of the archive's name, since "_"
  // comes after digits and capitals but before small letters. The prefix decides instead of the
  // position.
  const auto& meta = files[0].filename().string().starts_with("_") ? files[0] : files[1];
  // `meta` is a reference to an element of `files`, so comparing addresses tells which of the two
  // it is. Copying it into a value would make this comparison false every time.
  const auto& data = &meta == &files[0] ? files[1] : files[0];
  // Both suffixes have two extensions, so `stem` is applied twice: "abc.log.gz" becomes "abc.log",
  // then "abc", and the expected metadata name is "_abc.info.json".
  EXPECT_EQ(meta.filename().string(), "_" + data.stem().stem().string() + ".info.json");
  EXPECT_THAT(data.filename().string(), ::testing::EndsWith("." + GetParam().suffix));
  // <year>/<month>/<day>/<hour>/<tag>/<host>/
  const auto rel = std::filesystem::relative(data.parent_path(), mounted);
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  ASSERT_EQ(parts.size(), 6u) << rel;
  EXPECT_EQ(parts[4], "prod");
  // The expected mode is 0640. Masking with `perms::all` (0777) leaves set-uid, set-gid and sticky
  // bits out of the comparison.
  EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);

  const std::string bytes = ReadAll(data);
  std::vector<std::string> raws;
  if (GetParam().suffix == "log.gz") {
    auto reader = codec::GzipReader::Open(bytes);
    ASSERT_TRUE(reader) << reader.error().message();
    auto text = reader->ReadAll(1 << 20);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_THAT(*text, HasSubstr("\"raw\":\"one \\u003c1\\u003e\""));
    std::string_view rest = *text;
    // Splits the text at newlines. A last line without a newline would still be taken whole, and a
    // final newline adds no empty entry because the loop ends once `rest` is empty.
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      raws.emplace_back(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    EXPECT_EQ(raws.size(), 3u);
  } else {
    auto reader = codec::parquet::FileReader::Open(data.string(), bytes);
    ASSERT_TRUE(reader) << reader.error().message();
    auto raw = (*reader)->FieldIndex("raw");
    ASSERT_TRUE(raw);
    // Just the "raw" column is requested, so it is at index 0 of each row whatever its index in
    // the file. Asking for 10 rows leaves room for surplus rows to show up in the comparison
    // below.
    auto rows = (*reader)->ReadRows({*raw}, 10);
    ASSERT_TRUE(rows) << rows.error().message();
    for (const auto& row : *rows) raws.push_back(row[0].bytes);
    // Parquet holds the line as it was written, without the JSON escapes, and the rows keep the
    // order of the watched file.
    EXPECT_THAT(raws, ElementsAre("one <1>", "two", "three"));
  }
  // The metadata has to name the watched file's path, which links the archive to its source.
  EXPECT_THAT(ReadAll(meta), HasSubstr(log_file));
}

INSTANTIATE_TEST_SUITE_P(Encodings, ArchiveRoad,
                         ::testing::Values(Road{"", "log.gz"},
                                           Road{", encoding: parquet, compression: snappy, "
                                                "use_native_compression: true",
                                                "parquet.snappy"}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so the suffixes with their dots cannot serve as names
                           // themselves.
                           return info.param.suffix == "log.gz" ? std::string("JsonGzip")
                                                                : std::string("Parquet");
                         });


// The same road into s3rver: the archive and its metadata are objects under
// "<year>/<month>/<day>/<hour>/<tag>/<host>/", read back and gunzipped. `output` is the output
// node's settings but its endpoint.
void ObjectsReadBackAndGunzipped(test::aws::S3rver& server, const std::string& output) {
  StartedRoad road;
  ASSERT_NO_FATAL_FAILURE(road.Start(output + ", endpoint: '" + server.URL() +
                                     "', bucket: archives, s3_force_path_style: true, "
                                     "disable_ssl: true, flush_interval: 1m"));

  // Declared before the client so that the logger handed to its session is destroyed after it.
  test::CaptureLogger log;
  auto s3 = stores::aws::s3::Client::NewClient(
      {stores::aws::s3::WithSessionSettings(server.Session(log.logger))});
  ASSERT_TRUE(s3) << s3.error().message();
  // A listing that fails counts as an empty one, so a passing error during the polling below leads
  // to another try and does not end the test.
  auto list = [&] {
    auto listed = (*s3)->ListObjects(Background(), "archives", "");
    return listed ? *listed : decltype(listed)::value_type{};
  };
  EXPECT_TRUE(list().empty()) << "held until the flush interval passes";

  road.r.run.clock.Advance(1min);
  auto objects = list();
  while (objects.size() < 2 && std::chrono::steady_clock::now() < road.until + 20s) {
    std::this_thread::sleep_for(20ms);
    objects = list();
  }
  ASSERT_TRUE(road.flow->Stop());
  ASSERT_EQ(objects.size(), 2u) << "the archive and its metadata";

  std::string data, meta;
  // The conditional yields a reference to one of the two strings, so each object's name is stored
  // by its ending. The checks that follow reject a pair that is not one archive and its metadata.
  for (const auto& o : objects) (o.FileName.ends_with(".info.json") ? meta : data) = o.FileName;
  ASSERT_THAT(data, ::testing::EndsWith(".log.gz"));
  // <year>/<month>/<day>/<hour>/<tag>/<host>/<id>.log.gz and .../_<id>.info.json beside it.
  const size_t slash = data.rfind('/');
  // For "a/b/xyz.log.gz" the last slash is at 3 and the size is 14, so the id has 14 - 3 - 1 - 7 =
  // 3 characters: "xyz".
  const std::string id = data.substr(slash + 1, data.size() - slash - 1 - std::string(".log.gz").size());
  EXPECT_EQ(meta, data.substr(0, slash + 1) + "_" + id + ".info.json");
  std::vector<std::string> parts;
  for (std::string_view rest = data; !rest.empty();) {
    const size_t at = rest.find('/');
    parts.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
  }
  // Seven parts here against six in the local test, because the object's own name is split along
  // with its six folders. The tag stays at index 4.
  ASSERT_EQ(parts.size(), 7u) << data;
  EXPECT_EQ(parts[4], "prod");

  auto body = (*s3)->DownloadObject(Background(), "archives", data);
  ASSERT_TRUE(body) << body.error().message();
  auto reader = codec::GzipReader::Open(*body);
  ASSERT_TRUE(reader) << reader.error().message();
  auto text = reader->ReadAll(1 << 20);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_THAT(*text, HasSubstr("\"raw\":\"one \\u003c1\\u003e\""));
  // Counting newlines counts records, provided that the last one is terminated too. Text lacking
  // the final newline would give 2.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3);
  auto info = (*s3)->DownloadObject(Background(), "archives", meta);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_THAT(*info, HasSubstr(road.log_file));
}

TEST(ArchiveRoadToS3, MinioOutputObjectsReadBackAndGunzipped) {
  FQ_REQUIRE_PEER(std::string(test::aws::S3rver::Installed() ? "s3rver" : ""),
                  "the s3rver package");
  test::aws::S3rver server;
  // The bucket has to match the one `ObjectsReadBackAndGunzipped` writes to and lists.
  ASSERT_TRUE(server.Start({"archives"}));
  // The server's one key constant serves as both the access key and the secret key.
  ObjectsReadBackAndGunzipped(server, std::string("type: minio_output, access_key: ") +
                                          test::aws::kS3rverKey +
                                          ", secret_key: " + test::aws::kS3rverKey);
}

// "s3_output" with `endpoint` set talks to that S3-compatible store instead of AWS.
TEST(ArchiveRoadToS3, S3OutputWithAnEndpointObjectsReadBackAndGunzipped) {
  FQ_REQUIRE_PEER(std::string(test::aws::S3rver::Installed() ? "s3rver" : ""),
                  "the s3rver package");
  test::aws::S3rver server;
  ASSERT_TRUE(server.Start({"archives"}));
  // This output type has its own names for the credentials and takes a region as well. The
  // path-style and SSL settings are the shared ones added by the helper.
  ObjectsReadBackAndGunzipped(server, std::string("type: s3_output, region: us-east-1, "
                                                  "aws_key_id: ") +
                                          test::aws::kS3rverKey +
                                          ", aws_sec_key: " + test::aws::kS3rverKey);
}

}  // namespace
}  // namespace fq::graph
