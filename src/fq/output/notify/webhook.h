// The webhook notifier: an alert posted as a JSON object (or as the text of an advanced
// template) to any HTTP endpoint, with optional authentication and templated headers. One type
// serves eleven trigger kinds; four of them start from a default payload of their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/value.h"
#include "fq/model/notifier.h"
#include "fq/output/notify/content.h"
#include "fq/output/notify/web_notifier.h"

namespace fq::output::notify {

// The web application the default payloads link an alert to.
inline constexpr std::string_view kWebAppURL = "https://app.fernquill.io";

// The lower-cased trigger types this notifier serves.
const std::vector<std::string>& WebhookKinds();

class WebhookNotifier;
using DefaultPayloadFn = std::function<ValueMap(const model::TriggerCustomTemplateData&,
                                                const model::TriggerNotificationDef&)>;
using WebhookOption = std::function<Result<void>(WebhookNotifier&)>;

// Sets the kind and, for "moogsoft", "remedy", "bigpanda" and "eventhub", its default payload;
// an unknown kind is an error.
WebhookOption WithKind(std::string kind);

class WebhookNotifier final : public model::StoppableNotifier {
 public:
  static Result<std::shared_ptr<WebhookNotifier>> New(const IntegrationView& view,
                                                      const std::vector<WebhookOption>& options,
                                                      const model::TriggerNotificationDef& def);

  std::string Name() const override { return "WebhookNotifier"; }
  model::NotifyResult Notify(const model::ObservationAttributes& attributes,
                             const std::vector<model::NotifyObject>& objects,
                             std::string_view title) override;
  Result<void> Stop(const Context& deadline) override;

  // The request for an alert, before the suppression check.
  Result<net::Request> Request(const model::ObservationAttributes& attributes,
                               const std::vector<model::NotifyObject>& objects,
                               std::string_view title) const;

  const std::string& Kind() const { return kind_; }
  void SetKind(std::string kind) { kind_ = std::move(kind); }
  void SetDefaultPayload(DefaultPayloadFn fn) { default_payload_ = std::move(fn); }

 private:
  WebhookNotifier(model::TriggerNotificationDef def, WebNotifier web)
      : def_(std::move(def)), web_(std::move(web)) {}
  Result<std::string> Body(const model::TriggerCustomTemplateData& data) const;

  model::TriggerNotificationDef def_;
  WebNotifier web_;
  std::map<std::string, Value> non_text_;
  std::vector<NamedTemplate> payload_;
  std::vector<NamedTemplate> fields_;
  std::vector<NamedTemplate> headers_;
  std::optional<expr::tmpl::Template> advanced_;
  DefaultPayloadFn default_payload_;
  std::string kind_;
};

// The five lines of the default payloads' description.
std::string DefaultDescription(const model::TriggerCustomTemplateData& data);

}  // namespace fq::output::notify
