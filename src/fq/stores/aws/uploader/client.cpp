/*
 * Uploads a stream to S3, as one PutObject when it is short and as a multipart upload with
 * parallel parts otherwise. Upload checks the running flag and optionally compresses the data,
 * Transfer reads the first part to choose the route, and Multipart sends the rest. The parts are
 * read one after another on the calling thread, while a worker pool sends them and reports back
 * through state under one mutex.
 */
#include "fq/stores/aws/uploader/client.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "fq/base/format.h"
#include "fq/base/pools.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/span.h"
#include "fq/stores/internal/io.h"

namespace fq::stores::aws::uploader {
namespace {

// Fills `out` with up to `n` bytes; fewer only at the end of the stream.
Result<void> ReadUpTo(net::Body& body, size_t n, std::string& out) {
  out.resize(n);
  size_t got = 0;
  // A single Read may return less than asked, so reading goes on until `n` bytes are in or a zero
  // read marks the end. Callers rely on this: a short result means that the stream is finished.
  while (got < n) {
    auto r = body.Read(std::span<char>(out.data() + got, n - got));
    if (!r) return Errorf("failed to read the upload body, err: %v", r.error());
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return Ok();
}

}  // namespace

Option WithEndpoint(model::S3Endpoint endpoint) {
  return [e = std::move(endpoint)](DefaultClient& c) { c.session_settings_.Endpoint = e; };
}
// Replaces the settings as a whole, the endpoint included, so WithEndpoint has an effect only when
// it comes after this option.
Option WithSessionSettings(Settings settings) {
  return [s = std::move(settings)](DefaultClient& c) { c.session_settings_ = s; };
}

Result<std::shared_ptr<DefaultClient>> DefaultClient::NewClient(std::vector<Option> options) {
  auto client = std::shared_ptr<DefaultClient>(new DefaultClient());
  for (auto& opt : options) opt(*client);
  auto s3 = s3::Client::NewClient({s3::WithSessionSettings(client->session_settings_)});
  if (!s3) return s3.error();
  client->s3_ = std::move(*s3);
  client->is_running_.store(1);
  return client;
}

Result<void> DefaultClient::Stop() {
  int32_t expected = 1;
  // Only new uploads are refused. One that has passed the check in Upload runs on, since the S3
  // client is kept.
  is_running_.compare_exchange_strong(expected, 0);
  return Ok();
}

Result<void> DefaultClient::Upload(const Context& ctx, const Input& input) {
  if (is_running_.load() == 0) return Errorf("unable to upload, client already stopped");
  const MonoTime start = ctx.clock().MonotonicNow();
  Result<void> done = [&]() -> Result<void> {
    if (!input.Data) return Errorf("unable to upload %s/%s: no data", input.Bucket, input.Key);
    std::shared_ptr<net::Body> body = input.Data;
    if (input.Compressed) {
      // Compression holds the whole input and its packed form in memory. The packed size then
      // decides between a single put and a multipart upload.
      auto plain = net::ReadAll(*input.Data);
      if (!plain) return plain.error();
      auto packed = internal::GzipNamed(*plain, internal::kGzipName, s3_->session().clock().Now());
      if (!packed) return packed.error();
      body = net::StringBody(std::move(*packed));
    }
    s3_->session().logger().Trace("Uploading to S3: %s/%s", input.Bucket, input.Key);
    return Transfer(input, std::move(body));
  }();
  std::optional<Error> err;
  if (!done) err = done.error();
  runtime::TrackWithError(ctx, "uploader.Upload", start, &err);
  return done;
}

Result<void> DefaultClient::Transfer(const Input& input, std::shared_ptr<net::Body> body) {
  // The caller's deadline does not cut an object short.
  const Context bg = Background(s3_->session().clock());
  std::string first;
  if (auto r = ReadUpTo(*body, kPartSize, first); !r) return r;
  s3::PutOptions put{input.ContentType, input.ACL, true};
  // A first read shorter than a part proves the stream has ended. An object of exactly kPartSize
  // bytes goes the multipart way with one part, and one byte more makes a second part of a single
  // byte.
  if (static_cast<int64_t>(first.size()) < kPartSize) {
    auto etag = s3_->PutObject(bg, input.Bucket, input.Key,
                               std::make_shared<const std::string>(std::move(first)), put);
    if (!etag) return etag.error();
    return Ok();
  }
  return Multipart(bg, input, *body, std::move(first));
}

Result<void> DefaultClient::Multipart(const Context& ctx, const Input& input, net::Body& body,
                                      std::string first) {
  s3::PutOptions put{input.ContentType, input.ACL, true};
  auto upload_id = s3_->CreateMultipartUpload(ctx, input.Bucket, input.Key, put);
  if (!upload_id) return upload_id.error();

  // Guards `in_flight`, `failure` and `parts`, which the workers share with this thread. The
  // workers hold references to these locals, so the pool has to be drained before the function
  // returns.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  std::optional<Error> failure;
  std::vector<s3::CompletedPart> parts;
  auto pool = workerpool::Pool::NewWorkerPool(kPartsInFlight);
  if (!pool) return pool.error();

  std::string next = std::move(first);
  int number = 0;
  while (!next.empty()) {
    // Reached only with data still waiting, so an object of exactly kMaxParts parts passes and the
    // next byte beyond it fails.
    if (number == kMaxParts) {
      std::lock_guard lock(mu);
      failure = Errorf("unable to upload %s/%s: the object needs more than %d parts", input.Bucket,
                       input.Key, kMaxParts);
      break;
    }
    ++number;
    {
      // At most kPartsInFlight parts are held in memory besides the one being read.
      std::unique_lock lock(mu);
      // A failure also ends the wait, so no more parts are started once one has failed.
      cv.wait(lock, [&] { return in_flight < kPartsInFlight || failure; });
      if (failure) break;
      ++in_flight;
    }
    // Each task owns its part through `data` and copies `number`, because the loop reuses both
    // `next` and the counter while the task may still be running.
    auto data = std::make_shared<const std::string>(std::move(next));
    (*pool)->Execute([&, data, number] {
      auto etag = s3_->UploadPart(ctx, input.Bucket, input.Key, *upload_id, number, data);
      std::lock_guard lock(mu);
      if (etag) {
        // Parts arrive here in the order they finish, which need not be the order of their
        // numbers.
        parts.push_back({number, *etag});
      } else if (!failure) {
        failure = etag.error();
      }
      --in_flight;
      cv.notify_all();
    });
    next.clear();
    if (auto r = ReadUpTo(body, kPartSize, next); !r) {
      std::lock_guard lock(mu);
      if (!failure) failure = r.error();
      break;
    }
  }
  (*pool)->Wait();
  (*pool)->Shutdown();

  if (!failure) {
    // S3 requires the list in ascending part numbers, so parts that finished as 2, 1, 3 are put
    // back as 1, 2, 3. With the workers done, no lock is needed.
    std::sort(parts.begin(), parts.end(),
              [](const auto& a, const auto& b) { return a.PartNumber < b.PartNumber; });
    auto completed = s3_->CompleteMultipartUpload(ctx, input.Bucket, input.Key, *upload_id, parts);
    if (completed) return Ok();
    failure = completed.error();
  }
  // Parts of an unfinished upload are stored (and billed) until the upload is aborted.
  if (auto aborted = s3_->AbortMultipartUpload(ctx, input.Bucket, input.Key, *upload_id); !aborted) {
    s3_->session().logger().Warn("failed to abort the multipart upload of %s/%s, err: %v",
                                 input.Bucket, input.Key, aborted.error());
  }
  return *failure;
}

}  // namespace fq::stores::aws::uploader
