#pragma once

namespace fq::destinations::logzio {

// The "logzio" destination type.
Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::logzio
