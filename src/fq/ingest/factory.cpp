#include "fq/ingest/factory.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fq/ingest/register.h"

namespace fq::ingest {
namespace {

NewTailerResult BuildFileTailer(std::shared_ptr<const FactoryView> runtime, const TailerDeps& deps,
                                const model::SourceDef& source,
                                const std::vector<file::TailerOption>& options) {
  // The switches are read at each call.
  const auto& vars = runtime->GetVars();
  const bool notifications = vars.IsEnabled("FQ_ENABLE_FSNOTIFY");
  const bool forwarding = vars.IsEnabled("FQ_ENABLE_FORWARD_ROUTINE");
  return NewTailerResult{
      file::NewTailer(std::move(runtime), deps.ingester, deps.cursors, deps.generator, deps.metrics,
                      source, notifications, forwarding, options),
      std::nullopt};
}

}  // namespace

TailerFactory FileTailerFactory() { return BuildFileTailer; }

std::unique_ptr<TailerRegistry> NewTailerRegistry() {
  return std::make_unique<TailerRegistry>(
      "source", [](std::string_view) { return std::string("unsupported source type"); });
}

Result<std::shared_ptr<const TailerRegistry>> NewTailerTypes() {
  std::shared_ptr<TailerRegistry> registry = NewTailerRegistry();
  if (auto r = Register(*registry); !r) return std::unexpected(r.error());
  return std::shared_ptr<const TailerRegistry>(std::move(registry));
}

NewTailerResult NewTailer(std::shared_ptr<const FactoryView> runtime, const TailerDeps& deps,
                          model::SourceDef source, const std::vector<file::TailerOption>& options,
                          const TailerRegistry& types) {
  if (runtime->GetAgentMode() == model::kAgentModeAggregator) {
    return NewTailerResult{std::make_shared<NoOpTailer>(), std::nullopt};
  }
  if (runtime->GetRunningConfigTest()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return NewTailerResult{nullptr, Error(ec.message())};
    source.Path = (cwd / "input.log").lexically_normal().string();
    return BuildFileTailer(std::move(runtime), deps, source, options);
  }
  auto factory = types.Find(source.Type);
  if (!factory) return NewTailerResult{nullptr, factory.error()};
  return (**factory)(std::move(runtime), deps, source, options);
}

}  // namespace fq::ingest
