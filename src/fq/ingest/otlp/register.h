// The receiver as the input factory's type table knows it.
#pragma once

#include "fq/ingest/factory.h"

namespace fq::ingest::otlp {

// Builds the receiver of an "otlp" source.
TailerFactory OTLPTailerFactory();

}  // namespace fq::ingest::otlp
