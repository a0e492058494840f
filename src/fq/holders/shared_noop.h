// One process-wide instance per no-op service type, handed to every holder that has no real one.
#pragma once

#include <memory>

namespace fq::holders {

template <class T>
std::shared_ptr<T> SharedNoOp() {
  static const auto instance = std::make_shared<T>();
  return instance;
}

}  // namespace fq::holders
