// What a typed destination of the workflow generation does with a batch of which it could
// convert only a part: the requests of the rest are queued all the same, and the batch's push
// fails with the errors of what was left out (then those of any request the queue refused), as
// it always has. Without errors the requests go back to the frame to be queued as usual.
//
//   multierr::Error errs;   // one error per observation left out
//   return frame::QueueWhatConverted(std::move(out), std::move(errs),
//                                    [&](auto c) { return QueueRequest(std::move(c), options); });
#pragma once

#include <utility>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/multierr.h"
#include "fq/output/sender.h"

namespace fq::destinations::frame {

template <class T, class Queue>
Result<std::vector<output::Converted<T>>> QueueWhatConverted(std::vector<output::Converted<T>> out,
                                                             multierr::Error errs, Queue&& queue) {
  if (errs.Len() == 0) return out;
  for (auto& c : out) errs.Append(queue(std::move(c)));
  return std::unexpected(*errs.ErrorOrNil());
}

}  // namespace fq::destinations::frame
