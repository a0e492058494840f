#include "fq/ingest/net/factory.h"

#include "fq/ingest/ingester.h"
#include "fq/ingest/net/port_listener.h"
#include "fq/model/event/manager.h"
#include "fq/net/listener.h"

namespace fq::ingest::net {
namespace {

std::shared_ptr<const ingest::Runtime> SampleRuntime() {
  std::shared_ptr<runtime::Logger> logger(runtime::NewDefaultLogger());
  model::RunServices run{logger, std::make_shared<model::event::Manager>(logger),
                         model::NoOpHealthManager(), std::make_shared<const model::RunSettings>(),
                         &SystemClock()};
  return ingest::RuntimeFrom(std::move(run));
}

// The sample owns its runtime and, when failing, the socket that holds its port.
class OwnedListener final : public Component {
 public:
  OwnedListener(std::shared_ptr<const ingest::Runtime> runtime,
                std::unique_ptr<fq::net::TcpListener> holder, std::shared_ptr<PortListener> l)
      : runtime_(std::move(runtime)), holder_(std::move(holder)), listener_(std::move(l)) {}
  ~OwnedListener() override { (void)listener_->Stop(Context()); }
  std::string Name() const override { return listener_->Name(); }
  Result<void> Start(const Context& ctx) override { return listener_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return listener_->Stop(deadline); }
  fq::Health Health() override { return listener_->Health(); }

 private:
  std::shared_ptr<const ingest::Runtime> runtime_;
  std::unique_ptr<fq::net::TcpListener> holder_;
  std::shared_ptr<PortListener> listener_;
};

}  // namespace

TailerFactory PortTailerFactory() {
  return [](std::shared_ptr<const ingest::Runtime> runtime, const TailerDeps& deps,
            const model::SourceDef& source,
            const std::vector<file::TailerOption>&) -> NewTailerResult {
    auto made =
        NewPortTailer(RuntimeFrom(std::move(runtime)), deps.ingester, deps.generator, source);
    if (!made) return NewTailerResult{nullptr, made.error()};
    return NewTailerResult{std::move(*made), std::nullopt};
  };
}

Result<std::unique_ptr<Component>> PortListenerSample(bool failing) {
  auto runtime = SampleRuntime();
  model::SourceDef source;
  source.Type = "tcp";
  source.Protocol = "tcp";
  source.Listen = "127.0.0.1";
  std::unique_ptr<fq::net::TcpListener> holder;
  if (failing) {
    auto taken = fq::net::TcpListener::Listen({.address = "127.0.0.1:0"});
    if (!taken) return taken.error();
    holder = std::move(*taken);
    source.Port = holder->Port();
  }
  auto made =
      NewPortTailer(RuntimeFrom(runtime), std::make_shared<NoOpIngester>(), nullptr, source);
  if (!made) return made.error();
  return std::unique_ptr<Component>(
      std::make_unique<OwnedListener>(std::move(runtime), std::move(holder), std::move(*made)));
}

}  // namespace fq::ingest::net
