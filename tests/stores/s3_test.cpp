// The S3 client and the uploader against s3rver, which checks every signature: object calls,
// delimiter listings, presigned links used by a plain client, single and multipart uploads,
// compressed uploads.
#include "fq/stores/aws/s3/client.h"

#include <gtest/gtest.h>

#include "fakes/aws/s3rver.h"
#include "fq/codec/gzip.h"
#include "fq/net/base_client.h"
#include "fq/stores/aws/uploader/client.h"
#include "stores/aws_support.h"
#include "support/peers.h"

namespace fq::stores::aws {
namespace {

using namespace std::chrono_literals;
using fq::test::aws::S3rver;
using test::ErrorHas;

// One server process serves the whole suite, while each test gets its own fixture object and so
// its own log_. Objects stored by one test stay there for the next, which is why the tests keep to
// separate key prefixes and filter the request record by path.
class S3rverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!S3rver::Installed()) return;
    server_ = new S3rver();
    // A start failure is kept as text here and turned into a failure of each test by SetUp, which
    // checks it before the test body runs.
    if (auto started = server_->Start({"bucket", "uploads"}); !started) {
      start_error_ = started.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Without the package server_ stays null, so this check has to come before anything that
    // dereferences it, such as SessionSettings.
    FQ_REQUIRE_PEER(std::string(S3rver::Installed() ? "s3rver" : ""), "the s3rver package");
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }

  Settings SessionSettings() {
    Settings s;
    model::S3Endpoint ep;
    ep.AccessKeyID = fq::test::aws::kS3rverKey;
    ep.SecretAccessKey = fq::test::aws::kS3rverKey;
    ep.Region = "us-east-1";
    ep.Endpoint = server_->URL();
    s.Endpoint = ep;
    // Path style puts the bucket in the URL path instead of the host name. Uploads relies on that
    // when it matches "/uploads/" plus the key.
    s.ForcePathStyle = true;
    s.Base.logger = log_.logger;
    s.Base.getenv = test::FakeEnv();
    return s;
  }
  std::shared_ptr<s3::Client> Client(std::vector<s3::Option> more = {}) {
    std::vector<s3::Option> options{s3::WithSessionSettings(SessionSettings())};
    options.insert(options.end(), more.begin(), more.end());
    auto c = s3::Client::NewClient(options);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and null is returned. The streamed error text is evaluated only when the check fails.
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  std::shared_ptr<uploader::DefaultClient> Uploader() {
    auto c = uploader::DefaultClient::NewClient({uploader::WithSessionSettings(SessionSettings())});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  // A failed ASSERT_TRUE leaves only this helper; the calling test carries on with the object
  // absent.
  void Put(s3::Client& c, const std::string& key, std::string body) {
    auto put = c.PutObject(Background(), "bucket", key, std::make_shared<const std::string>(std::move(body)), {});
    ASSERT_TRUE(put) << put.error().message();
  }

  static inline S3rver* server_ = nullptr;
  static inline std::string start_error_;
  fq::test::CaptureLogger log_;
};

// The key holds a space and a plus sign, which URL encoding must keep apart. If the path sent and
// the path signed were encoded differently, the server's signature check would fail.
TEST_F(S3rverTest, ObjectCalls) {
  auto s3 = Client();
  s3::PutOptions text;
  text.ContentType = "text/plain";
  text.unsigned_payload = false;
  ASSERT_TRUE(s3->PutObject(Background(), "bucket", "dir/a b+c.txt", std::make_shared<const std::string>("hello"), text));
  auto head = s3->HeadObject(Background(), "bucket", "dir/a b+c.txt");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->ContentLength, 5);
  EXPECT_EQ(head->ContentType, "text/plain");
  auto bytes = s3->DownloadObject(Background(), "bucket", "dir/a b+c.txt");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "hello");
  auto got = s3->GetObject(Background(), "bucket", "dir/a b+c.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(*net::ReadAll(*got->Body), "hello");
  got->Body->Close();

  // "hello" has five bytes, so a cap of four must make the download fail, and the error has to
  // name both bucket and key.
  auto capped = Client({s3::WithMaxDownloadBytes(4)})->DownloadObject(Background(), "bucket", "dir/a b+c.txt");
  ASSERT_FALSE(capped);
  EXPECT_TRUE(ErrorHas(capped.error(), "bucket")) << capped.error().message();
  EXPECT_TRUE(ErrorHas(capped.error(), "dir/a b+c.txt")) << capped.error().message();

  ASSERT_TRUE(s3->DeleteObject("bucket", "dir/a b+c.txt"));
  auto gone = s3->HeadObject(Background(), "bucket", "dir/a b+c.txt");
  ASSERT_FALSE(gone);
  // A HEAD response carries no body, so the status is expected in the error here, whereas the
  // failed download below reports the service's own code.
  EXPECT_TRUE(ErrorHas(gone.error(), "404")) << gone.error().message();
  // Deleting from a bucket that does not exist is expected to report success.
  EXPECT_TRUE(s3->DeleteObject("no-such-bucket", "k"));
  auto missing = s3->DownloadObject(Background(), "bucket", "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(ErrorHas(missing.error(), "NoSuchKey")) << missing.error().message();
}

TEST_F(S3rverTest, ListingsWithADelimiter) {
  auto s3 = Client();
  for (const char* k : {"list/a.log", "list/2024/b.log", "list/2024/c.log", "list/other/x"}) Put(*s3, k, "x");
  // With a delimiter, "list/" yields just the object directly under it, while "list/2", which
  // matches no object at that level, yields the common prefix "list/2024/". A page size of one
  // must still return both keys, so the client has to follow the pages. Starting after
  // "list/2024/c.log" keeps "list/a.log" because '2' sorts before 'a'. A prefix without objects
  // gives an empty list, not an error.
  const struct {
    std::string prefix;
    std::vector<s3::ListOption> options;
    std::vector<std::string> want;
  } cases[] = {
      {"list/", {s3::WithDelimiter("/")}, {"list/a.log"}},
      {"list/2024/", {s3::WithDelimiter("/")}, {"list/2024/b.log", "list/2024/c.log"}},
      {"list/2", {s3::WithDelimiter("/")}, {"list/2024/"}},
      {"list/2024/", {s3::WithMaxKeys(1)}, {"list/2024/b.log", "list/2024/c.log"}},
      {"list/", {s3::WithStartAfter("list/2024/c.log")}, {"list/a.log", "list/other/x"}},
      {"none/", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto got = s3->ListObjects(Background(), "bucket", c.prefix, c.options);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names;
    for (const auto& o : *got) names.push_back(o.FileName);
    EXPECT_EQ(names, c.want);
  }
}

// The plain client is given no keys, so the link alone has to authorise each call. Reading the
// text back through the second link shows that the first one really stored it.
TEST_F(S3rverTest, PresignedLinksWorkWithAPlainClient) {
  auto s3 = Client();
  auto http = net::DefaultClient(30s);
  auto put = s3->GetPresignedPutURL("bucket", "presigned/obj.txt", 15min);
  ASSERT_TRUE(put) << put.error().message();
  auto sent = http->Do(net::NewRequest("PUT", *put, "via link"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status_code, 200) << *net::ReadAll(*sent->body);
  auto get = s3->GetPresignedGetURL("bucket", "presigned/obj.txt", 15min);
  ASSERT_TRUE(get);
  auto fetched = http->Get(Background(), *get);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status_code, 200);
  EXPECT_EQ(*net::ReadAll(*fetched->body), "via link");
  // The link signs its query: altering it is refused.
  auto altered = http->Get(Background(), *get + "x");
  ASSERT_TRUE(altered);
  EXPECT_EQ(altered->status_code, 403);
}

TEST_F(S3rverTest, PresignedLinksByPrefix) {
  auto s3 = Client();
  for (const char* k : {"logs/2024/a.log", "logs/2024/b.txt"}) Put(*s3, k, "x");
  // Names come back relative to the prefix, with or without its trailing slash: "logs" and "logs/"
  // both give "2024/a.log". Three outcomes are kept apart: objects but no patterns give an empty
  // set of links, no objects gives nullopt, and a pattern that does not compile gives an error.
  const struct {
    std::string prefix;
    std::vector<std::string> patterns;
    std::optional<std::vector<std::string>> names;
    std::string error;
  } cases[] = {
      {"logs", {"\\.log$"}, std::vector<std::string>{"2024/a.log"}, ""},
      {"logs/", {"\\.log$", "\\.txt$"}, std::vector<std::string>{"2024/a.log", "2024/b.txt"}, ""},
      {"logs", {}, std::vector<std::string>{}, ""},
      {"empty/", {"\\.log$"}, std::nullopt, ""},
      {"logs", {"(unclosed"}, std::nullopt, "failed to compile file pattern \"(unclosed\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    s3::GetPresignedGetURLsInput in;
    in.Ctx = Background();
    in.Bucket = "bucket";
    in.Prefix = c.prefix;
    in.SuffixPatterns = c.patterns;
    in.ExpiresIn = 10min;
    auto got = s3->GetPresignedGetURLsWithPrefix(in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(ErrorHas(got.error(), c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // The presence check must pass before **got, which unwraps first the result and then the
    // optional inside it.
    ASSERT_EQ(got->has_value(), c.names.has_value());
    if (!c.names) continue;
    std::vector<std::string> names;
    for (const auto& [name, link] : **got) {
      names.push_back(name);
      EXPECT_NE(link.find("X-Amz-Signature="), std::string::npos);
    }
    EXPECT_EQ(names, *c.names);
  }
  // Among the cases only "empty/" finds no objects, hence exactly one line.
  EXPECT_EQ(log_.Count("There are no objects in bucket: bucket with prefix: empty/ in S3"), 1u);
}

// Within a 4096-byte block the letters repeat every 26 bytes, and i / 4096 shifts them by one more
// in each block. Offset 0 gives 'a', offset 17825792 gives 'c' and offset 35651584 gives 'e', so
// the parts of the large upload differ and a swap would show.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST_F(S3rverTest, Uploads) {
  auto up = Uploader();
  // 40 MiB is 41943040 bytes: two parts of 17825792 (17 MiB) and a last one of 6291456 (6 MiB).
  const struct {
    const char* key;
    size_t size;
    bool compressed;
    std::vector<size_t> parts;  // empty: one PUT
  } cases[] = {
      {"up/small.log", 1024, false, {}},
      {"up/large.log", size_t{40} << 20, false, {17825792, 17825792, 6291456}},
      {"up/small.log.gz", 1024, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string data = Pattern(c.size);
    uploader::Input in;
    in.Key = c.key;
    in.Bucket = "uploads";
    in.Data = net::StringBody(data);
    in.Compressed = c.compressed;
    auto [ctx, cancel] = WithCancel(Background());
    cancel();  // a cancelled caller's context does not stop the transfer
    auto done = up->Upload(ctx, in);
    ASSERT_TRUE(done) << done.error().message();
    auto stored = Client()->DownloadObject(Background(), "uploads", c.key);
    ASSERT_TRUE(stored) << stored.error().message();
    std::vector<size_t> parts;
    size_t puts = 0;
    for (const auto& r : server_->proxy().Requests()) {
      // Comparing the whole path keeps "up/small.log" and "up/small.log.gz" apart. Requests that
      // open or complete a multipart upload are not PUTs and drop out here.
      if (r.method != "PUT" || r.path != "/uploads/" + std::string(c.key)) continue;
      if (r.query.find("partNumber=") != std::string::npos) {
        parts.push_back(r.body.size());
      } else {
        ++puts;
      }
    }
    std::sort(parts.begin(), parts.end(), std::greater<>());  // parts go up five at a time
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(puts, c.parts.empty() ? 1u : 0u);
    if (!c.compressed) {
      // EXPECT_TRUE on the comparison avoids printing 40 MiB of data on a mismatch, as EXPECT_EQ
      // would.
      EXPECT_TRUE(*stored == data);
      continue;
    }
    // A gzip header has ten fixed bytes, with the flags in byte 3. When no extra field is present,
    // the file name follows at byte 10 and ends with a zero byte, where the string built from
    // c_str() + 10 stops.
    ASSERT_GT(stored->size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>((*stored)[3]) & 0x08, 0x08);  // FNAME set
    EXPECT_EQ(std::string(stored->c_str() + 10), "fernquill");
    auto reader = codec::GzipReader::Open(*stored);
    ASSERT_TRUE(reader);
    auto plain = reader->ReadAll(size_t{1} << 20);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, data);
  }
}

// Stop may be called twice and must succeed both times. The final HEAD shows that the refused
// upload stored nothing.
TEST_F(S3rverTest, UploadAfterStop) {
  auto up = Uploader();
  ASSERT_TRUE(up->Stop());
  ASSERT_TRUE(up->Stop());
  uploader::Input in;
  in.Key = "up/after-stop";
  in.Bucket = "uploads";
  in.Data = net::StringBody("x");
  auto done = up->Upload(Background(), in);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "unable to upload, client already stopped");
  EXPECT_FALSE(Client()->HeadObject(Background(), "uploads", "up/after-stop"));
}

TEST_F(S3rverTest, EverySignatureChecksOut) {
  auto s3 = Client();
  Put(*s3, "signed/k", "v");
  ASSERT_TRUE(s3->DownloadObject(Background(), "bucket", "signed/k"));
  // The record can hold requests of other tests, including the altered link that was meant to be
  // refused, so only some are checked. "/bucket/signed/k" matches the search text, but
  // "/bucket/presigned/obj.txt" does not, because the slash before "signed" is part of it.
  for (const auto& r : server_->proxy().Requests()) {
    if (r.path.find("/signed/") == std::string::npos && r.query.find("altered") == std::string::npos) {
      continue;
    }
    EXPECT_TRUE(r.signature_ok) << r.method << " " << r.path << ": " << r.signature_error;
  }
}

}  // namespace
}  // namespace fq::stores::aws
