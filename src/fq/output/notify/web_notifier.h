// What the Slack, Teams and webhook notifiers share: the endpoint's client, the suppressor and
// the agent's identity. Each notifier builds its own body and request and hands it to Notify,
// which sends it at most once per suppression window and rule.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/enrichment.h"
#include "fq/model/notification.h"
#include "fq/model/observation.h"
#include "fq/net/http.h"
#include "fq/output/notify/client.h"
#include "fq/output/notify/suppressor.h"
#include "fq/output/notify/view.h"

namespace fq::output::notify {

class WebNotifier {
 public:
  // The client "<kind>/notify" of the trigger's endpoint and its suppressor.
  static Result<WebNotifier> New(const IntegrationView& view, std::string_view kind,
                                 const model::TriggerNotificationDef& def);

  // Suppressed: nothing is sent. Otherwise the request is sent and the rule is marked, whether
  // the post succeeded or not.
  model::NotifyResult Notify(const model::ObservationAttributes& attributes, net::Request request);

  // The values that user templates see.
  model::TriggerCustomTemplateData TemplateData(
      const model::ObservationAttributes& attributes,
      const std::vector<model::NotifyObject>& objects) const;

  // Stops the client and the suppressor; a second call stops nothing.
  Result<void> Stop(const Context& deadline);
  // What Stop does, for a constructor that gives the notifier up: nothing waits, so no deadline.
  Result<void> End();

  const NotifyClient& Client() const { return *client_; }
  const std::string& Tag() const { return tag_; }
  const std::string& Host() const { return host_; }
  runtime::Logger& Logger() const { return *logger_; }

 private:
  std::shared_ptr<NotifyClient> client_;
  std::shared_ptr<AlertSuppressor> suppressor_;
  std::string tag_;
  std::string config_id_;  // the public form
  std::string host_;
  Clock* clock_ = &SystemClock();
  std::shared_ptr<runtime::Logger> logger_;
};

// The custom tags that the source type lists, one "- *%s* %s" line each after a newline; the
// empty text for a source type that lists none.
std::string SourceAttributesText(const model::ObservationAttributes& attributes);

// The value of the last notify object keyed `key`, or "".
std::string LastObject(const std::vector<model::NotifyObject>& objects, std::string_view key);

}  // namespace fq::output::notify
