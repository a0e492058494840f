// The eight fixed lines of an alert's default message (Slack and Teams strategies).
#pragma once

#include <string>
#include <string_view>

#include "fq/item/typed.h"

namespace fq::graph::outputs::notify {

// Description, tag, host, signal id, threshold filter and condition, metric name and value
// ("%.2f", 0 when it is not a number), each "<marker><label><marker>: <value>", joined with
// `separator`.
// Written into `out` (cleared first), so that a caller can reuse one buffer.
void DefaultAlertLines(std::string& out, const item::AlertItem& alert, std::string_view marker,
                       std::string_view separator);
// Also "<marker><title><marker>" into `title`.
void DefaultAlertText(std::string& title, std::string& message, const item::AlertItem& alert,
                      std::string_view marker, std::string_view separator);


}  // namespace fq::graph::outputs::notify
