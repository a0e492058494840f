#include "fq/holders/object.h"

namespace fq::holders {

std::shared_ptr<rpc::v2::Aggregator> Object::AggregatorClientV2() const {
  static const std::shared_ptr<rpc::v2::Aggregator> client =
      std::make_shared<rpc::v2::NoOpAggClient>();
  return client;
}

}  // namespace fq::holders
