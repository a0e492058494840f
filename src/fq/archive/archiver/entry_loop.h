// The archiver's entry check: every entry-check interval, the staged files of a destination
// are listed and processed one at a time, in listing order.
//
//   EntryLoop loop(rt, layer, interval);
//   loop.Start(ctx);      // first round one interval after Start
//   loop.Stop(deadline);  // waits for a round under way
#pragma once

#include <memory>

#include "fq/archive/archiver/persistence.h"
#include "fq/archive/runtime.h"
#include "fq/base/context.h"
#include "fq/base/task.h"

namespace fq::archive::archiver {

// One round: lists the entries and processes each; failures are logged once per round.
void CheckEntriesOnce(PersistenceLayer& layer, runtime::Logger& log);

class EntryLoop {
 public:
  EntryLoop(const WriterView& rt, std::shared_ptr<PersistenceLayer> layer, Duration interval);
  ~EntryLoop();
  // A ticker that cannot be made is the start's error, and no round runs.
  Result<void> Start(const Context& ctx);
  Result<void> Stop(const Context& deadline);

 private:
  WriterView rt_;
  std::shared_ptr<PersistenceLayer> layer_;
  Duration interval_;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Ticker> ticker_;
  Task task_;
  bool started_ = false;
};

}  // namespace fq::archive::archiver
