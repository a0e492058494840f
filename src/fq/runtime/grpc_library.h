// gRPC shuts itself down when its last channel or server goes, and when that happens on one of
// its own threads it shuts down on a detached thread, which the process's exit can overtake (a
// crash at exit). The process keeps one reference of its own from its first channel or server
// on, so gRPC stays up until the process ends.
#pragma once

#include <grpc/grpc.h>

#include <iterator>
#include <string>
#include <string_view>

namespace fq::runtime {

// A failed call's status as gRPC clients word it: "rpc error: code = Unavailable desc = ...",
// a code without a name as "Code(<n>)".
inline std::string GrpcStatusText(int code, std::string_view message) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  std::string out = "rpc error: code = ";
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) {
    out.append(kNames[code]);
  } else {
    out.append("Code(").append(std::to_string(code)).push_back(')');
  }
  out.append(" desc = ").append(message);
  return out;
}

inline void KeepGrpcForTheProcess() {
  static const bool kept = [] {
    grpc_init();
    return true;
  }();
  (void)kept;
}

}  // namespace fq::runtime
