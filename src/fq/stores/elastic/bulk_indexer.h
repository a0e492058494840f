// A bulk indexer: documents are queued (each already encoded as its action and document
// lines), worker tasks gather them into bulk requests sent when a worker holds the flush size
// or at every flush interval, and every queued document gets exactly one of its two callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/stores/elastic/types.h"

namespace fq::runtime {
class Logger;
}

namespace fq::stores::elastic {

// What the store answered to one bulk request.
struct BulkAnswer {
  int status = 0;
  std::string body;
};
using BulkSendFn = std::function<Result<BulkAnswer>(const Context& ctx, std::string body)>;

struct BulkIndexerConfig {
  std::string name;     // the owning client's name, for log lines
  std::string target;   // the index (and pipeline), for error texts
  int num_workers = 1;  // 0: one per processor
  size_t flush_bytes = 3'000'000;
  Duration flush_interval = std::chrono::seconds(5);
  size_t queue_capacity = 10000;
  Clock* clock = nullptr;
  runtime::Logger* logger = nullptr;
  BulkSendFn send;
  // A failed bulk request or flush, before its documents' callbacks run.
  std::function<void(const Error&)> on_error;
};

class BulkIndexer {
 public:
  struct Item {
    std::string lines;  // action line and document line, each ending in "\n"
    FailureCallback on_failure;
    SuccessCallback on_success;
  };

  static Result<std::unique_ptr<BulkIndexer>> New(BulkIndexerConfig config);
  ~BulkIndexer();

  // Queues an item, waiting for room within `ctx`. On failure (the context ended, the indexer
  // is closed) nothing is queued or counted and no callback runs: the caller reports it.
  Result<void> Add(const Context& ctx, Item item);
  // Flushes what is queued and ends the workers. When `ctx` ends first, requests in flight are
  // cancelled (their documents fail) and the context's error is returned. Acts once.
  Result<void> Close(const Context& ctx);
  BulkIndexerStats Stats() const;

 private:
  explicit BulkIndexer(BulkIndexerConfig config);
  void Work();
  void Flush(std::vector<Item>& batch, size_t& bytes);
  void FailAll(std::vector<Item>& batch, const Error& err);

  BulkIndexerConfig config_;
  Channel<Item> queue_;
  Channel<int> exited_;
  Context work_ctx_;
  CancelFunc cancel_work_;
  std::vector<Task> workers_;
  std::atomic<bool> closed_{false};
  struct Counters {
    std::atomic<uint64_t> added{0}, flushed{0}, failed{0}, indexed{0}, created{0}, updated{0},
        deleted{0}, requests{0};
  } stats_;
};

}  // namespace fq::stores::elastic
