/*
 * Compiles one expression per configured path, then decides for each log item the paths it leaves
 * on. Process tries the conditions in configuration order and answers with a list the router
 * already holds or, for several matches, with a new one. Failed conditions go through TrackErr
 * into an error window, whose count AddHealth reports. The paths and kept lists are const once
 * built, so Process reads them without a lock.
 */
#include "fq/graph/processors/router/router.h"

#include "fq/base/format.h"
#include "fq/item/default_item.h"

namespace fq::graph::processors {
namespace {

const frame::FrameDef kRouterFrame{
    .suffix = "-router",
    .component = "router",
    .health = {.ratio = true, .processed = true, .last_error = true, .counts_by_word = true}};

}  // namespace

Result<std::shared_ptr<Router>> NewRouter(const RouterRuntime& runtime, std::string_view node_name,
                                          std::string_view default_path_name,
                                          const std::vector<RoutePathProcessorDef>& paths) {
  // Conditions are compiled before the frame exists, so the name is put together here: node "r"
  // gives "r-router".
  const std::string name = Sprintf("%s%s", node_name, kRouterFrame.suffix);
  std::vector<Router::RouterPath> built;
  built.reserve(paths.size());
  for (const auto& def : paths) {
    auto mgr = expr::NewManager(name, def.Expression);
    if (!mgr) {
      return Errorf("failed to create expression manager for path: %s, err: %v", def.Path,
                    mgr.error());
    }
    built.push_back({def.Path, std::move(*mgr), def.ExitIfMatched, {def.Path}});
  }
  auto f = frame::NewFrame(runtime, node_name, kRouterFrame);
  if (!f) return std::unexpected(f.error());
  // The window needs f->name, so it is made before the frame is moved into the router below.
  auto errors = ErrorWindow::New(runtime, f->name);
  if (!errors) return std::unexpected(errors.error());
  return std::make_shared<Router>(std::move(*f), std::move(built), std::string(default_path_name),
                                  std::move(*errors));
}

// Members are initialised in the order the class declares them: default_only_ copies
// default_path_name_ and must stay declared after it.
Router::Router(frame::Frame f, std::vector<RouterPath> paths, std::string default_path_name,
               ErrorWindow errors)
    : StreamProcessor(std::move(f)),
      paths_(std::move(paths)),
      default_path_name_(std::move(default_path_name)),
      default_only_{default_path_name_},
      last_ten_min_errors_(std::move(errors)) {}

ProcessResult Router::Process(const Context&, item::Item& item) {
  auto log_data = factory().LogItemData(item);
  // Failing to get the data drops the item and counts a miss. A null map is no failure: the
  // conditions then run against an empty one.
  if (!log_data) {
    Miss();
    return frame::Drop();
  }
  static const ValueMap kEmpty;
  const ValueMap* data = *log_data;
  if (data == nullptr) data = &kEmpty;
  const bool trace = logger().TraceOn();
  const std::string& name = frame().name;  // Name() would copy it

  // An item mostly goes on one path: that result names the path's own list, and a list is made
  // only once a second path matches.
  const RouterPath* first = nullptr;
  std::vector<std::string> matched_paths;
  for (const auto& p : paths_) {
    auto matched = p.exp_manager->EvalItemToBool(*data);
    // A condition that fails to evaluate counts as not matched: later paths are still tried, and
    // an item that matches none of them takes the else path.
    if (!matched) {
      if (trace) {
        logger().Trace(
            "Error while evaluating condition for path %s of route node: %s, item: %v, error: %v",
            p.path, name, *data, matched.error());
      }
      // The evaluator's own words name neither the node nor the line's source.
      const item::BaseItem* base = item.Base();
      const std::string_view source = base != nullptr ? base->GetSourceName() : "";
      TrackErr(Errorf("route node %s, path %s: %v%s", name, p.path, matched.error(),
                      source.empty() ? std::string() : Sprintf(" (item from %s)", source)));
      continue;
    }
    if (!*matched) {
      if (trace) {
        logger().Trace("Condition not matched for path %s of route node: %s, item: %v", p.path,
                       name, *data);
      }
      continue;
    }
    if (first == nullptr) {
      first = &p;
    } else {
      // With paths a, b, c of which a and c match, the list stays empty at a, then becomes {a} and
      // {a, c} at c. If only a matches it stays empty, which is how the end of the method tells
      // one match from several.
      if (matched_paths.empty()) {
        matched_paths.reserve(paths_.size());  // at most one path each
        matched_paths.push_back(first->path);
      }
      matched_paths.push_back(p.path);
    }
    if (trace) {
      logger().Trace("Item: %v will be passed to path %s of route node: %s", *data, p.path, name);
    }
    // Reached only after a match, so an exiting path whose condition is false or fails does not
    // stop the search.
    if (p.exit_if_matched) {
      if (trace) {
        logger().Trace(
            "Item: %s matched for path %s of route node: %s and will not be evaluated further",
            *data, p.path, name);
      }
      break;
    }
  }
  // Items on the else path count as hits too; only the drop above is a miss.
  Hit();
  if (first == nullptr) {
    if (trace) {
      logger().Trace("Item: %s will be passed to final \"else\" path: %s of route node: %s", *data,
                     default_path_name_, name);
    }
    return frame::RouteKept(default_only_);
  }
  if (matched_paths.empty()) return frame::RouteKept(first->only);
  return frame::Route(std::move(matched_paths));
}

void Router::TrackErr(const Error& err) {
  // Count's answer decides whether this error is logged; the last error is set either way.
  if (last_ten_min_errors_.Count()) logger().Error("%v", err);
  SetLastError(err);
}

void Router::AfterStart(const Context&) {
  logger().Debug("%s started with %d paths", Name(), paths_.size());
}

void Router::AddHealth(ValueMap& metrics) {
  metrics.Set(kLastTenMinErrCount, Value(last_ten_min_errors_.Get()));
}

}  // namespace fq::graph::processors
