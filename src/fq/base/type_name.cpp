/*
 * Demangles a type's name through the C++ ABI, which returns malloc memory, hence std::free as the
 * deleter.
 */
#include "fq/base/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace fq {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace fq
