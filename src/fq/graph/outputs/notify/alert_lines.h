// The eight fixed lines of an alert's default message (Slack and Teams strategies).
#pragma once

#include <string>
#include <string_view>

#include "fq/item/typed.h"

namespace fq::graph::outputs::notify {

// Description, tag, host, signal id, threshold filter and condition, metric name and value
// ("%.2f", 0 when it is not a number), each `format` (label, value), joined with `separator`.
std::string DefaultAlertLines(const item::AlertItem& alert, const char* format,
                              std::string_view separator);

}  // namespace fq::graph::outputs::notify
