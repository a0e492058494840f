/*
 * Supplies forwarders with a runtime view of fixed values, and gives them a self-stopping counter
 * and a millisecond time text. NewStaticRuntime moves a configuration into the view, whose
 * constructor fills the gaps once; the getters then hand out what is stored.
 */
#include <chrono>
#include <mutex>

#include "fq/base/format.h"
#include "fq/model/noop.h"
#include "fq/runtime/host.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "fq/workflow/forwarders/internal.h"

namespace fq::workflow::forwarders {

namespace internal {

OwnCounter::OwnCounter(const frame::LogProcessorView& rt, std::vector<std::string> labels,
                       metrics::RateType rate) {
  const metrics::FixedTagGauges tags(rt.GetTag());
  auto b = metrics::BuildCounter(tags, std::move(labels));
  // A clock is given only together with a rate; a counter without a rate is built with neither.
  if (rate != metrics::kNoRate) b.WithRate(rate).WithClock(rt.GetClock());
  auto c = b.Build();
  if (c) {
    c_ = std::move(*c);
  } else {
    // A failed build leaves c_ empty and keeps the error, which is why the destructor tests c_
    // first.
    err_ = c.error();
  }
}

OwnCounter::~OwnCounter() {
  if (c_) c_->Stop();
}

std::string MilliTimeText(std::optional<WallTime> t) {
  if (!t) return "0001-01-01T00:00:00.000Z";
  // Flooring, unlike truncation, keeps the time of day from going negative before 1970: one
  // millisecond before the epoch gives the day 1969-12-31 and the time 23:59:59.999.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(*t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{ms - day};
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                 hms.subseconds().count());
}

}  // namespace internal

namespace {

class StaticRuntime final : public ForwarderView {
 public:
  // Host, logger, clock and event manager get defaults here, so Logger() and GetClock() can
  // dereference without a test. The compactor, self-configuration and client pointers stay as
  // given and may be null.
  explicit StaticRuntime(StaticRuntimeConfig c) : c_(std::move(c)) {
    if (c_.host.empty()) c_.host = runtime::Hostname();
    if (!c_.logger) {
      // The process's logger lives for the whole process: the pointer owns nothing.
      c_.logger =
          std::shared_ptr<runtime::Logger>(std::shared_ptr<void>(), &runtime::DefaultInstance());
    }
    if (c_.clock == nullptr) c_.clock = &SystemClock();
    if (!c_.events) c_.events = std::make_shared<model::NoOpEventMgr>();
  }
  runtime::Logger& Logger() const override { return *c_.logger; }
  Clock& GetClock() const override { return *c_.clock; }
  std::string GetTag() const override { return c_.tag; }
  std::string Host() const override { return c_.host; }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return c_.events; }
  std::shared_ptr<model::ICompactorClient> GetCompactorClient() const override {
    return c_.compactor;
  }
  std::shared_ptr<model::SelfConfigurationLoader> GetSelfConfigurationLoader() const override {
    return c_.self_configuration;
  }
  std::shared_ptr<model::AdminClient> FQClient() const override { return c_.fq_client; }
  // Without configured vars the environment is read again on every call, so two calls can differ.
  runtime::Vars Settings() const override {
    return c_.vars ? *c_.vars : runtime::Vars::FromEnvironment();
  }

 private:
  StaticRuntimeConfig c_;
};

}  // namespace

RuntimePtr NewStaticRuntime(StaticRuntimeConfig conf) {
  return std::make_shared<StaticRuntime>(std::move(conf));
}

}  // namespace fq::workflow::forwarders
