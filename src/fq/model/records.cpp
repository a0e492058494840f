#include "fq/model/records.h"

#include "fq/codec/record.h"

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

const codec::Record<SentimentWords>& DescribeRecord(const SentimentWords*) {
  static const auto r =
      codec::Record<SentimentWords>("SentimentWords")
          .Field("negative_words", "NegativeWords", &SentimentWords::NegativeWords)
          .Field("positive_words", "PositiveWords", &SentimentWords::PositiveWords)
          .Done();
  return r;
}

const codec::Record<TLS>& DescribeRecord(const TLS*) {
  static const auto r = codec::Record<TLS>("TLS")
                            .Field("disable_verify", "DisableVerify", &TLS::DisableVerify)
                            .Field("ca_file", "CAFile", &TLS::CAFile)
                            .Field("ca_path", "CAPath", &TLS::CAPath)
                            .Field("crt_file", "CRTFile", &TLS::CRTFile)
                            .Field("key_file", "KeyFile", &TLS::KeyFile)
                            .Field("key_password", "KeyPassword", &TLS::KeyPassword, codec::kSecret)
                            .Field("client_auth_type", "ClientAuthType", &TLS::ClientAuthType)
                            .Field("min_version", "MinVersion", &TLS::MinVersion)
                            .Field("max_version", "MaxVersion", &TLS::MaxVersion)
                            .Done();
  return r;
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
