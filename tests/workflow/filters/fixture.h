// A filter runtime on a fake clock and a capturing logger, and small helpers to run lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/clock.h"
#include "fq/model/event/manager.h"
#include "fq/workflow/filters/filters.h"
#include "support/capture_logger.h"

namespace fq::workflow::filters::test {

// A provider of fixed tags per source that records what is registered with it and, when given
// an event manager, announces a registration as the real provider does.
class FakeAttributes final : public model::AttributeProvider {
 public:
  std::map<std::string, std::map<std::string, std::string>> tags;
  std::map<std::string, std::map<std::string, std::string>> hidden;
  std::vector<std::pair<std::string, model::TagsData>> registered;
  std::shared_ptr<model::EventManager> events;

  model::ObservationAttributes Get(std::string_view) override { return {}; }
  model::TagsData GetCustomTags(std::string_view source) override {
    model::TagsData d;
    if (auto it = tags.find(std::string(source)); it != tags.end()) d.Tags = it->second;
    return d;
  }
  std::optional<std::string> GetDummyKey(std::string_view) override { return std::nullopt; }
  std::optional<std::map<std::string, std::string>> GetHiddenCustomTags(
      std::string_view source) override {
    if (auto it = hidden.find(std::string(source)); it != hidden.end()) return it->second;
    return std::nullopt;
  }
  std::string Name() const override { return "fake"; }
  void RegisterCustomTags(std::string_view source, const model::TagsData& data) override {
    registered.emplace_back(std::string(source), data);
    if (events) {
      events->Emit({std::string(model::kRegisterCustomTagsEvent), std::string(source), data,
                    /*SyncMode=*/true});
    }
  }
  void RegisterHiddenCustomTags(std::string_view,
                                const std::map<std::string, std::string>&) override {}
  void SetDummyKey(std::string_view, std::string_view) override {}
  Result<void> Stop(const Context&) override { return Ok(); }
  void UnregisterSource(std::string_view) override {}
};

struct Env {
  FakeClock clock;
  std::shared_ptr<fq::test::CaptureLogger> log = std::make_shared<fq::test::CaptureLogger>();
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<model::AttributeProvider> attributes;
  std::shared_ptr<SourceEnricher> enricher;

  RuntimePtr Rt() {
    return NewStaticRuntime({.logger = log,
                             .clock = &clock,
                             .tag = "tag",
                             .host = "host",
                             .events = events,
                             .attributes = attributes,
                             .enricher = enricher});
  }
};

inline model::Log Line(std::string_view raw) {
  model::Log log;
  log.RawData.assign(raw.begin(), raw.end());
  return log;
}

inline bool Passes(ptypes::LogProcessor& p, model::Log line) {
  return !p.Process(line).StopProcessing;
}

inline std::string Raw(const model::Log& log) { return std::string(RawText(log)); }

// The health value under `key` as a number (-1 when absent or not a number).
inline double Num(const fq::Health& h, std::string_view key) {
  const Value* v = h.Metrics.Find(key);
  if (v == nullptr) return -1;
  if (auto d = v->AsFloat64()) return *d;
  return -1;
}

}  // namespace fq::workflow::filters::test
