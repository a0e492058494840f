#include "fq/output/loss_log.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/metrics/promstats.h"

namespace fq::output {

void LossLog::Add(const std::map<std::string, int64_t>& lines, const Error& why) {
  // A type counted 0 (a request that carries no lines, such as a schema) counts nothing.
  int64_t all = 0;
  for (const auto& [type, n] : lines) all += n;
  if (all == 0) return;
  for (const auto& [type, n] : lines) {
    if (n == 0) continue;
    metrics::promstats::AddOutgoingDropped(destination_, integration_, type,
                                           static_cast<double>(n));
  }
  std::lock_guard lock(mu_);
  for (const auto& [type, n] : lines) {
    if (n == 0) continue;
    total_[type] += n;
    unreported_[type] += n;
    unreported_lines_ += n;
  }
  last_ = why;
}

std::optional<LossLog::Report> LossLog::Take(bool force) {
  std::lock_guard lock(mu_);
  if (unreported_lines_ == 0) return std::nullopt;
  const MonoTime now = clock_->MonotonicNow();
  if (!force && last_report_ && now - *last_report_ < interval_) return std::nullopt;
  last_report_ = now;
  Report r{std::exchange(unreported_lines_, 0), "", last_ ? *last_ : Errorf("unknown")};
  for (auto& [type, n] : unreported_) {
    if (n == 0) continue;
    if (!r.by_type.empty()) r.by_type += ", ";
    r.by_type += Sprintf("%s: %d", type.empty() ? std::string("unknown") : type, n);
    n = 0;
  }
  return r;
}

std::map<std::string, int64_t> LossLog::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace fq::output
