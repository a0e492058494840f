// The input factory's constructors of the network inputs.
#pragma once

#include "fq/ingest/factory.h"

namespace fq::ingest::net {

// The port listener for "tcp", "udp", "http", "fluentd" and "fqportcollector" sources.
TailerFactory PortTailerFactory();

// The syslog listener for "Port" sources.
TailerFactory SyslogTailerFactory();

}  // namespace fq::ingest::net
