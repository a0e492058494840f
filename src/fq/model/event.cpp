/*
 * Builds the topic keys under which events are filed, prints event records and holds the shared
 * duplicate-subscription error.
 */
#include "fq/model/event.h"

namespace fq::model {

std::string Topic(std::string_view type, std::string_view scope) {
  std::string topic;
  topic.reserve(type.size() + 1 + scope.size());
  topic.append(type).push_back('.');
  topic.append(scope);
  return topic;
}

void EventData::GoFormat(std::string& out, const FormatSpec& spec) const {
  // Tested before plus, so a format with both flags gets the quoted form.
  if (spec.sharp) {
    out += Sprintf("model.EventData{Type:%q, Scope:%q, Payload:%#v, SyncMode:%v, Ordered:%v}", Type,
                   Scope, Payload, SyncMode, Ordered);
  } else if (spec.plus) {
    out += Sprintf("{Type:%s Scope:%s Payload:%+v SyncMode:%v Ordered:%v}", Type, Scope, Payload,
                   SyncMode, Ordered);
  } else {
    out += Sprintf("{%s %s %v %v %v}", Type, Scope, Payload, SyncMode, Ordered);
  }
}

const Error& ErrAlreadySubscribed() {
  // Built on first use and then shared, so callers receive a reference to one and the same object.
  static const Error err = Error::Sentinel("already subscribed to topic");
  return err;
}

}  // namespace fq::model
