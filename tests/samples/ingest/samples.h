// The samples of the ingest module's component types, one function per area; ingest.cpp
// registers them all.
#pragma once

#include <memory>

#include "fq/ingest/runtime.h"
#include "samples/samples.h"

namespace fq::ingest {

// The run the samples' inputs read: a default logger, a working event bus, no health manager,
// default settings and the system clock.
std::shared_ptr<const FactoryView> SampleFactoryView();

namespace attributes {
// A provider on the system clock.
Result<std::unique_ptr<Component>> ProviderSample();
}  // namespace attributes

namespace detection {
// The detector with no pipelines behind it.
Result<std::unique_ptr<Component>> DetectorSample();
}  // namespace detection

namespace net {
// A port listener on 127.0.0.1 port 0; `failing` binds a port that is already taken.
Result<std::unique_ptr<Component>> PortListenerSample(bool failing);
// The same for the syslog listener.
Result<std::unique_ptr<Component>> SyslogListenerSample(bool failing);
}  // namespace net

namespace otlp {
// A log receiver on port 0 of 127.0.0.1; failing: a source of an unsupported data type.
ComponentSamples OTLPTailerSamples();
}  // namespace otlp

namespace queue {
// A group reader of a topic on an in-process mock cluster; failing: a source whose SASL
// mechanism the client does not speak.
ComponentSamples KafkaTailerSamples();
// A pull reader of an in-process connection whose consumer has nothing to give; failing: a
// server address that refuses connections.
ComponentSamples NatsTailerSamples();
}  // namespace queue

namespace cloud {
// A subscriber of an in-process service that hands out a token and holds every pull open;
// failing: a source without credentials.
ComponentSamples PubSubTailerSamples();
// A poller of one region whose in-process client has no group.
ComponentSamples CloudWatchTailerSamples();
// A reader of an in-process queue that is always empty; failing: an SQS client that cannot be
// made.
ComponentSamples S3SqsTailerSamples();
// Receivers of a local hub's partition; failing: the hub refuses the partition.
ComponentSamples EventHubTailerSamples();
}  // namespace cloud

namespace local {
ComponentSamples DockerTailerSamples();
ComponentSamples ExecTailerSamples();
ComponentSamples DemoTailerSamples();
ComponentSamples EventLogTailerSamples();
}  // namespace local

}  // namespace fq::ingest
