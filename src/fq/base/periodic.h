// The loop of a task that does one thing on every tick until its context ends:
//
//   auto ticker = clock.NewTicker(period);
//   if (!ticker) return ticker.error();
//   task_ = StartNamedTask("flush", [this, ctx, t = std::move(*ticker)] {
//     RunEvery(ctx, *t, [this] { Flush(); });
//   });
#pragma once

#include <functional>

#include "fq/base/clock.h"
#include "fq/base/context.h"

namespace fq {

// Calls `fn` on each tick of `ticker` until `ctx` is done or the ticker's channel closes, then
// stops the ticker.
void RunEvery(const Context& ctx, Ticker& ticker, const std::function<void()>& fn);

}  // namespace fq
