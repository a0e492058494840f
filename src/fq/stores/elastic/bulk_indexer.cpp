/*
 * Gathers documents from many callers into bulk requests and reports each document's outcome
 * through its callbacks. Add puts items on a bounded queue; each worker takes from it into a batch
 * of its own and flushes on size, on a timer tick and at shutdown. Flush sends the batch and
 * matches the answer's entries to the documents by position. Close stops intake, lets workers
 * drain the queue and joins them, cancelling their shared context if the caller's context ends
 * first. The counters are atomics shared by all workers.
 */
#include "fq/stores/elastic/bulk_indexer.h"

#include <charconv>
#include <thread>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/codec/node.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::stores::elastic {
namespace {

using codec::Node;

// Treats a missing member, a JSON null and a parent that is not an object alike, so ReadItem can
// chain lookups without checks of its own.
const Node* ItemMember(const Node& n, std::string_view key) {
  if (!n.IsMapping()) return nullptr;
  const Node* m = n.Find(key);
  return m == nullptr || m->IsNull() ? nullptr : m;
}

std::string ItemText(const Node* n) { return n != nullptr && n->IsScalar() ? n->text : std::string(); }

// Gives 0 for a missing, non-numeric or overflowing value, since from_chars leaves `v` unchanged
// on failure.
int64_t ItemInt(const Node* n) {
  if (n == nullptr || !n->IsScalar()) return 0;
  int64_t v = 0;
  std::from_chars(n->text.data(), n->text.data() + n->text.size(), v);
  return v;
}

// One document's answer: the action it names and what the store said.
std::pair<std::string, BulkResponseItem> ReadItem(const Node& n) {
  BulkResponseItem item;
  // An entry is an object with the action as its key, such as {"index": {"status": 201}}. Any
  // other shape gives an empty action, which Flush counts as a failure.
  if (!n.IsMapping() || n.entries.empty()) return {"", item};
  const auto& e = n.entries.front();
  const Node& v = e.value;
  item.Index = ItemText(ItemMember(v, "_index"));
  item.DocumentID = ItemText(ItemMember(v, "_id"));
  item.Version = ItemInt(ItemMember(v, "_version"));
  item.Result = ItemText(ItemMember(v, "result"));
  item.Status = static_cast<int>(ItemInt(ItemMember(v, "status")));
  item.SeqNo = ItemInt(ItemMember(v, "_seq_no"));
  item.PrimTerm = ItemInt(ItemMember(v, "_primary_term"));
  if (const Node* s = ItemMember(v, "_shards")) {
    item.Shards.Total = static_cast<int>(ItemInt(ItemMember(*s, "total")));
    item.Shards.Successful = static_cast<int>(ItemInt(ItemMember(*s, "successful")));
    item.Shards.Failed = static_cast<int>(ItemInt(ItemMember(*s, "failed")));
  }
  if (const Node* err = ItemMember(v, "error")) {
    item.Error.Type = ItemText(ItemMember(*err, "type"));
    item.Error.Reason = ItemText(ItemMember(*err, "reason"));
    if (const Node* cause = ItemMember(*err, "caused_by")) {
      item.Error.Cause.Type = ItemText(ItemMember(*cause, "type"));
      item.Error.Cause.Reason = ItemText(ItemMember(*cause, "reason"));
    }
  }
  return {e.key, item};
}

// Keeps error messages short: a body of 600 bytes is cut to its first 512 plus "...".
std::string Snippet(std::string_view body) {
  constexpr size_t kMax = 512;
  if (body.size() <= kMax) return std::string(body);
  return std::string(body.substr(0, kMax)) + "...";
}

}  // namespace

// Fills in defaults and starts the workers only after the object is complete, since they use its
// queue and configuration at once.
Result<std::unique_ptr<BulkIndexer>> BulkIndexer::New(BulkIndexerConfig config) {
  if (!config.send) return Errorf("bulk indexer %s has nothing to send with", config.name);
  if (config.clock == nullptr) config.clock = &SystemClock();
  if (config.logger == nullptr) config.logger = &runtime::GetDefaultLogger();
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one worker.
  if (config.num_workers <= 0) {
    config.num_workers = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }
  if (config.flush_interval <= Duration::zero()) {
    return Errorf("bulk indexer %s: the flush interval %v is not positive", config.name, config.flush_interval);
  }
  if (config.queue_capacity == 0) config.queue_capacity = 1;
  std::unique_ptr<BulkIndexer> bi(new BulkIndexer(std::move(config)));
  for (int i = 0; i < bi->config_.num_workers; ++i) {
    // The workers hold a plain pointer to the indexer, so it must not be destroyed before they are
    // joined; the destructor sees to that.
    bi->workers_.push_back(runtime::StartTask(*bi->config_.logger,
                                              Sprintf("es-bulk-%d", i), [p = bi.get()] { p->Work(); }));
  }
  return bi;
}

// queue_ and exited_ take their sizes from config_, so config_ must be declared before them in the
// class. exited_ has a slot per worker, which lets each one announce its exit without waiting for
// a reader.
BulkIndexer::BulkIndexer(BulkIndexerConfig config)
    : config_(std::move(config)),
      queue_(config_.queue_capacity),
      exited_(static_cast<size_t>(config_.num_workers)) {
  // Requests run on the system clock: the retry layer waits between attempts on it.
  auto [ctx, cancel] = WithCancel(Background());
  work_ctx_ = ctx;
  cancel_work_ = cancel;
}

// Covers an indexer that was never closed: closing the queue ends the workers' loops, and the
// cancelled context reaches their sends. After Close the threads are already joined and are
// skipped.
BulkIndexer::~BulkIndexer() {
  queue_.Close();
  cancel_work_();
  for (auto& t : workers_) {
    if (t.joinable()) t.Join();
  }
}

// Success means queued, not stored; the outcome arrives later through the item's callbacks. On a
// full queue Send waits under the caller's context.
Result<void> BulkIndexer::Add(const Context& ctx, Item item) {
  if (closed_.load()) return Errorf("bulk indexer of %s is closed", config_.target);
  // Counted before the worker can see it, so flushed + failed never runs ahead of added.
  stats_.added.fetch_add(1);
  if (auto sent = queue_.Send(ctx, std::move(item)); !sent) {
    // The item never entered the queue, so its count is taken back.
    stats_.added.fetch_sub(1);
    // Close may have run between the check above and the send, so that case gets the same error
    // text.
    if (queue_.closed()) return Errorf("bulk indexer of %s is closed", config_.target);
    return sent.error();
  }
  return Ok();
}

// Only the first call does the work; a later one returns success at once, even if the first is
// still waiting.
Result<void> BulkIndexer::Close(const Context& ctx) {
  if (closed_.exchange(true)) return Ok();
  queue_.Close();
  std::optional<Error> late;
  for (int i = 0; i < config_.num_workers; ++i) {
    std::optional<int> gone;
    // Index 1 is the caller's context ending; index 0 is one worker's exit message, so the loop
    // needs one for each worker.
    if (Select({RecvCase(exited_, gone), DoneCase(ctx)}) == 1) {
      late = ctx.Err().value_or(ErrCanceled());
      cancel_work_();
      // A request in flight still runs to its own time limit.
      config_.logger->Warn("Elastic client %s bulk indexer of %s did not finish in time, err: %v; waiting for "
                           "the request in flight",
                           config_.name, config_.target, *late);
      break;
    }
  }
  // Joins even when time ran out, so no worker touches the indexer after Close returns. Close can
  // therefore outlast its context.
  for (auto& t : workers_) {
    if (t.joinable()) t.Join();
  }
  if (late) return *late;
  return Ok();
}

// Each counter is loaded separately, so while workers run the figures may come from slightly
// different moments.
BulkIndexerStats BulkIndexer::Stats() const {
  BulkIndexerStats s;
  s.NumAdded = stats_.added.load();
  s.NumFlushed = stats_.flushed.load();
  s.NumFailed = stats_.failed.load();
  s.NumIndexed = stats_.indexed.load();
  s.NumCreated = stats_.created.load();
  s.NumUpdated = stats_.updated.load();
  s.NumDeleted = stats_.deleted.load();
  s.NumRequests = stats_.requests.load();
  return s;
}

// `batch` and `bytes` belong to this worker alone and need no lock; documents handled by different
// workers may reach the store in any order.
void BulkIndexer::Work() {
  std::vector<Item> batch;
  size_t bytes = 0;
  auto ticker = config_.clock->NewTicker(config_.flush_interval);
  if (!ticker) {
    // Cannot happen for a positive interval; without ticks the worker still flushes by size.
    config_.logger->Error("Elastic client %s bulk indexer has no flush timer, err: %v", config_.name,
                          ticker.error());
  }
  for (;;) {
    std::optional<Item> item;
    std::optional<WallTime> tick;
    int fired = ticker ? Select({RecvCase(queue_, item), RecvCase((*ticker)->C(), tick)})
                       : Select({RecvCase(queue_, item)});
    if (fired == 0) {
      if (!item) break;  // closed and drained
      bytes += item->lines.size();
      batch.push_back(std::move(*item));
      // Checked after the item is added, so a request can pass the limit by part of an item: with
      // a limit of 100, items of 60 and 50 bytes go out together as 110.
      if (bytes >= config_.flush_bytes) Flush(batch, bytes);
    } else {
      // A tick sends everything queued before it.
      while (auto queued = queue_.TryReceive()) {
        // The size limit holds here too, so a long queue is split over several requests; the
        // remainder goes out after the loop.
        bytes += queued->lines.size();
        batch.push_back(std::move(*queued));
        if (bytes >= config_.flush_bytes) Flush(batch, bytes);
      }
      if (!batch.empty()) Flush(batch, bytes);
    }
  }
  // Sends what was gathered before the queue closed. The exit message follows this flush, so Close
  // does not count a worker as done while it still holds documents.
  if (!batch.empty()) Flush(batch, bytes);
  if (ticker) (*ticker)->Stop();
  (void)exited_.TrySend(1);
}

// For failures of a whole request: on_error runs once, then each document's on_failure gets an
// empty response item together with the error.
void BulkIndexer::FailAll(std::vector<Item>& batch, const Error& err) {
  if (config_.on_error) config_.on_error(err);
  stats_.failed.fetch_add(batch.size());
  const BulkResponseItem none;
  for (auto& item : batch) {
    if (item.on_failure) item.on_failure(none, err);
  }
}

// Runs on the worker's thread, callbacks included, so a slow callback delays that worker's next
// batch. It leaves `batch` and `bytes` empty on success and failure alike, and does not queue
// failed documents again.
void BulkIndexer::Flush(std::vector<Item>& batch, size_t& bytes) {
  if (config_.logger->TraceOn()) config_.logger->Trace("Elastic client %s bulk indexer start flush", config_.name);
  std::string body;
  body.reserve(bytes);
  // The order here is what ties entry i of the answer to batch[i] below.
  for (const auto& item : batch) body += item.lines;
  const size_t n = batch.size();
  stats_.requests.fetch_add(1);
  auto answer = config_.send(work_ctx_, std::move(body));
  if (!answer) {
    FailAll(batch, Errorf("bulk request of %d documents to %s failed, err: %v", n, config_.target,
                          answer.error()));
  } else if (answer->status > 299) {
    FailAll(batch, Errorf("bulk request of %d documents to %s failed, status: %d, resp: %s", n,
                          config_.target, answer->status, Snippet(answer->body)));
  } else if (auto doc = codec::ParseJsonNode(answer->body); !doc) {
    FailAll(batch, Errorf("bulk request of %d documents to %s: the answer is not JSON, err: %v", n,
                          config_.target, doc.error()));
  } else {
    const Node* items = ItemMember(*doc, "items");
    // A missing or non-array "items" counts as 0 entries and so fails the whole batch, which is
    // never empty here.
    const size_t got = items != nullptr && items->IsSequence() ? items->items.size() : 0;
    if (got != n) {
      // Answers cannot be matched to documents: none is confirmed.
      FailAll(batch, Errorf("bulk request of %d documents to %s: the answer holds %d items", n,
                            config_.target, got));
    } else {
      for (size_t i = 0; i < n; ++i) {
        auto [action, item] = ReadItem(items->items[i]);
        // A request that succeeds can still hold refused documents: a 409 entry fails its own
        // document, and the loop goes on with the rest. on_failure then gets the store's answer
        // and no separate error.
        if (item.Status > 201 || !item.Error.Type.empty() || action.empty()) {
          stats_.failed.fetch_add(1);
          if (batch[i].on_failure) batch[i].on_failure(item, std::nullopt);
          continue;
        }
        stats_.flushed.fetch_add(1);
        if (action == "index") stats_.indexed.fetch_add(1);
        if (action == "create") stats_.created.fetch_add(1);
        if (action == "update") stats_.updated.fetch_add(1);
        if (action == "delete") stats_.deleted.fetch_add(1);
        if (batch[i].on_success) batch[i].on_success();
      }
    }
  }
  batch.clear();
  bytes = 0;
  if (config_.logger->TraceOn()) config_.logger->Trace("Elastic client %s bulk indexer end flush", config_.name);
}

}  // namespace fq::stores::elastic
