// What the Elasticsearch tests share: the fake, a client on it with a fake clock, and the
// per-document outcomes the bulk callbacks report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/elastic/elastic_fake.h"
#include "fq/base/clock.h"
#include "fq/stores/elastic/client.h"
#include "support/capture_logger.h"

namespace fq::stores::test {

// The callbacks of bulk writes, counted; waits with a generous bound, never for a time.
class Outcomes {
 public:
  elastic::FailureCallback OnFailure() {
    return [this](const elastic::BulkResponseItem& item, const std::optional<Error>& err) {
      std::lock_guard lock(mu_);
      failures_.push_back({item, err});
      cv_.notify_all();
    };
  }
  elastic::SuccessCallback OnSuccess() {
    return [this] {
      std::lock_guard lock(mu_);
      ++successes_;
      cv_.notify_all();
    };
  }
  // True once `n` callbacks ran in all.
  bool WaitFor(size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return successes_ + failures_.size() >= n; });
  }
  size_t Successes() const {
    std::lock_guard lock(mu_);
    return successes_;
  }
  struct Failure {
    elastic::BulkResponseItem item;
    std::optional<Error> err;
  };
  std::vector<Failure> Failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }
  size_t Total() const {
    std::lock_guard lock(mu_);
    return successes_ + failures_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t successes_ = 0;
  std::vector<Failure> failures_;
};

inline std::shared_ptr<runtime::Logger> Borrowed(runtime::Logger& logger) {
  return std::shared_ptr<runtime::Logger>(&logger, [](runtime::Logger*) {});
}

inline elastic::Endpoint FakeEndpoint(const fq::test::elastic::ElasticFake& es, std::string index = "logs") {
  elastic::Endpoint e;
  e.Addresses = {es.URL()};
  e.Index = std::move(index);
  return e;
}

}  // namespace fq::stores::test
