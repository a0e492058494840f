// gRPC shuts itself down when its last channel or server goes, and when that happens on one of
// its own threads it shuts down on a detached thread, which the process's exit can overtake (a
// crash at exit). The process keeps one reference of its own from its first channel or server
// on, so gRPC stays up until the process ends.
#pragma once

#include <grpc/grpc.h>

namespace fq::runtime {

inline void KeepGrpcForTheProcess() {
  static const bool kept = [] {
    grpc_init();
    return true;
  }();
  (void)kept;
}

}  // namespace fq::runtime
