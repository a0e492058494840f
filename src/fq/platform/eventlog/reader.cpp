/*
 * Refuses to make a reader, whatever the settings, with kNoEventLogAPI as error.
 */
#include "fq/platform/eventlog/reader.h"

namespace fq::platform::eventlog {

Result<std::unique_ptr<Reader>> NewReader(const Settings&) {
  return std::unexpected(Error(std::string(kNoEventLogAPI)));
}

}  // namespace fq::platform::eventlog
