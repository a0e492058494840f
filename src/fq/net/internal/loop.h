#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "fq/base/format.h"

namespace fq::net::internal {

// A loop opens its descriptors with its first socket or timer. A server opens them as it
// starts, so that a connection accepted while descriptors run short (the moment one is freed)
// never needs them later on its loop, where the failure would end accepting.
inline Result<void> OpenLoop(boost::asio::io_context& loop) {
  try {
    boost::asio::steady_timer opens(loop);
  } catch (const boost::system::system_error& e) {
    return Errorf("%s", e.code().message());
  }
  return Ok();
}

}  // namespace fq::net::internal
