/*
 * Sends a notifier's finished request unless its rule is suppressed, and gathers the values that
 * templates see. New builds the client and the suppressor from one view; Notify asks the
 * suppressor, posts, then marks the rule, in that order. TemplateData joins the identity kept from
 * New with one observation's attributes and notify objects.
 */
#include "fq/output/notify/web_notifier.h"

#include <algorithm>
#include <chrono>

#include "fq/base/format.h"
#include "fq/model/source_tags.h"
#include "fq/output/config_id.h"

namespace fq::output::notify {
namespace {

// The custom-tag keys the source-attribute text lists, by source type.
const std::vector<std::string_view>* SourceAttributeKeys(std::string_view source_type) {
  static const std::vector<std::string_view> kK8s = {
      "pod_name",        "namespace_name",  "controllerKind",
      "container_name",  "container_image", "controllerLogicalName"};
  static const std::vector<std::string_view> kDocker = {"containerName"};
  // The first seven characters of each label key are cut off, so a custom tag matches here only in
  // the shortened form.
  static const std::vector<std::string_view> kEcs = {
      model::kEcsClusterLabelKey.substr(7), model::kEcsContainerNameLabelKey.substr(7),
      model::kEcsFamilyLabelKey.substr(7), model::kEcsVersionLabelKey.substr(7)};
  static const std::vector<std::string_view> kFile = {"globPath"};
  if (source_type == "K8s") return &kK8s;
  if (source_type == "Docker") return &kDocker;
  if (source_type == "ECS") return &kEcs;
  if (source_type == "File") return &kFile;
  return nullptr;
}

}  // namespace

Result<WebNotifier> WebNotifier::New(const IntegrationView& view, std::string_view kind,
                                     const model::TriggerNotificationDef& def) {
  WebNotifier w;
  w.logger_ = view.SharedLogger();
  w.client_ = NotifyClient::New(
      kind, def.Endpoint,
      ClientView{view.tag, view.HealthManager(), w.logger_, &view.GetClock()});
  w.tag_ = view.tag;
  w.config_id_ = PublicConfigID(view.config_id);
  w.host_ = view.Host();
  w.clock_ = &view.GetClock();
  auto suppressor = Suppressor::New(view, def.SuppressionWindow,
                                    static_cast<model::SuppressionMode>(def.SuppressionMode));
  // The client exists by now, so it is stopped before the error goes out.
  if (!suppressor) {
    w.client_->Stop();
    return std::unexpected(suppressor.error());
  }
  w.suppressor_ = std::move(*suppressor);
  return w;
}

model::NotifyResult WebNotifier::Notify(const model::ObservationAttributes& attributes,
                                        net::Request request) {
  if (suppressor_ && suppressor_->WasSuppressed(attributes)) return {.Error = std::nullopt, .WasSuppressed = true};
  auto err = client_->Post(std::move(request));
  // Marking after a failed post as well keeps further alerts of the rule from hitting a failing
  // endpoint again within the window.
  if (suppressor_) suppressor_->Suppress(attributes);
  return {.Error = std::move(err), .WasSuppressed = false};
}

model::TriggerCustomTemplateData WebNotifier::TemplateData(
    const model::ObservationAttributes& attributes,
    const std::vector<model::NotifyObject>& objects) const {
  model::TriggerCustomTemplateData d;
  // The cast assigns the source-tag base alone and leaves the rest of d untouched.
  static_cast<model::CustomSourceTags&>(d) =
      model::MapToSourceTags(attributes.SourceType, &attributes.CustomTags);
  d.Tag = tag_;
  d.ConfigID = config_id_;
  d.Host = host_;
  d.Source = attributes.SourceName;
  d.SourceType = attributes.SourceType;
  d.MetricName = model::TrimMetricName(attributes.Name);
  d.Epoch = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count());
  d.SourceAttributes = SourceAttributesText(attributes);
  bool matched = false;
  // When a key repeats, the later object wins; other keys are ignored.
  for (const auto& o : objects) {
    if (o.Key == "FQAC") d.FQAC = o.Value;
    else if (o.Key == "Timestamp") d.Timestamp = o.Value;
    else if (o.Key == "MatchedTerm") d.MatchedTerm = o.Value, matched = true;
    else if (o.Key == "ProcessorDescription") d.ProcessorDescription = o.Value;
    else if (o.Key == "ThresholdDescription") d.ThresholdDescription = o.Value;
    else if (o.Key == "ThresholdValue") d.ThresholdValue = o.Value;
    else if (o.Key == "ThresholdType") d.ThresholdType = o.Value;
    else if (o.Key == "CurrentValue") d.CurrentValue = o.Value;
  }
  // The flag decides, not the text: a MatchedTerm object with an empty value still yields six
  // backticks, while no such object leaves the field alone. Fencing after the loop wraps the term
  // once even if the key repeats.
  if (matched) d.MatchedTerm = Sprintf("```%s```", d.MatchedTerm);
  return d;
}

Result<void> WebNotifier::Stop(const Context&) { return End(); }

Result<void> WebNotifier::End() {
  // Both stops are idempotent; a notification after Stop fails without sending.
  if (client_) client_->Stop();
  if (suppressor_) suppressor_->Stop();
  return Ok();
}

std::string SourceAttributesText(const model::ObservationAttributes& attributes) {
  const auto* keys = SourceAttributeKeys(attributes.SourceType);
  if (keys == nullptr) return {};
  // Each entry puts a newline of its own before itself, so a Docker source tagged
  // containerName=web gives two newlines and then "- *containerName* web". A listed source type
  // without matching tags gives a single newline, not the empty text.
  std::string out = "\n";
  for (const auto& [key, value] : attributes.CustomTags) {
    if (value.empty()) continue;
    if (std::find(keys->begin(), keys->end(), key) == keys->end()) continue;
    out += '\n';
    out += Sprintf("- *%s* %s", key, value);
  }
  return out;
}

std::string LastObject(const std::vector<model::NotifyObject>& objects, std::string_view key) {
  // Searching from the back makes the first hit the last entry, in line with TemplateData, where
  // later objects win.
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    if (it->Key == key) return it->Value;
  }
  return {};
}

}  // namespace fq::output::notify
