// The metrics each endpoint's collector keeps, under which name and statistic type they leave
// the agent, and which of their labels become item attributes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fq/graph/inputs/k8smetrics/prometheus.h"

namespace fq::graph::inputs::k8smetrics {

struct CollectorMetric {
  std::string convertedName;
  std::string convertedType;  // "value" or "histogram"
  std::vector<std::string> attributeKeys;
};
// By source metric name (exact, case-sensitive).
using Catalogue = std::map<std::string, CollectorMetric, std::less<>>;

const Catalogue& CAdvisorCatalogue();      // 18 entries
const Catalogue& KubeletCatalogue();       // 33 entries
const Catalogue& NodeExporterCatalogue();  // 17 entries

// Whether `name` has an entry in CAdvisorCatalogue(): one hashed look-up, for the scrape's
// every line.
bool InCAdvisorCatalogue(std::string_view name);
// InCAdvisorCatalogue(MetricNameOf(line)), for a scrape's every line: most of them name metrics
// outside the catalogue, which differ from every catalogued name in their first 16 bytes.
bool NamesCAdvisorMetric(std::string_view line);

// "__metric_category" = "K8s/<type>" and every attribute key of the line's entry with the
// line's label value ("" when the line lacks it).
std::map<std::string, std::string> ObtainMetricAttributes(const PrometheusMetric& line,
                                                          const Catalogue& catalogue,
                                                          std::string_view collector_type);

}  // namespace fq::graph::inputs::k8smetrics
