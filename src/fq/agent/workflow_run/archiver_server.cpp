/*
 * Works out whether a run hosts an upload server, builds it with its limits, starts it and stops
 * it again. The port lookup ends in an error, no port or a port, which building turns into an
 * error, a null pointer or an unstarted server. The guard shares ownership and stops the server on
 * destruction.
 */
#include "fq/agent/workflow_run/archiver_server.h"

#include <algorithm>
#include <charconv>

#include "fq/archive/archiver/handler.h"
#include "fq/model/records.h"
#include "fq/net/http_server.h"
#include "fq/runtime/logger.h"

namespace fq::agent {
namespace v2 = config::v2;

Result<std::optional<uint16_t>> ArchiverPort(const v2::Config& cfg, std::string_view mode,
                                             const runtime::Vars& vars) {
  // The mode and the destinations are checked before the variable is read, so a bad port cannot
  // fail a run that needs no upload server.
  if (mode != model::kAgentModeArchiver) return std::nullopt;
  const bool wanted = std::any_of(cfg.Outputs.Archives.begin(), cfg.Outputs.Archives.end(),
                                  [](const v2::Destination& d) { return d.Archiver.has_value(); });
  if (!wanted) return std::nullopt;
  const std::string text = vars.Get("FQ_ARCHIVER_PORT");
  int port = 0;
  // from_chars stops at the first character that does not fit, so "80a" yields 80 but leaves end
  // short and is refused. "-1" parses and fails the range test, "99999999999" sets ec, and "0"
  // passes.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 ||
      port > 65535)
    return Errorf("FQ_ARCHIVER_PORT must be a port number for archiver mode, got %q", text);
  return static_cast<uint16_t>(port);
}

Result<std::shared_ptr<net::HttpServerComponent>> NewArchiverServer(const v2::Config& cfg,
                                                                    std::string_view mode,
                                                                    const runtime::Vars& vars) {
  auto port = ArchiverPort(cfg, mode, vars);
  if (!port) return std::unexpected(port.error());
  if (!*port) return nullptr;
  net::ServerOptions o;
  o.name = "archiver-server";
  o.port = **port;
  o.header_timeout = std::chrono::seconds(10);
  o.read_timeout = std::chrono::seconds(15);
  o.write_timeout = std::chrono::seconds(120);
  o.idle_timeout = std::chrono::seconds(60);
  // The upload endpoints bound what they read themselves.
  o.max_body_bytes = archive::archiver::kDefaultMaxUploadBytes;
  o.threads = 4;
  return std::make_shared<net::HttpServerComponent>(std::move(o));
}

Result<void> ServeArchiverServer(const Context& ctx, net::HttpServerComponent& server,
                                 runtime::Logger& logger) {
  if (auto r = server.Start(ctx); !r)
    return Errorf("[Archiver] Failed ListenAndServe, err: %v", r.error());
  logger.Info("Starting to listen and serve archiver server on %s",
              server.server().Local().address);
  net::LogListening(logger, server.Name(), server.server().Local());
  return {};
}

ArchiverServerGuard::~ArchiverServerGuard() {
  if (!server) return;
  // Stop gets a fresh Context rather than the run's. A failure is logged, since a destructor
  // cannot return it.
  if (auto r = server->Stop(Context()); !r)
    logger.Error("[Archiver] Failed to Shutdown server, err: %v", r.error());
  else
    logger.Info("[Archiver] Server is closed");
}

}  // namespace fq::agent
