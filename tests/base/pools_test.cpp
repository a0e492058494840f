/*
 * Checks how the two kinds of pool behave: worker pools with a bound, without one and with a
 * bounded queue, and an object pool that hands objects out and takes them back. The worker tests
 * hold jobs at latches or a condition variable, so that each check meets a known state instead of
 * relying on sleeps. Their jobs capture locals by reference, which ties those locals to the jobs'
 * lifetime.
 */
#include "fq/base/pools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fq {
namespace {

TEST(WorkerPool, BoundLimitsConcurrentJobs) {
  auto pool = workerpool::Pool::NewWorkerPool(2);
  ASSERT_TRUE(pool);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, max_running = 0, released = 0;
  // All five jobs are handed over before the first release, so Execute has to return even when
  // both places are taken; if it blocked, this loop would never end.
  for (int i = 0; i < 5; ++i) {
    (*pool)->Execute([&] {
      std::unique_lock l(mu);
      ++running;
      max_running = std::max(max_running, running);
      EXPECT_LE((*pool)->InProgress(), 2);
      cv.notify_all();
      cv.wait(l, [&] { return released > 0; });
      --released;
      --running;
      cv.notify_all();
    });
  }
  // Each round lets one job go. With left = 5 to 2 it expects two running, with left = 1 only the
  // last. The check of released == 0 matters: right after a release running is still 2, and
  // without it the next round would pass before the released job had left.
  for (int left = 5; left > 0; --left) {
    std::unique_lock l(mu);
    // Two jobs run at once while at least two are left; the bound keeps the rest waiting.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60),
                            [&] { return running == std::min(left, 2) && released == 0; }))
        << running << " jobs run with " << left << " left";
    ++released;
    cv.notify_all();
  }
  (*pool)->Wait();
  EXPECT_EQ(max_running, 2);
  EXPECT_EQ((*pool)->InProgress(), 0);
}

TEST(WorkerPool, UnboundedStartsEveryJobAndWaitReturnsAtOnce) {
  auto pool = workerpool::Pool::NewWorkerPool(-1);
  ASSERT_TRUE(pool);
  std::latch all_running(8);
  std::latch release(1);
  for (int i = 0; i < 8; ++i) {
    (*pool)->Execute([&] {
      all_running.count_down();
      release.wait();
    });
  }
  // Hangs unless every job gets started, since none can finish before release opens.
  all_running.wait();  // all eight run at once
  (*pool)->Wait();     // returns although jobs still run
  EXPECT_EQ((*pool)->InProgress(), 0);
  release.count_down();
}

// One worker, two places in the queue: the fourth job runs in the caller; Shutdown runs what
// waits, and a job given afterwards runs in the caller too.
TEST(WorkerPool, BoundedQueueRunsOverflowInTheCaller) {
  auto pool = workerpool::Pool::NewBoundedQueuePool(1, 2, "bounded-test");
  std::latch worker_busy(1);
  std::latch release(1);
  const auto caller = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::string> ran;
  auto record = [&](std::string what) {
    std::lock_guard l(mu);
    ran.push_back(std::move(what) + (std::this_thread::get_id() == caller ? "@caller" : "@pool"));
  };
  pool->Execute([&] {
    worker_busy.count_down();
    release.wait();
    record("first");
  });
  // The first job must have left the queue before the next two are added; still queued, it would
  // take one of the two places and "third" would overflow instead.
  worker_busy.wait();
  pool->Execute([&] { record("second"); });
  pool->Execute([&] { record("third"); });
  pool->Execute([&] { record("overflow"); });  // the queue is full
  // Read without the mutex: the overflow job ran on this thread, and the worker stays blocked
  // until release opens.
  EXPECT_EQ(ran, std::vector<std::string>{"overflow@caller"});
  release.count_down();
  pool->Shutdown();
  pool->Execute([&] { record("late"); });
  pool->Shutdown();
  // The single worker takes the queue in order, and Shutdown returns only after it is drained, so
  // "late" comes last.
  EXPECT_EQ(ran, (std::vector<std::string>{"overflow@caller", "first@pool", "second@pool",
                                           "third@pool", "late@caller"}));
}

TEST(WorkerPool, RefusesBoundZero) {
  auto pool = workerpool::Pool::NewWorkerPool(0);
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().message().find("-1 (no bound) or at least 1"), std::string::npos);
  EXPECT_FALSE(workerpool::Pool::NewWorkerPool(-2));
}

TEST(ObjectPool, NamesReuseAndHealth) {
  int made = 0;
  auto make = [&] {
    ++made;
    return std::make_unique<std::string>("new");
  };
  auto reset = [](std::string& s) { s.clear(); };
  auto a = poolext::ObjectPool<std::string>::New("main-ilog-pool", make, reset);
  auto b = poolext::ObjectPool<std::string>::New("main-ilog-pool", make, reset);
  ASSERT_TRUE(a && b);
  const auto na = (*a)->Name(), nb = (*b)->Name();
  const auto num = [](const std::string& n) { return std::stoi(n.substr(n.rfind('-') + 1)); };
  EXPECT_EQ(na.substr(0, 15), "main-ilog-pool-");
  // Pools given the same name are told apart by a running number after the last dash.
  EXPECT_EQ(num(nb), num(na) + 1);

  auto obj = (*a)->Get();
  EXPECT_EQ(made, 1);
  EXPECT_EQ((*a)->Size(), 1);
  *obj = "dirty";
  (*a)->Put(std::move(obj));
  (*a)->Put(nullptr);
  // Size counts objects handed out, and putting back null leaves it alone rather than taking it to
  // -1.
  EXPECT_EQ((*a)->Size(), 0);
  auto again = (*a)->Get();
  EXPECT_EQ(made, 1);
  // The object that held "dirty" came back through reset; a newly made one would read "new".
  EXPECT_EQ(*again, "");
  auto health = (*a)->Health();
  EXPECT_EQ(health.status, "ok");
  EXPECT_EQ(Value(health.metrics).String(),
            Sprintf("map[component:%s pool_size:1 running:true]", na));

  EXPECT_EQ(poolext::ObjectPool<std::string>::New("p", nullptr, reset).error().message(),
            "unable to create pool without a new object function");
  EXPECT_EQ(poolext::ObjectPool<std::string>::New("p", make, nullptr).error().message(),
            "unable to create pool without a reset object function");
}

}  // namespace
}  // namespace fq
