// The forwarders' test run: a fake clock, a capturing logger, a real event bus, and fakes of the
// destination, the compaction client, the self-configuration and the backend client.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/model/backend.h"
#include "fq/model/event/manager.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "support/capture_logger.h"
#include "support/forwarding_admin_client.h"
#include "support/observation_pusher.h"

namespace fq::workflow::forwarders::test {

using namespace std::chrono_literals;

// Keeps every batch handed to it; can refuse pushes or hold them until released.
using RecordingPusher = fq::test::ObservationPusher;

// Keeps the channels sources register and reads them on demand.
class FakeCompactor final : public model::ICompactorClient {
 public:
  // One of these is kept for each accepted RegisterSource call. The names are copied into strings
  // because the views may point at memory the caller drops, while items shares the source's
  // channel, so a test can read what the source sends.
  struct Registration {
    std::string source, destination, data_type;
    bool pass_through = false;
    std::shared_ptr<Channel<model::CompactDataItem>> items;
  };
  Result<void> RegisterDestination(std::string_view, std::string_view, Duration, int64_t,
                                   const model::S3DestinationConf&, std::optional<bool>,
                                   std::optional<bool>, std::string_view) override {
    return Ok();
  }
  Result<void> RegisterSource(std::string_view source, std::string_view destination,
                              std::string_view data_type, bool pass_through,
                              std::shared_ptr<Channel<model::CompactDataItem>> items) override {
    std::lock_guard lock(mu_);
    // A refusal returns before anything is recorded, so Registrations() holds accepted sources and
    // nothing else.
    if (refuse_) return Errorf("compactor refused");
    regs_.push_back({std::string(source), std::string(destination), std::string(data_type),
                     pass_through, std::move(items)});
    return Ok();
  }
  Result<void> RegisterFQDestination(std::string_view, std::string_view, std::string_view,
                                     Duration, int64_t) override {
    return Ok();
  }
  void UnregisterFQDestination(std::string_view) override {}

  // The list is copied under the lock, so a test may walk it while sources still register. The
  // copies share their channels with the originals.
  std::vector<Registration> Registrations() const {
    std::lock_guard lock(mu_);
    return regs_;
  }
  void Refuse(bool on) {
    std::lock_guard lock(mu_);
    refuse_ = on;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Registration> regs_;
  bool refuse_ = false;
};

class FakeSelfConfiguration final : public model::SelfConfigurationLoader {
 public:
  // The result is null until SetCompaction has run once.
  std::shared_ptr<model::AgentLogIngestResourcePayload> Get() override {
    std::lock_guard lock(mu_);
    return conf_;
  }
  void UpdateFQArchiveCompaction() override {}
  void SetCompaction(bool on) {
    // A fresh payload is filled before the lock is taken and then swapped in. A caller still
    // holding the pointer from an earlier Get() keeps its old payload unchanged.
    auto c = std::make_shared<model::AgentLogIngestResourcePayload>();
    c->ArchiveConf = std::make_shared<model::ArchiveConfiguration>();
    c->ArchiveConf->EnableCompaction = on;
    std::lock_guard lock(mu_);
    conf_ = std::move(c);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<model::AgentLogIngestResourcePayload> conf_;
};

// Answers on-demand polls from a script, keeping each poll's `from`.
class FakeAdmin final : public fq::test::ForwardingAdminClient {
 public:
  Result<std::vector<model::OnDemandRequest>> GetOnDemandForwards(const Context&,
                                                                  std::string_view name,
                                                                  std::string_view from) override {
    std::lock_guard lock(mu_);
    froms_.push_back(std::string(from));
    names_.push_back(std::string(name));
    Result<std::vector<model::OnDemandRequest>> answer = std::vector<model::OnDemandRequest>{};
    // A condition that was once given an answer keeps to its own queue, even after that queue has
    // run dry; other names draw on the shared one. With the answers for "a" used up, a further
    // poll of "a" gets the empty list although the shared queue may still hold an entry.
    auto& queue = answers_[answers_.contains(std::string(name)) ? std::string(name) : ""];
    if (!queue.empty()) {
      answer = std::move(queue.front());
      queue.pop_front();
    }
    // Waiters wake when a poll has been asked, which is before the caller has acted on the answer.
    // A test that needs the effect of an answer has to wait for the following poll as well.
    cv_.notify_all();
    return answer;
  }
  // The next answer to a poll of `condition` (of any condition without a queue of its own when
  // empty); a poll without a scripted answer gets an empty list.
  void Answer(Result<std::vector<model::OnDemandRequest>> a, std::string condition = "") {
    std::lock_guard lock(mu_);
    answers_[condition].push_back(std::move(a));
  }
  bool WaitPolls(size_t n) const {
    std::unique_lock lock(mu_);
    // The count runs from construction and covers all conditions together, so two conditions
    // polled twice each satisfy n = 4. The 30 seconds are real time, not the fake clock's, and
    // bound a test whose poll does not come.
    return cv_.wait_for(lock, 30s, [&] { return froms_.size() >= n; });
  }
  std::vector<std::string> Froms() const {
    std::lock_guard lock(mu_);
    return froms_;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<Result<std::vector<model::OnDemandRequest>>>> answers_;
  // Both lists grow in the same locked section, so equal indexes describe the same poll.
  std::vector<std::string> froms_, names_;
};

// Members are initialised in declaration order: bus is built from log, so log has to stand above
// it. ForwarderView() hands clock out by address, so an Env must outlive whatever was built from
// its view.
struct Env {
  FakeClock clock;
  std::shared_ptr<fq::test::CaptureLogger> log = std::make_shared<fq::test::CaptureLogger>();
  std::shared_ptr<model::event::Manager> bus = std::make_shared<model::event::Manager>(log);
  std::shared_ptr<FakeCompactor> compactor = std::make_shared<FakeCompactor>();
  std::shared_ptr<FakeSelfConfiguration> self_conf = std::make_shared<FakeSelfConfiguration>();
  std::shared_ptr<FakeAdmin> admin = std::make_shared<FakeAdmin>();
  runtime::Vars vars;
  bool with_compactor = true;

  // The view is assembled anew from the current members on each call, so a test sets
  // with_compactor and vars before calling it.
  RuntimePtr ForwarderView() {
    return NewStaticRuntime({.logger = log,
                             .clock = &clock,
                             .tag = "tag",
                             .host = "host",
                             .events = bus,
                             .compactor = with_compactor ? compactor : nullptr,
                             .self_configuration = self_conf,
                             .fq_client = admin,
                             .vars = vars});
  }
};

// The text is copied into the log, so raw may be a temporary.
inline model::Log Line(std::string_view raw, int64_t ts = 0) {
  model::Log l;
  l.RawData.assign(raw.begin(), raw.end());
  l.Timestamp = ts;
  return l;
}

}  // namespace fq::workflow::forwarders::test
