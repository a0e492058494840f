#include "fq/model/pipeline_def.h"

#include "fq/base/format.h"
#include "fq/codec/record.h"
#include "fq/model/notification.h"

namespace fq::model {

const codec::Record<WorkflowConditionDef>& DescribeRecord(const WorkflowConditionDef*) {
  static const auto r = codec::Record<WorkflowConditionDef>("WorkflowConditionDef")
                            .Field("name", "Name", &WorkflowConditionDef::Name)
                            .Field("type", "Type", &WorkflowConditionDef::Type)
                            .Done();
  return r;
}

std::string RuleThreshold::String() const {
  auto v = [](const std::optional<double>& d) { return d.value_or(-1); };
  return Sprintf(
      "AnomalyScoreLimit: %.2f, IntervalUpperLimit: %.2f, IntervalLowerLimit: %.2f, "
      "Consecutive: %d, MaxDuration: %.2f",
      v(AnomalyScoreLimit), v(IntervalUpperLimit), v(IntervalLowerLimit), Consecutive,
      v(MaxDuration));
}

int64_t ClusterThrottleLimit(int64_t configured, bool cpu_friendly) {
  if (configured == 0 && !cpu_friendly) return kDefaultClusterThrottleLimit;
  return configured;
}

ClusterRule OnboardingClusterRule() {
  ClusterRule r;
  r.Name = "onboarding-clustering";
  r.TopLimit = 50;
  r.SampleSize = 10;
  r.LoadFrequency = std::chrono::seconds(10);
  r.ThrottleLimitPerSecond = kDefaultClusterThrottleLimit;
  return r;
}

std::string PipelineDef::Name() const { return Sprintf("%s-%s", Source.GroupName(), Rule.Name); }

std::string ThresholdCondition::String() const {
  return Sprintf("%s %s %.2f", MetricName, Operator, Value);
}

SuppressionMode ParseSuppressionMode(std::string_view text) {
  return text == "global" ? SuppressionMode::kGlobal : SuppressionMode::kLocal;
}

const codec::Record<TriggerNotificationDef>& DescribeRecord(const TriggerNotificationDef*) {
  using T = TriggerNotificationDef;
  static const auto r =
      codec::Record<T>("TriggerNotificationDef")
          .Field("Endpoint", "Endpoint", &T::Endpoint)
          .Field("SuppressionWindow", "SuppressionWindow", &T::SuppressionWindow)
          .Field("SuppressionMode", "SuppressionMode", &T::SuppressionMode)
          .Field("ContextLogSize", "ContextLogSize", &T::ContextLogSize)
          .Field("Title", "Title", &T::Title)
          .Field("CustomFields", "CustomFields", &T::CustomFields)
          .Field("Payload", "Payload", &T::Payload)
          .Field("Username", "Username", &T::Username)
          .Field("Password", "Password", &T::Password, codec::kSecret)
          .Field("APIKey", "APIKey", &T::APIKey, codec::kSecret)
          .Field("Token", "Token", &T::Token, codec::kSecret)
          .Field("AppKey", "AppKey", &T::AppKey, codec::kSecret)
          .Field("CustomHeaders", "CustomHeaders", &T::CustomHeaders)
          .Field("DisableDefaultFields", "DisableDefaultFields", &T::DisableDefaultFields)
          .Field("AdvancedContent", "AdvancedContent", &T::AdvancedContent)
          .Done();
  return r;
}

std::string_view ScopeString(int scope) {
  switch (scope) {
    case 0:
      return "rule-source-scope";
    case 1:
      return "workflow-source-scope";
    case 2:
      return "source-scope";
    case 3:
      return "workflow-scope";
    default:
      return "unknown scope";
  }
}

}  // namespace fq::model
