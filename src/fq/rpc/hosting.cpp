/*
 * Reads the security settings of both sides from the environment and runs the RPC server on its
 * own HTTP listener. Host ties the parts together: it builds a Listener, starts it, registers the
 * server for stopping and hands the listener to a RunListener. That one stops it from a watcher
 * task when the run's context ends, or from Close, whichever comes first.
 */
#include "fq/rpc/hosting.h"

#include "fq/base/format.h"
#include "fq/runtime/env.h"

namespace fq::rpc {
namespace {

// The token and the key file are left out of the settings table, whose report leaves the agent.
std::string Unlisted(const runtime::Vars& vars, const char* name) {
  return runtime::env::TableOrProcess(vars, name);
}

}  // namespace

Result<ServerSecurity> ServerSecurityFromVars(const runtime::Vars& vars) {
  ServerSecurity out;
  out.token = Unlisted(vars, "FQ_AGGREGATOR_TOKEN");
  const std::string cert = vars.Get("FQ_AGGREGATOR_TLS_CERT_FILE");
  const std::string key = Unlisted(vars, "FQ_AGGREGATOR_TLS_KEY_FILE");
  // True when exactly one of the two is set; past this check, testing the certificate alone is
  // enough.
  if (cert.empty() != key.empty()) {
    return Errorf(
        "FQ_AGGREGATOR_TLS_CERT_FILE and FQ_AGGREGATOR_TLS_KEY_FILE must be set together");
  }
  if (!cert.empty()) {
    net::TLS settings;
    settings.CRTFile = cert;
    settings.KeyFile = key;
    auto tls = net::LoadTLSConfig(settings);
    if (!tls)
      return Errorf("failed to load the aggregator's TLS certificate, err: %v", tls.error());
    out.tls = std::move(*tls);
  }
  // The insecure switch is read only when there is no token, so with both set the token applies
  // and insecure stays false.
  if (out.token.empty()) {
    if (!vars.IsEnabled("FQ_AGGREGATOR_INSECURE")) {
      return Errorf(
          "FQ_AGGREGATOR_TOKEN must be set when agent is running in 'aggregator' mode "
          "(FQ_AGGREGATOR_INSECURE=1 serves processors without authentication)");
    }
    out.insecure = true;
  }
  return out;
}

// Unlike the server's side, a missing token is no error here; it stays empty.
Result<ClientSecurity> ClientSecurityFromVars(const runtime::Vars& vars) {
  ClientSecurity out;
  out.token = Unlisted(vars, "FQ_AGGREGATOR_TOKEN");
  if (const std::string ca = vars.Get("FQ_AGGREGATOR_TLS_CA_FILE"); !ca.empty()) {
    net::TLS settings;
    settings.CAFile = ca;
    auto tls = net::LoadTLSConfig(settings);
    if (!tls) return Errorf("failed to load FQ_AGGREGATOR_TLS_CA_FILE, err: %v", tls.error());
    out.tls = std::move(*tls);
  }
  return out;
}

Listener::Listener(ListenOptions options, std::shared_ptr<TwirpServer> server)
    : options_(std::move(options)), server_(std::move(server)) {
  // Filled from the members, since the constructor's parameters have been moved from by now.
  net::ServerOptions o;
  o.name = options_.name;
  o.address = options_.address;
  o.port = options_.port;
  o.tls = options_.tls;
  o.header_timeout = options_.timeout;
  o.read_timeout = options_.timeout;
  o.write_timeout = options_.timeout;
  o.idle_timeout = options_.timeout;
  o.max_body_bytes = options_.max_body_bytes;
  http_ = std::make_unique<net::HttpServer>(std::move(o));
  Mount(*http_, server_);
}

Listener::~Listener() { Stop(); }

Result<void> Listener::Start() { return http_->Start(); }

void Listener::Stop() { http_->Stop(options_.grace); }

uint16_t Listener::Port() const { return http_->Port(); }

std::string Listener::URL() const { return http_->URL(); }

net::BoundAddress Listener::Local() const { return http_->Local(); }

RunListener::RunListener(std::unique_ptr<Listener> listener,
                         std::shared_ptr<runtime::Logger> logger)
    : listener_(std::move(listener)), logger_(std::move(logger)) {}

RunListener::~RunListener() { Close(); }

// Waits on a child context, so Close can end the watcher while the run goes on. The task holds a
// plain this pointer, which is valid because the destructor joins it. Call it once per object: a
// second call would replace the handles of the first.
void RunListener::Watch(const Context& run, std::string task_name) {
  auto [ctx, cancel] = WithCancel(run);
  cancel_ = cancel;
  watcher_ = StartNamedTask(std::move(task_name), [this, done = ctx.Done()] {
    done.Wait();
    StopListener();
  });
}

// Cancel must come before the join, or the join would wait for the run to end. The last call
// covers a listener that was never watched.
void RunListener::Close() {
  if (cancel_) cancel_();
  if (watcher_.joinable()) watcher_.Join();
  StopListener();
}

// The watcher and Close can both arrive here. The lock is held across Stop, so the later one
// returns only once the listener has stopped.
void RunListener::StopListener() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  listener_->Stop();
  logger_->Debug("Aggregator server on port %d is closed", listener_->Port());
}

Result<uint16_t> ParsePort(std::string_view text) {
  // Five digits reach at most 99999, so the sum cannot overflow. "00080" gives 80, while "000080"
  // is refused for its length.
  if (text.empty() || text.size() > 5) return Errorf("invalid port %q", text);
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Errorf("invalid port %q", text);
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return Errorf("invalid port %q", text);
  return static_cast<uint16_t>(port);
}

Result<std::unique_ptr<RunListener>> Host(const Hosting& hosting,
                                          std::shared_ptr<TwirpServer> twirp,
                                          std::shared_ptr<runtime::Stopper> server) {
  runtime::Logger& logger = *hosting.logger;
  // Copied now because twirp is moved into the listener on the next line.
  const std::string prefix = twirp->PathPrefix();
  auto listener = std::make_unique<Listener>(hosting.listen, std::move(twirp));
  logger.Debug(hosting.texts.registered, prefix);
  if (auto bound = listener->Start(); !bound) {
    // A failure to stop the server is only logged, so the caller still gets the bind error.
    if (auto stopped = server->Stop(hosting.run); !stopped) {
      logger.Error("Failed to stop aggregator server, err: %v", stopped.error());
    }
    return Errorf(hosting.texts.start_failed, bound.error());
  }
  logger.Debug(hosting.texts.started, hosting.port);
  net::LogListening(logger, hosting.listen.name, listener->Local());
  if (hosting.stoppers) hosting.stoppers->Add(server);
  auto running = std::make_unique<RunListener>(std::move(listener), hosting.logger);
  // If the run has already ended, the watcher stops the listener at once and the caller still gets
  // a valid object.
  running->Watch(hosting.run, std::string(hosting.texts.watch_task));
  return running;
}

}  // namespace fq::rpc
