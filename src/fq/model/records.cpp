#include "fq/model/records.h"

namespace fq::model {

std::map<std::string, std::set<std::string>> CaptureFlushCustom::LabelGroupMap() const {
  std::map<std::string, std::set<std::string>> groups;
  for (const auto& [name, labels] : LabelGrouping) {
    for (size_t i = 0; i < labels.size(); ++i) {
      for (size_t j = i + 1; j < labels.size(); ++j) {
        groups[labels[i]].insert(labels[j]);
        groups[labels[j]].insert(labels[i]);
      }
    }
  }
  return groups;
}

EventHub ParseEventHubConnStr(std::string_view conn) {
  EventHub hub;
  while (!conn.empty()) {
    const size_t semi = conn.find(';');
    std::string_view part = conn.substr(0, semi);
    conn = semi == std::string_view::npos ? std::string_view() : conn.substr(semi + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = part.substr(0, eq);
    std::string_view value = part.substr(eq + 1);
    if (value.find('=') != std::string_view::npos) continue;  // a third piece: ignored
    if (key == "Endpoint") {
      hub.Endpoint = std::string(value);
    } else if (key == "EntityPath") {
      hub.EntityPath = std::string(value);
    }
  }
  return hub;
}

}  // namespace fq::model
