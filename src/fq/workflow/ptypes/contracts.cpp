/*
 * Decides by CleanupFn alone whether a finished record is cleaned up or deleted.
 */
#include "fq/workflow/ptypes/contracts.h"

namespace fq::workflow::ptypes {

void LogDeleter::operator()(model::Log* log) const {
  if (log->CleanupFn != nullptr) {
    log->Cleanup();
  } else {
    delete log;
  }
}

}  // namespace fq::workflow::ptypes
