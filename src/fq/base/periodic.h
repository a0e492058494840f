// The loop of a task that does one thing on every tick until its context ends:
//
//   auto ticker = clock.NewTicker(period);
//   if (!ticker) return ticker.error();
//   task_ = StartNamedTask("flush", [this, ctx, t = std::move(*ticker)] {
//     RunEvery(ctx, *t, [this] { Flush(); });
//   });
//
// A task with two cadences (flush and evict, say) passes one job a ticker:
//
//   RunEvery(ctx, {{*flush_ticker_, [this] { Flush(); }}, {*evict_ticker_, [this] { Evict(); }}});
#pragma once

#include <functional>
#include <initializer_list>

#include "fq/base/clock.h"
#include "fq/base/context.h"

namespace fq {

// Calls `fn` on each tick of `ticker` until `ctx` is done or the ticker's channel closes, then
// stops the ticker. A tick that is waiting when `ctx` ends is not run.
void RunEvery(const Context& ctx, Ticker& ticker, const std::function<void()>& fn);

// One ticker and what to do on each of its ticks.
struct PeriodicJob {
  Ticker& ticker;
  std::function<void()> fn;
};

// Calls each job's `fn` on its ticker's ticks until `ctx` is done or a ticker's channel closes,
// then stops every ticker. Jobs whose ticks come at once take turns.
void RunEvery(const Context& ctx, std::initializer_list<PeriodicJob> jobs);

}  // namespace fq
