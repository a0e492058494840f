// Direct archive uploads: key prefixes and suffixes, the local folder (layout, confinement,
// modes), the S3 variant against a recording repository and against s3rver, and the Azure Blob
// variant against azurite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "archive/fixtures.h"
#include "fakes/aws/s3rver.h"
#include "fakes/azure/azurite.h"
#include "fq/archive/azblob/upload.h"
#include "fq/archive/keys.h"
#include "fq/archive/local/upload.h"
#include "fq/archive/paths.h"
#include "fq/archive/payload.h"
#include "fq/archive/s3/upload.h"
#include "fq/archive/writer.h"
#include "fq/stores/aws/s3/client.h"
#include "stores/aws_support.h"
#include "support/capture_logger.h"
#include "support/peers.h"
#include "support/small_fs.h"
#include "support/temp_dir.h"

namespace fq::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// tm counts years from 1900 and months from 0, so 2024 and 5 become 124 and 4. timegm reads the
// fields as UTC, where mktime would shift the hour by the machine's time zone and break the
// expected keys.
WallTime At(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A file that cannot be opened reads as "", the same as an empty one, so a check against expected
// content also covers a missing file.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The view's length is used and no terminating zero is added, so "first" counts as 5 bytes in the
// totals checked below.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RawDataFile stays empty, which makes this an archive held in memory. Empty metadata means that
// no metadata object is stored beside it.
model::ArchiveData Archive(std::string_view data, std::string_view metadata = "",
                           std::string_view prefix = "", int lines = 1) {
  model::ArchiveData a;
  a.RawData = Bytes(data);
  a.Metadata = Bytes(metadata);
  a.PathPrefix = std::string(prefix);
  a.LineCount = lines;
  return a;
}

// A real JSON+gzip archive of three records with its metadata.
model::ArchiveData RealArchive(Clock& clock) {
  // This helper returns a value, so it checks with EXPECT: the ASSERT macros work only in
  // functions returning void.
  fq::test::CaptureLogger log;
  WriterConfig c;
  c.InitSize = 4096;
  c.HasMetadata = true;
  // The writer gets a pointer to the caller's clock, which therefore has to outlive it.
  c.clock = &clock;
  auto w = NewLogEncodeCompressBinaryWriter(log.logger, std::move(c));
  EXPECT_TRUE(w);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*w)->WritePayload(testing::FullRecord(i), 10));
  auto batch = (*w)->GetDataAsObservationsAndReset();
  EXPECT_TRUE(batch && *batch);
  model::ArchiveData a;
  const auto& o = *(**batch).Groups.at(0)->Observations.at(0);
  // The three records leave the writer as a single observation whose Bytes are the whole gzip
  // archive. LineCount is set by hand and has to match the loop above.
  a.RawData = o.Bytes;
  a.Metadata = o.Metadata;
  a.LineCount = 3;
  return a;
}

// With an empty template the mode picks the layout: standalone adds the host below the tag, while
// archiver and compactor stop at the tag. A given template is used as it stands, without tag or
// host.
TEST(KeyPrefix, TemplatesModesAndMinutes) {
  // Minute 47 is no multiple of the steps tried, so rounding shows: 47 / 15 is 3 and gives 45, and
  // 47 / 10 is 4 and gives 40. With a step of 5, minute 3 becomes a plain "0", not "00".
  const WallTime t = At(2024, 5, 6, 7, 47);
  const struct {
    const char* name;
    std::string_view mode, prefix;
    WallTime now;
    std::string want;
  } cases[] = {
      {"no template", "standalone", "", t, "2024/05/06/07/prod/web-1/"},
      {"no template, archiver", "archiver", "", t, "2024/05/06/07/prod/"},
      {"no template, compactor", "compactor", "", t, "2024/05/06/07/prod/"},
      {"every placeholder", "standalone", "{YEAR}-{MONTH}-{DAY}/{HOUR}/{YEAR}/", t,
       "2024-05-06/07/2024/"},
      {"minute rounded down", "standalone", "m={MINUTE:15}/", t, "m=45/"},
      {"unpadded", "standalone", "m={MINUTE:5}", At(2024, 5, 6, 7, 3), "m=0"},
      {"repeats of the first token only", "standalone", "{MINUTE:10}/{MINUTE:10}/{MINUTE:15}", t,
       "40/40/{MINUTE:15}"},
      {"a step of 0 leaves the minute", "standalone", "{MINUTE:0}/", t, "47/"},
      {"a step too large to read", "standalone", "{MINUTE:99999999999999999999}/", t, "47/"},
      {"not a token", "standalone", "{MINUTE:x}/{MINUTE:}/", t, "{MINUTE:x}/{MINUTE:}/"},
      {"nothing added to a template", "archiver", "{YEAR}/x", t, "2024/x"},
  };
  // The first minute token sets the step, and just its exact repeats are replaced: after
  // {MINUTE:10}, a {MINUTE:15} stays as text. A step of 0, or one with too many digits to read,
  // yields the unrounded minute 47.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetKeyPrefix(c.mode, c.prefix, "prod", "web-1", c.now), c.want);
  }
  // The parts are joined without a separator, so a prefix has to bring its own trailing slash. The
  // leading "_" sets a metadata key apart from the archive of the same UUID.
  EXPECT_EQ(ArchiveKey("p/", "u", "log.gz"), "p/u.log.gz");
  EXPECT_EQ(MetadataKey("p/", "u"), "p/_u.info.json");
}

// The json encoding is named "log", gzip and zstd are shortened to "gz" and "zst", and snappy
// keeps its name. "uncompressed" adds no second part at all.
TEST(KeyPrefix, Suffixes) {
  const struct {
    std::string_view encoding, compression, want;
  } cases[] = {
      {"json", "gzip", "log.gz"},
      {"json", "zstd", "log.zst"},
      {"parquet", "snappy", "parquet.snappy"},
      {"parquet", "uncompressed", "parquet"},
      {"avro", "gzip", "avro.gz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrepareSuffix(c.encoding, c.compression), c.want)
        << c.encoding << "/" << c.compression;
  }
}

// Every test gets its own folder and a clock fixed at 07:47, so the hour part of the default
// layout is known in advance.
class LocalUpload : public ::testing::Test {
 protected:
  fq::test::TempDir dir_;
  // Declared before rt_, which stores this clock's address.
  FakeClock clock_{At(2024, 5, 6, 7, 47)};
  UploadRuntime rt_{.agent_mode = "standalone", .clock = &clock_, .logger = nullptr};
  // The mount is a folder below the temporary one, not the temporary one itself. That leaves room
  // beside it for staged files and for checks that nothing was written outside.
  fs::path Mount() const { return fs::path(dir_.path()) / "mnt"; }
  // Lists the regular files relative to the mount. A mount that was not created gives an empty
  // list, and the sort is needed because directory iteration has no fixed order.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> out;
    if (!fs::exists(Mount())) return out;
    for (const auto& e : fs::recursive_directory_iterator(Mount())) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), Mount()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LocalUpload, LayoutMetadataAndModes) {
  // The umask belongs to the whole process and masks the modes of new files and folders. Fixing it
  // at 022 leaves 0640 and 0750 as they are, whatever the runner had set. It is restored before
  // the first ASSERT, which could otherwise return early and leave it changed.
  const mode_t old = ::umask(022);
  auto done = local::PostArchivesDirectly(Background(), rt_,
                                          {Archive("first", "{\"m\":1}"), Archive("second")},
                                          "prod", "web-1", "log.gz", Mount().string());
  ::umask(old);
  ASSERT_TRUE(done.result) << done.result.error().message();
  const auto files = Files();
  // Two archives and one metadata file, since the second archive has no metadata.
  ASSERT_EQ(files.size(), 3u);
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
  int archives = 0, metadata = 0;
  for (const auto& f : files) {
    EXPECT_THAT(f.string(),
                MatchesRegex("2024/05/06/07/prod/web-1/_?" + uuid + "\\.(log\\.gz|info\\.json)"));
    const std::string content = Slurp(Mount() / f);
    // The leading "_" of the name is what marks a metadata file here.
    if (f.filename().string()[0] == '_') {
      ++metadata;
      EXPECT_EQ(content, "{\"m\":1}");
    } else {
      ++archives;
    }
    struct stat st {};
    ASSERT_EQ(::stat((Mount() / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << f;
  }
  EXPECT_EQ(archives, 2);
  EXPECT_EQ(metadata, 1);
  struct stat st {};
  ASSERT_EQ(::stat((Mount() / "2024/05/06/07/prod").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // "first" is 5 bytes, "second" 6 and the metadata 7, 18 in all. The local variant counts
  // metadata in NumRawBytes too, whereas the S3 test below finds it in NumBytes alone.
  EXPECT_EQ(done.stats.NumBytes, 5 + 6 + 7);
  EXPECT_EQ(done.stats.NumRawBytes, done.stats.NumBytes);
  EXPECT_EQ(done.stats.NumLines, 2);
}

// Three ways out of the mount are tried in turn: a record's value, a relative path with "..", and
// symbolic links. Later steps use folders made by earlier ones, so their order matters.
TEST_F(LocalUpload, StaysBelowTheMount) {
  // A record value taken into a path template cannot climb: it is one segment.
  model::ArchiveLogPayload record = testing::FullRecord(0);
  record.LogFields["app"] = "../../../etc";
  const std::string from_record =
      GetArchiveLogPayloadPath(PayloadView(record), {SharedOrderFn("LogFields.app")}, "logs/%s/");
  auto done = local::PostArchivesDirectly(Background(), rt_, {Archive("x", "", from_record)},
                                          "prod", "web-1", "log.gz", Mount().string());
  ASSERT_TRUE(done.result) << done.result.error().message();
  ASSERT_EQ(Files().size(), 1u);
  EXPECT_THAT(Files()[0].string(), HasSubstr("logs/"));

  // A template of the operator's that climbs out is refused, naming the path.
  auto out = local::WriteArchiveFile(Mount().string(), "../outside/a.log.gz", Bytes("x"));
  // The refusal has to come before any folder is made, which the check for "outside" further down
  // confirms.
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().message(), HasSubstr("is not below the mounted path"));
  EXPECT_THAT(out.error().message(), HasSubstr("outside/a.log.gz"));
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "outside"));
  // A leading "/" is joined below the mount.
  ASSERT_TRUE(local::WriteArchiveFile(Mount().string(), "/abs/b.log.gz", Bytes("y")));
  // Joining with fs::path alone would let a path starting with "/" replace the mount. Here
  // "/abs/b.log.gz" must land in mnt/abs instead.
  EXPECT_EQ(Slurp(Mount() / "abs/b.log.gz"), "y");

  // Links inside the mount are not followed, neither for folders nor for the file.
  fs::create_directories(fs::path(dir_.path()) / "elsewhere");
  // The link points to an existing folder, so following it would succeed and put c.log.gz into
  // "elsewhere".
  fs::create_symlink(fs::path(dir_.path()) / "elsewhere", Mount() / "link");
  auto via_folder = local::WriteArchiveFile(Mount().string(), "link/c.log.gz", Bytes("z"));
  ASSERT_FALSE(via_folder);
  EXPECT_THAT(via_folder.error().message(), HasSubstr("cannot be created by localstorage pusher"));
  // This link points to a file that does not exist. Opening it for creation in the usual way would
  // create that target, so the check that "elsewhere" is still empty covers both links.
  fs::create_symlink(fs::path(dir_.path()) / "elsewhere/target", Mount() / "abs/d.log.gz");
  auto via_file = local::WriteArchiveFile(Mount().string(), "abs/d.log.gz", Bytes("z"));
  ASSERT_FALSE(via_file);
  EXPECT_THAT(via_file.error().message(), HasSubstr("failed to create file"));
  EXPECT_TRUE(fs::is_empty(fs::path(dir_.path()) / "elsewhere"));
}

TEST_F(LocalUpload, StagedFilesAreMovedIntoPlace) {
  // The staged file lies beside the mount in the same temporary folder, hence on the same file
  // system, where a rename is possible.
  const fs::path staged = fs::path(dir_.path()) / "staged.avro";
  std::ofstream(staged) << "avro container bytes";
  ::chmod(staged.c_str(), 0600);
  // The inode number is taken before the upload. A rename keeps it, while a copy would get a new
  // one.
  struct stat before {};
  ASSERT_EQ(::stat(staged.c_str(), &before), 0);
  model::ArchiveData from_file;
  from_file.RawDataFile = staged.string();
  from_file.LineCount = 4;
  // The missing file comes first in the batch, so the test also shows that a failure does not keep
  // the next archive from being stored.
  model::ArchiveData gone = from_file;
  gone.RawDataFile = (fs::path(dir_.path()) / "gone.avro").string();
  auto done = local::PostArchivesDirectly(Background(), rt_, {gone, from_file}, "prod", "web-1",
                                          "avro", Mount().string());
  ASSERT_FALSE(done.result);
  EXPECT_THAT(done.result.error().message(),
              HasSubstr("failed to stat archive file " + gone.RawDataFile));
  ASSERT_EQ(Files().size(), 1u) << "the missing file leaves nothing behind";
  EXPECT_EQ(Slurp(Mount() / Files()[0]), "avro container bytes");
  EXPECT_FALSE(fs::exists(staged));
  struct stat after {};
  ASSERT_EQ(::stat((Mount() / Files()[0]).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "renamed on the same file system, not copied";
  // The file was staged with mode 0600 and a rename keeps the mode, so the upload must set 0640
  // itself.
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  // Both archives claim 4 lines, but just the stored one is counted. Its text is 20 bytes long.
  EXPECT_EQ(done.stats.NumLines, 4);
  EXPECT_EQ(done.stats.NumBytes, 20);
}

// An archive is stored with its metadata or not at all: one whose metadata the full disk
// refuses is taken back to its staged file, named as left, and stored whole by the next
// attempt; none of its files stays half written.
TEST_F(LocalUpload, AnArchiveWhoseMetadataCannotBeWrittenIsTakenBackWhole) {
  fq::test::SmallFs disk("localfull", 512 << 10);
  // Where the small file system cannot be set up, the test is skipped rather than failed.
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  const fs::path mount = disk.path() / "mnt";
  // Staged on the same small disk as the mount, so the archive can be moved without room for its
  // data.
  const fs::path staged = disk.path() / "archive.ready";
  std::ofstream(staged) << "complete archive";
  model::ArchiveData a;
  a.RawDataFile = staged.string();
  // The metadata is 64 KiB while the archive is 16 bytes. On the filled disk the archive goes into
  // place first and its metadata then fails, which is the case to be undone.
  a.Metadata = Bytes(std::string(64 << 10, 'm'));
  a.LineCount = 7;
  disk.Fill(16 << 10);
  auto refused =
      local::PostArchivesDirectly(Background(), rt_, {a}, "prod", "web-1", "log", mount.string());
  ASSERT_FALSE(refused.result);
  EXPECT_THAT(refused.result.error().message(), HasSubstr("No space left on device"));
  ASSERT_TRUE(refused.left);
  // left holds positions in the batch, so {0} names the one archive that was passed in. Its lines
  // are not counted as stored.
  EXPECT_EQ(*refused.left, std::vector<size_t>{0});
  EXPECT_EQ(refused.stats.NumLines, 0);
  EXPECT_TRUE(fs::exists(staged)) << "the archive is back where it was staged";
  // Folders made for the key may remain; regular files may not, neither the archive nor a partly
  // written metadata file.
  for (const auto& e : fs::recursive_directory_iterator(mount)) {
    EXPECT_FALSE(e.is_regular_file()) << "left in the mount: " << e.path();
  }
  disk.Unfill();
  // The same ArchiveData is used again unchanged. That works because its RawDataFile path is valid
  // once more after the archive was moved back.
  auto stored =
      local::PostArchivesDirectly(Background(), rt_, {a}, "prod", "web-1", "log", mount.string());
  ASSERT_TRUE(stored.result) << stored.result.error().message();
  EXPECT_EQ(stored.stats.NumLines, 7);
  EXPECT_FALSE(fs::exists(staged));
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(mount)) files += e.is_regular_file();
  // The archive and its metadata file.
  EXPECT_EQ(files, 2);
}

// A staged file on another file system is copied, then removed.
TEST_F(LocalUpload, StagedFilesElsewhereAreCopied) {
  // The mount must exist before it can be examined. Equal device numbers would mean that a rename
  // works, and the copying path would go untested, so the test is skipped then.
  struct stat shm {}, mount {};
  fs::create_directories(Mount());
  if (::stat("/dev/shm", &shm) != 0 || ::stat(Mount().c_str(), &mount) != 0 ||
      shm.st_dev == mount.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // /dev/shm is shared by all processes, so the process id keeps test runs at the same time from
  // using one file.
  const fs::path staged = fs::path("/dev/shm") / ("fq-staged-" + std::to_string(::getpid()));
  std::ofstream(staged) << "gzip member bytes";
  model::ArchiveData from_file;
  from_file.RawDataFile = staged.string();
  from_file.LineCount = 2;
  auto done = local::PostArchivesDirectly(Background(), rt_, {from_file}, "prod", "web-1",
                                          "log.gz", Mount().string());
  ASSERT_TRUE(done.result) << done.result.error().message();
  ASSERT_EQ(Files().size(), 1u);
  EXPECT_EQ(Slurp(Mount() / Files()[0]), "gzip member bytes");
  // A rename cannot cross file systems. After the copy the staged file has to be deleted
  // explicitly, and this checks that it was.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(done.stats.NumBytes, 17);
}

// Keeps what it was asked to upload; refuses the bodies equal to `fail_on`.
class RecordingRepo final : public s3::UploadRepository {
 public:
  Result<void> Stop() override { return {}; }
  // The key is noted before the refusal, so keys counts every attempt while stored holds just the
  // ones that succeeded. A body that cannot be read is kept as "?", which would show up in a
  // comparison.
  Result<void> Upload(const Context&, const stores::aws::uploader::Input& in) override {
    auto body = net::ReadAll(*in.Data);
    std::lock_guard lock(mu_);
    keys.push_back(in.Key);
    if (!fail_on.empty() && body && *body == fail_on) return Error("upload refused");
    stored[in.Key] = body.value_or("?");
    return {};
  }
  std::mutex mu_;
  // Left empty it refuses nothing, so an empty body cannot be refused either.
  std::string fail_on;
  std::vector<std::string> keys;
  std::map<std::string, std::string> stored;
};

// The batch mixes archives in memory with staged files, and good ones with failing ones. The
// counts below hold only if each archive is tried regardless of the failures before it.
TEST(S3Upload, FailuresStopNothingAndStagedFilesStayUntilStored) {
  fq::test::TempDir dir;
  FakeClock clock(At(2024, 5, 6, 7, 47));
  UploadRuntime rt{.agent_mode = "archiver", .clock = &clock, .logger = nullptr};
  const fs::path kept = fs::path(dir.path()) / "kept.avro";
  const fs::path sent = fs::path(dir.path()) / "sent.avro";
  std::ofstream(kept) << "refused";
  std::ofstream(sent) << "stored-file";
  // Only describes a staged file and does not create one. That is how missing comes to name a file
  // that does not exist.
  auto staged = [](const fs::path& p) {
    model::ArchiveData a;
    a.RawDataFile = p.string();
    a.LineCount = 10;
    return a;
  };
  model::ArchiveData missing = staged(fs::path(dir.path()) / "missing.avro");
  RecordingRepo repo;
  repo.fail_on = "refused";  // the second archive and the kept file
  std::vector<model::ArchiveData> batch{Archive("one", "{\"a\":1}", "", 2),
                                        Archive("refused"),
                                        Archive("three", "", "{YEAR}/", 3),
                                        missing,
                                        staged(kept),
                                        staged(sent)};
  auto done =
      s3::PostArchivesDirectly(Background(), rt, batch, "prod", "web-1", "bkt", "log.gz", repo);
  ASSERT_FALSE(done.result);
  const std::string err = done.result.error().message();
  // The refused archive in memory, the missing file and the kept file. All three are gathered into
  // one error.
  EXPECT_THAT(err, HasSubstr("3 errors occurred"));
  EXPECT_THAT(err, HasSubstr("failed to stat archive file " + missing.RawDataFile));
  // Stored archives are "one" with 3 bytes, "three" with 5 and the sent file with 11. NumBytes
  // adds the 7 bytes of metadata, and the lines of failed archives are left out.
  EXPECT_EQ(done.stats.NumRawBytes, 3 + 5 + 11);
  EXPECT_EQ(done.stats.NumBytes, 3 + 5 + 11 + 7);
  EXPECT_EQ(done.stats.NumLines, 2 + 3 + 10);
  EXPECT_TRUE(fs::exists(kept)) << "a file whose upload failed waits for a retry";
  // Once its object is stored, the staged file is removed.
  EXPECT_FALSE(fs::exists(sent));
  // Three archives and the metadata of the first.
  ASSERT_EQ(repo.stored.size(), 4u);
  int with_year = 0;
  for (const auto& [key, body] : repo.stored) {
    // "{YEAR}/" makes "2024/" and the object's UUID, which may itself begin "05"; the default
    // layout is the whole hour's path.
    if (key.starts_with("2024/") && !key.starts_with("2024/05/06/07/")) ++with_year;
    if (body == "{\"a\":1}") {
      EXPECT_THAT(key, MatchesRegex("2024/05/06/07/prod/_.*\\.info\\.json"));
    }
  }
  EXPECT_EQ(with_year, 1);
  // "one" and its metadata, "refused", "three", kept and sent make six. The missing file fails
  // before it reaches the repository.
  EXPECT_EQ(repo.keys.size(), 6u) << "one try each, plus one metadata object";
}

// One server is shared by the tests of this suite, so its pointer and start error are static,
// while the logger is new for each test.
class S3rverUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fq::test::aws::S3rver::Installed()) return;
    server_ = new fq::test::aws::S3rver();
    // The start error is kept rather than asserted here, so that SetUp can report it as a failure
    // of each test.
    if (auto started = server_->Start({"archives"}); !started)
      start_error_ = started.error().message();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Runs before each test and settles whether the server can be used, so Session() may rely on
  // server_ being set.
  void SetUp() override {
    FQ_REQUIRE_PEER(std::string(fq::test::aws::S3rver::Installed() ? "s3rver" : ""),
                    "the s3rver package");
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }
  // ForcePathStyle puts the bucket into the path of the URL. Otherwise it would become part of the
  // host name, which a local endpoint does not resolve. Variables are looked up through FakeEnv()
  // instead of the process environment.
  stores::aws::Settings Session() {
    stores::aws::Settings s;
    model::S3Endpoint ep;
    ep.AccessKeyID = ep.SecretAccessKey = fq::test::aws::kS3rverKey;
    ep.Region = "us-east-1";
    ep.Endpoint = server_->URL();
    s.Endpoint = ep;
    s.ForcePathStyle = true;
    s.Base.logger = log_.logger;
    s.Base.getenv = stores::test::FakeEnv();
    return s;
  }
  static inline fq::test::aws::S3rver* server_ = nullptr;
  static inline std::string start_error_;
  fq::test::CaptureLogger log_;
};

// Writes through the uploader and reads back through a separate S3 client, so the check rests on
// what the server holds and not on the uploader's own account.
TEST_F(S3rverUpload, ObjectsReadBackAndGunzipped) {
  FakeClock clock(At(2024, 5, 6, 7, 47));
  UploadRuntime rt{.agent_mode = "standalone", .clock = &clock, .logger = log_.logger};
  auto repo = stores::aws::uploader::DefaultClient::NewClient(
      {stores::aws::uploader::WithSessionSettings(Session())});
  ASSERT_TRUE(repo) << repo.error().message();
  const auto archive = RealArchive(clock);
  auto done = s3::PostArchivesDirectly(Background(), rt, {archive}, "prod", "web-1", "archives",
                                       "log.gz", **repo);
  ASSERT_TRUE(done.result) << done.result.error().message();
  auto s3c = stores::aws::s3::Client::NewClient({stores::aws::s3::WithSessionSettings(Session())});
  ASSERT_TRUE(s3c);
  auto listed = (*s3c)->ListObjects(Background(), "archives", "2024/05/06/07/prod/web-1/");
  ASSERT_TRUE(listed) << listed.error().message();
  // One archive and its metadata object, told apart in the loop by their suffix.
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& o : *listed) {
    auto body = (*s3c)->DownloadObject(Background(), "archives", o.FileName);
    ASSERT_TRUE(body) << body.error().message();
    if (o.FileName.ends_with(".info.json")) {
      EXPECT_EQ(*body, std::string(archive.Metadata.begin(), archive.Metadata.end()));
      continue;
    }
    EXPECT_TRUE(o.FileName.ends_with(".log.gz")) << o.FileName;
    const std::string lines = testing::Inner(*body, "gzip");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
    EXPECT_THAT(lines, HasSubstr("line 2"));
  }
}

// Forwards to the blob client and keeps the names it was given.
class NamingClient final : public azblob::UploadClient {
 public:
  // Shares ownership of the wrapped client, which therefore lives at least as long as this one.
  explicit NamingClient(std::shared_ptr<azblob::UploadClient> inner) : inner_(std::move(inner)) {}
  Result<void> Upload(const Context& ctx, const stores::azure::blob::Input& in) override {
    // Noted before forwarding, so the names stand in the order of the calls and would include an
    // upload that failed.
    names.push_back(in.Container + "/" + in.Key);
    return inner_->Upload(ctx, in);
  }
  std::vector<std::string> names;

 private:
  std::shared_ptr<azblob::UploadClient> inner_;
};

// Round 0 uploads an archive from memory with metadata, round 1 a staged file without. The unusual
// texts in the bodies make them easy to find in the server's storage.
TEST(AzuriteUpload, BlobsMetadataAndContainers) {
  using fq::test::azure::Azurite;
  FQ_REQUIRE_PEER(std::string(Azurite::Installed() ? "azurite" : ""), "the azurite package");
  Azurite server;
  ASSERT_TRUE(server.Start());
  auto inner = azblob::CreateClient(fq::test::azure::kAccount, fq::test::azure::kAccountKey,
                                    {stores::azure::blob::WithEndpoint(server.Endpoint())});
  ASSERT_TRUE(inner) << inner.error().message();
  NamingClient client(*inner);
  FakeClock clock(At(2024, 5, 6, 7, 47));
  UploadRuntime rt{.agent_mode = "standalone", .clock = &clock, .logger = nullptr};
  azblob::DestinationConf conf;
  conf.Container = "archives";
  // The container is not created by the test, so the first round depends on this setting.
  conf.AutoCreateContainer = true;
  fq::test::TempDir dir;
  const fs::path staged = fs::path(dir.path()) / "x.avro";
  std::ofstream(staged) << "staged-avro-7f3e";
  model::ArchiveData from_file;
  from_file.RawDataFile = staged.string();
  // The second call finds the container there: no error.
  for (int round = 0; round < 2; ++round) {
    auto done = azblob::PostArchivesDirectly(
        Background(), rt,
        round == 0 ? std::vector{Archive("blob-one-5d1c", "{\"meta\":\"9b2e\"}")}
                   : std::vector{from_file},
        "prod", "web-1", azblob::PrepareSuffix(conf), conf, client);
    ASSERT_TRUE(done.result) << done.result.error().message();
    // The sizes agree even in the round with metadata, so this variant counts it in both, as the
    // local one does.
    EXPECT_EQ(done.stats.NumBytes, done.stats.NumRawBytes);
  }
  // The archive and its metadata from round 0, then the staged file from round 1.
  ASSERT_EQ(client.names.size(), 3u);
  EXPECT_THAT(client.names[0],
              MatchesRegex("archives/2024/05/06/07/prod/web-1/[-0-9a-f]{36}\\.log\\.gz"));
  // The UUID starts at 34: "archives/" is 9 characters, "2024/05/06/07/" 14, "prod/" 5 and
  // "web-1/" 6. Metadata must carry the same UUID as its archive, and it is uploaded after it.
  EXPECT_EQ(client.names[1],
            "archives/2024/05/06/07/prod/web-1/_" + client.names[0].substr(34, 36) + ".info.json");
  EXPECT_TRUE(server.StoredContains("blob-one-5d1c"));
  EXPECT_TRUE(server.StoredContains("{\"meta\":\"9b2e\"}"));
  EXPECT_TRUE(server.StoredContains("staged-avro-7f3e"));
  EXPECT_FALSE(fs::exists(staged));
}

}  // namespace
}  // namespace fq::archive
