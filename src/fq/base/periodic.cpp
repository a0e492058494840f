/*
 * Both loops block in Select on the context and the ticker channels, run the callback in the
 * calling task, and stop the tickers once the loop ends. The context is case 0, so a result of n
 * belongs to job n - 1.
 */
#include "fq/base/periodic.h"

#include <optional>
#include <vector>

#include "fq/base/channel.h"

namespace fq {

void RunEvery(const Context& ctx, Ticker& ticker, const std::function<void()>& fn) {
  for (;;) {
    std::optional<WallTime> tick;
    if (Select({DoneCase(ctx), RecvCase(ticker.C(), tick)}) == 0 || !tick) break;
    // A tick and the end can be ready together; the end wins.
    if (ctx.Err()) break;
    fn();
  }
  ticker.Stop();
}

void RunEvery(const Context& ctx, std::initializer_list<PeriodicJob> jobs) {
  std::vector<const PeriodicJob*> by_case;
  // Sized once up front, since the cases built below keep using these slots in every round.
  std::vector<std::optional<WallTime>> ticks(jobs.size());
  std::vector<SelectCase> cases;
  cases.reserve(jobs.size() + 1);
  cases.push_back(DoneCase(ctx));
  for (const auto& job : jobs) {
    cases.push_back(RecvCase(job.ticker.C(), ticks[by_case.size()]));
    by_case.push_back(&job);
  }
  for (;;) {
    const int got = Select(cases);
    if (got == 0 || ctx.Err()) break;
    auto& tick = ticks[static_cast<size_t>(got - 1)];
    if (!tick) break;
    tick.reset();
    by_case[static_cast<size_t>(got - 1)]->fn();
  }
  for (const auto& job : jobs) job.ticker.Stop();
}

}  // namespace fq
