/*
 * Each strategy is built from a source definition, lists at most one fixed item, and later takes
 * an item back to fill a source definition or to compute its attributes. The Docker and ECS
 * factories build the filter first, so a strategy they return has one for List to consult. An item
 * of another type is logged and otherwise ignored: the definition stays as it was and the
 * attributes come back empty. The container strategies leave fields and attributes to the
 * functions that the engine-backed strategies also call.
 */
#include "fq/ingest/discovery/conftest_strategies.h"

#include <algorithm>

#include "fq/base/format.h"
#include "fq/ingest/discovery/attributes.h"

namespace fq::ingest::discovery {
namespace {

// Null means the item has another type and a warning was logged, so callers must test the result.
// The pointer refers to the caller's item and is valid only as long as that item lives.
template <class T>
const T* As(runtime::Logger& logger, const WatchItem& item, std::string_view expected) {
  const auto* t = dynamic_cast<const T*>(&item);
  if (t == nullptr) {
    logger.Warn("%s", Sprintf("%s but got %s", expected, typeid(item).name()));
  }
  return t;
}

constexpr std::string_view kNotAContainer = "expected WatchItem to be of type container";

std::shared_ptr<runtime::Logger> OrDefault(std::shared_ptr<runtime::Logger> logger) {
  if (logger) return logger;
  return runtime::NewDefaultLogger();
}

}  // namespace

// ---- file ---------------------------------------------------------------------------------------

ConfTestFileStrategy::ConfTestFileStrategy(std::shared_ptr<runtime::Logger> logger,
                                           const model::SourceDef& source)
    : logger_(OrDefault(std::move(logger))),
      name_("FileWatcher:" + source.Path),
      glob_path_(source.Path),
      predefined_(source.Attributes) {}

Result<std::shared_ptr<Strategy>> NewConfTestFileStrategy(std::shared_ptr<runtime::Logger> logger,
                                                          const model::SourceDef& source) {
  return std::make_shared<ConfTestFileStrategy>(std::move(logger), source);
}

Result<WatchItems> ConfTestFileStrategy::List() {
  auto item = std::make_shared<FileItem>();
  item->path = "/etc/nginx/sites-available/access.log";
  item->glob_path = glob_path_;
  return WatchItems{std::move(item)};
}

void ConfTestFileStrategy::PopulateSrcDef(model::SourceDef& def, const WatchItem& item) {
  const auto* f = As<FileItem>(*logger_, item, "Expected WatchItem to be of type item");
  if (f == nullptr) return;
  def.Path = f->path;
  def.GlobPath = f->glob_path;
}

ItemAttributes ConfTestFileStrategy::GetCustomAttributes(const WatchItem& item) {
  const auto* f = As<FileItem>(*logger_, item, "Expected WatchItem to be of type item");
  if (f == nullptr) return {};
  ItemAttributes out;
  out.custom = {{"globPath", f->glob_path}};
  out.custom["logicalSource"] =
      Sprintf("File,%s", f->glob_path.empty() ? f->path : f->glob_path);
  // Copied once both keys are set and before the predefined attributes, which AddPredefined puts
  // into both maps itself.
  out.logical_source = out.custom;
  AddPredefined(out, predefined_);
  return out;
}

// ---- Docker -------------------------------------------------------------------------------------

Result<std::shared_ptr<Strategy>> NewConfTestDockerStrategy(
    std::shared_ptr<runtime::Logger> logger, const model::SourceDef& source) {
  auto filter = text::filter::NewFilter(RuleTexts(source.Containers), "Docker");
  if (!filter) return filter.error();
  // The fields are private and filled here through friendship. List uses filter_ and logger_
  // without a null check, so both must be set before the strategy is handed out.
  std::shared_ptr<ConfTestDockerStrategy> s(new ConfTestDockerStrategy());
  s->logger_ = OrDefault(std::move(logger));
  s->name_ = RulesName("DockerWatcher-incl:%s-excl:%s", source.Containers.Include,
                       source.Containers.Exclude);
  s->predefined_ = source.Attributes;
  s->filter_ = std::move(*filter);
  return s;
}

Result<WatchItems> ConfTestDockerStrategy::List() {
  auto c = std::make_shared<DockerContainer>();
  c->id = "9cd87474be90";
  c->names = {"ubuntu"};
  c->image = "ubuntu:latest";
  // Included when one of its names, with the image, passes the rules.
  for (const auto& name : c->names) {
    // The first name that passes ends the loop, so a container with several names would still be
    // listed once.
    if (filter_->ShouldInclude({{"image", c->image}, {"name", name}})) return WatchItems{c};
  }
  logger_->DebugOnce("Skipping discovery for %s reason: %s", c->id, "filtered out");
  return WatchItems{};
}

void ConfTestDockerStrategy::PopulateSrcDef(model::SourceDef& def, const WatchItem& item) {
  if (const auto* c = As<DockerContainer>(*logger_, item, kNotAContainer)) {
    PopulateDockerContainer(def, *c);
  }
}

ItemAttributes ConfTestDockerStrategy::GetCustomAttributes(const WatchItem& item) {
  const auto* c = As<DockerContainer>(*logger_, item, kNotAContainer);
  if (c == nullptr) return {};
  return DockerContainerAttributes(*c, predefined_);
}

// ---- ECS ----------------------------------------------------------------------------------------

Result<std::shared_ptr<Strategy>> NewConfTestEcsStrategy(std::shared_ptr<runtime::Logger> logger,
                                                         const model::SourceDef& source) {
  auto filter = text::filter::NewFilter(RuleTexts(source.Containers), "ECS");
  if (!filter) return filter.error();
  std::shared_ptr<ConfTestEcsStrategy> s(new ConfTestEcsStrategy());
  s->logger_ = OrDefault(std::move(logger));
  s->name_ = RulesName("ECSWatcher-incl:%s-excl:%s", source.Containers.Include,
                       source.Containers.Exclude);
  s->predefined_ = source.Attributes;
  s->filter_ = std::move(*filter);
  return s;
}

Result<WatchItems> ConfTestEcsStrategy::List() {
  std::vector<std::string> names = {"name2", "name1"};
  // Sorting makes the joined name independent of the order given: "name2", "name1" becomes
  // "name1-name2".
  std::sort(names.begin(), names.end());
  auto c = std::make_shared<EcsContainer>();
  for (size_t i = 0; i < names.size(); ++i) c->name += (i > 0 ? "-" : "") + names[i];
  c->image = "busybox";
  c->id = "4895035903";
  c->labels = {{"key1", "value1"}, {"key2", "value2"}};
  // The labels' map has another comparator and so another type, hence the copy. The filter sees
  // labels alone, so neither the name nor the image can decide whether this container is listed.
  std::map<std::string, std::string, std::less<>> attrs(c->labels.begin(), c->labels.end());
  if (!filter_->ShouldInclude(attrs)) return WatchItems{};
  return WatchItems{c};
}

void ConfTestEcsStrategy::PopulateSrcDef(model::SourceDef& def, const WatchItem& item) {
  if (const auto* c = As<EcsContainer>(*logger_, item, kNotAContainer)) {
    PopulateEcsContainer(def, *c);
  }
}

ItemAttributes ConfTestEcsStrategy::GetCustomAttributes(const WatchItem& item) {
  const auto* c = As<EcsContainer>(*logger_, item, kNotAContainer);
  if (c == nullptr) return {};
  return EcsContainerAttributes(*c, predefined_);
}

}  // namespace fq::ingest::discovery
