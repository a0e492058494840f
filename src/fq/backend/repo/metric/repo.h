// The metric kind: data points written to every store the backend assigns for metrics (an
// InfluxDB bucket or an Elasticsearch deployment), each store taking the points its report
// category lets through. The selector always builds a MultiRepo over one member per store.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fq/backend/repo/repo.h"
#include "fq/model/backend_services.h"
#include "fq/model/records.h"
#include "fq/output/send_binding.h"
#include "fq/stores/elastic/client.h"
#include "fq/stores/influx/client.h"
#include "fq/stores/logrepo/repo.h"
#include "fq/stores/metric/repo.h"

namespace fq::backend::repo::metric {

inline constexpr Duration kWriteWait = std::chrono::seconds(60);

class Repo;
// Writes an item's points through the given repository: the member the item went to, null when
// it is gone.
using WriteWithRepoFn = std::function<Result<std::optional<model::StreamStats>>(
    const Context&, const std::vector<model::DataPoint>&, const std::shared_ptr<Repo>&)>;

// One push: the points, the options they go with and the caller's write, which each member
// binds to itself. Queued, the item is the payload its member's send reads back.
struct RepoItem {
  std::vector<model::DataPoint> Points;
  model::PushOptions Options;
  WriteWithRepoFn Write;
  // The failure of a queued payload that is not an item (output::TypedSend).
  output::WrongPayloadFn Wrong;
};

// The queued send of `item` through `repo`'s base streamer, written through `repo` while it
// lasts.
template <class R>
output::Item BoundItem(std::shared_ptr<const RepoItem> item, std::weak_ptr<R> repo) {
  auto send = output::TypedSend<std::shared_ptr<const RepoItem>>(
      [repo = std::move(repo)](const Context& ctx, const std::shared_ptr<const RepoItem>& r) {
        std::shared_ptr<Repo> bound = repo.lock();
        return output::SendOutcome::Of(r->Write(ctx, r->Points, bound));
      },
      item->Wrong);
  const model::PushOptions options = item->Options;
  return output::QueueItem(std::move(item), std::move(send), options);
}

class Repo : public StoppableRepo {
 public:
  virtual bool IsThrottled() = 0;
  virtual Result<void> Push(const std::shared_ptr<const RepoItem>& item) = 0;
  virtual std::string RepoType() const = 0;
  virtual WriteOutcome WriteMetrics(const Context& ctx,
                                    const std::vector<model::DataPoint>& points) = 0;
  // True once stopped: its queued items are then written through the kind's current one.
  virtual bool Stopped() const { return false; }
};

// Whether the store ("influx", "elastic", "s3") takes the point under the report configuration
// (every point without one).
bool DataPointSupportedForBackend(const model::DataPoint& point,
                                  const model::MetricReportConfigurationPayload* conf,
                                  std::string_view store);
// The statistics of the points the store takes.
model::StreamStats GenerateStats(const std::vector<model::DataPoint>& points,
                                 const model::MetricReportConfigurationPayload* conf,
                                 std::string_view store);

// A store member: the running flag, the base and the binding of items to itself.
class StoreRepo : public Repo, public std::enable_shared_from_this<StoreRepo> {
 public:
  StoreRepo(std::shared_ptr<BaseRepo> base, std::shared_ptr<model::ThrottleManager> tm,
            std::optional<model::MetricReportConfigurationPayload> mrc);
  Result<void> Push(const std::shared_ptr<const RepoItem>& item) override;
  Result<void> Stop() override;
  std::string UniqueCode() const override { return base_->unique_code(); }
  bool Stopped() const override { return !running_.load(); }
  BaseRepo& base() const { return *base_; }

 protected:
  virtual Result<void> StopClient() = 0;
  virtual std::string_view StoreLabel() const = 0;  // "Influx", "Elasticsearch"
  const model::MetricReportConfigurationPayload* mrc() const { return mrc_ ? &*mrc_ : nullptr; }

  std::shared_ptr<BaseRepo> base_;
  std::shared_ptr<model::ThrottleManager> tm_;
  std::optional<model::MetricReportConfigurationPayload> mrc_;
  std::atomic<bool> running_{true};
};

class InfluxRepo final : public StoreRepo {
 public:
  InfluxRepo(std::shared_ptr<BaseRepo> base, std::shared_ptr<stores::metric::DefaultRepo> store,
             std::shared_ptr<const model::InfluxResourcePayload> payload,
             std::shared_ptr<model::ThrottleManager> tm,
             std::optional<model::MetricReportConfigurationPayload> mrc);
  bool IsThrottled() override { return tm_ && tm_->IsInfluxThrottled(); }
  std::string RepoType() const override { return "influx"; }
  WriteOutcome WriteMetrics(const Context& ctx,
                            const std::vector<model::DataPoint>& points) override;

 private:
  Result<void> StopClient() override { return store_->Stop(); }
  std::string_view StoreLabel() const override { return "Influx"; }
  std::shared_ptr<stores::metric::DefaultRepo> store_;
  std::shared_ptr<const model::InfluxResourcePayload> payload_;
};

class ElasticRepo final : public StoreRepo {
 public:
  ElasticRepo(std::shared_ptr<BaseRepo> base, std::shared_ptr<stores::logrepo::DefaultRepo> store,
              std::shared_ptr<stores::elastic::DefaultClient> client, std::string org_id,
              std::shared_ptr<model::ThrottleManager> tm,
              std::optional<model::MetricReportConfigurationPayload> mrc,
              Duration write_wait = kWriteWait);
  bool IsThrottled() override { return tm_ && tm_->IsElasticThrottled(); }
  std::string RepoType() const override { return "elastic"; }
  WriteOutcome WriteMetrics(const Context& ctx,
                            const std::vector<model::DataPoint>& points) override;

 private:
  Result<void> StopClient() override { return client_->Stop(); }
  std::string_view StoreLabel() const override { return "Elasticsearch"; }
  std::shared_ptr<stores::logrepo::DefaultRepo> store_;
  std::shared_ptr<stores::elastic::DefaultClient> client_;
  std::string org_id_;
  Duration write_wait_;
};

// Every push goes to each member, in assignment order.
class MultiRepo final : public Repo {
 public:
  MultiRepo(std::vector<std::shared_ptr<Repo>> repos, std::string unique_code)
      : repos_(std::move(repos)), unique_code_(std::move(unique_code)) {}
  bool IsThrottled() override;
  Result<void> Push(const std::shared_ptr<const RepoItem>& item) override;
  std::string RepoType() const override { return "multi"; }
  Result<void> Stop() override;
  std::string UniqueCode() const override { return unique_code_; }
  WriteOutcome WriteMetrics(const Context&, const std::vector<model::DataPoint>&) override {
    return {};
  }
  bool Stopped() const override;
  const std::vector<std::shared_ptr<Repo>>& repos() const { return repos_; }

 private:
  std::vector<std::shared_ptr<Repo>> repos_;
  std::string unique_code_;
};

class NoOpRepo final : public Repo {
 public:
  explicit NoOpRepo(std::shared_ptr<runtime::Logger> logger) : logger_(std::move(logger)) {}
  bool IsThrottled() override { return false; }
  Result<void> Push(const std::shared_ptr<const RepoItem>& item) override;
  std::string RepoType() const override { return std::string(kNoOpType); }
  Result<void> Stop() override { return Ok(); }
  std::string UniqueCode() const override { return std::string(kNoOpCode); }
  WriteOutcome WriteMetrics(const Context&, const std::vector<model::DataPoint>&) override {
    return {};
  }

 private:
  std::shared_ptr<runtime::Logger> logger_;
};

// Where an item of the stopped member `stopped` is written: the member of the same store in
// the kind's `current` repository, else the stopped member itself (the current one when
// nothing was bound).
std::shared_ptr<Repo> Successor(const std::shared_ptr<Repo>& current,
                                const std::shared_ptr<Repo>& stopped);

Result<std::shared_ptr<Repo>> CreateRepo(
    const Deps& deps, const std::vector<std::shared_ptr<model::BackendPayload>>& backends);
Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous);

}  // namespace fq::backend::repo::metric
