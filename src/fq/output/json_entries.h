// The JSON log records of a batch and of an alert, as the JSON log destinations send them:
// the flattened observation with the source tags and pattern fields beside it, tags routed to
// their dedicated fields.
//
//   auto entries = GetJSONEntries(batch, tag, templates, host_fn, config_id, features);
//   auto alert_entry = AlertToJSON(alert, attributes, rendered_tags, host_fn);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fq/model/alert.h"
#include "fq/model/features.h"
#include "fq/model/observation.h"
#include "fq/output/templates.h"

namespace fq::output {

// One entry per observation that the features let through: a text value whose group's kind is
// enabled, or a metric under "heartbeat" or "metric" (a "heartbeat" group never under "metric"
// alone). Timestamps are Unix milliseconds. Templates render only for entries kept, over the
// configuration identifier in its public form.
std::vector<model::JSONObservation> GetJSONEntries(const model::Observations& batch,
                                                   std::string_view tag,
                                                   const CustomTemplates& templates,
                                                   const std::function<std::string()>& host,
                                                   std::string_view config_id,
                                                   const model::Features& features);

// The entry of an alert: its message is the threshold description, its timestamp Unix
// nanoseconds, its configuration identifier in the public form.
model::JSONObservation AlertToJSON(const model::AlertRecord& alert,
                                   const model::ObservationAttributes& attributes,
                                   const std::map<std::string, std::string>& custom_tags,
                                   const std::function<std::string()>& host);

}  // namespace fq::output
