#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/task.h"
#include "fq/codec/compress/stream.h"

namespace fq::codec::compress {

struct BackgroundWriter::State {
  // Blocks queued beyond the one being compressed: the caller fills the next meanwhile.
  static constexpr size_t kQueued = 2;

  std::unique_ptr<Writer> inner;
  size_t block = kDefaultBlock;
  std::string gathering;  // the caller's block, not yet handed on
  // Until a write of the stream has gone through, writes go straight to `inner` on the
  // caller's thread: the stream's start (a header, a file made) fails where it is written.
  bool started = false;

  std::mutex mu;
  std::condition_variable cv;  // a block queued or taken, the thread idle, the stop
  std::deque<std::string> queue;
  std::vector<std::string> spare;  // taken blocks, kept for their room
  bool busy = false;
  bool stop = false;
  std::optional<Error> failed;
  std::atomic<bool> has_failed{false};
  Task task;

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      std::string b = std::move(queue.front());
      queue.pop_front();
      busy = true;
      const bool skip = failed.has_value();
      lock.unlock();
      Result<void> r = skip ? Ok() : inner->Write(b);
      lock.lock();
      if (!r && !failed) {
        failed = r.error();
        has_failed.store(true, std::memory_order_relaxed);
      }
      b.clear();
      spare.push_back(std::move(b));
      busy = false;
      cv.notify_all();
    }
  }

  // Queues the gathered block (waiting for room) and starts the next one.
  Result<void> Hand() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return queue.size() < kQueued; });
    if (failed) {
      gathering.clear();
      return *failed;
    }
    queue.push_back(std::move(gathering));
    if (spare.empty()) {
      gathering = std::string();
      gathering.reserve(block + block / 4);
    } else {
      gathering = std::move(spare.back());
      spare.pop_back();
    }
    cv.notify_all();
    return Ok();
  }

  Result<void> Settle() {
    if (!gathering.empty()) {
      if (auto r = Hand(); !r) return r;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return queue.empty() && !busy; });
    if (failed) return *failed;
    return Ok();
  }
};

BackgroundWriter::BackgroundWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(s_->mu);
    s_->queue.clear();
    s_->stop = true;
  }
  s_->cv.notify_all();
  if (s_->task.joinable()) s_->task.Join();
}

std::unique_ptr<BackgroundWriter> BackgroundWriter::New(std::unique_ptr<Writer> inner,
                                                        std::string name, size_t block) {
  auto s = std::make_unique<State>();
  s->inner = std::move(inner);
  s->block = block > 0 ? block : kDefaultBlock;
  s->gathering.reserve(s->block + s->block / 4);
  State* raw = s.get();
  s->task = StartNamedTask(std::move(name), [raw] { raw->Run(); });
  return std::unique_ptr<BackgroundWriter>(new BackgroundWriter(std::move(s)));
}

Result<void> BackgroundWriter::Write(std::string_view bytes) {
  if (s_->has_failed.load(std::memory_order_relaxed)) {
    std::lock_guard lock(s_->mu);
    return *s_->failed;
  }
  if (!s_->started) {
    // The thread is idle: nothing was handed on since the stream began.
    auto r = s_->inner->Write(bytes);
    if (r) s_->started = true;
    return r;
  }
  s_->gathering.append(bytes);
  if (s_->gathering.size() >= s_->block) return s_->Hand();
  return Ok();
}

Result<void> BackgroundWriter::Settle() { return s_->Settle(); }

// The thread is idle after Settle, so `inner` is the caller's until the next block.
Result<void> BackgroundWriter::Flush() {
  if (auto r = s_->Settle(); !r) return r;
  return s_->inner->Flush();
}

Result<void> BackgroundWriter::Close() {
  if (auto r = s_->Settle(); !r) return r;
  return s_->inner->Close();
}

void BackgroundWriter::Reset(ByteSink* sink) {
  s_->gathering.clear();
  {
    std::unique_lock lock(s_->mu);
    for (auto& b : s_->queue) {
      b.clear();
      s_->spare.push_back(std::move(b));
    }
    s_->queue.clear();
    s_->cv.wait(lock, [&] { return !s_->busy; });
    s_->failed.reset();
    s_->has_failed.store(false, std::memory_order_relaxed);
  }
  s_->started = false;
  s_->inner->Reset(sink);
}

}  // namespace fq::codec::compress
