// Turns one component's health into the row the manager reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fq/model/health.h"
#include "fq/runtime/logger.h"

namespace fq::stats::health {

// The type of every entry the manager builds.
inline constexpr std::string_view kEntryType = "agentComponentHealth";

// The identity every entry carries.
struct EntryIdentity {
  std::string OrgID;
  std::string ConfID;
  std::string Tag;
  std::string Host;
  // Adds "onboarding": true to the properties.
  bool IsOnboarding = false;
};

class EntryBuilder {
 public:
  // `logger` must outlive the builder.
  EntryBuilder(EntryIdentity identity, runtime::Logger& logger)
      : identity_(std::move(identity)), logger_(&logger) {}

  // The counts come from "error.count", "error.count.ten_minutes", "success.count" and
  // "success.count.ten_minutes" (0 when absent or not a 64-bit float); the properties are every
  // metric but "running" and "component", as one JSON object with its keys in byte order. A
  // value that cannot be written as JSON gives "{}" and an error line; the entry is still made.
  // `timestamp_ms` is written unchanged.
  model::HealthEntry Build(const model::Health& health, std::string_view name,
                           std::string_view type, bool running, int64_t timestamp_ms) const;
  // The same, written into `e` (a report builds its entries in place).
  void BuildInto(model::HealthEntry& e, const model::Health& health, std::string_view name,
                 std::string_view type, bool running, int64_t timestamp_ms) const;

  // The properties text alone.
  std::string Properties(const model::Health& health, std::string_view name) const;

 private:
  // Also takes the four counts into `counts` when it is not null.
  void WriteProperties(const model::Health& health, std::string_view name, std::string& out,
                       model::HealthEntry* counts) const;

  EntryIdentity identity_;
  runtime::Logger* logger_;
};

}  // namespace fq::stats::health
