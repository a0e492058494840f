// The component types and input types of the ingest module.
#pragma once

#include "fq/base/component.h"
#include "fq/ingest/factory.h"

namespace fq::ingest {

// "cursor_provider", "file_tailer", "scheduled_trigger", "notified_trigger",
// "k8s_event_tailer", "k8s_traffic_tailer", "docker_tailer", "exec_tailer", "demo_tailer",
// "winevent_tailer".
Result<void> RegisterComponents(ComponentRegistry& registry);

// "File", "K8s" and "ECS": the file tailer; "K8sEvent" and "K8sTraffic": the cluster's event
// and traffic inputs; "Docker", "Exec", "Demo" and "WinEvent": the local inputs.
Result<void> RegisterTailers(TailerRegistry& registry);

// The file tailer's constructor as the type table holds it.
TailerFactory FileTailerFactory();

}  // namespace fq::ingest
