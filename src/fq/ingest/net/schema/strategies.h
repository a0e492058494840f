// The port listener's schemas: raw text framed into lines, JSON arrays of flattened
// observations, and forward messages.
#pragma once

#include <memory>
#include <string>

#include "fq/ingest/net/types.h"
#include "fq/model/source_def.h"

namespace fq::ingest::net {

// Every stream, datagram and body goes through one line framer shared by the listener; a
// periodic flush on the run's clock releases what the framer holds for too long.
std::unique_ptr<Strategy> NewRawMessageStrategy(const ListenerView& runtime,
                                                const ListenerSettings& settings, Sink& sink,
                                                const model::SourceDef& source);

// One JSON array per TCP line or HTTP body.
std::unique_ptr<Strategy> NewFlattenedObservationStrategy(runtime::Logger& logger,
                                                          const ListenerSettings& settings,
                                                          Sink& sink);

// Forward messages over TCP, with the shared-key handshake when `shared_key` is set.
// `hostname` is the server's name in the handshake's answer.
std::unique_ptr<Strategy> NewFluentdStrategy(runtime::Logger& logger,
                                             const ListenerSettings& settings, Sink& sink,
                                             std::string shared_key, std::string hostname);

}  // namespace fq::ingest::net
