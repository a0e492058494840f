// The checks of the "outputs" section and the name check of the "thresholds" section.
// Templates of messages, payloads and headers are executed against sample alert data, so that
// one that would fail when an alert is sent fails here instead.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/multierr.h"
#include "fq/config/v2/filters.h"
#include "fq/config/v2/outputs.h"
#include "fq/config/v2/rules.h"

namespace fq::config::v2 {

class Config;

// Each list in document order, filling `names` with the names it holds. Entries that come from
// an integration are checked only with the first switch on.
void ValidateStreams(const Config& config, NameSet& names, const ValidationSwitches& switches,
                     multierr::Error& errs);
void ValidateArchives(const Config& config, NameSet& names, const ValidationSwitches& switches,
                      multierr::Error& errs);
void ValidateTriggers(const Config& config, NameSet& names, const ValidationSwitches& switches,
                      multierr::Error& errs);

// The first problem of a stream; every problem of an archive as one combined error.
std::optional<Error> ValidateStream(const Destination& d);
std::optional<Error> ValidateArchive(const Destination& d);
std::optional<Error> ValidateDestinationMessageTemplate(const Destination& d);
std::optional<Error> ValidateCustomTriggerContent(const Trigger& t);
std::optional<Error> ValidateAdvancedNotifyContent(const Trigger& t);
std::optional<Error> ValidateTriggerPayload(const Trigger& t);
std::optional<Error> ValidateTriggerHeaders(const Trigger& t);
// Parses the text and executes it against the title-and-field sample.
std::optional<Error> ValidateCustomTriggerField(std::string_view text);

// The threshold checks, then duplicate names; the set of threshold names.
NameSet AllThresholds(const std::vector<AdvancedThreshold>& thresholds, multierr::Error& errs);

}  // namespace fq::config::v2
