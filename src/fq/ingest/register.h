// The input types of the ingest module.
#pragma once

#include "fq/ingest/factory.h"

namespace fq::ingest {

// "File", "K8s" and "ECS": the file tailer; "K8sEvent" and "K8sTraffic": the cluster's event
// and traffic inputs; "otlp": the OTLP receiver; "kafka": the Kafka reader; "pubsub": the
// Pub/Sub input; "Docker", "Exec", "Demo" and "WinEvent": the local inputs; "Port" and the port
// types: the network listeners.
Result<void> RegisterTailers(TailerRegistry& registry);

// The file tailer's constructor as the type table holds it.
TailerFactory FileTailerFactory();

}  // namespace fq::ingest
