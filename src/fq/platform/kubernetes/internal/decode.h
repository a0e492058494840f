// JSON forms of the API objects (Boost.JSON stays inside the platform module's sources).
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/platform/kubernetes/objects.h"

namespace fq::platform::kubernetes::internal {

namespace json = boost::json;

// Decoders of one object of each kind; a field of the wrong JSON type is an error naming it,
// an absent field its zero value.
template <class T>
Result<T> Decode(const json::value& v);

template <>
Result<Pod> Decode<Pod>(const json::value& v);
template <>
Result<Workload> Decode<Workload>(const json::value& v);
template <>
Result<Lease> Decode<Lease>(const json::value& v);
template <>
Result<Service> Decode<Service>(const json::value& v);
template <>
Result<Node> Decode<Node>(const json::value& v);
template <>
Result<model::K8sEventObject> Decode<model::K8sEventObject>(const json::value& v);

Result<Status> DecodeStatus(const json::value& v);
// Parses one JSON document.
Result<json::value> Parse(std::string_view text);

std::string EncodeLease(const Lease& lease);
std::string EncodeEvent(const NewEvent& event);

}  // namespace fq::platform::kubernetes::internal
