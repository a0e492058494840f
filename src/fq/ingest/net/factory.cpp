/*
 * Adapts the two network listeners' constructors to the signature the input factory calls. Each
 * returned function wraps the factory's view with RuntimeFrom, builds the listener and leaves
 * starting it to the caller; the tailer options are ignored.
 */
#include "fq/ingest/net/factory.h"

#include "fq/ingest/net/port_listener.h"
#include "fq/ingest/net/syslog_listener.h"

namespace fq::ingest::net {

TailerFactory PortTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source,
            const std::vector<file::TailerOption>&) -> NewTailerResult {
    auto made =
        NewPortTailer(RuntimeFrom(std::move(runtime)), deps.ingester, deps.generator, source);
    // The result holds either a tailer and no error or a null tailer and the error, so a caller
    // can test either member.
    if (!made) return NewTailerResult{nullptr, made.error()};
    return NewTailerResult{std::move(*made), std::nullopt};
  };
}

TailerFactory SyslogTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source,
            const std::vector<file::TailerOption>&) -> NewTailerResult {
    auto made = NewSyslogTailer(RuntimeFrom(std::move(runtime)), deps.ingester, source);
    if (!made) return NewTailerResult{nullptr, made.error()};
    return NewTailerResult{std::move(*made), std::nullopt};
  };
}

}  // namespace fq::ingest::net
