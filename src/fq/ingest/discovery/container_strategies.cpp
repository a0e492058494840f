/*
 * Lists the engine's containers, turns each into an item of the strategy's own type and keeps
 * those that pass the template's rules. The factories gather what a strategy needs, the engine
 * client and the built filter, and return the first error, so a strategy they return is ready to
 * list. Docker judges image and names and leaves out the agent's own container; ECS judges labels
 * and makes no such exception. A kept item later comes back to the same strategy to fill a source
 * definition and to yield its attributes.
 */
#include "fq/ingest/discovery/container_strategies.h"

#include <algorithm>
#include <map>

#include "fq/base/format.h"
#include "fq/ingest/discovery/attributes.h"
#include "fq/platform/docker/self_id.h"

namespace fq::ingest::discovery {
namespace {

// Listing the containers of a host takes well under this.
constexpr Duration kListTimeout = std::chrono::seconds(30);

// Gives null after logging a warning when the item has another type. The pointer is borrowed from
// the item, so it must not outlive it.
template <class T>
const T* AsContainer(runtime::Logger& logger, const WatchItem& item) {
  const auto* t = dynamic_cast<const T*>(&item);
  if (t == nullptr) {
    logger.Warn("%s", Sprintf("expected WatchItem to be of type container but got %s",
                              typeid(item).name()));
  }
  return t;
}

// A maker set in the runtime takes precedence; the shared client is asked for only when there is
// none.
Result<std::shared_ptr<platform::docker::Client>> ClientOf(const ContainerStrategyRuntime& rt) {
  return rt.client ? rt.client() : platform::docker::SharedClient();
}

std::shared_ptr<runtime::Logger> LoggerOrDefault(std::shared_ptr<runtime::Logger> logger) {
  return logger ? std::move(logger) : std::shared_ptr<runtime::Logger>(runtime::NewDefaultLogger());
}

Result<std::vector<platform::docker::Container>> ListContainers(platform::docker::Client& client) {
  // The time limit covers this one call, and the context is cancelled once the result is held,
  // whether that is a list or an error.
  auto [ctx, cancel] = WithTimeout(Background(), kListTimeout);
  auto list = client.ContainerList(ctx);
  cancel();
  return list;
}

}  // namespace

// ---- Docker -------------------------------------------------------------------------------------

DockerStrategy::DockerStrategy(std::shared_ptr<runtime::Logger> logger,
                               std::shared_ptr<platform::docker::Client> client,
                               std::unique_ptr<text::filter::Filter> filter,
                               SelfContainerID self_id, const model::SourceDef& source)
    : predefined_(source.Attributes),
      client_(std::move(client)),
      filter_(std::move(filter)),
      self_id_(std::move(self_id)),
      name_(RulesName("DockerWatcher-incl:%s-excl:%s", source.Containers.Include,
                      source.Containers.Exclude)),
      logger_(LoggerOrDefault(std::move(logger))) {}

Result<std::shared_ptr<Strategy>> NewDockerStrategy(const ContainerStrategyRuntime& rt,
                                                    const model::SourceDef& source) {
  // The client comes before the filter, so when both would fail the caller gets the client's
  // error.
  auto client = ClientOf(rt);
  if (!client) return client.error();
  auto filter = text::filter::NewFilter(RuleTexts(source.Containers), "Docker");
  if (!filter) return filter.error();
  SelfContainerID self = rt.self_id;
  // The lookup is stored, not run, so a failure to read the ID shows up in List and not here.
  if (!self) self = [] { return Result<std::string>(platform::docker::GetSelfContainerID()); };
  return std::make_shared<DockerStrategy>(rt.logger, std::move(*client), std::move(*filter),
                                          std::move(self), source);
}

// The agent's own container is tested before the rules, so no include rule can bring it back. An
// empty own ID skips that test. One passing name is enough to keep a container, while one without
// names never enters the loop and counts as filtered out.
Result<std::string> DockerStrategy::ExcludeReason(const DockerContainer& c) {
  auto self = self_id_();
  if (!self) return self.error();
  if (!self->empty() && c.id == *self) return std::string("self exclusion");
  for (const auto& name : c.names) {
    if (filter_->ShouldInclude({{"image", c.image}, {"name", name}})) return std::string();
  }
  return std::string("filtered out");
}

Result<WatchItems> DockerStrategy::List() {
  auto listed = ListContainers(*client_);
  if (!listed) return listed.error();
  WatchItems out;
  for (const auto& engine : *listed) {
    auto c = std::make_shared<DockerContainer>();
    c->id = engine.ID;
    c->names = engine.Names;
    c->image = engine.Image;
    c->labels = engine.Labels;
    auto reason = ExcludeReason(*c);
    // Failing to learn the agent's own ID ends the whole listing, and items gathered so far are
    // dropped. Going on without it could list the agent itself.
    if (!reason) return reason.error();
    if (!reason->empty()) {
      logger_->DebugOnce("Skipping discovery for %s reason: %s", c->id, *reason);
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

void DockerStrategy::PopulateSrcDef(model::SourceDef& def, const WatchItem& item) {
  if (const auto* c = AsContainer<DockerContainer>(*logger_, item))
    PopulateDockerContainer(def, *c);
}

ItemAttributes DockerStrategy::GetCustomAttributes(const WatchItem& item) {
  const auto* c = AsContainer<DockerContainer>(*logger_, item);
  if (c == nullptr) return {};
  return DockerContainerAttributes(*c, predefined_);
}

// ---- ECS ----------------------------------------------------------------------------------------

EcsStrategy::EcsStrategy(std::shared_ptr<runtime::Logger> logger,
                         std::shared_ptr<platform::docker::Client> client,
                         std::unique_ptr<text::filter::Filter> filter,
                         const model::SourceDef& source)
    : predefined_(source.Attributes),
      client_(std::move(client)),
      filter_(std::move(filter)),
      name_(RulesName("ECSWatcher-incl:%s-excl:%s", source.Containers.Include,
                      source.Containers.Exclude)),
      logger_(LoggerOrDefault(std::move(logger))) {}

Result<std::shared_ptr<Strategy>> NewEcsStrategy(const ContainerStrategyRuntime& rt,
                                                 const model::SourceDef& source) {
  auto client = ClientOf(rt);
  if (!client) return client.error();
  auto filter = text::filter::NewFilter(RuleTexts(source.Containers), "ECS");
  if (!filter) return filter.error();
  return std::make_shared<EcsStrategy>(rt.logger, std::move(*client), std::move(*filter), source);
}

Result<WatchItems> EcsStrategy::List() {
  auto listed = ListContainers(*client_);
  if (!listed)
    return Errorf("failed to list containers via docker client, err: %v", listed.error());
  // Keyed by ID: the engine listing one container twice gives one item.
  std::map<std::string, std::shared_ptr<EcsContainer>> included;
  for (const auto& engine : *listed) {
    std::vector<std::string> names = engine.Names;
    // Names are sorted on a copy so that the joined name doesn't depend on the engine's order:
    // "web", "app" gives "app-web" either way.
    std::sort(names.begin(), names.end());
    auto c = std::make_shared<EcsContainer>();
    for (size_t i = 0; i < names.size(); ++i) c->name += (i > 0 ? "-" : "") + names[i];
    c->image = engine.Image;
    c->id = engine.ID;
    c->labels = engine.Labels;
    // Copied because the labels' map has a different comparator type. Only labels reach the
    // filter; a container without any is judged on an empty map.
    std::map<std::string, std::string, std::less<>> attrs(c->labels.begin(), c->labels.end());
    if (!filter_->ShouldInclude(attrs)) continue;
    // The move only takes effect in the assignment, after the key has been read from c. For a
    // repeated ID the later entry replaces the earlier one.
    included[c->id] = std::move(c);
  }
  WatchItems out;
  out.reserve(included.size());
  // Walking the map yields the items in ascending ID order, whatever order the engine listed them
  // in. The pointers are moved out, which leaves the map's entries null, and it isn't read again.
  for (auto& [id, c] : included) out.push_back(std::move(c));
  return out;
}

void EcsStrategy::PopulateSrcDef(model::SourceDef& def, const WatchItem& item) {
  if (const auto* c = AsContainer<EcsContainer>(*logger_, item)) PopulateEcsContainer(def, *c);
}

ItemAttributes EcsStrategy::GetCustomAttributes(const WatchItem& item) {
  const auto* c = AsContainer<EcsContainer>(*logger_, item);
  // Another type of item yields empty attributes, without even the predefined ones.
  if (c == nullptr) return {};
  return EcsContainerAttributes(*c, predefined_);
}

}  // namespace fq::ingest::discovery
