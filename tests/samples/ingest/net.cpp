#include "fq/ingest/ingester.h"
#include "fq/ingest/net/port_listener.h"
#include "fq/ingest/net/syslog_listener.h"
#include "fq/net/listener.h"
#include "samples/ingest/samples.h"

namespace fq::ingest::net {
namespace {

// The sample keeps its run and, when failing, the socket that holds its port.
std::shared_ptr<const void> Keep(std::shared_ptr<const ingest::FactoryView> runtime,
                                 std::unique_ptr<fq::net::TcpListener> holder) {
  struct Kept {
    std::shared_ptr<const ingest::FactoryView> runtime;
    std::unique_ptr<fq::net::TcpListener> holder;
  };
  return std::make_shared<Kept>(Kept{std::move(runtime), std::move(holder)});
}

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
  auto runtime = SampleFactoryView();
  auto sample = MakeSampleSource("tcp", failing);
  if (!sample) return sample.error();
  auto made = NewPortTailer(RuntimeFrom(runtime), std::make_shared<NoOpIngester>(), nullptr,
                            sample->source);
  if (!made) return made.error();
  return std::unique_ptr<Component>(std::make_unique<Owning<PortListener>>(
      std::move(*made), Keep(std::move(runtime), std::move(sample->holder))));
}

Result<std::unique_ptr<Component>> SyslogListenerSample(bool failing) {
  auto runtime = SampleFactoryView();
  auto sample = MakeSampleSource("Port", failing);
  if (!sample) return sample.error();
  auto made =
      NewSyslogTailer(RuntimeFrom(runtime), std::make_shared<NoOpIngester>(), sample->source);
  if (!made) return made.error();
  return std::unique_ptr<Component>(std::make_unique<Owning<SyslogListener>>(
      std::move(*made), Keep(std::move(runtime), std::move(sample->holder))));
}

}  // namespace fq::ingest::net
