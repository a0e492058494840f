/*
 * Creates the two empty processor tables, each with the message for a missing row, and the error
 * for mismatched constructor arguments.
 */
#include "fq/workflow/ptypes/rows.h"

#include "fq/base/format.h"

namespace fq::workflow::ptypes {

std::unique_ptr<FilterTypeRegistry> NewFilterTypeRegistry() {
  return std::make_unique<FilterTypeRegistry>("filter", [](std::string_view type) {
    // Quoted, so that odd spaces in the type text show.
    return Sprintf("no processor is registered for filter type %q", type);
  });
}

std::unique_ptr<ProcessorRegistry> NewProcessorRegistry() {
  return std::make_unique<ProcessorRegistry>("processor", [](std::string_view name) {
    return Sprintf("no processor is registered for %s", name);
  });
}

Error ArgumentsOfAnotherConstructor(std::string_view ctor) {
  return Errorf("%s was given the arguments of another constructor", ctor);
}

}  // namespace fq::workflow::ptypes
