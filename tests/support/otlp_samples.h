// OTLP log records the model's and the receiver's tests build their cases from.
#pragma once

#include <string>
#include <utility>

#include "otlp/logs.pb.h"

namespace fq::test {

// A warning "hello world" with a trace and a span id.
inline opentelemetry::proto::logs::v1::LogRecord SampleLogRecord() {
  opentelemetry::proto::logs::v1::LogRecord r;
  r.set_severity_text("WARN");
  r.mutable_body()->set_string_value("hello world");
  r.set_trace_id(std::string(16, 't'));
  r.set_span_id(std::string(8, 's'));
  return r;
}

// One resource with one scope holding `record`.
inline opentelemetry::proto::logs::v1::ResourceLogs ResourceWith(
    opentelemetry::proto::logs::v1::LogRecord record) {
  opentelemetry::proto::logs::v1::ResourceLogs rl;
  *rl.add_scope_logs()->add_log_records() = std::move(record);
  return rl;
}

}  // namespace fq::test
