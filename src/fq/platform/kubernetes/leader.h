// Leader election among the agents of one namespace over a coordination.k8s.io Lease: at any
// time at most one of them holds the lease, and every agent can ask who does.
//
//   auto engine = K8sLeaderEngine::New({WithleaseDuration(15s), WithLeaseNamespace(ns),
//                                       WithRenewTime(10s), WithRetryPeriod(2s)});
//   if (engine && (*engine)->Start()) ...      // waits up to 15 s for a leader to be known
//   if ((*engine)->IsLeader()) ...
//   (void)(*engine)->Stop();                   // at most 5 s
//
// A candidate takes the lease when it is free or has not been renewed for a lease duration (by
// its own clock, since the holder's clock may differ); the holder renews it every retry period
// and gives up leading when it could not renew it within the renew deadline. The lease is left
// in place when the engine stops, so another candidate takes it over once it expires. The
// engine writes its own lines to standard output, not to the agent's log.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/platform/kubernetes/client.h"
#include "fq/platform/kubernetes/config.h"

namespace fq::platform::kubernetes {

// What the users of leader election ask of it.
class Leadership {
 public:
  virtual ~Leadership() = default;
  // The holder of the lease as last seen, or "" while none is known.
  virtual std::string GetLeader() const = 0;
  // GetLeader() is this candidate.
  virtual bool IsLeader() const = 0;
};

inline constexpr std::string_view kLeaseName = "leader-election-lease";
inline constexpr Duration kDefaultLeaseDuration = std::chrono::seconds(60);
inline constexpr Duration kDefaultRenewDeadline = std::chrono::seconds(30);
inline constexpr Duration kDefaultRetryPeriod = std::chrono::seconds(15);
// Start waits this long for a leader to be known; Stop this long for the election to end.
inline constexpr Duration kLeaderStartTimeout = std::chrono::seconds(15);
inline constexpr Duration kLeaderStopTimeout = std::chrono::seconds(5);
// Events of the election queued for the API server; more are dropped.
inline constexpr size_t kLeaderEventQueue = 1000;

// Receives every line the engine writes, formatted, without a line break.
using LeaderLog = std::function<void(std::string_view line)>;
// Writes the line and a line break to standard output.
void StdoutLeaderLog(std::string_view line);

using ClientMaker = std::function<Result<std::shared_ptr<const Client>>()>;
// The client of the pod's in-cluster configuration: "failed to get in-cluster config, err: %v",
// "failed to obtain K8s API client, err: %v".
ClientMaker InClusterClientMaker(InClusterOptions options);

// The lease's namespace as the environment names it: the agent's resource namespace
// (FQ_K8S_RESOURCE_NAMESPACE), which every other part of the agent reads, else
// K8S_RESOURCE_NAMESPACE; both read from the process environment. Empty when neither is set.
inline constexpr const char* kResourceNamespaceVar = "FQ_K8S_RESOURCE_NAMESPACE";
inline constexpr const char* kLeaseNamespaceVar = "K8S_RESOURCE_NAMESPACE";
std::string NamespaceFromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& getenv);

class K8sLeaderEngine;
using LeaderOption = std::function<void(K8sLeaderEngine&)>;

LeaderOption WithleaseDuration(Duration d);
// A namespace given here wins over the engine's own choice.
LeaderOption WithLeaseNamespace(std::string ns);
LeaderOption WithRenewTime(Duration d);
LeaderOption WithRetryPeriod(Duration d);
// The candidate's identity; the host name when empty.
LeaderOption WithHolderIdentity(std::string identity);
LeaderOption WithClientMaker(ClientMaker maker);
// Where the namespace file is looked for and, without a client maker, the client comes from.
LeaderOption WithInClusterOptions(InClusterOptions options);
LeaderOption WithClock(Clock& clock);
LeaderOption WithLeaderLog(LeaderLog log);
// Reads the process environment (the namespace variables); the real one when absent.
LeaderOption WithGetenv(std::function<std::optional<std::string>(const char*)> getenv);
// The budget of the initialisation's retries (5 minutes).
LeaderOption WithInitBudget(Duration d);

class K8sLeaderEngine final : public Leadership {
 public:
  // Builds and initialises the engine, retrying the initialisation with a growing pause (1 s,
  // times 1.5, at most 60 s) for up to 5 minutes: "failed to initialize leader engine, err: %v".
  static Result<std::shared_ptr<K8sLeaderEngine>> New(std::vector<LeaderOption> options = {});
  ~K8sLeaderEngine() override;

  // Starts the election and waits up to 15 s for a leader to be known, looking once a second:
  // "leader check timed out after %s. Stop the engine and try again" (the election goes on);
  // "leader engine is already started".
  Result<void> Start();
  // Ends the election and waits up to 5 s for it: "leader engine is not started or already
  // stopped". The engine serves one start and one stop.
  Result<void> Stop();

  std::string GetLeader() const override;
  bool IsLeader() const override;

  const std::string& HolderIdentity() const { return holder_identity_; }
  const std::string& LeaseNamespace() const { return lease_namespace_; }
  const std::string& LeaseName() const { return lease_name_; }

  struct Elector;

 private:
  friend LeaderOption WithleaseDuration(Duration);
  friend LeaderOption WithLeaseNamespace(std::string);
  friend LeaderOption WithRenewTime(Duration);
  friend LeaderOption WithRetryPeriod(Duration);
  friend LeaderOption WithHolderIdentity(std::string);
  friend LeaderOption WithClientMaker(ClientMaker);
  friend LeaderOption WithInClusterOptions(InClusterOptions);
  friend LeaderOption WithClock(Clock&);
  friend LeaderOption WithLeaderLog(LeaderLog);
  friend LeaderOption WithGetenv(std::function<std::optional<std::string>(const char*)>);
  friend LeaderOption WithInitBudget(Duration);

  K8sLeaderEngine();
  template <class... A>
  void Log(std::string_view format, const A&... args) const;
  void ResolveNamespace();
  Result<void> Initialize();
  void RunElection();
  void UpdateLeaderIdentity(std::string identity);

  std::atomic<int32_t> running_{0};
  Channel<bool> stopped_{1};
  Context ctx_;
  CancelFunc cancel_;
  std::string holder_identity_;
  Duration lease_duration_ = kDefaultLeaseDuration;
  const std::string lease_name_{kLeaseName};
  std::string lease_namespace_;
  bool namespace_given_ = false;
  Duration renew_deadline_ = kDefaultRenewDeadline;
  Duration retry_period_ = kDefaultRetryPeriod;
  Duration init_budget_ = std::chrono::minutes(5);
  ClientMaker client_maker_;
  InClusterOptions in_cluster_;
  std::function<std::optional<std::string>(const char*)> getenv_;
  Clock* clock_ = &SystemClock();
  LeaderLog log_ = StdoutLeaderLog;
  std::shared_ptr<const Client> client_;
  std::shared_ptr<Elector> elector_;
  mutable std::mutex leader_identity_mu_;
  std::string current_leader_identity_;
  Task election_;
};

}  // namespace fq::platform::kubernetes
