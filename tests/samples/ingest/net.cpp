#include "fq/ingest/ingester.h"
#include "fq/ingest/net/port_listener.h"
#include "fq/ingest/net/syslog_listener.h"
#include "fq/model/event/manager.h"
#include "fq/net/listener.h"
#include "samples/ingest/samples.h"

namespace fq::ingest::net {
namespace {

std::shared_ptr<const ingest::FactoryView> SampleRuntime() {
  std::shared_ptr<runtime::Logger> logger(runtime::NewDefaultLogger());
  model::RunServices run{logger, std::make_shared<model::event::Manager>(logger),
                         model::NoOpHealthManager(), std::make_shared<const model::RunSettings>(),
                         &SystemClock()};
  return ingest::RuntimeFrom(std::move(run));
}

// The sample owns its runtime and, when failing, the socket that holds its port.
template <class L>
class OwnedListener final : public Component {
 public:
  OwnedListener(std::shared_ptr<const ingest::FactoryView> runtime,
                std::unique_ptr<fq::net::TcpListener> holder, std::shared_ptr<L> l)
      : runtime_(std::move(runtime)), holder_(std::move(holder)), listener_(std::move(l)) {}
  ~OwnedListener() override { (void)listener_->Stop(Context()); }
  std::string Name() const override { return listener_->Name(); }
  Result<void> Start(const Context& ctx) override { return listener_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return listener_->Stop(deadline); }
  fq::Health Health() override { return listener_->Health(); }

 private:
  std::shared_ptr<const ingest::FactoryView> runtime_;
  std::unique_ptr<fq::net::TcpListener> holder_;
  std::shared_ptr<L> listener_;
};

// A TCP source on 127.0.0.1; `failing` takes its port first.
struct SampleSource {
  model::SourceDef source;
  std::unique_ptr<fq::net::TcpListener> holder;
};

Result<SampleSource> MakeSampleSource(std::string type, bool failing) {
  SampleSource out;
  out.source.Type = std::move(type);
  out.source.Protocol = "tcp";
  out.source.Listen = "127.0.0.1";
  if (failing) {
    auto taken = fq::net::TcpListener::Listen({.address = "127.0.0.1:0"});
    if (!taken) return taken.error();
    out.holder = std::move(*taken);
    out.source.Port = out.holder->Port();
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Component>> PortListenerSample(bool failing) {
  auto runtime = SampleRuntime();
  auto sample = MakeSampleSource("tcp", failing);
  if (!sample) return sample.error();
  auto made = NewPortTailer(RuntimeFrom(runtime), std::make_shared<NoOpIngester>(), nullptr,
                            sample->source);
  if (!made) return made.error();
  return std::unique_ptr<Component>(std::make_unique<OwnedListener<PortListener>>(
      std::move(runtime), std::move(sample->holder), std::move(*made)));
}

Result<std::unique_ptr<Component>> SyslogListenerSample(bool failing) {
  auto runtime = SampleRuntime();
  auto sample = MakeSampleSource("Port", failing);
  if (!sample) return sample.error();
  auto made =
      NewSyslogTailer(RuntimeFrom(runtime), std::make_shared<NoOpIngester>(), sample->source);
  if (!made) return made.error();
  return std::unique_ptr<Component>(std::make_unique<OwnedListener<SyslogListener>>(
      std::move(runtime), std::move(sample->holder), std::move(*made)));
}

}  // namespace fq::ingest::net
