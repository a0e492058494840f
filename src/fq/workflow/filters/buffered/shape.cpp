#include "fq/workflow/filters/buffered/shape.h"

namespace fq::workflow::filters::buffered {

void RunForward(const std::shared_ptr<Outbox>& box, const Context& stop) {
  auto hand = [&box](ptypes::LogPtr line) {
    if (box->give_up.load() || box->PushContext().IsDone()) {
      GiveUp(line);
      box->abandoned.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    box->forwarded.fetch_add(1, std::memory_order_relaxed);
    box->head->Add(std::move(line));
  };
  while (true) {
    std::optional<ptypes::LogPtr> line;
    if (Select({DoneCase(stop), RecvCase(box->out, line)}) == 0) break;
    if (line && *line) hand(std::move(*line));
  }
  // The judging at the stop queues its lines after the stop signal: take them until the
  // stopping side closes the queue.
  while (true) {
    auto line = box->out.Receive(Context());
    if (!line) break;
    hand(std::move(*line));
  }
  (void)box->stopped.TrySend(true);
}

}  // namespace fq::workflow::filters::buffered
