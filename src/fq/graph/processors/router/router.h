// The processor of "route" nodes: names, for each log item, the configured paths whose
// conditions hold (in configuration order, up to the first matching path that exits), or the
// else path when none does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/expr/manager.h"
#include "fq/graph/processors/frame/frame.h"
#include "fq/graph/processors/window_counter.h"

namespace fq::graph::processors {

// The router's view of the run.
using RouterRuntime = frame::ProcessorView;

struct RoutePathProcessorDef {
  std::string Path;
  std::string Expression;
  bool ExitIfMatched = false;
};

inline constexpr std::string_view kRouterElsePath = "unmatched";

class Router final : public frame::StreamProcessor {
 public:
  struct RouterPath {
    std::string path;
    std::unique_ptr<expr::Manager> exp_manager;
    bool exit_if_matched = false;
    std::vector<std::string> only;  // {path}: the result of an item that goes on this path alone
  };
  Router(frame::Frame f, std::vector<RouterPath> paths, std::string default_path_name,
         ErrorWindow errors);

  ProcessResult Process(const Context& ctx, item::Item& item) override;

 protected:
  void AfterStart(const Context& ctx) override;
  void AddHealth(ValueMap& metrics) override;

 private:
  void TrackErr(const Error& err);

  const std::vector<RouterPath> paths_;
  const std::string default_path_name_;
  const std::vector<std::string> default_only_;  // {default_path_name_}
  const ErrorWindow last_ten_min_errors_;
};

// Fails with "failed to create expression manager for path: %s, err: %v" for a condition that
// does not compile.
Result<std::shared_ptr<Router>> NewRouter(const RouterRuntime& runtime, std::string_view node_name,
                                          std::string_view default_path_name,
                                          const std::vector<RoutePathProcessorDef>& paths);

}  // namespace fq::graph::processors
