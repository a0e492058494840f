// JSON forms of the API objects (Boost.JSON stays inside the platform module's sources).
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/platform/kubernetes/objects.h"

namespace fq::platform::kubernetes::internal {

namespace json = boost::json;

// Decoders of one object of each kind (Pod, Workload, Lease, Service, Node,
// model::K8sEventObject); a field of the wrong JSON type is an error naming it, an absent field
// its zero value.
template <class T>
Result<T> Decode(const json::value& v);

Result<Status> DecodeStatus(const json::value& v);
// Parses one JSON document.
Result<json::value> Parse(std::string_view text);

// The bytes beyond a line's end that the fast parser may read (and ignores).
inline constexpr size_t kWatchLinePadding = 64;

// Decodes the lines of one watch stream into events, reusing its parsers' buffers from line to
// line. Lines are parsed with simdjson, and with Boost.JSON where simdjson refuses the text, so
// that every line gives the event, or the error, that Boost.JSON and the decoders above give.
class WatchLineDecoder {
 public:
  // `fast` false: Boost.JSON alone.
  explicit WatchLineDecoder(bool fast = true);
  ~WatchLineDecoder();
  WatchLineDecoder(const WatchLineDecoder&) = delete;
  WatchLineDecoder& operator=(const WatchLineDecoder&) = delete;

  // One line, trimmed and not empty; `what` names the resource in errors ("pods"). `padded`:
  // the kWatchLinePadding bytes after the line may be read, so it is parsed where it lies.
  template <class T>
  Result<WatchEvent<T>> Decode(std::string_view line, std::string_view what, bool padded = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string EncodeLease(const Lease& lease);
std::string EncodeEvent(const NewEvent& event);

}  // namespace fq::platform::kubernetes::internal
