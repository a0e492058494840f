#include "fq/model/event.h"

namespace fq::model {

std::string Topic(std::string_view type, std::string_view scope) {
  std::string topic;
  topic.reserve(type.size() + 1 + scope.size());
  topic.append(type).push_back('.');
  topic.append(scope);
  return topic;
}

const Error& ErrAlreadySubscribed() {
  static const Error err = Error::Sentinel("already subscribed to topic");
  return err;
}

}  // namespace fq::model
