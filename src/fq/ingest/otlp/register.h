// The receiver as the input factory's type table and the component contract test know it.
#pragma once

#include "fq/base/component.h"
#include "fq/ingest/factory.h"

namespace fq::ingest::otlp {

// Builds the receiver of an "otlp" source.
TailerFactory OTLPTailerFactory();

// A log receiver on port 0 of 127.0.0.1; failing: a source of an unsupported data type.
ComponentSamples OTLPTailerSamples();

}  // namespace fq::ingest::otlp
