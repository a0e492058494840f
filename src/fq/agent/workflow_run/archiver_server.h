// Agent mode "archiver": the server the archive destinations with an `archiver` section serve
// their upload endpoints on, on ":" + FQ_ARCHIVER_PORT.
//
//   auto server = NewArchiverServer(cfg, mode, vars);       // null outside archiver mode
//   ArchiverServerGuard guard{*server, logger};             // shut down when the run returns
//   ... the destinations register their endpoints ...
//   if (*server) ServeArchiverServer(ctx, **server, logger);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/config/v2/config.h"
#include "fq/runtime/env.h"

namespace fq::net {
class HttpServerComponent;
}
namespace fq::runtime {
class Logger;
}

namespace fq::agent {

// The port of the archiver's upload server: in archiver mode when an archive destination has
// an `archiver` section, FQ_ARCHIVER_PORT; none otherwise. "FQ_ARCHIVER_PORT must be a port
// number for archiver mode, got %q" when it is not one.
Result<std::optional<uint16_t>> ArchiverPort(const config::v2::Config& cfg, std::string_view mode,
                                             const runtime::Vars& vars);

// The archiver's upload server, made and not started; null when ArchiverPort is none.
Result<std::shared_ptr<net::HttpServerComponent>> NewArchiverServer(const config::v2::Config& cfg,
                                                                    std::string_view mode,
                                                                    const runtime::Vars& vars);

// Starts serving; a port that cannot be bound ends the run, as an archiver that serves nothing
// would lose every sender's archives.
Result<void> ServeArchiverServer(const Context& ctx, net::HttpServerComponent& server,
                                 runtime::Logger& logger);

// Shuts the archiver server down when the run returns, before the stop register stops the
// destinations behind its endpoints.
struct ArchiverServerGuard {
  std::shared_ptr<net::HttpServerComponent> server;
  runtime::Logger& logger;
  ~ArchiverServerGuard();
};

}  // namespace fq::agent
