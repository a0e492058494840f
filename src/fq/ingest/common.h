// Functions the inputs share: dynamic source detection for one message, and the ingestion
// timestamp written into a JSON line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/model/ingest.h"
#include "fq/model/log.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"

namespace fq::ingest {

inline constexpr std::string_view kIngestionTimestampField = "fq_ingestion_timestamp";

// Where one message goes after source detection.
struct DetectedRoute {
  std::shared_ptr<model::Ingester> ingester;
  // The detected source's definition; absent when the given source applies.
  std::shared_ptr<const model::SourceDef> source;
};

// With a generator and detection settings, asks the generator for the message's source: its
// ingester and definition then apply to this message. Nothing (skip the message) when
// detection is not optional and finds no source or fails; the given ingester otherwise.
std::optional<DetectedRoute> ProcessLogWithSourceDetection(
    runtime::Logger& logger, std::shared_ptr<model::Ingester> ingester,
    model::SourceGenerator* generator, const model::Message& message,
    const model::SourceDef& source);

// Sets `field` (kIngestionTimestampField when blank) of a JSON object line, or the element at
// that index of an array line, to the clock's Unix seconds as a number, and returns the line
// compacted with every other token as written. Other JSON values come back unchanged. A line
// that is no JSON comes back unchanged with `skip_on_failure`, else nothing (drop it).
std::optional<std::string> AddIngestionTimestamp(runtime::Logger& logger, Clock& clock,
                                                 std::string_view field, std::string_view line,
                                                 bool skip_on_failure);

}  // namespace fq::ingest
