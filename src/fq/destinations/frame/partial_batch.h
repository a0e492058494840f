// A batch that converted only in part: the requests made of what did convert still go out, and
// the batch's error names what did not.
//
//   multierr::Error errs;                   // one error per observation left out
//   std::vector<output::Converted<Request>> out = ...;
//   return frame::QueueWhatConverted(std::move(out), errs,
//                                    [&](auto c) { return QueueRequest(std::move(c), options); });
#pragma once

#include <utility>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/multierr.h"
#include "fq/output/sender.h"

namespace fq::destinations::frame {

// With no error the requests are the conversion's, queued by the caller. Otherwise each is
// queued here with `queue` (in order, its failure added to the errors) and the batch fails with
// every error, those of the conversion first.
template <class T, class QueueFn>
Result<std::vector<output::Converted<T>>> QueueWhatConverted(
    std::vector<output::Converted<T>> requests, multierr::Error errs, QueueFn&& queue) {
  if (errs.Len() == 0) return requests;
  for (auto& c : requests) errs.Append(queue(std::move(c)));
  return std::unexpected(*errs.ErrorOrNil());
}

}  // namespace fq::destinations::frame
