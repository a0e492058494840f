/*
 * Looks up each version's Aggregator service through the file descriptor of its generated
 * PingRequest, once on first use, and hands out references to static records that stay valid until
 * exit.
 */
#include "fq/rpc/internal/service.h"

namespace fq::rpc::internal {
namespace {

Service FromFile(const google::protobuf::FileDescriptor* file) {
  Service s;
  s.descriptor = file->FindServiceByName("Aggregator");
  s.package = file->package();
  s.full_name = s.descriptor->full_name();
  return s;
}

}  // namespace

const Service& V1Service() {
  static const Service s = FromFile(::aggregator::PingRequest::descriptor()->file());
  return s;
}

const Service& V2Service() {
  static const Service s = FromFile(::aggregator_v2::PingRequest::descriptor()->file());
  return s;
}

}  // namespace fq::rpc::internal
