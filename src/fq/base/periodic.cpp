#include "fq/base/periodic.h"

#include <optional>

#include "fq/base/channel.h"

namespace fq {

void RunEvery(const Context& ctx, Ticker& ticker, const std::function<void()>& fn) {
  for (;;) {
    std::optional<WallTime> tick;
    if (Select({DoneCase(ctx), RecvCase(ticker.C(), tick)}) == 0 || !tick) break;
    fn();
  }
  ticker.Stop();
}

}  // namespace fq
