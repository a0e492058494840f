// The input types of the ingest module, one line per type; the type table a run makes
// (NewTailerTypes) is filled with them.
#pragma once

#include "fq/ingest/factory.h"

namespace fq::ingest {

// "File", "K8s" and "ECS": the file tailer; "K8sEvent" and "K8sTraffic": the cluster's event
// and traffic inputs; "otlp": the OTLP receiver; "kafka": the Kafka reader; "pubsub": the
// Pub/Sub input; "Docker", "Exec", "Demo" and "WinEvent": the local inputs; "Port" and the port
// types: the network listeners.
Result<void> Register(TailerRegistry& registry);

}  // namespace fq::ingest
