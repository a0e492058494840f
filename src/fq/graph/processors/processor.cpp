/*
 * Discards what is flushed: the batch arrives by value, so its items are freed on return, after an
 * optional trace line.
 */
#include "fq/graph/processors/processor.h"

namespace fq::graph::processors {

void NoOpFlush::Flush(const Context&, item::Items items, bool) {
  if (logger_) {
    logger_->Trace("NoOpFlush flush %d items for processor %s.", items.size(), processor_name_);
  }
}

}  // namespace fq::graph::processors
