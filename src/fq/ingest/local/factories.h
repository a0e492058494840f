// The local inputs as the input factory's type table holds them, and their contract-test
// samples.
#pragma once

#include "fq/base/component.h"
#include "fq/ingest/factory.h"

namespace fq::ingest::local {

TailerFactory DockerTailerFactory();    // "Docker": fails when the engine client cannot be had
TailerFactory ExecTailerFactory();      // "Exec"
TailerFactory DemoTailerFactory();      // "Demo"
TailerFactory EventLogTailerFactory();  // "WinEvent"

ComponentSamples DockerTailerSamples();
ComponentSamples ExecTailerSamples();
ComponentSamples DemoTailerSamples();
ComponentSamples EventLogTailerSamples();

}  // namespace fq::ingest::local
