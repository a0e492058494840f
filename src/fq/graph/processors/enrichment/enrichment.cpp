/*
 * Turns an "enrich" config node into a processor that adds the mapped fields to log items. For a
 * field it has to fill, Process asks Lookup, which answers from the cache, waits for a running
 * computation of the same key, or evaluates the expression through Compute. Expressions reach pods
 * through the poder and cloud attributes through two LazyMetadata objects, and these stay for the
 * processor's whole life. The expression managers and the cache sit in a Live object that
 * BeforeStop takes away and AfterStart builds again. NewProcessor builds the first Live, so an
 * expression whose manager cannot start fails the node's creation.
 */
#include "fq/graph/processors/enrichment/enrichment.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

#include "fq/base/atomic_shared.h"
#include "fq/base/expiring_cache.h"
#include "fq/base/format.h"
#include "fq/config/v3/rules.h"
#include "fq/expr/manager.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/model/noop.h"
#include "fq/runtime/env.h"

namespace fq::graph::processors::enrichment {
namespace {

const frame::FrameDef kEnrichmentFrame{
    .suffix = "-enrichment", .component = "enrichment_processor", .health = {.ratio = false}};

// The metadata lookup of one cloud: the client is made on first use, and again after a failed
// attempt; concurrent first callers wait for the one attempt.
class LazyMetadata final : public expr::MetadataGetter {
 public:
  LazyMetadata(std::string cloud, MetadataClientFactory factory)
      : cloud_(std::move(cloud)), factory_(std::move(factory)) {}

  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    // The key is checked before the client is made, so a refused key does not cause a client to be
    // built.
    if (IsCredentialMetadataKey(key)) {
      return Errorf("refusing to read the credential metadata path %q", key);
    }
    auto client = Client();
    if (!client) return std::unexpected(client.error());
    // The five seconds cover this read, not the making of the client above. The read runs on a
    // copy of the pointer without mu_, so a slow one holds up neither other reads nor Stop.
    auto [deadline, cancel] = WithTimeout(ctx, kMetadataDeadline);
    auto v = (*client)->Get(deadline, key);
    cancel();
    return v;
  }

  // Waits for an attempt to make the client if one is running, since both take mu_. After the
  // reset the next Get makes a new client, so the same object serves again after a restart.
  void Stop() {
    std::lock_guard lock(mu_);
    if (client_) client_->Stop();
    client_.reset();
  }

 private:
  Result<std::shared_ptr<MetadataClient>> Client() {
    std::lock_guard lock(mu_);
    if (client_) return client_;
    // An EnrichmentView the run left unset holds an empty factory. Calling an empty std::function
    // throws, so that case becomes an error here.
    auto made = factory_
                    ? factory_()
                    : Result<std::shared_ptr<MetadataClient>>(std::unexpected(Errorf(
                          "failed to create %s client: no instance metadata in this run", cloud_)));
    if (!made) return Errorf("failed to create %s client, err: %v", cloud_, made.error());
    client_ = *made;
    return client_;
  }

  const std::string cloud_;
  const MetadataClientFactory factory_;
  std::mutex mu_;
  std::shared_ptr<MetadataClient> client_;
};

using Managers = std::map<std::string, std::shared_ptr<expr::Manager>, std::less<>>;
// A value with the time it lapses; the sweeper removes lapsed entries only once a minute, so
// reads check it themselves.
struct Cached {
  std::string value;
  WallTime lapses;
};
using ValueCache = cache::ExpiringCache<std::string, Cached>;

// What one running period uses; Start after a Stop builds a new one.
struct Live {
  Managers managers;
  std::unique_ptr<ValueCache> cache;
};

// Cleans up for BuildLive's error paths. A manager that fails to stop is logged and the others are
// still stopped, so the caller can return the error that came first.
void StopManagers(runtime::Logger& logger, const Managers& managers) {
  for (const auto& [expression, m] : managers) {
    if (auto r = m->Stop(); !r)
      logger.Warn("failed to stop expression manager, err: %v", r.error());
  }
}

// One computation of a key that others wait for.
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  // Tells when `result` counts, as `result` starts as an empty string. It also covers wake-ups
  // without a result, and lets a waiter that comes after Finish return at once.
  bool done = false;
  Result<std::string> result = std::string();

  void Finish(Result<std::string> r) {
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      done = true;
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    cv.notify_all();
  }
  Result<std::string> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
    return result;
  }
};

class EnrichmentProcessor final : public frame::StreamProcessor {
 public:
  EnrichmentProcessor(frame::Frame f, EnrichmentProcessorDef def,
                      std::shared_ptr<DefaultPoder> poder, std::shared_ptr<LazyMetadata> ec2,
                      std::shared_ptr<LazyMetadata> gcp, std::shared_ptr<Live> live)
      : StreamProcessor(std::move(f)),
        def_(std::move(def)),
        poder_(std::move(poder)),
        ec2_(std::move(ec2)),
        gcp_(std::move(gcp)),
        live_(std::move(live)) {}

  // Static because NewProcessor calls it before there is a processor. A manager enters the map
  // after it has started, so on a failure the map holds exactly the started ones that StopManagers
  // has to stop.
  static Result<std::shared_ptr<Live>> BuildLive(std::string_view name,
                                                 const EnrichmentProcessorDef& def,
                                                 const std::vector<expr::Option>& options,
                                                 runtime::Logger& logger, Clock& clock) {
    auto live = std::make_shared<Live>();
    for (const auto& field : def.Fields) {
      if (live->managers.contains(field.Value)) continue;  // one manager per expression text
      auto m = expr::NewManager(name, field.Value, {expr::WithCELOptions(options)});
      if (!m) {
        StopManagers(logger, live->managers);
        return std::unexpected(m.error());
      }
      std::shared_ptr<expr::Manager> manager = std::move(*m);
      if (auto s = manager->Start(); !s) {
        StopManagers(logger, live->managers);
        return Errorf("failed to start expression manager for expression: %s, err: %v", field.Value,
                      s.error());
      }
      live->managers.emplace(field.Value, std::move(manager));
    }
    auto cache = ValueCache::NewCache(kCacheExpiry, kCacheSweep, nullptr, clock);
    if (!cache) {
      StopManagers(logger, live->managers);
      return std::unexpected(cache.error());
    }
    live->cache = std::move(*cache);
    return live;
  }

  // Gives managers built at a restart the same poder and metadata objects as the first ones.
  // NewProcessor writes the same list out because it has no processor yet; keep the two alike.
  std::vector<expr::Option> Options() const {
    return {expr::WithPoder(poder_), expr::WithEC2MetadataGetter(ec2_),
            expr::WithGCPMetadataGetter(gcp_)};
  }

  ProcessResult Process(const Context&, item::Item& item) override {
    if (!IsRunning()) {
      Miss();
      ProcessResult r;
      r.Error = Error(std::string(kNotRunning));
      return r;
    }
    // With no mappings the item passes without being made a log item and without counting as a
    // hit.
    if (def_.Fields.empty()) return frame::Pass();
    auto log = factory().NewLogItem(item);
    if (!log) {
      KeepTrack(log.error());
      return frame::Failure(log.error());
    }
    // Holds the Live for the whole item, so the managers and the cache are not destroyed under it
    // when BeforeStop empties live_ meanwhile.
    auto live = live_.load();
    ValueMap* data = (*log)->GetData();
    if (!live || data == nullptr) {
      // Only when the expressions could not be built again at Start.
      auto err =
          Errorf("failed to find expression manager for expression: %s", def_.Fields.front().Value);
      KeepTrack(err);
      return frame::Failure(err);
    }
    const std::string source((*log)->GetShortSourceName());
    for (const auto& field : def_.Fields) {
      if (!field.OverrideIfExists) {
        // A field that is present but null counts as absent, so it is filled even without
        // override_if_exists.
        const Value* present = data->Find(field.FieldName);
        if (present != nullptr && !present->IsNull()) {
          logger().Trace(
              "%s skipping field: %s as it already exists in item and "
              "override_if_exists : %v",
              Name(), field.FieldName, field.OverrideIfExists);
          continue;
        }
      }
      // Source "web" and field "pod" give the key "web#pod". The rest of the item is not in the
      // key, so on a cache hit the value comes from an earlier item; an expression should
      // therefore depend on where a line comes from, not on its text.
      auto value = Lookup(*live, Sprintf("%s#%s", source, field.FieldName), field, *data);
      // One failed field fails the item: later mappings are not tried, and fields already set stay
      // in `data`.
      if (!value) {
        KeepTrack(value.error());
        return frame::Failure(value.error());
      }
      logger().Trace("%s adding field: %s with value: %s", Name(), field.FieldName, *value);
      // Set at once, so when a later mapping's expression is evaluated for this item it sees this
      // field.
      data->Set(field.FieldName, Value(*value));
    }
    Hit();
    return frame::Pass();
  }

 protected:
  void AfterStart(const Context& ctx) override {
    // Empty here after a stop, since the constructor receives a built Live. If building fails, the
    // node still starts but live_ stays null, and Process fails items until a later start
    // succeeds.
    if (!live_.load()) {
      auto live = BuildLive(Name(), def_, Options(), logger(), clock());
      if (live) {
        live_.store(*live);
      } else {
        logger().Error("%s failed to build its expressions, err: %v", Name(), live.error());
        SetLastError(live.error());
      }
    }
    if (auto r = poder_->Start(ctx); !r) {
      logger().Error("%s failed to start poder, err: %v", Name(), r.error());
    }
    logger().Debug("%s started", Name());
  }

  void BeforeStop(const Context& ctx) override {
    // The poder goes first: its Stop cancels listings that wait, so an expression held up by a pod
    // search ends early instead of using up the search's five seconds.
    if (auto r = poder_->Stop(ctx); !r) {
      logger().Error("%s failed to stop poder, err: %v", Name(), r.error());
    }
    gcp_->Stop();
    ec2_->Stop();
    // The exchange hands the Live to one caller, so a second stop finds null and returns.
    auto live = live_.exchange(nullptr);
    if (!live) return;
    live->cache->Stop();
    for (const auto& [expression, m] : live->managers) {
      if (auto r = m->Stop(); !r) {
        logger().Error("%s failed to stop expression manager for expression: %s, err: %v", Name(),
                       expression, r.error());
      }
    }
  }

  void AddHealth(ValueMap& metrics) override {
    for (const auto& [word, counter] : frame().counters) {
      metrics.Set(counter->Label(), Value(counter->Get()));
    }
  }

 private:
  Result<std::string> Lookup(Live& live, const std::string& key, const EnrichmentField& field,
                             const ValueMap& data) {
    if (auto v = Fresh(live, key)) return *v;
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(flights_mu_);
      // operator[] makes an empty slot for a new key. Whoever finds it empty becomes the leader
      // and computes; whoever finds a flight waits for it.
      auto& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leader = true;
      }
      flight = slot;
    }
    if (!leader) return flight->Wait();
    Result<std::string> result = std::string();
    // An earlier leader may have cached its value and erased its slot after the first check above.
    // Without this second look the value would be computed twice.
    if (auto v = Fresh(live, key)) {  // finished while this one looked
      result = *v;
    } else {
      result = Compute(live, field, data);
      // Successes alone are cached. An error goes to the leader and to those waiting on this
      // flight, and the next item tries again.
      if (result) {
        const Cached entry{*result, clock().Now() + kCacheExpiry};
        live.cache->UpsertWithFn(key, [&](const std::optional<Cached>&) { return entry; });
      }
    }
    {
      std::lock_guard lock(flights_mu_);
      // Erased after the value is cached, so whoever opens the next flight for this key finds the
      // value in the second look. The waiters hold the flight by their own pointers, so Finish
      // still reaches them.
      flights_.erase(key);
    }
    flight->Finish(result);
    return result;
  }

  // The cached value of `key` while it has not lapsed; each use keeps it ten more minutes.
  std::optional<std::string> Fresh(Live& live, const std::string& key) const {
    const WallTime now = clock().Now();
    std::optional<std::string> out;
    live.cache->UpsertWithFn(key, [&](const std::optional<Cached>& cur) -> std::optional<Cached> {
      // A value stored at 12:00 lapses at 12:10 sharp; a read at 12:07 moves that to 12:17. Check
      // and extension share one cache call.
      if (!cur || cur->lapses <= now) return std::nullopt;
      out = cur->value;
      return Cached{cur->value, now + kCacheExpiry};
    });
    return out;
  }

  Result<std::string> Compute(const Live& live, const EnrichmentField& field,
                              const ValueMap& data) const {
    auto it = live.managers.find(field.Value);
    if (it == live.managers.end()) {
      return Errorf("failed to find expression manager for expression: %s", field.Value);
    }
    // The expression sees the data under the name `item`, so a field "host" is written item.host.
    auto v = it->second->EvalToString(Value(ValueMap{{"item", Value(data)}}));
    if (!v) return Errorf("failed to evaluate expression: %s, err: %v", field.Value, v.error());
    logger().Debug("%s evaluated expression: %s with value: %s", Name(), field.Value, *v);
    return v;
  }

  const EnrichmentProcessorDef def_;
  const std::shared_ptr<DefaultPoder> poder_;
  const std::shared_ptr<LazyMetadata> ec2_;
  const std::shared_ptr<LazyMetadata> gcp_;
  AtomicShared<Live> live_;
  // Guards the map of flights and is not held while a value is computed.
  std::mutex flights_mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace

Result<std::shared_ptr<frame::StreamProcessor>> NewProcessor(const ProcessorRuntime& rt,
                                                             std::string_view name,
                                                             EnrichmentProcessorDef def) {
  auto f = frame::NewFrame(rt.frame, name, kEnrichmentFrame);
  if (!f) return std::unexpected(f.error());
  auto listener = rt.services.pod_listener;
  // DefaultPoder calls its listener without a null check, so a missing one is replaced here.
  if (!listener) listener = std::make_shared<model::NoOpPodListener>();
  auto poder = std::make_shared<DefaultPoder>(listener, f->logger, *f->clock,
                                              def.ShouldDiscoverControllers, "Poder-" + f->name);
  auto ec2 = std::make_shared<LazyMetadata>("ec2", rt.services.ec2_client);
  auto gcp = std::make_shared<LazyMetadata>("gcp", rt.services.gcp_client);
  std::vector<expr::Option> options = {expr::WithPoder(poder), expr::WithEC2MetadataGetter(ec2),
                                       expr::WithGCPMetadataGetter(gcp)};
  // Has to run before the return below moves `def` and the frame away.
  auto live = EnrichmentProcessor::BuildLive(f->name, def, options, *f->logger, *f->clock);
  if (!live) return std::unexpected(live.error());
  return std::make_shared<EnrichmentProcessor>(std::move(*f), std::move(def), std::move(poder),
                                               std::move(ec2), std::move(gcp), std::move(*live));
}

ProcessorRuntime ProcessorRuntime::From(const FlowServices& services) {
  ProcessorRuntime view{frame::ProcessorView::From(services), {}};
  // Without enrichment services the listener stays null and the factories empty; NewProcessor and
  // LazyMetadata handle these cases.
  if (services.enrichment) view.services = *services.enrichment;
  return view;
}

namespace {

Result<EnrichmentProcessorDef> ParseEnrich(const config::v3::Node& n) {
  EnrichmentProcessorDef def;
  for (const auto& m : n.Filter.Enrichment.FieldMappings) {
    def.Fields.push_back({m.FieldName, m.Value, m.OverrideIfExists});
  }
  // Read when the node is parsed, so a later change of the variable takes effect once the node is
  // parsed again.
  def.ShouldDiscoverControllers = runtime::env::IsEnabled(kControllerDiscoveryVar);
  return def;
}

}  // namespace

namespace {

// value_hint has a row here but no place in EnrichmentProcessorDef, and ParseEnrich does not read
// it.
nodespec::Component EnrichForm() {
  namespace f = nodespec::forms;
  f::FormBuilder b("Enrichment", "Adds fields to items.", false);
  b.WithDocLink("enrich");
  auto mapping = f::RowsOf<config::v3::FieldMappings>(
      {{.name = "field_name", .help = "Field to add.", .order = 1},
       {.name = "value",
        .type = "expression",
        .help = "Expression of the field's value.",
        .order = 2},
       {.name = "override_if_exists", .help = "Replaces a field that exists.", .order = 3},
       {.name = "value_hint",
        .type = "hidden",
        .marks = f::kNoVisibility,
        .help = "Hint of the value for editors.",
        .order = 4}});
  return f::Rows(b, f::RowsOf<config::v3::Enrichment>({{.name = "field_mappings",
                                                        .type = "[]FieldMapping",
                                                        .help = "Fields to add and their values.",
                                                        .order = 1,
                                                        .sub = std::move(mapping)}}))
      .Done();
}

}  // namespace

NodeType EnrichNodeType() {
  // The processor's name comes from the node, so its settings carry the node along.
  struct Settings {
    std::string name;
    EnrichmentProcessorDef def;
  };
  auto t = MakeNodeType(
      "enrich", Kind::kProcessor,
      [](const config::v3::Node& n) -> Result<Settings> {
        auto def = ParseEnrich(n);
        if (!def) return std::unexpected(def.error());
        return Settings{n.Name, std::move(*def)};
      },
      [](const ProcessorRuntime& view,
         const Settings& s) -> Result<std::shared_ptr<frame::StreamProcessor>> {
        auto p = NewProcessor(view, s.name, s.def);
        // `s` is const, so its def is copied and the same settings can build another processor.
        if (!p) {
          return Errorf("failed to create enrichment processor for: %s, err: %v", s.name,
                        p.error());
        }
        return p;
      });
  return std::move(t)
      .Listed({.subcategories = {"enrichments"},
               .in = {"log"},
               .out = {"log"},
               .release = "beta",
               .mutates = true,
               .paths = nodespec::SuccessFailurePaths()})
      .WithForm(EnrichForm)
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateEnrichmentNode>);
}

}  // namespace fq::graph::processors::enrichment
