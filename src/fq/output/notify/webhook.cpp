/*
 * Turns an alert into an HTTP POST whose body and headers depend on the webhook kind and the
 * trigger's definition. New applies the options and parses the templates once, so a malformed one
 * fails at construction and not at the first alert. For each alert, Request renders them, through
 * Body for the payload, and Notify hands the result to the shared web notifier for the suppression
 * check and the send.
 */
#include "fq/output/notify/webhook.h"

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/expr/template/template.h"
#include "fq/output/templates.h"
#include "fq/runtime/host.h"

namespace fq::output::notify {
namespace {

// These entries are only a starting point: Body writes the user's fields over them, so an equal
// key replaces the default.
ValueMap MoogsoftPayload(const model::TriggerCustomTemplateData& d,
                         const model::TriggerNotificationDef&) {
  return ValueMap{{"agent_location", Value(d.Tag)},
                  {"agent_time", Value(d.Epoch)},
                  {"class", Value(d.Tag)},
                  {"external_id", Value(d.FQAC)},
                  {"manager", Value("fernquill")},
                  {"signature", Value(d.MetricName)},
                  {"source", Value(d.Host)},
                  {"source_id", Value(runtime::GetHostIP())},
                  {"type", Value(d.SourceType)},
                  {"description", Value(DefaultDescription(d))},
                  {"severity", Value("3")}};
}

// Body nests these keys one level down, under "values", for the remedy kind.
ValueMap RemedyPayload(const model::TriggerCustomTemplateData& d,
                       const model::TriggerNotificationDef&) {
  return ValueMap{{"Urgency", Value("4-Low")},
                  {"Impact", Value("4-Minor/Localized")},
                  {"Reported Source", Value(d.Source)},
                  {"Description", Value(DefaultDescription(d))},
                  {"Service_Type", Value(d.Tag)},
                  {"Company", Value("fernquill")},
                  {"First_Name", Value(d.SourceType)},
                  {"Last_Name", Value(d.Host)}};
}

// Of the default payloads, this one alone reads the definition, for its app key.
ValueMap BigPandaPayload(const model::TriggerCustomTemplateData& d,
                         const model::TriggerNotificationDef& def) {
  return ValueMap{{"app_key", Value(def.AppKey)},
                  {"timestamp", Value(d.Epoch)},
                  {"status", Value("warning")},
                  {"host", Value(d.Host)},
                  {"check", Value(d.Source)},
                  {"cluster", Value("fernquill")},
                  {"description", Value(DefaultDescription(d))}};
}

ValueMap EventHubPayload(const model::TriggerCustomTemplateData& d,
                         const model::TriggerNotificationDef&) {
  return ValueMap{{"timestamp", Value(d.Epoch)},
                  {"host", Value(d.Host)},
                  {"source", Value(d.Source)},
                  {"cluster", Value("fernquill")},
                  {"tag", Value(d.Tag)},
                  {"fqac_id", Value(d.FQAC)},
                  {"metric_name", Value(d.MetricName)},
                  {"source_ip", Value(runtime::GetHostIP())},
                  {"type", Value(d.SourceType)},
                  {"description", Value(DefaultDescription(d))}};
}

// Keeps the source text beside the parsed form because Body quotes it when a payload template
// fails to render.
Result<NamedTemplate> ParseNamed(const std::string& key, const std::string& text) {
  auto t = ParseTemplate(text);
  if (!t) return std::unexpected(t.error());
  return NamedTemplate{key, text, std::move(*t)};
}

}  // namespace

const std::vector<std::string>& WebhookKinds() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<std::string> kKinds = {
      "webhook",   "moogsoft",  "remedy",     "bigpanda",  "eventhub",      "jira",
      "pagerduty", "victorops", "servicenow", "awslambda", "azurefunctions"};
  return kKinds;
}

WebhookOption WithKind(std::string kind) {
  return [kind = std::move(kind)](WebhookNotifier& n) -> Result<void> {
    // The check runs when New applies the option, not when WithKind is called, so an unknown kind
    // comes back as an error of New.
    const auto& kinds = WebhookKinds();
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
      return Errorf("unknown webhook notifier kind %q", kind);
    }
    n.SetKind(kind);
    // The other seven kinds keep the empty default payload that New installs.
    if (kind == "moogsoft") n.SetDefaultPayload(MoogsoftPayload);
    if (kind == "remedy") n.SetDefaultPayload(RemedyPayload);
    if (kind == "bigpanda") n.SetDefaultPayload(BigPandaPayload);
    if (kind == "eventhub") n.SetDefaultPayload(EventHubPayload);
    return Ok();
  };
}

std::string DefaultDescription(const model::TriggerCustomTemplateData& d) {
  // Escaping keeps a value from breaking up the query: an FQAC of "a&b" goes in as "a%26b". The
  // timestamp is the one from the notify objects, not Epoch, which is the time the template data
  // was made.
  const std::string link =
      Sprintf("%s/investigation?fqac=%s&timestamp=%s", kWebAppURL,
              expr::tmpl::URLQueryEscape(d.FQAC), expr::tmpl::URLQueryEscape(d.Timestamp));
  return Sprintf("*%s* %s\n*%s* %s\n*%s* %s\n*%s* %s\n*%s* %s", "Metric", d.MetricName,
                 "Threshold", d.ThresholdValue, "Current Value", d.CurrentValue, "Matched Term",
                 d.MatchedTerm, "Dashboard", link);
}

Result<std::shared_ptr<WebhookNotifier>> WebhookNotifier::New(
    const IntegrationView& view, const std::vector<WebhookOption>& options,
    const model::TriggerNotificationDef& def) {
  auto web = WebNotifier::New(view, "webhook", def);
  if (!web) return std::unexpected(web.error());
  // The constructor is private, out of reach of make_shared, hence the plain new.
  std::shared_ptr<WebhookNotifier> n(new WebhookNotifier(def, std::move(*web)));
  // Set before the options run, so that an option can replace it. Body calls it without a test,
  // and calling an empty std::function would throw.
  n->default_payload_ = [](const model::TriggerCustomTemplateData&,
                           const model::TriggerNotificationDef&) { return ValueMap{}; };
  // Every error exit below goes through here, because the client and the suppressor exist by now
  // and have to be stopped. A failure to stop is only logged; the caller gets the error that led
  // here.
  auto fail = [&](const Error& err) -> Result<std::shared_ptr<WebhookNotifier>> {
    if (auto stopped = n->web_.End(); !stopped) {
      view.Logger().Debug("webhook notifier stop failure: %v", stopped.error());
    }
    return std::unexpected(err);
  };
  for (const auto& option : options) {
    if (auto ok = option(*n); !ok) return fail(ok.error());
  }
  // Text values are parsed as templates. Values of other types, such as numbers, are set aside and
  // reach the body unrendered, with their type intact.
  for (const auto& [key, value] : def.Payload) {
    if (auto text = value.AsText()) {
      auto t = ParseNamed(key, std::string(*text));
      if (!t) return fail(t.error());
      n->payload_.push_back(std::move(*t));
    } else {
      n->non_text_[key] = value;
    }
  }
  for (const auto& [key, value] : def.CustomFields.entries) {
    auto t = ParseNamed(key, value);
    if (!t) return fail(t.error());
    n->fields_.push_back(std::move(*t));
  }
  for (const auto& [name, value] : def.CustomHeaders) {
    auto t = ParseNamed(name, value);
    if (!t) return fail(t.error());
    n->headers_.push_back(std::move(*t));
  }
  if (!def.AdvancedContent.empty()) {
    auto t = ParseTemplate(def.AdvancedContent);
    if (!t) return fail(t.error());
    n->advanced_ = std::move(*t);
  }
  return n;
}

Result<std::string> WebhookNotifier::Body(const model::TriggerCustomTemplateData& data) const {
  const Value value = data.ToTemplateValue();
  ValueMap body = def_.DisableDefaultFields ? ValueMap{} : default_payload_(data, def_);
  // On an equal key the later write wins: default field, payload template, custom field, then the
  // non-text values below. For moogsoft, "severity" starts as "3"; a payload entry "1" makes it
  // "1", and a custom field "5" makes that "5".
  for (const auto* list : {&payload_, &fields_}) {
    for (const auto& t : *list) {
      auto rendered = t.tmpl.Execute(value);
      if (!rendered) {
        return Errorf("failed to render payload template %q - %q, err: %v", t.key, t.text,
                      rendered.error());
      }
      // A rendered template is text whatever it holds, so one that renders 5 appears in the JSON
      // as "5".
      body[t.key] = Value(*rendered);
    }
  }
  for (const auto& [key, v] : non_text_) body[key] = v;
  // The advanced text replaces the whole body, remedy wrapper included, and is returned exactly as
  // rendered. The field templates have run by then, so an error in one of them still fails the
  // request.
  if (advanced_) {
    auto rendered = advanced_->Execute(value);
    if (!rendered) return Errorf("failed to apply advanced template, err: %v", rendered.error());
    return rendered;
  }
  // For remedy the result has the shape {"values": {"Urgency": "4-Low", ...}}; other kinds send
  // the fields at the top level.
  Value out = kind_ == "remedy" ? Value(ValueMap{{"values", Value(std::move(body))}})
                                : Value(std::move(body));
  auto json = codec::ToJson(out);
  if (!json) return Errorf("failed to marshal map[string]interface{} to json, err: %v", json.error());
  return json;
}

Result<net::Request> WebhookNotifier::Request(const model::ObservationAttributes& attributes,
                                              const std::vector<model::NotifyObject>& objects,
                                              std::string_view title) const {
  model::TriggerCustomTemplateData data = web_.TemplateData(attributes, objects);
  // TemplateData does not fill the title, so it has to be set before the body and the header
  // values are made from data.
  data.Title = std::string(title);
  auto body = Body(data);
  if (!body) return std::unexpected(body.error());
  const Value value = data.ToTemplateValue();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : headers_) {
    auto rendered = h.tmpl.Execute(value);
    // Header templates carry tokens: the error names the header, never the template.
    if (!rendered) {
      return Errorf("failed to render header template %q - %q, err: %v", h.key, "[redacted]",
                    rendered.error());
    }
    headers.emplace_back(h.key, std::move(*rendered));
  }
  net::Request request = web_.Client().NewPost(std::move(*body));
  // Either credential alone is enough: user "u" without a password is encoded as "u:".
  if (!def_.Username.empty() || !def_.Password.empty()) {
    request.header.Set("Authorization",
                       "Basic " + codec::EncodeBase64(def_.Username + ":" + def_.Password));
  }
  if (!def_.APIKey.empty()) request.header.Set("apiKey", def_.APIKey);
  // Basic authentication writes the same header, so this step comes second to let a token win when
  // both are configured. The remedy kind uses its own scheme word before the token.
  if (!def_.Token.empty()) {
    request.header.Set("Authorization", Sprintf(kind_ == "remedy" ? "AR-JWT %s" : "Bearer %s",
                                                def_.Token));
  }
  request.header.Set("Content-Type", kind_ == "eventhub"
                                         ? "application/atom+xml;type=entry;charset=utf-8"
                                         : "application/json");
  // Templated headers go on last, once authentication and content type are in place.
  for (const auto& [name, v] : headers) request.header.Add(name, v);
  return request;
}

model::NotifyResult WebhookNotifier::Notify(const model::ObservationAttributes& attributes,
                                            const std::vector<model::NotifyObject>& objects,
                                            std::string_view title) {
  // The request is built before the suppression check, so a template error is reported even for an
  // alert that would have been suppressed. Such an error returns early, without a post and without
  // marking the rule.
  auto request = Request(attributes, objects, title);
  if (!request) return {.Error = request.error(), .WasSuppressed = false};
  return web_.Notify(attributes, std::move(*request));
}

Result<void> WebhookNotifier::Stop(const Context& deadline) { return web_.Stop(deadline); }

}  // namespace fq::output::notify
