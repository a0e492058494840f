// A key-value cache with a lifetime per entry. Entries stay until the sweeper task finds them
// expired (or the cache stops); the eviction callback hears of every entry the sweeper removes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/path_match.h"
#include "fq/base/task.h"

namespace fq::cache {

template <class V>
struct Item {
  WallTime Added;
  WallTime Expire;
  std::optional<V> Data;  // absent data reads as nothing
};

// What users hold.
template <class K, class V>
class Cache {
 public:
  virtual ~Cache() = default;
  virtual Result<V> ComputeIfAbsent(const K& key,
                                    const std::function<Result<std::optional<V>>()>& fn) = 0;
  virtual std::optional<Item<V>> Delete(const K& key) = 0;
  virtual std::optional<V> Get(const K& key) const = 0;
  virtual void Put(const K& key, V data) = 0;
  virtual void PutWithExpire(const K& key, V data, Duration lifetime) = 0;
  virtual size_t Size() const = 0;
  virtual void Stop() = 0;
  virtual void UpsertWithFn(const K& key,
                            const std::function<std::optional<V>(const std::optional<V>&)>& fn) = 0;
};

template <class K, class V, class Hash = std::hash<K>>
class ExpiringCache final : public Cache<K, V> {
 public:
  using EvictFn = std::function<void(const K&, const Item<V>&)>;

  // Starts the sweeper, which runs every `gc_interval`; returns once it runs. A non-positive
  // interval is refused.
  static Result<std::unique_ptr<ExpiringCache>> NewCache(Duration expire, Duration gc_interval,
                                                         EvictFn on_evicted = nullptr,
                                                         Clock& clock = SystemClock()) {
    auto ticker = clock.NewTicker(gc_interval);
    if (!ticker)
      return Errorf("invalid cache sweep interval %v, err: %w", gc_interval, ticker.error());
    std::unique_ptr<ExpiringCache> c(new ExpiringCache(expire, std::move(on_evicted), clock));
    c->ticker_ = std::move(*ticker);
    c->sweeper_ = StartNamedTask("cache-gc", [raw = c.get()] { raw->Sweep(); });
    return c;
  }

  ~ExpiringCache() override { Stop(); }

  std::optional<V> Get(const K& key) const override {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second.Data;
  }

  void Put(const K& key, V data) override { PutWithExpire(key, std::move(data), expire_); }

  void PutWithExpire(const K& key, V data, Duration lifetime) override {
    WallTime now = clock_.Now();
    std::unique_lock lock(mu_);
    items_.insert_or_assign(key, Item<V>{now, now + lifetime, std::move(data)});
  }

  void UpsertWithFn(const K& key,
                    const std::function<std::optional<V>(const std::optional<V>&)>& fn) override {
    std::unique_lock lock(mu_);
    WallTime now = clock_.Now();
    auto it = items_.find(key);
    if (it != items_.end()) {
      it->second.Data = fn(it->second.Data);
      it->second.Expire = now + expire_;
    } else {
      items_.emplace(key, Item<V>{now, now + expire_, fn(std::nullopt)});
    }
  }

  Result<V> ComputeIfAbsent(const K& key,
                            const std::function<Result<std::optional<V>>()>& fn) override {
    if (auto v = Get(key)) return *v;
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end() && it->second.Data) return *it->second.Data;
    auto made = fn();
    if (!made) return made.error();
    if (!*made) return Errorf("function provided for key %q generated nil value", key);
    WallTime now = clock_.Now();
    V data = **made;
    items_.insert_or_assign(key, Item<V>{now, now + expire_, std::move(**made)});
    return data;
  }

  std::optional<Item<V>> Delete(const K& key) override {
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    Item<V> item = std::move(it->second);
    items_.erase(it);
    return item;
  }

  // Removes the text keys matching a shell file-name pattern; the callback is not told.
  // Every match error is collected, one per text key that reported it.
  Result<int> DelByPattern(std::string_view pattern) {
    std::unique_lock lock(mu_);
    int removed = 0;
    multierr::Error errors;
    for (auto it = items_.begin(); it != items_.end();) {
      if constexpr (std::is_convertible_v<const K&, std::string_view>) {
        auto matched = PathMatch(pattern, std::string_view(it->first));
        if (!matched) {
          errors.Append(matched.error());
        } else if (*matched) {
          it = items_.erase(it);
          ++removed;
          continue;
        }
      }
      ++it;
    }
    if (auto failed = errors.ErrorOrNil()) return *failed;
    return removed;
  }

  size_t Size() const override {
    std::unique_lock lock(mu_);
    return items_.size();
  }

  // Evicts every entry through the callback and ends the sweeper. Later calls return at once.
  void Stop() override {
    std::call_once(stop_once_, [this] {
      stop_.Close();
      sweeper_.Join();
      ticker_->Stop();
    });
  }

 private:
  ExpiringCache(Duration expire, EvictFn on_evicted, Clock& clock)
      : expire_(expire), on_evicted_(std::move(on_evicted)), clock_(clock), stop_(0) {}

  void Evict(std::vector<std::pair<K, Item<V>>>& removed) {
    if (!on_evicted_) return;
    for (const auto& [k, item] : removed) on_evicted_(k, item);
  }

  void Sweep() {
    while (true) {
      std::optional<WallTime> tick;
      std::optional<int> stop;
      if (Select({RecvCase(ticker_->C(), tick), RecvCase(stop_, stop)}) == 0) {
        WallTime now = clock_.Now();
        std::vector<std::pair<K, Item<V>>> removed;
        {
          std::unique_lock lock(mu_);
          for (auto it = items_.begin(); it != items_.end();) {
            if (it->second.Expire < now) {
              removed.emplace_back(it->first, std::move(it->second));
              it = items_.erase(it);
            } else {
              ++it;
            }
          }
        }
        Evict(removed);
        continue;
      }
      std::vector<std::pair<K, Item<V>>> removed;
      {
        std::unique_lock lock(mu_);
        for (auto& e : items_) removed.emplace_back(e.first, std::move(e.second));
        items_.clear();
      }
      Evict(removed);
      return;
    }
  }

  const Duration expire_;
  const EvictFn on_evicted_;
  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<K, Item<V>, Hash> items_;
  std::unique_ptr<Ticker> ticker_;
  Channel<int> stop_;
  Task sweeper_;
  std::once_flag stop_once_;
};

// The cache as a long-lived component: Start builds it (and starts its sweeper), Stop stops it
// (evicting every entry through the callback). Start fails on a sweep interval the cache
// refuses; a Start after a successful one, and every Stop after the first, does nothing.
template <class K, class V, class Hash = std::hash<K>>
class CacheComponent final : public Component {
 public:
  using CacheType = ExpiringCache<K, V, Hash>;

  struct Options {
    std::string name = "expiring-cache";
    Duration expire{0};
    Duration gc_interval{0};
    typename CacheType::EvictFn on_evicted = nullptr;
    Clock* clock = nullptr;  // SystemClock() when absent; must outlive the component
  };

  explicit CacheComponent(Options options) : options_(std::move(options)) {}

  std::string Name() const override { return options_.name; }

  Result<void> Start(const Context&) override {
    std::lock_guard lock(mu_);
    if (cache_) return Ok();
    auto made = CacheType::NewCache(options_.expire, options_.gc_interval, options_.on_evicted,
                                    options_.clock ? *options_.clock : SystemClock());
    if (!made) {
      last_error_ = made.error().message();
      return made.error();
    }
    cache_ = std::move(*made);
    running_ = true;
    return Ok();
  }

  Result<void> Stop(const Context&) override {
    CacheType* cache = nullptr;
    {
      std::lock_guard lock(mu_);
      running_ = false;
      cache = cache_.get();  // kept until the component goes
    }
    // Outside the lock: the eviction callback may read the component.
    if (cache != nullptr) cache->Stop();  // the cache stops once
    return Ok();
  }

  fq::Health Health() override {
    std::lock_guard lock(mu_);
    fq::Health h = LifecycleHealth("expiring_cache", running_, last_error_);
    h.Metrics.Set("size", Value::Int64(cache_ ? static_cast<int64_t>(cache_->Size()) : 0));
    return h;
  }

  // The running cache; null before a successful Start.
  CacheType* cache() {
    std::lock_guard lock(mu_);
    return cache_.get();
  }

 private:
  const Options options_;
  std::mutex mu_;
  std::unique_ptr<CacheType> cache_;
  bool running_ = false;
  std::string last_error_;
};

}  // namespace fq::cache
