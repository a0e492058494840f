// The input factory's constructors and the contract-test samples of the network inputs.
#pragma once

#include "fq/base/component.h"
#include "fq/ingest/factory.h"

namespace fq::ingest::net {

// The port listener for "tcp", "udp", "http", "fluentd" and "fqportcollector" sources.
TailerFactory PortTailerFactory();

// The syslog listener for "Port" sources.
TailerFactory SyslogTailerFactory();

// A port listener on 127.0.0.1 port 0; `failing` binds a port that is already taken.
Result<std::unique_ptr<Component>> PortListenerSample(bool failing);
// The same for the syslog listener.
Result<std::unique_ptr<Component>> SyslogListenerSample(bool failing);

}  // namespace fq::ingest::net
