// Latency spans: one trace line per timed operation, written only when tracing is on for the
// file of the code that called the span operation.
//
//   auto start = ctx.clock().MonotonicNow();
//   std::optional<Error> err = Upload(ctx, batch);
//   TrackWithError(ctx, "s3.PutObject", start, &err, bucket);
#pragma once

#include <chrono>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/runtime/logger.h"

namespace fq::runtime {

// An operation name and the source position of the code that names it.
struct SpanName {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> SpanName(
      const S& name,  // NOLINT(google-explicit-constructor)
      std::source_location where = std::source_location::current())
      : name(name), where(where) {}

  std::string_view name;
  std::source_location where;
};

namespace span_internal {

template <class... Tags>
std::string JoinTags(const Tags&... tags) {
  std::string out;
  bool first = true;
  ((out.append(first ? "" : ", ").append(std::string_view(tags)), first = false), ...);
  return out;
}

// Whole milliseconds from `start` to now on the context's clock, the fraction dropped.
inline int64_t ElapsedMillis(const Context& ctx, MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().MonotonicNow() - start)
      .count();
}

}  // namespace span_internal

// Writes "Operation:<op> latency:<ms>ms <tags joined by ", ">" as a trace line.
template <class... Tags>
void Track(const Context& ctx, SpanName op, MonoTime start, const Tags&... tags) {
  if (!log::TraceOn()) return;
  log::TraceC(ctx, LogFormat("Operation:%s latency:%dms %s", op.where), op.name,
              span_internal::ElapsedMillis(ctx, start), span_internal::JoinTags(tags...));
}

// As Track, with "success:<bool>" and ", err: <error or <nil>>"; `err` points at the caller's
// error variable and may be null.
template <class... Tags>
void TrackWithError(const Context& ctx, SpanName op, MonoTime start,
                    const std::optional<Error>* err, const Tags&... tags) {
  if (!log::TraceOn()) return;
  const std::optional<Error> none;
  const std::optional<Error>& e = err != nullptr ? *err : none;
  log::TraceC(ctx, LogFormat("Operation:%s latency:%dms success:%v %s, err: %v", op.where), op.name,
              span_internal::ElapsedMillis(ctx, start), !e.has_value(),
              span_internal::JoinTags(tags...), e);
}

}  // namespace fq::runtime
