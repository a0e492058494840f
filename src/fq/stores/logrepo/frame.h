// What every read of the log store does around its request: one trace line with the body, and
// the outcome and latency in the query instruments.
#pragma once

#include <optional>
#include <string>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/span.h"
#include "fq/stores/elastic/query.h"
#include "fq/stores/logrepo/repo.h"

namespace fq::stores::logrepo::internal {

class Frame {
 public:
  // `trace` or `latency` null: that part is left out.
  Frame(const Context& ctx, const char* trace, const char* latency, std::string org)
      : ctx_(ctx), trace_(trace), latency_(latency), org_(std::move(org)), start_(ctx.clock().MonotonicNow()) {}

  MonoTime start() const { return start_; }
  // The body is built: the trace line is timed from here and shows it.
  void Built(const elastic::SearchRequest& body) {
    Built(runtime::log::TraceOn() ? body.String() : std::string());
  }
  void Built(std::string body_text) {
    built_ = ctx_.clock().MonotonicNow();
    traced_ = trace_ != nullptr;
    if (traced_ && runtime::log::TraceOn()) text_ = "query: " + body_text;
  }
  // A failure before anything was built: no trace line.
  void NoTrace() { traced_ = false; }

  void Done(const std::optional<Error>& err) {
    if (traced_) runtime::TrackWithError(ctx_, trace_, built_, &err, text_);
    if (latency_ != nullptr) recordLatency(ctx_, latency_, org_, err ? "failure" : "success", start_);
  }
  template <class T>
  Result<T> Finish(Result<T> r) {
    Done(r ? std::nullopt : std::optional<Error>(r.error()));
    return r;
  }
  template <class T>
  Result<T> Fail(Error e) {
    Done(e);
    return std::unexpected(std::move(e));
  }

 private:
  const Context& ctx_;
  const char* trace_;
  const char* latency_;
  std::string org_;
  MonoTime start_;
  MonoTime built_{};
  bool traced_ = false;
  std::string text_;
};

// The body's compact JSON for the aggregation calls, or "unable to marshal search request: %v".
inline Result<std::string> Marshal(const elastic::SearchRequest& body) {
  if (body.Refused) return Errorf("unable to marshal search request: %v", *body.Refused);
  return body.Reader();
}

}  // namespace fq::stores::logrepo::internal
