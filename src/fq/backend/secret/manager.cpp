#include "fq/backend/secret/manager.h"

#include <cstdlib>
#include <mutex>

#include "fq/base/backoff.h"
#include "fq/base/expiring_cache.h"
#include "fq/base/format.h"
#include "fq/model/core.h"
#include "fq/runtime/logger.h"
#include "fq/stores/aws/session.h"

namespace fq::backend::secret {

namespace {

class EnvManager final : public Manager {
 public:
  // Read from the process environment itself, not the settings table.
  Result<std::string> Get(std::string_view name) override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') {
      return Errorf("secret %s not found in environment variables and no default value is provided",
                    name);
    }
    return std::string(v);
  }
};

class NoopManager final : public Manager {
 public:
  Result<std::string> Get(std::string_view) override { return std::string(); }
};

class KmsManager final : public Manager {
 public:
  KmsManager(std::shared_ptr<stores::aws::secretsmanager::Client> cl, std::string mode,
             std::string region, std::unique_ptr<cache::ExpiringCache<std::string, std::string>> c,
             Clock& clock)
      : cl_(std::move(cl)),
        mode_(std::move(mode)),
        region_(std::move(region)),
        cache_(std::move(c)),
        clock_(clock) {}

  // The whole lookup, a fetch with its retries included, runs under one lock, so one name is
  // never fetched twice at once.
  Result<std::string> Get(std::string_view name) override {
    std::lock_guard lock(mu_);
    std::string key(name);
    if (auto hit = cache_->Get(key)) {
      cache_->Put(key, *hit);  // its lifetime restarts with every request
      return *hit;
    }
    auto value = Fetch(name);
    if (!value) return value;
    cache_->Put(key, *value);
    return value;
  }

 private:
  Result<std::string> Fetch(std::string_view name) {
    std::string id = Sprintf("%s/%s", mode_, name);
    std::optional<Error> permanent;
    std::string value;
    auto ctx = Background(clock_);
    auto r = DoWithExpBackoff(
        [&]() -> Result<void> {
          auto got = cl_->GetSecretFieldValue(ctx, id, "value");
          if (got) {
            value = std::move(*got);
            return Ok();
          }
          if (auto nr = FindNonRetryable(got.error())) {
            permanent = *nr;
            return Ok();
          }
          return std::unexpected(got.error());
        },
        std::chrono::seconds(1), std::chrono::seconds(10), clock_);
    if (permanent) return Errorf("failed to get secret %s, non-retryable err: %v", id, *permanent);
    if (!r) {
      const auto* api = r.error().Find<stores::aws::ApiError>();
      if (api != nullptr && api->code == "ResourceNotFoundException") {
        return Errorf("secret %s not found in KMS in region %s and no default value is provided",
                      id, region_);
      }
      return Errorf("failed to get secret %s, err: %v", id, r.error());
    }
    return value;
  }

  std::shared_ptr<stores::aws::secretsmanager::Client> cl_;
  std::string mode_;
  std::string region_;
  std::unique_ptr<cache::ExpiringCache<std::string, std::string>> cache_;
  Clock& clock_;
  std::mutex mu_;
};

Result<std::shared_ptr<Manager>> NewKms(std::string_view region, const Options& options) {
  auto cl = stores::aws::secretsmanager::Client::New(std::string(region), options.client_options);
  if (!cl) return std::unexpected(cl.error());
  std::string mode = options.mode.empty() ? model::GetMode() : model::ModeFor(options.mode);
  if (mode == model::kModeLocal) mode = std::string(model::kModeStaging);
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  auto c = cache::ExpiringCache<std::string, std::string>::NewCache(kCacheLifetime, kCacheSweep,
                                                                    nullptr, clock);
  if (!c) return std::unexpected(c.error());
  runtime::Logger& logger =
      options.logger != nullptr ? *options.logger : runtime::GetDefaultLogger();
  logger.Debug("KMS secret manager initialized with mode: %s, region: %s", mode, region);
  return std::shared_ptr<Manager>(
      std::make_shared<KmsManager>(*cl, mode, std::string(region), std::move(*c), clock));
}

}  // namespace

Result<std::shared_ptr<Manager>> NewManager(std::string_view provider, std::string_view region,
                                            Options options) {
  if (provider.empty() || provider == "kms") return NewKms(region, options);
  if (provider == "env") {
    runtime::Logger& logger =
        options.logger != nullptr ? *options.logger : runtime::GetDefaultLogger();
    logger.Debug("Env secret manager initialized");
    return std::shared_ptr<Manager>(std::make_shared<EnvManager>());
  }
  if (provider == "noop") return std::shared_ptr<Manager>(std::make_shared<NoopManager>());
  return Errorf("not supported secret provider: %s", provider);
}

stores::aws::ManagerCreatorFn Creator(Options options) {
  return [options](std::string_view provider,
                   std::string_view region) -> Result<std::shared_ptr<Manager>> {
    auto m = NewManager(provider, region, options);
    if (!m) return Errorf("failed to create secret manager, err: %v", m.error());
    return m;
  };
}

}  // namespace fq::backend::secret
