// The readable name of a type, for texts that say what kind of value was met where another
// was expected.
#pragma once

#include <string>
#include <typeinfo>

namespace fq {

// "fq::model::FlattenedObservation" rather than the compiler's mangled form (kept when it
// cannot be read back).
std::string TypeName(const std::type_info& type);

}  // namespace fq
