// The Flux text of a metric query: range, value filter, the query's filters, aggregation,
// grouping, sort, limit, selector and kept columns. No caller text becomes query code: function
// names come from fixed lists, column names must be plain names, values are escaped.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/model/store_records.h"

namespace fq::stores::metric {

// Columns a Flux result adds that are never attributes.
const std::set<std::string, std::less<>>& FluxSystemColumns();
// The tags the agent writes itself.
const std::set<std::string, std::less<>>& InternalTagKeys();
// The attribute columns a read returns by default.
const std::set<std::string, std::less<>>& DefaultAttributeKeys();

// The aggregates and selectors a query may name.
const std::vector<std::string_view>& AggregateFunctions();
const std::vector<std::string_view>& SelectorFunctions();

// "$EMPTY$" reads as the empty text. Text mode doubles backslashes, then escapes "/" and '"';
// regular-expression mode escapes every metacharacter, then "/".
std::string SanitizeFilterVal(std::string_view value, bool regex);

// The filter lines of a query, in order; an error names a column that is not a plain name.
Result<std::vector<std::string>> GetFilters(const model::MetricQuery& query);

// The whole query text, lines joined by "\n"; an error names the field at fault.
Result<std::string> ToFlux(const model::MetricQuery& query);

}  // namespace fq::stores::metric
