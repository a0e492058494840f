#include "fq/ingest/attributes/provider.h"

#include <ctime>

#include "fq/base/periodic.h"
#include "fq/base/format.h"
#include "fq/metrics/names.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::attributes {
namespace {

std::string MillisText(WallTime t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

template <class V>
std::shared_ptr<const std::map<std::string, V>> Merged(
    const std::shared_ptr<const std::map<std::string, V>>& base,
    const std::map<std::string, V>& add) {
  auto out = std::make_shared<std::map<std::string, V>>(base ? *base : std::map<std::string, V>{});
  for (const auto& [k, v] : add) (*out)[k] = v;
  return out;
}

}  // namespace

std::string DummyKeyOf(std::string_view source) {
  return Sprintf("%s|dummy.3c336d69-0562-4a19-b067-507fe1e8b449", source);
}

Provider::Provider(runtime::Logger& logger, Clock& clock, ProviderOptions options)
    : logger_(logger), clock_(clock), options_(std::move(options)) {
  if (options_.expire <= Duration::zero()) options_.expire = std::chrono::minutes(10);
}

Provider::~Provider() { (void)Stop(Context()); }

std::shared_ptr<Provider> NewProvider(runtime::Logger& logger, Clock& clock,
                                      ProviderOptions options) {
  auto p = std::make_shared<Provider>(logger, clock, std::move(options));
  const Duration sweep = p->options_.expire / 5;
  auto cache = cache::ExpiringCache<std::string, std::shared_ptr<Provider::Wrapped>>::NewCache(
      p->options_.expire, sweep,
      [&logger](const std::string& key,
                const cache::Item<std::shared_ptr<Provider::Wrapped>>& item) {
        if (item.Data && *item.Data && logger.TraceOn()) {
          logger.Trace("Attribute is getting evicted key: %v, src: %s", key,
                       (*item.Data)->attrs.Source);
        }
      },
      clock);
  if (cache) p->attrs_ = std::move(*cache);
  auto [ctx, cancel] = WithCancel(Background());
  p->stop_deletion_ = cancel;
  Provider* raw = p.get();
  p->deletion_task_ = runtime::StartTask(logger, "attribute-provider",
                                         [raw, ctx = ctx] { raw->DeletionTask(ctx); });
  return p;
}

void Provider::DeletionTask(Context ctx) {
  auto ticker = clock_.NewTicker(options_.expire / 5);
  if (!ticker) return;
  RunEvery(ctx, **ticker, [this] { DeleteMarked(clock_.Now()); });
}

void Provider::DeleteMarked(WallTime now) {
  std::vector<std::string> deleted;
  {
    std::lock_guard tags_lock(mu_);
    std::unique_lock dummy_lock(dummy_mu_);
    std::lock_guard marks_lock(marks_mu_);
    for (auto it = marked_.begin(); it != marked_.end();) {
      if (it->second >= now) {
        ++it;
        continue;
      }
      const std::string source = it->first;
      it = marked_.erase(it);
      src_tags_.erase(source);
      dummy_keys_.erase(source);
      {
        std::lock_guard hidden_lock(hidden_mu_);
        hidden_.erase(source);
      }
      logger_.Debug("Source tags for %s is deleted", source);
      Emit(model::kUnregisterHiddenCustomTagsEvent, source, {});
      Emit(model::kUnregisterCustomTagsEvent, source, {});
    }
  }
}

void Provider::Emit(std::string_view type, std::string_view source, model::Payload payload) {
  if (!options_.events) return;
  model::EventData e;
  e.Type = std::string(type);
  e.Scope = std::string(source);
  e.Payload = std::move(payload);
  (void)options_.events->Emit(e);
}

model::ObservationAttributes Provider::Generate(std::string_view key) const {
  const metrics::Metric m = metrics::MetricFromPipedFormat(key);
  model::ObservationAttributes a;
  a.Name = m.VisibleName;
  a.Source = m.Source;
  a.SourceName = m.SourceName;
  a.SourceType = m.SourceType;
  a.StatType = m.Type;
  if (auto it = src_tags_.find(m.Source); it != src_tags_.end()) {
    if (it->second.tags) a.CustomTags = *it->second.tags;
    if (it->second.metadata) a.TagsMetadata = *it->second.metadata;
  }
  return a;
}

model::ObservationAttributes Provider::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  const std::string k(key);
  const WallTime now = clock_.Now();
  std::shared_ptr<Wrapped> w = attrs_ ? attrs_->Get(k).value_or(nullptr) : nullptr;
  if (w) {
    auto it = src_tags_.find(w->attrs.Source);
    if (it != src_tags_.end() &&
        (w->attrs.CustomTags.empty() || w->version != it->second.version)) {
      if (logger_.TraceOn()) {
        logger_.Trace("Source's custom tags is populated late. src: %s, tags: %#v", w->attrs.Source,
                      it->second.tags ? *it->second.tags : std::map<std::string, std::string>{});
      }
      auto fresh = std::make_shared<Wrapped>(*w);
      fresh->attrs.CustomTags =
          it->second.tags ? *it->second.tags : std::map<std::string, std::string>{};
      fresh->attrs.TagsMetadata =
          it->second.metadata ? *it->second.metadata : std::map<std::string, model::TagMetadata>{};
      fresh->last_updated = now;
      fresh->version = it->second.version;
      w = std::move(fresh);
    }
    attrs_->Put(k, w);
    return w->attrs;
  }
  auto made = std::make_shared<Wrapped>(Wrapped{Generate(key), now, 0});
  if (auto it = src_tags_.find(made->attrs.Source); it != src_tags_.end()) {
    made->version = it->second.version;
  }
  if (attrs_) attrs_->Put(k, made);
  if (logger_.TraceOn()) {
    logger_.Trace("Metric's attributes are generated for the first time. name: %s, attrs: %+v", key,
                  made->attrs.Name);
  }
  return made->attrs;
}

std::optional<std::string> Provider::GetDummyKey(std::string_view source) {
  std::shared_lock lock(dummy_mu_);
  auto it = dummy_keys_.find(source);
  if (it == dummy_keys_.end()) return std::nullopt;
  return it->second;
}

void Provider::SetDummyKey(std::string_view source, std::string_view key) {
  std::unique_lock lock(dummy_mu_);
  dummy_keys_[std::string(source)] = std::string(key);
}

model::TagsData Provider::GetCustomTags(std::string_view source) {
  auto key = GetDummyKey(source);
  if (!key) {
    key = DummyKeyOf(source);
    SetDummyKey(source, *key);
  }
  auto attrs = Get(*key);
  return model::TagsData{std::move(attrs.CustomTags), std::move(attrs.TagsMetadata)};
}

void Provider::RegisterCustomTags(std::string_view source, const model::TagsData& tags) {
  if (logger_.TraceOn()) {
    logger_.Trace("Registering custom source tags. srcID: %s, tags: %v and metadata: %v", source,
                  tags.Tags, tags.Metadata.size());
  }
  std::lock_guard lock(mu_);
  const WallTime now = clock_.Now();
  auto it = src_tags_.find(source);
  if (it != src_tags_.end()) {
    it->second.tags = Merged(it->second.tags, tags.Tags);
    it->second.metadata = Merged(it->second.metadata, tags.Metadata);
    it->second.last_updated = now;
    it->second.version = next_version_++;
  } else {
    it = src_tags_
             .emplace(
                 std::string(source),
                 SourceTags{std::make_shared<const std::map<std::string, std::string>>(tags.Tags),
                            std::make_shared<const std::map<std::string, model::TagMetadata>>(
                                tags.Metadata),
                            now, next_version_++})
             .first;
  }
  {
    std::lock_guard marks(marks_mu_);
    marked_.erase(std::string(source));
  }
  Emit(model::kRegisterCustomTagsEvent, source,
       model::TagsData{*it->second.tags, *it->second.metadata});
}

void Provider::RegisterHiddenCustomTags(std::string_view source,
                                        const std::map<std::string, std::string>& tags) {
  Tags current;
  {
    std::lock_guard lock(hidden_mu_);
    auto& slot = hidden_[std::string(source)];
    slot = Merged(slot, tags);
    current = slot;
  }
  Emit(model::kRegisterHiddenCustomTagsEvent, source, *current);
}

std::optional<std::map<std::string, std::string>> Provider::GetHiddenCustomTags(
    std::string_view source) {
  std::lock_guard lock(hidden_mu_);
  auto it = hidden_.find(source);
  if (it == hidden_.end() || !it->second) return std::nullopt;
  return *it->second;
}

void Provider::UnregisterSource(std::string_view source) {
  const WallTime at = clock_.Now() + options_.expire;
  logger_.Debug("Source tags for %s will be deleted at %s", source, MillisText(at));
  std::lock_guard lock(marks_mu_);
  marked_[std::string(source)] = at;
}

Result<void> Provider::Stop(const Context&) {
  if (stopped_.exchange(true)) return Ok();
  if (attrs_) attrs_->Stop();
  if (stop_deletion_) stop_deletion_();
  if (deletion_task_.joinable()) deletion_task_.Join();
  return Ok();
}

}  // namespace fq::ingest::attributes
