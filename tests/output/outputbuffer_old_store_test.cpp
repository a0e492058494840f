// A buffer folder written by the agent's earlier store, a RocksDB database, is carried over by
// the segment store when it opens the folder: nothing buffered before an upgrade is left unsent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "fq/base/format.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/outputbuffer/old_store.h"
#include "output/outputbuffer_fixture.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::output::outputbuffer::old_store_test {
namespace {

using namespace std::chrono_literals;

int64_t Nanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Writes records the way the earlier client did: its options, a synced Put per record, each
// value behind its expiry in Unix nanoseconds, big-endian.
class OldWriter {
 public:
  explicit OldWriter(const std::string& dir) {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.info_log_level = rocksdb::InfoLogLevel::ERROR_LEVEL;
    options.keep_log_file_num = 1;
    rocksdb::DB* db = nullptr;
    auto status = rocksdb::DB::Open(options, dir, &db);
    EXPECT_TRUE(status.ok()) << status.ToString();
    db_.reset(db);
  }
  ~OldWriter() { Close(); }

  void Put(std::string_view key, std::string_view value, int64_t expires) {
    std::string stored(8, '\0');
    auto u = static_cast<uint64_t>(expires);
    for (int i = 0; i < 8; ++i) stored[i] = static_cast<char>((u >> (8 * (7 - i))) & 0xff);
    stored.append(value);
    PutRaw(key, stored);
  }
  void PutRaw(std::string_view key, std::string_view stored) {
    rocksdb::WriteOptions wo;
    wo.sync = true;
    auto status = db_->Put(wo, rocksdb::Slice(key.data(), key.size()),
                           rocksdb::Slice(stored.data(), stored.size()));
    ASSERT_TRUE(status.ok()) << status.ToString();
  }
  void Delete(std::string_view key) {
    rocksdb::WriteOptions wo;
    wo.sync = true;
    ASSERT_TRUE(db_->Delete(wo, rocksdb::Slice(key.data(), key.size())).ok());
  }
  // Moves what the write-ahead log holds into a table file.
  void Flush() { ASSERT_TRUE(db_->Flush(rocksdb::FlushOptions()).ok()); }
  void Close() {
    if (!db_) return;
    EXPECT_TRUE(db_->Close().ok());
    db_.reset();
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
};

std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    out.insert(f.path().filename().string());
  }
  return out;
}

std::set<std::string> OldFiles(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& name : Files(dir)) {
    if (IsOldStoreFile(name)) out.insert(name);
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using test_support::Fixture;

TEST(OutputBufferOldStore, RecognisesTheDatabaseFilesOnly) {
  for (const char* name : {"CURRENT", "IDENTITY", "LOG", "LOG.old.1700000000000000",
                           "MANIFEST-000005", "OPTIONS-000007", "000004.log", "000009.sst"}) {
    EXPECT_TRUE(IsOldStoreFile(name)) << name;
  }
  for (const char* name : {"LOCK", "0000000000000001.seg", "notes.txt", "MANIFEST-", ".log",
                           "x.sst", "LOGS", "CURRENT2"}) {
    EXPECT_FALSE(IsOldStoreFile(name)) << name;
  }
}

// Every record, whether still in the write-ahead log or already in a table file, comes over
// with its key, value and expiry; deleted ones do not; the database's files go, and nothing
// else in the folder does.
TEST(OutputBufferOldStore, AnUpgradeCarriesEveryRecordOverAndRemovesTheOldFiles) {
  Fixture f;
  test::TempDir dir("obold");
  const std::string path = dir.Path("s");
  const int64_t now = Nanos(f.clock.Now());
  std::map<std::string, std::string> want;
  {
    OldWriter old(path);
    for (int i = 0; i < 40; ++i) {
      const std::string key = Sprintf("p#%03d", i);
      want[key] = Sprintf("{\"n\":%d,\"pad\":\"%s\"}", i, std::string(i * 37, 'x'));
      old.Put(key, want[key], now + std::chrono::nanoseconds(1h).count());
    }
    old.Flush();
    for (int i = 40; i < 60; ++i) {
      const std::string key = Sprintf("p#%03d", i);
      want[key] = Sprintf("v%d", i);
      old.Put(key, want[key], now + std::chrono::nanoseconds(1h).count());
    }
    old.Delete("p#003");
    want.erase("p#003");
    // Expires a minute from now: the expiry must come over with it.
    old.Put("p#soon", "soon", now + std::chrono::nanoseconds(1min).count());
    // Written by something else, too short for an expiry: kept, never expiring.
    old.PutRaw("q#raw", "abc");
  }
  ASSERT_TRUE(std::filesystem::exists(path + "/CURRENT"));
  ASSERT_FALSE(OldFiles(path).empty());
  { std::ofstream(path + "/notes.txt") << "kept"; }

  Config cfg{.Path = path, .TTL = 1h, .MaxSize = 0};
  std::vector<std::string> expired;
  {
    auto c = f.Make(cfg);
    c->OnExpired([&](const std::string& key, const std::string&) { expired.push_back(key); });
    EXPECT_THAT(f.log.Lines(),
                testing::Contains(Sprintf("INFO output-buffer-S-Streamer migrated 61 records "
                                          "from the earlier store in %s",
                                          path)));
    EXPECT_EQ(c->Count(), 61);
    EXPECT_TRUE(OldFiles(path).empty()) << testing::PrintToString(Files(path));
    EXPECT_TRUE(std::filesystem::exists(path + "/notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(path + "/LOCK")) << "the new store locks it";
    ASSERT_TRUE(c->Stop());
  }

  // The records are on disk in the new store: a later client finds them without the old files.
  auto c = f.Make(cfg);
  c->OnExpired([&](const std::string& key, const std::string&) { expired.push_back(key); });
  EXPECT_EQ(c->Count(), 61);
  EXPECT_EQ(f.log.Count("migrated"), 1) << "the migration happens once";

  f.clock.Advance(2min);
  std::map<std::string, std::string> got;
  while (true) {
    auto next = c->PopMin("p#", "p#~");
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    ASSERT_TRUE((*next)->value);
    got[(*next)->key] = *(*next)->value;
  }
  EXPECT_EQ(got, want);
  EXPECT_THAT(expired, testing::ElementsAre("p#soon"));
  auto raw = c->PopMin("q#", "q#z");
  ASSERT_TRUE(raw && *raw) << "a value without an expiry never expires";
  EXPECT_EQ((*raw)->value, "abc");
  EXPECT_EQ(c->Count(), 0);
}

// A damaged database is reported and left as it is; the new store works all the same.
TEST(OutputBufferOldStore, ADamagedOldStoreIsLoggedAndLeftInPlace) {
  Fixture f;
  test::TempDir dir("obbad");
  const std::string path = dir.Path("s");
  {
    OldWriter old(path);
    old.Put("p#1", "one", Nanos(f.clock.Now()) + std::chrono::nanoseconds(1h).count());
  }
  { std::ofstream(path + "/CURRENT", std::ios::trunc) << "\x01garbage\xff"; }
  std::map<std::string, std::string> before;
  for (const auto& name : Files(path)) before[name] = ReadAll(path + "/" + name);

  Config cfg{.Path = path, .TTL = 1h, .MaxSize = 0};
  auto c = f.Make(cfg);
  EXPECT_TRUE(c->running());
  EXPECT_THAT(f.log.Lines(),
              testing::Contains(testing::HasSubstr(
                  Sprintf("ERROR output-buffer-S-Streamer could not take over the records of the "
                          "earlier store in %s, its files are left in place",
                          path))));
  EXPECT_FALSE(f.log.Has("migrated"));
  EXPECT_EQ(c->Count(), 0);
  std::set<std::string> names;
  for (const auto& [name, bytes] : before) names.insert(name);
  EXPECT_EQ(Files(path), names) << "reading the old store adds no file";
  for (const auto& [name, bytes] : before) {
    if (name == "LOCK") continue;
    ASSERT_TRUE(std::filesystem::exists(path + "/" + name)) << name;
    EXPECT_EQ(ReadAll(path + "/" + name), bytes) << name << " is untouched";
  }

  ASSERT_TRUE(c->Save("p#2", "two", 1h));
  auto got = c->PopMin("p#", "p#z");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->key, "p#2");
  EXPECT_EQ((*got)->value, "two");
}

}  // namespace
}  // namespace fq::output::outputbuffer::old_store_test
