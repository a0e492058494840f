// The local inputs as the input factory's type table holds them.
#pragma once

#include "fq/ingest/factory.h"

namespace fq::ingest::local {

TailerFactory DockerTailerFactory();    // "Docker": fails when the engine client cannot be had
TailerFactory ExecTailerFactory();      // "Exec"
TailerFactory DemoTailerFactory();      // "Demo"
TailerFactory EventLogTailerFactory();  // "WinEvent"

}  // namespace fq::ingest::local
