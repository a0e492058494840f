// Hand-off throughput of Channel<T> against a plain bounded mutex + deque + condition queue.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "fq/base/channel.h"
#include "ratio_reporter.h"

namespace {

constexpr int kItems = 200'000;

// The baseline: what a hand-written bounded queue between two threads looks like.
class MutexQueue {
 public:
  explicit MutexQueue(size_t capacity) : capacity_(capacity) {}
  void Push(int v) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(v);
    not_empty_.notify_one();
  }
  bool Pop(int& v) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    v = items_.front();
    items_.pop_front();
    not_full_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<int> items_;
  bool closed_ = false;
};

template <class Send, class Recv, class Close>
void RunHandOff(benchmark::State& state, int producers, int consumers, Send send, Recv recv,
                Close close) {
  std::vector<std::thread> threads;
  std::atomic<long> sum{0};
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&] {
      long local = 0;
      int v;
      while (recv(v)) local += v;
      sum += local;
    });
  }
  std::vector<std::thread> senders;
  for (int p = 0; p < producers; ++p) {
    senders.emplace_back([&] {
      for (int i = 0; i < kItems / producers; ++i) send(i);
    });
  }
  for (auto& t : senders) t.join();
  close();
  for (auto& t : threads) t.join();
  benchmark::DoNotOptimize(sum.load());
  (void)state;
}

void BM_ChannelHandOff(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : fq::bench::Counted(state)) {
    fq::Channel<int> ch(static_cast<size_t>(state.range(0)));
    fq::Context ctx = fq::Background();
    RunHandOff(
        state, threads, threads, [&](int v) { (void)ch.Send(ctx, v); },
        [&](int& v) {
          auto got = ch.Receive(ctx);
          if (!got) return false;
          v = *got;
          return true;
        },
        [&] { ch.Close(); });
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_MutexDequeBaseline(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : fq::bench::Counted(state)) {
    MutexQueue q(static_cast<size_t>(state.range(0)));
    RunHandOff(
        state, threads, threads, [&](int v) { q.Push(v); }, [&](int& v) { return q.Pop(v); },
        [&] { q.Close(); });
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// (capacity, producers = consumers)
BENCHMARK(BM_ChannelHandOff)
    ->Args({64, 1})
    ->Args({1, 1})
    ->Args({64, 4})
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_MutexDequeBaseline)
    ->Args({64, 1})
    ->Args({1, 1})
    ->Args({64, 4})
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        for (const char* args : {"64/1", "1/1", "64/4"}) {
          const std::string suffix = std::string("/") + args + "/process_time/real_time";
          const double channel = r.RealPerIteration("BM_ChannelHandOff" + suffix);
          const double baseline = r.RealPerIteration("BM_MutexDequeBaseline" + suffix);
          if (channel > 0 && baseline > 0) {
            std::printf(
                "ratio channel vs mutex+deque (capacity/threads %s): %.2fx the throughput\n", args,
                baseline / channel);
          }
        }
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
