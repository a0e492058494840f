// What the destinations share to write a batch's records straight into request bodies while
// the batch is converted: sorted field lists made of views (no map per record), request bodies
// shared by every attempt, and the fan-out that sends a lone request itself.
//
//   frame::FieldViews f;                       // kept from record to record
//   for (const auto& o : group.Observations) {
//     f.Assign(o->Tags);
//     f.Merge(group.Attributes->CustomTags);   // the group's tags win
//     f.Set("source", group.Attributes->SourceName);
//     for (const auto& [k, v] : f) ...         // in key order
//   }
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/error.h"
#include "fq/net/client.h"
#include "fq/net/http.h"
#include "fq/runtime/logger.h"

namespace fq::destinations::frame {

// Text fields as views into texts that outlive the list, sorted by key (byte order, as a
// std::map of strings keeps them) with unique keys. Reused from record to record, it allocates
// nothing once it has grown.
class FieldViews {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  void Clear() { fields_.clear(); }
  // The list becomes the map's entries.
  template <class Map>
  void Assign(const Map& m) {
    fields_.clear();
    for (const auto& [k, v] : m) fields_.emplace_back(k, v);
  }
  // Every entry of the map: a key already present takes the map's value when `overwrite`,
  // and keeps its own otherwise.
  template <class Map>
  void Merge(const Map& m, bool overwrite = true) {
    if (m.empty()) return;
    if (fields_.empty()) {
      Assign(m);
      return;
    }
    scratch_.clear();
    auto a = fields_.begin();
    for (const auto& [k, v] : m) {
      const std::string_view key = k;
      for (; a != fields_.end() && a->first < key; ++a) scratch_.push_back(*a);
      if (a != fields_.end() && a->first == key) {
        scratch_.emplace_back(key, overwrite ? std::string_view(v) : a->second);
        ++a;
      } else {
        scratch_.emplace_back(key, v);
      }
    }
    scratch_.insert(scratch_.end(), a, fields_.end());
    fields_.swap(scratch_);
  }
  // One field, replacing the value of an equal key.
  void Set(std::string_view key, std::string_view value);
  // One field, unless its key is present.
  void Add(std::string_view key, std::string_view value);
  // The value of `key`, or null.
  const std::string_view* Find(std::string_view key) const;
  // True when the key was there.
  bool Erase(std::string_view key);

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  // The first field whose key is not less than `key`.
  std::vector<Field>::iterator LowerBound(std::string_view key);

  std::vector<Field> fields_;
  std::vector<Field> scratch_;
};

// A request over bytes encoded once: the first attempt, the retries and a later resend all
// read the same buffer. Empty bytes give a request without a body, as net::NewRequest does.
net::Request NewSharedRequest(std::string method, std::string url,
                              std::shared_ptr<const std::string> body);
// The same of a URL that net::CheckRequestURL accepts.
Result<net::Request> NewCheckedSharedRequest(std::string method, std::string url,
                                             std::shared_ptr<const std::string> body);
// A POST of `body` to `url`; when no request can be made of the URL, the error `refused` (a
// format over `name` and the cause) with `secrets` hidden (Redact), marked non-retryable: every
// attempt would fail alike, so the send is neither tried again nor kept.
Result<net::Request> NewPostRequest(std::string url, std::shared_ptr<const std::string> body,
                                    std::string_view refused, std::string_view name,
                                    std::initializer_list<std::string_view> secrets);

// What became of each request SendAll sent.
struct SentAll {
  // One per request, in the order given: its failure, or nothing when it was taken.
  std::vector<std::optional<Error>> failures;

  bool ok() const { return Failed() == 0; }
  size_t Failed() const;
  // The failures as one error, as net::FanOut gives them (at most five, here in request order);
  // nothing when every request was taken. It is non-retryable when every failure was, and asks
  // for the longest pause any failure asked for (a RetryAfterDetail).
  std::optional<Error> Combined() const;
  Result<void> AsResult() const;
};

// Sends every request through `send` with at most `limit` in flight (below 1: all at once) and
// waits for them all, as net::FanOut does with a limit, and tells which failed. A lone request
// is sent in the calling task rather than by a worker started for it.
SentAll SendAll(runtime::Logger& logger, const net::Do& send, std::vector<net::Request> requests,
                int limit, std::string_view name);

// The size of the last body a destination built, to reserve the next one at once.
class SizeHint {
 public:
  size_t Get() const { return last_.load(std::memory_order_relaxed); }
  void Put(size_t n) { last_.store(n, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> last_{0};
};

}  // namespace fq::destinations::frame
