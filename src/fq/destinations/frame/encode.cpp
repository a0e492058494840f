/*
 * Keeps per-record text fields in sorted lists of views, wraps a body encoded once into requests
 * that share it, and sends a group of requests while noting the outcome of each by its index. The
 * requests built here can go to SendAll, which gives one failure slot per request; SentAll then
 * folds those slots into a single error that says whether and when to try again. The field lists
 * hold no text of their own, whereas a request's body buffer is kept alive by shared ownership.
 */
#include "fq/destinations/frame/encode.h"

#include <algorithm>
#include <chrono>

#include "fq/base/backoff.h"
#include "fq/base/multierr.h"
#include "fq/base/pools.h"

namespace fq::destinations::frame {
namespace {

// Failures SentAll::Combined keeps, as a fan-out does.
constexpr size_t kMaxKeptFailures = 5;

}  // namespace

std::vector<FieldViews::Field>::iterator FieldViews::LowerBound(std::string_view key) {
  // Binary search holds only while the list stays sorted. With keys "a" and "c", a search for "b"
  // gives the place of "c", and inserting there yields a, b, c.
  return std::lower_bound(fields_.begin(), fields_.end(), key,
                          [](const Field& f, std::string_view k) { return f.first < k; });
}

void FieldViews::Set(std::string_view key, std::string_view value) {
  auto it = LowerBound(key);
  if (it != fields_.end() && it->first == key) {
    it->second = value;
  } else {
    fields_.emplace(it, key, value);
  }
}

void FieldViews::Add(std::string_view key, std::string_view value) {
  auto it = LowerBound(key);
  if (it == fields_.end() || it->first != key) fields_.emplace(it, key, value);
}

// The pointer leads into the list's own storage, so a later Set, Add, Erase or Merge can leave it
// dangling.
const std::string_view* FieldViews::Find(std::string_view key) const {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), key,
                             [](const Field& f, std::string_view k) { return f.first < k; });
  return it != fields_.end() && it->first == key ? &it->second : nullptr;
}

bool FieldViews::Erase(std::string_view key) {
  auto it = LowerBound(key);
  if (it == fields_.end() || it->first != key) return false;
  fields_.erase(it);
  return true;
}

net::Request NewSharedRequest(std::string method, std::string url,
                              std::shared_ptr<const std::string> body) {
  net::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (body && !body->empty()) {
    // The size and the first reader are taken before the capture below moves `body` away; get_body
    // then makes a fresh reader over the same bytes for each call.
    req.content_length = static_cast<int64_t>(body->size());
    req.body = net::StringBody(body);
    req.get_body = [body = std::move(body)]() -> Result<std::shared_ptr<net::Body>> {
      return net::StringBody(body);
    };
  }
  return req;
}

Result<net::Request> NewCheckedSharedRequest(std::string method, std::string url,
                                             std::shared_ptr<const std::string> body) {
  // The URL is checked before it is moved into the request.
  if (auto r = net::CheckRequestURL(url); !r) return std::unexpected(r.error());
  return NewSharedRequest(std::move(method), std::move(url), std::move(body));
}

Result<net::Request> NewPostRequest(std::string url, std::shared_ptr<const std::string> body,
                                    std::string_view refused, std::string_view name,
                                    std::initializer_list<std::string_view> secrets) {
  auto req = NewCheckedSharedRequest("POST", std::move(url), std::move(body));
  if (!req)
    return std::unexpected(MarkNonRetryable(Redact(Errorf(refused, name, req.error()), secrets)));
  return req;
}

size_t SentAll::Failed() const {
  return static_cast<size_t>(
      std::count_if(failures.begin(), failures.end(), [](const auto& f) { return f.has_value(); }));
}

std::optional<Error> SentAll::Combined() const {
  multierr::Error errs;
  bool all_final = true;
  std::optional<Duration> pause;
  for (const auto& f : failures) {
    if (!f) continue;
    // Failures past the fifth lose their text but still count below: with six final failures and a
    // seventh that is not, the result is not marked non-retryable.
    if (errs.Len() < kMaxKeptFailures) errs.Append(*f);
    if (!FindNonRetryable(*f)) all_final = false;
    if (auto wait = FindRetryAfter(*f); wait && (!pause || *wait > *pause)) pause = wait;
  }
  auto err = errs.ErrorOrNil();
  if (!err) return std::nullopt;
  // Finality comes before the pause, so a pause is dropped when no failure can be retried.
  // Otherwise waits of 2 s and 10 s ask for 10 s.
  if (all_final) return MarkNonRetryable(std::move(*err));
  if (pause) return WithRetryAfter(std::move(*err), *pause);
  return err;
}

Result<void> SentAll::AsResult() const {
  if (auto err = Combined()) return *err;
  return Ok();
}

SentAll SendAll(runtime::Logger& logger, const net::Do& send, std::vector<net::Request> requests,
                int limit, std::string_view name) {
  const auto start = std::chrono::steady_clock::now();
  SentAll out;
  // Sized before a job runs, so workers write separate slots without a lock. `send` itself is
  // called from several workers at once and must bear that.
  out.failures.resize(requests.size());
  auto record = [&out, &send, &requests](size_t i) {
    auto sent = send(requests[i]);
    if (!sent) out.failures[i] = std::move(sent.error());
  };
  if (requests.size() == 1) {
    record(0);
  } else if (requests.size() > 1) {
    const int bound = limit < 1 ? static_cast<int>(requests.size()) : limit;
    auto pool = workerpool::Pool::NewWorkerPool(bound);
    // Without a pool nothing is sent, and the pool's error stands as the failure of each request.
    if (!pool) {
      for (auto& f : out.failures) f = pool.error();
      return out;
    }
    // Each job writes its own entry; Wait returns once every job is done.
    for (size_t i = 0; i < requests.size(); ++i) (*pool)->Execute([&record, i] { record(i); });
    (*pool)->Wait();
  }
  if (logger.TraceOn()) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    logger.Trace("Fanout for %s with %d limit, %d requests and %d errors, took %.4f msec", name,
                 limit, requests.size(), std::min(out.Failed(), kMaxKeptFailures), ms);
  }
  return out;
}

}  // namespace fq::destinations::frame
