// The component types and input types of the ingest module.
#pragma once

#include "fq/base/component.h"
#include "fq/ingest/factory.h"

namespace fq::ingest {

// "cursor_provider", "file_tailer", "scheduled_trigger", "notified_trigger",
// "k8s_event_tailer", "k8s_traffic_tailer", "otlp_tailer", "kafka_tailer", "pubsub_tailer",
// "docker_tailer", "exec_tailer", "demo_tailer", "winevent_tailer", the network listeners.
Result<void> RegisterComponents(ComponentRegistry& registry);

// "File", "K8s" and "ECS": the file tailer; "K8sEvent" and "K8sTraffic": the cluster's event
// and traffic inputs; "otlp": the OTLP receiver; "kafka": the Kafka reader; "pubsub": the
// Pub/Sub input; "Docker", "Exec", "Demo" and "WinEvent": the local inputs; "Port" and the port
// types: the network listeners.
Result<void> RegisterTailers(TailerRegistry& registry);

// The file tailer's constructor as the type table holds it.
TailerFactory FileTailerFactory();

}  // namespace fq::ingest
