// The settings of one alert notifier, as the configuration adaptor builds them from a trigger.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fq/base/duration.h"
#include "fq/base/value.h"
#include "fq/codec/record.h"

namespace fq::model {

enum class SuppressionMode : int { kLocal = 0, kGlobal = 1 };
// "global" (exactly) is global; anything else, upper case included, is local.
SuppressionMode ParseSuppressionMode(std::string_view text);
inline constexpr Duration kDefaultSuppressionWindow = std::chrono::minutes(20);

struct TriggerNotificationDef {
  std::string Endpoint;
  Duration SuppressionWindow{kDefaultSuppressionWindow};
  int64_t SuppressionMode = 0;
  int64_t ContextLogSize = 0;
  std::string Title;
  codec::OrderedMap<std::string> CustomFields;
  std::map<std::string, fq::Value> Payload;
  std::string Username;
  std::string Password;
  std::string APIKey;
  std::string Token;
  std::string AppKey;
  std::map<std::string, std::string> CustomHeaders;
  bool DisableDefaultFields = false;
  std::string AdvancedContent;
};
// Printed with the password, keys and token masked.
const codec::Record<TriggerNotificationDef>& DescribeRecord(const TriggerNotificationDef*);

}  // namespace fq::model
