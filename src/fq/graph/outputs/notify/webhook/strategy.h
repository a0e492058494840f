// The webhook notify strategy: every alert item posted with a body the user writes as a template
// over {"item": <the item's data>} and the configured headers, behind a fixed 20-minute
// suppression window. It sets no header of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/expr/template/template.h"
#include "fq/graph/outputs/notify/strategy_core.h"

namespace fq::graph::outputs::notify::webhook {

inline constexpr Duration kWindow = std::chrono::minutes(20);

class NotifyStrategy;
using Option = std::function<Result<void>(NotifyStrategy&)>;

class NotifyStrategy final : public Strategy {
 public:
  static Result<std::shared_ptr<NotifyStrategy>> New(
      const NotifyStrategyView& view, const std::string& node_name, std::string endpoint,
      const std::map<std::string, std::string>& headers, const std::string& payload,
      const std::vector<Option>& options = {});

  std::string Name() const override { return core_->Base().name; }
  void Notify(item::Item& item) override;
  // "integration name is empty" for a node without a name.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override { return core_->Health(); }

  Result<std::string> Body(const item::AlertItem& alert) const;

 private:
  NotifyStrategy() = default;
  std::unique_ptr<StrategyCore> core_;
  std::vector<std::pair<std::string, std::string>> headers_;  // canonical names
  std::optional<expr::tmpl::Template> payload_;
  std::unique_ptr<WebNotifier> web_;
};

}  // namespace fq::graph::outputs::notify::webhook
