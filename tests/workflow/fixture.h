// What the engine's tests run on: a run of fakes, tables of recording rows (every filter type
// and processor constructor answers with a pass-through stub that remembers its request), a
// fake attribute provider and a pusher that accepts the kinds a test names.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <algorithm>
#include <chrono>

#include "fq/model/event.h"
#include "fq/model/features.h"
#include "fq/model/pusher.h"
#include "fq/workflow/pipeline/log_pipe.h"
#include "fq/workflow/ptypes/rows.h"
#include "fq/workflow/store/provider.h"
#include "fq/workflow/views.h"
#include "model/fake_run.h"
#include "support/observation_pusher.h"

namespace fq::workflow::wftest {

// Passes every record on (or does what `fn` says) and counts what it saw. It also keeps context
// lines, so it can stand in for the context recorders.
class Stub : public ptypes::LogProcessor, public ptypes::ContextProvider {
 public:
  Stub(std::string name, std::string ctor) : name_(std::move(name)), ctor_(std::move(ctor)) {}
  fq::Health Health() override { return LifecycleHealth("stub", running_.load()); }
  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(model::Log& log) override {
    seen_.fetch_add(1);
    return fn ? fn(log) : ptypes::LogProcessResult{};
  }
  Result<void> Start(ptypes::LogPipeHead& head) override {
    head_ = &head;
    running_ = true;
    return Ok();
  }
  Result<void> Stop(const Context&) override {
    running_ = false;
    return Ok();
  }
  std::vector<std::shared_ptr<model::Log>> Read() override { return {}; }

  const std::string& ctor() const { return ctor_; }
  int seen() const { return seen_.load(); }
  bool running() const { return running_.load(); }
  ptypes::LogPipeHead* head() const { return head_; }

  std::function<ptypes::LogProcessResult(model::Log&)> fn;

 private:
  std::string name_, ctor_;
  std::atomic<int> seen_{0};
  std::atomic<bool> running_{false};
  ptypes::LogPipeHead* head_ = nullptr;
};

// A stub that keeps a copy of every record it sees; Wait blocks (with a generous bound) until
// `n` have arrived.
class Collect final : public Stub {
 public:
  explicit Collect(std::string name) : Stub(std::move(name), "collect") {
    fn = [this](model::Log& log) {
      std::lock_guard lock(mu_);
      logs_.push_back(log.Copy());
      cv_.notify_all();
      return ptypes::LogProcessResult{};
    };
  }
  bool Wait(size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return logs_.size() >= n; });
  }
  std::vector<model::Log> Logs() const {
    std::lock_guard lock(mu_);
    std::vector<model::Log> out;
    for (const auto& l : logs_) out.push_back(l.Copy());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::Log> logs_;
};

// Keeps the types of the events emitted; Wait blocks until `n` of a type have come.
class RecordingEvents final : public model::EventManager {
 public:
  bool Emit(const model::EventData& event) override {
    std::lock_guard lock(mu_);
    types_.push_back(event.Type);
    cv_.notify_all();
    return true;
  }
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    return Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {}
  size_t Count(std::string_view type) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(types_.begin(), types_.end(), type));
  }
  bool Wait(std::string_view type, size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      return static_cast<size_t>(std::count(types_.begin(), types_.end(), type)) >= n;
    });
  }
  std::vector<std::string> Types() const {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> types_;
};

struct Request {
  std::string ctor;
  std::string name;
  ptypes::ProcessorArgs args;
};

// Fresh tables with a recording row for every filter type and constructor the engine asks for.
class Rows {
 public:
  Rows();
  ptypes::FilterTypeRegistry& filters() { return *filters_; }
  ptypes::ProcessorRegistry& processors() { return *processors_; }

  // Replaces one constructor's row for the rest of the test.
  void Replace(std::string_view ctor, ptypes::ProcessorFactory factory);
  // Removes a row, as if no module had registered it.
  void Drop(std::string_view ctor);

  std::vector<Request> Requests() const;
  std::vector<Request> RequestsOf(std::string_view ctor) const;
  std::vector<std::string> FilterNames() const;

 private:
  std::unique_ptr<ptypes::FilterTypeRegistry> filters_ = ptypes::NewFilterTypeRegistry();
  std::unique_ptr<ptypes::ProcessorRegistry> processors_ = ptypes::NewProcessorRegistry();
  std::list<std::pair<std::string, ptypes::ProcessorRegistry::Replacement>> processor_rows_;
  std::vector<ptypes::FilterTypeRegistry::Replacement> filter_rows_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::string> filter_names_;
};

// Custom tags per source, and what the engine told it.
class FakeAttributes final : public model::AttributeProvider {
 public:
  model::ObservationAttributes Get(std::string_view source) override;
  model::TagsData GetCustomTags(std::string_view source) override;
  std::optional<std::string> GetDummyKey(std::string_view) override { return std::nullopt; }
  std::optional<std::map<std::string, std::string>> GetHiddenCustomTags(std::string_view) override {
    return std::nullopt;
  }
  std::string Name() const override { return "fake-attributes"; }
  void RegisterCustomTags(std::string_view source, const model::TagsData& tags) override;
  void RegisterHiddenCustomTags(std::string_view, const std::map<std::string, std::string>&) override {}
  void SetDummyKey(std::string_view, std::string_view) override {}
  Result<void> Stop(const Context&) override { return Ok(); }
  void UnregisterSource(std::string_view source) override;

  void SetTags(std::string source, std::map<std::string, std::string> tags);
  std::vector<std::string> Unregistered() const;
  std::map<std::string, model::TagsData> Registered() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> tags_;
  std::map<std::string, model::TagsData> registered_;
  std::vector<std::string> unregistered_;
};

// The engine's views over a run of fakes and the recording tables.
struct Engine {
  // `tailing`: the clock starts at the real time (so written files have a sensible age) and the
  // views carry an input runtime over the fakes and `tail_vars`.
  explicit Engine(std::function<void(RunViewsConfig&)> tweak = nullptr, bool tailing = false);
  ~Engine();

  // A workflow with its own store, health manager and registry manager.
  std::shared_ptr<ptypes::WorkflowContext> Workflow(const std::string& name,
                                                    std::shared_ptr<model::Pusher> pusher = nullptr);
  pipeline::PipeRuntime Pipes() const;

  model::testing::FakeRun run;
  runtime::Vars tail_vars;
  Rows rows;
  std::shared_ptr<FakeAttributes> attributes = std::make_shared<FakeAttributes>();
  std::shared_ptr<RunViews> views;
  std::vector<std::shared_ptr<store::Provider>> stores;
};

// A file source of one path.
model::SourceDef FileSource(const std::string& path, const std::string& tag = "app");
// A pipeline definition of a workflow, a source and a rule definition.
model::PipelineDef Def(const std::string& workflow, model::SourceDef source,
                       model::RuleDef rule = {});

// One line per pipe below `pipe`, indented by depth: "<name> <scope> [processors]", then its
// successors and its stat pipes ("stat <name> [processors] <interval>").
std::string Tree(const std::shared_ptr<ptypes::LogPipe>& pipe);

}  // namespace fq::workflow::wftest
