// One notifier per workflow: fans each alert out to the workflow's trigger notifiers in order,
// saves it to the backend and announces it as "alert-triggered". Without trigger notifiers it
// suppresses repeated alerts of a rule itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/metrics/instruments.h"
#include "fq/metrics/registry.h"
#include "fq/model/alert.h"
#include "fq/model/notifier.h"
#include "fq/output/notify/suppressor.h"
#include "fq/output/notify/view.h"

namespace fq::output::notify {

// The multi-notifier's own window when FQ_DEFAULT_SUPPRESSION_WINDOW is empty.
inline constexpr Duration kMultiNotifierWindow = std::chrono::minutes(30);

class MultiNotifier final : public model::StoppableNotifier {
 public:
  // Fails only for an FQ_DEFAULT_SUPPRESSION_WINDOW that is not duration text, which is read
  // only when there is no notifier. Every notifier is marked by a gauge in `registry`.
  static Result<std::shared_ptr<MultiNotifier>> New(
      const IntegrationView& view, std::string_view workflow,
      std::vector<std::shared_ptr<model::StoppableNotifier>> notifiers,
      std::shared_ptr<metrics::R> registry = metrics::DefaultRegistry());

  std::string Name() const override { return name_; }
  model::NotifyResult Notify(const model::ObservationAttributes& attributes,
                             const std::vector<model::NotifyObject>& objects,
                             std::string_view title) override;
  Result<void> Stop(const Context& deadline) override;

  // The own suppressor; null when there are notifiers.
  const Suppressor* OwnSuppressor() const { return suppressor_.get(); }

  // The record saved for an alert at `alert_ms`; none without an "FQAC" object.
  std::optional<model::AlertRecord> AlertRecordOf(const model::ObservationAttributes& attributes,
                                                  const std::vector<model::NotifyObject>& objects,
                                                  std::string_view title, int64_t alert_ms) const;

 private:
  MultiNotifier() = default;

  IntegrationView view_;
  std::string name_;
  std::vector<std::shared_ptr<model::StoppableNotifier>> notifiers_;
  std::vector<std::shared_ptr<metrics::Registerable>> gauges_;
  std::shared_ptr<metrics::R> registry_;
  std::unique_ptr<Suppressor> suppressor_;
};

// "2024-05-01T10:00:00.000Z" (UTC, exactly three fraction digits) in Unix milliseconds.
std::optional<int64_t> ParseAlertTimestamp(std::string_view text);
// The text the multi-notifier puts in place of a "Timestamp" it cannot read.
inline constexpr std::string_view kZeroAlertTimestamp = "0001-01-01T00:00:00.000Z";

}  // namespace fq::output::notify
