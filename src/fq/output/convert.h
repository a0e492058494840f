// Conversions the graph's destinations share: an item as the flattened observation the port
// protocol and the log destinations send, as a JSON observation, as an archive record, as the
// data custom-tag and alert templates render over, and a pattern-with-samples item split into
// its pattern and sample items. Nothing here keeps state.
//
//   auto obs = ConvertToFlattenedObservation(item, templates, logger, factory);
//   if (obs) entries.push_back(std::move(*obs));   // nothing for data types without a form
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/error.h"
#include "fq/item/factory.h"
#include "fq/model/enrichment.h"
#include "fq/model/features.h"
#include "fq/model/observation.h"
#include "fq/model/records.h"
#include "fq/output/templates.h"
#include "fq/runtime/logger.h"

namespace fq::output {

// The item's timestamp (Unix milliseconds) in the unit of flattened observations, Unix
// nanoseconds, as receiving agents read them.
inline int64_t FlattenedTimestamp(int64_t millis) { return millis * 1'000'000; }

// Nothing for data types without a flattened form ("diagnostic", "fqac", "archive",
// "cluster_pattern_and_sample" ...) and for items that cannot be viewed as their type.
std::optional<model::FlattenedObservation> ConvertToFlattenedObservation(
    item::Item& item, const CustomTemplates& templates, runtime::Logger& logger,
    const item::Factory& factory);
std::optional<model::JSONObservation> ConvertToJSONObservation(item::Item& item,
                                                               const CustomTemplates& templates,
                                                               runtime::Logger& logger,
                                                               const item::Factory& factory);

// The rendered templates (none: an empty map, no template data built).
std::map<std::string, std::string> FetchCustomTags(item::DefaultItem& item,
                                                   const CustomTemplates& templates,
                                                   bool add_integration, runtime::Logger& logger);
model::MessageTemplateData ParseTemplateDataFromItem(const item::DefaultItem& item);

// A batch with every pattern-with-samples item replaced by its pattern and sample items (as the
// features ask). `items` points at the batch's items; `owned` holds the items made here.
struct SplitBatch {
  std::vector<item::Item*> items;
  item::Items owned;
};
SplitBatch SplitClusterItems(item::ItemSpan items, runtime::Logger& logger,
                             const item::Factory& factory, const model::Features& features);
// "failed to find sample" when the item has no sample.
Result<item::Items> ClusterItems(item::Item& item, const model::Features& features,
                                 const item::Factory& factory);

// Nothing when the archive item lacks its bytes or its line count.
std::optional<model::ArchiveData> CreateArchiveData(const item::ArchiveItem& item);

// The data alert templates render over. `now` gives the Epoch field.
model::TriggerCustomTemplateData TemplateData(const item::AlertItem& item, WallTime now);

}  // namespace fq::output
