// Lines given up on, counted by data type (and in Prometheus'
// `fernquill_outgoing_dropped_lines_total` under the destination's labels) and reported at most
// once per interval: the count since the last report, by type, with the last reason. Both the
// streamer and the archive buffer count their losses with it, so every loss reads the same.
//
//   LossLog losses(clock, kLossLogInterval, "LocalStorage-cold", "cold");
//   losses.Add({{"log", 120}}, err);
//   if (auto due = losses.Take(/*force=*/false)) {
//     logger.Error("%s dropped %d lines since the last report (%s): ..., last error: %v", name,
//                  due->lines, due->by_type, due->last);
//   }
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::output {

class LossLog {
 public:
  LossLog(Clock& clock, Duration interval, std::string destination, std::string integration)
      : clock_(&clock),
        interval_(interval),
        destination_(std::move(destination)),
        integration_(std::move(integration)) {}

  // Lines by data type; an empty type counts as "unknown" in a report, a type counted 0 not at all.
  void Add(const std::map<std::string, int64_t>& lines, const Error& why);

  struct Report {
    int64_t lines = 0;
    std::string by_type;  // "log: 120, metric: 4"
    Error last;
  };
  // What was added since the last report, when a report is due (the first at once, then at most
  // one per interval) or `force`d; nothing when nothing was added.
  std::optional<Report> Take(bool force);

  // Every line added, by data type.
  std::map<std::string, int64_t> Total() const;

 private:
  Clock* clock_;
  Duration interval_;
  std::string destination_;
  std::string integration_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> total_;
  std::map<std::string, int64_t> unreported_;
  int64_t unreported_lines_ = 0;
  std::optional<Error> last_;
  std::optional<MonoTime> last_report_;
};

}  // namespace fq::output
