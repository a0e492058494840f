/*
 * Keeps a locked map from source group to logical group and, when persistence is on, a copy of it
 * in a JSON file. NewSourceMapProvider applies the options, which may read an earlier file into
 * the map, before Start launches the task that saves it. Lookups and edits then share the map with
 * that task under mu_, and Save both writes the file and records the outcome that Health reports.
 * Stop ends the task after a final save and only then stops the counters.
 */
#include "fq/workflow/aggregator/source_map.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/codec/json.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/workflow/aggregator/internal.h"

namespace fq::workflow::aggregator {

namespace {

std::shared_ptr<metrics::Counter> MakeCounter(const SourceMapView& view, Clock& clock,
                                              std::vector<std::string> labels,
                                              metrics::RateType rate = metrics::kNoRate) {
  metrics::FixedTagGauges tag(view.tag);
  auto builder = metrics::BuildCounter(tag, std::move(labels));
  if (!view.host.empty()) {
    // Works on a copy of the builder's attributes and hands the copy back, so the object the
    // builder points to is not changed in place.
    auto attr = std::make_shared<model::ObservationAttributes>(*builder.attr());
    // Tag "t" and host "h" give the source "t|stat|h|agent|h".
    attr->Source = Sprintf("%s|stat|%s|agent|%s", view.tag, view.host, view.host);
    attr->SourceName = view.host;
    builder.WithAttr(attr);
  }
  if (rate != metrics::kNoRate) builder.WithRate(rate);
  builder.WithClock(clock);
  auto built = builder.Build();
  // The labels and windows here are fixed: a failure is a programming error.
  if (!built) throw std::logic_error(built.error().message());
  return *built;
}

std::string EncodeMap(const std::map<std::string, std::string>& groups) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    for (const auto& [k, v] : groups) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  return out;
}

}  // namespace

SourceMapProvider::SourceMapProvider(SourceMapView view)
    : view_([&] {
        // The logger is settled before logger_ binds to it. view_ is declared ahead of logger_ and
        // clock_, so both references are taken from the finished member and not from the
        // parameter.
        view.logger = internal::LoggerOrDefault(std::move(view.logger));
        return std::move(view);
      }()),
      logger_(*view_.logger),
      clock_(view_.clock ? *view_.clock : SystemClock()) {
  errors_ = MakeCounter(view_, clock_, {"error", "count"});
  successes_ = MakeCounter(view_, clock_, {"success", "count"});
  recent_errors_ = MakeCounter(view_, clock_, {"error_1m", "count"}, metrics::kOneMinute);
  recent_successes_ = MakeCounter(view_, clock_, {"success_1m", "count"}, metrics::kOneMinute);
  hits_ = MakeCounter(view_, clock_, {"sourcemap_hit", "count"});
  misses_ = MakeCounter(view_, clock_, {"sourcemap_miss", "count"});
  recent_hits_ = MakeCounter(view_, clock_, {"sourcemap_hit_10m", "count"}, metrics::kTenMinutes);
  recent_misses_ =
      MakeCounter(view_, clock_, {"sourcemap_miss_10m", "count"}, metrics::kTenMinutes);
}

// The persistence task holds a bare this, so it must be joined before the members go; after an
// explicit Stop this call returns at once.
SourceMapProvider::~SourceMapProvider() { (void)Stop(Context()); }

SourceMapProviderOption WithPersistence(std::string path, Duration flush_interval) {
  return [path = std::move(path), flush_interval](SourceMapProvider& p) {
    return p.EnablePersistence(path, flush_interval);
  };
}

Result<void> SourceMapProvider::EnablePersistence(std::string path, Duration flush_interval) {
  persistence_ = true;
  flush_interval_ =
      flush_interval > Duration::zero() ? flush_interval : kDefaultSourceMapFlushInterval;
  const std::filesystem::path cleaned = std::filesystem::path(path).lexically_normal();
  path_ = cleaned.string();
  std::filesystem::path dir = cleaned.parent_path();
  // A bare file name such as "srcmap.json" has no parent path, and stat on an empty string would
  // fail, so the working directory is examined instead.
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Errorf("given aggregator sourcemap path directory %q does not exist or not accessible",
                  dir.string());
  }
  if (::stat(path_.c_str(), &st) != 0) {
    logger_.Warn(
        "%s failed to find previous aggregator sourcemap file in %q, starting with empty "
        "contents. err: %v",
        Name(), path_, Errorf("stat %s: %s", path_, std::strerror(errno)));
    return Ok();
  }
  std::ifstream in(path_, std::ios::binary);
  std::stringstream content;
  // Inserting an empty stream buffer sets the failbit, so a file of zero bytes takes this branch
  // as well and starts an empty table.
  if (!in || !(content << in.rdbuf())) {
    logger_.Warn(
        "%s failed to read contents from aggregator sourcemap file in %q, starting with empty "
        "contents, err: %v",
        Name(), path_, Errorf("read %s: cannot read", path_));
    return Ok();
  }
  auto parsed = codec::ParseJson(content.str());
  // Entries gather in a local map so that one bad value rejects the file whole: {"a":"x","b":3}
  // leaves groups_ empty, not holding "a". A JSON null counts as an empty table.
  std::map<std::string, std::string> groups;
  bool ok = parsed.has_value() && (parsed->IsNull() || parsed->IsMap());
  if (ok && parsed->IsMap()) {
    for (const auto& [k, v] : *parsed->AsMap()) {
      auto text = v.AsText();
      if (!text) {
        ok = false;
        break;
      }
      groups[std::string(k)] = std::string(*text);
    }
  }
  if (!ok) {
    logger_.Warn(
        "%s failed to unmarshal contents from aggregator sourcemap file in %q, starting with "
        "empty contents",
        Name(), path_);
    return Ok();
  }
  logger_.Debug("%s obtained aggregator sourcemap from path: %s, source map content: %+v", Name(),
                path_, groups);
  // No lock is taken here: NewSourceMapProvider runs the options before anyone else has the
  // object.
  groups_ = std::move(groups);
  return Ok();
}

Result<std::shared_ptr<SourceMapProvider>> NewSourceMapProvider(
    SourceMapView view, const std::vector<SourceMapProviderOption>& options) {
  auto p = std::make_shared<SourceMapProvider>(std::move(view));
  for (const auto& o : options)
    if (auto r = o(*p); !r) return std::unexpected(r.error());
  return p;
}

Result<void> SourceMapProvider::Start(const Context&) {
  int32_t expected = 0;
  // Only the change from 0 to 1 starts anything, so a second Start while running cannot launch a
  // second task.
  if (!running_.compare_exchange_strong(expected, 1)) return Ok();
  logger_.Info("%s started with srcMapPersistenceEnabled: %v", Name(), persistence_);
  if (!persistence_) return Ok();
  // The table is saved until the server stops it, after the run's context has ended.
  auto [ctx, cancel] = WithCancel(Context());
  cancel_ = cancel;
  task_ = StartNamedTask("agg-srcmap", [this, ctx] { Persist(ctx); });
  return Ok();
}

void SourceMapProvider::Persist(const Context& stop) {
  logger_.Debug("%s persistence started for path %s with flush interval %v", Name(), path_,
                flush_interval_);
  auto ticker = clock_.NewTicker(flush_interval_);
  if (!ticker) {
    logger_.Error("%s cannot tick every %v: %v", Name(), flush_interval_, ticker.error());
    // Without a ticker there are no periodic saves, but the task still waits for Stop and writes
    // the table once.
    stop.Done().Wait();
    Save();
    return;
  }
  RunEvery(stop, **ticker, [this] { Save(); });
  // Catches edits made since the last tick; Stop joins the task, so this write is finished when
  // Stop returns.
  Save();
}

void SourceMapProvider::Save() {
  // Exclusive although groups_ is only read, because last_error_ is written below; lookups wait
  // until the file is written.
  std::unique_lock lock(mu_);
  const std::string encoded = EncodeMap(groups_);
  // Replaced whole: a crash during the write leaves the previous table, never half of one.
  if (auto w = ingest::cursor::WriteFileAtomically(path_, encoded, 0600); !w) {
    logger_.Error("%s failed to write sourcemap file, err: %v", Name(), w.error());
    errors_->Add(1);
    recent_errors_->Add(1);
    last_error_ = w.error().message();
    return;
  }
  successes_->Add(1);
  recent_successes_->Add(1);
  logger_.Trace("%s wrote sourcemap to %s, sourcemap: %v", Name(), path_, groups_);
}

Result<void> SourceMapProvider::Stop(const Context&) {
  int32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return Ok();
  if (persistence_) {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.Join();
  }
  // Comes after the join, since the task's last Save still adds to these counters.
  for (const auto& c : {errors_, successes_, recent_errors_, recent_successes_, hits_, misses_,
                        recent_hits_, recent_misses_})
    c->Stop();
  logger_.Debug("%s stopped", Name());
  return Ok();
}

std::optional<std::string> SourceMapProvider::GetSourceMapping(std::string_view source_group) {
  std::shared_lock lock(mu_);
  auto it = groups_.find(std::string(source_group));
  if (it != groups_.end()) {
    hits_->Add(1);
    recent_hits_->Add(1);
    logger_.Trace("%s found logical group: %s for src group: %s", Name(), it->second, source_group);
    // A copy is returned, so the caller's value survives a later removal or remapping.
    return it->second;
  }
  misses_->Add(1);
  recent_misses_->Add(1);
  logger_.Trace("%s could not find logical group for src group: %s", Name(), source_group);
  return std::nullopt;
}

void SourceMapProvider::AddSourceMapping(const std::string& source_group,
                                         const std::string& logical_group) {
  std::unique_lock lock(mu_);
  groups_[source_group] = logical_group;
}

void SourceMapProvider::RemoveSourceMapping(const std::string& source_group) {
  std::unique_lock lock(mu_);
  groups_.erase(source_group);
}

model::Health SourceMapProvider::Health() {
  std::optional<std::string> last;
  {
    std::shared_lock lock(mu_);
    last = last_error_;
  }
  model::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics.Set("component", Value("aggregator_sourcemap_provider"));
  h.Metrics.Set("running", Value(running_.load() == 1));
  h.Metrics.Set("last_error", Value(last.value_or("<nil>")));
  for (const auto& c : {errors_, successes_, recent_errors_, recent_successes_, hits_, misses_})
    h.Metrics.Set(c->Label(), Value(c->Get()));
  const double hit = recent_hits_->Get(), miss = recent_misses_->Get();
  // No lookups in the window would divide zero by zero, so the ratio is then 0; 3 hits and 1 miss
  // give 0.75.
  h.Metrics.Set("hit_ratio_last_ten_minute", Value(hit + miss == 0 ? 0.0 : hit / (hit + miss)));
  return h;
}

}  // namespace fq::workflow::aggregator
