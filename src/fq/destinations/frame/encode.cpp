#include "fq/destinations/frame/encode.h"

#include <algorithm>
#include <chrono>

#include "fq/base/multierr.h"

namespace fq::destinations::frame {

std::vector<FieldViews::Field>::iterator FieldViews::LowerBound(std::string_view key) {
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
    req.content_length = static_cast<int64_t>(body->size());
    req.body = net::StringBody(body);
    req.get_body = [body = std::move(body)]() -> Result<std::shared_ptr<net::Body>> {
      return net::StringBody(body);
    };
  }
  return req;
}

Result<void> SendAll(runtime::Logger& logger, const net::Do& send,
                     std::vector<net::Request> requests, int limit, std::string_view name) {
  if (requests.size() != 1 || limit == -1) {
    return net::FanOut(logger, send, std::move(requests), limit, name);
  }
  const auto start = std::chrono::steady_clock::now();
  auto sent = send(requests.front());
  if (logger.TraceOn()) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    logger.Trace("Fanout for %s with %d limit, %d requests and %d errors, took %.4f msec", name,
                 limit, 1, sent ? 0 : 1, ms);
  }
  if (sent) return Ok();
  // The shape the fan-out gives its failures.
  multierr::Error errs;
  errs.Append(sent.error());
  return errs.AsResult();
}

}  // namespace fq::destinations::frame
