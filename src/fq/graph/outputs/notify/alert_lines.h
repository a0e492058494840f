// The default message of an alert (Slack and Teams strategies): its title between two markers,
// and eight fixed lines.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "fq/item/typed.h"
#include "fq/output/notify/content.h"

namespace fq::graph::outputs::notify {

// The title "<marker><title><marker>", and description, tag, host, signal id, threshold filter
// and condition, metric name and value ("%.2f", 0 when it is not a number), each line
// "<marker><label><marker>: <value>", joined with `separator`. Written straight as JSON
// strings into a chat body; the texts around the values are escaped once, when the message is
// made.
class DefaultAlertMessage {
 public:
  DefaultAlertMessage(std::string_view marker, std::string_view separator);
  // The chat body of the title and the lines, between `pieces`.
  std::string Body(const output::notify::ChatBodyPieces& pieces,
                   const item::AlertItem& alert) const;

 private:
  std::string marker_;                 // escaped
  std::array<std::string, 8> starts_;  // escaped: the separator (but first), marker, label, ": "
};

}  // namespace fq::graph::outputs::notify
