// Fakes for the tailing tests: a run made of fakes with its environment table, an ingester
// that keeps what it is given, and helpers that write and rotate files in a temporary folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fq/ingest/attributes/provider.h"
#include "fq/ingest/factory.h"
#include "fq/ingest/runtime.h"
#include "fq/model/enrichment.h"
#include "fq/model/ingest.h"
#include "model/fake_run.h"
#include "support/temp_dir.h"

namespace fq::ingest::testing {

// Keeps every message; Wait blocks (with a deadline) until `n` have arrived.
class CountingIngester final : public model::Ingester {
 public:
  CountingIngester() = default;
  // With `shared`, the ingester takes lines as shares (Message::Line) and keeps those too.
  explicit CountingIngester(bool shared) : shared_(shared) {}
  void Ingest(const model::Message& message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message.Bytes());
    if (shared_) held_.push_back(message.Line);
    ids_.push_back(message.ID);
    cv_.notify_all();
  }
  bool TakesSharedLines() const override { return shared_; }
  std::vector<Value> Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::string Name() const override { return "counting"; }
  Result<void> Stop(const Context&) override {
    std::lock_guard lock(mu_);
    ++stops_;
    return Ok();
  }
  bool Wait(size_t n, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }
  int stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> ids_;
  std::vector<Value> held_;
  bool shared_ = false;
  int stops_ = 0;
};

// A fake run whose clock starts at the real time, so the files the tests write have a
// sensible age.
struct Run {
  model::testing::FakeRun run;
  runtime::Vars vars;
  RunHooks hooks;
  // This run's input types, as the agent makes them for each of its runs.
  std::shared_ptr<const TailerRegistry> tailers = NewTailerTypes().value();
  Run() { run.clock.Advance(std::chrono::system_clock::now() - run.clock.Now()); }
  std::shared_ptr<const FactoryView> View() {
    RunHooks h = hooks;
    h.vars = &vars;
    return RuntimeFrom(run.Services(), h);
  }
};

// A source that enriches itself from its lines: the field `name` is the first group of `pattern`.
inline model::SourceDef WithFromLogs(model::SourceDef source, std::string name,
                                     std::string pattern) {
  auto logs = std::make_shared<model::FromLogs>();
  model::LogsFieldMappings field;
  field.FieldName = std::move(name);
  field.Pattern = std::move(pattern);
  logs->FieldMappings.push_back(std::move(field));
  auto enrichments = std::make_shared<model::Enrichments>();
  enrichments->FromLogs = std::move(logs);
  source.Enrichments = std::move(enrichments);
  return source;
}

// The run's attribute provider, where enrichment registers the tags it finds; stopped with it.
struct Attributes {
  std::shared_ptr<attributes::Provider> provider;
  explicit Attributes(Run& run)
      : provider(attributes::NewProvider(*run.run.log.logger, run.run.clock, {})) {
    run.hooks.attributes = provider;
  }
  ~Attributes() { (void)provider->Stop(Context()); }
  std::map<std::string, std::string> Tags(std::string_view source) const {
    return provider->GetCustomTags(source).Tags;
  }
};

using fq::test::ReadFile;
using fq::test::TempDir;
using fq::test::WriteFile;
inline void AppendFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}
// Sets the file's modification time to `age` before `now`.
inline void SetAge(const std::string& path, WallTime now, Duration age) {
  const auto t = now - age;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}
// "line-000001\n" ... : numbered lines a test can check for gaps and repeats.
inline std::string Numbered(int from, int to) {
  std::string out;
  char buf[32];
  for (int i = from; i < to; ++i) {
    std::snprintf(buf, sizeof buf, "line-%06d\n", i);
    out += buf;
  }
  return out;
}

}  // namespace fq::ingest::testing
