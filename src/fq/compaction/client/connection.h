// The compaction client's whole network contract: open, close and watch a connection to the
// compactor, and open an Upload stream on it. The client reaches the network only through these
// operations, so tests hand it fakes.
//
// Every connection compresses messages with gzip, sends at most 16 MiB per message, reconnects
// with back-off (100 ms growing 1.6x to 10 s), pings after 10 s of silence and drops the link
// when a ping goes unanswered for 30 s. It uses TLS (the CA in FQ_COMPACT_SERVICE_TLS_CA_FILE,
// else the system's roots) and sends the token of FQ_COMPACTOR_TOKEN with every call;
// FQ_COMPACTOR_INSECURE=1 allows plaintext.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/compaction/wire.h"
#include "fq/runtime/env.h"

namespace fq::runtime {
class Logger;
}

namespace fq::compaction::client {

inline constexpr int kMaxSendMessageBytes = 16 * 1024 * 1024;

enum class ConnState { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };
// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
std::string_view ConnStateName(ConnState s);

// A connection to the compactor (opaque outside the operations that made it).
class Connection {
 public:
  virtual ~Connection() = default;
};

struct ClientSecurity {
  std::string ca_file;  // empty: the system's roots
  std::string token;
  bool insecure = false;
  // FQ_COMPACT_SERVICE_TLS_CA_FILE, FQ_COMPACTOR_TOKEN and FQ_COMPACTOR_INSECURE ("1").
  static ClientSecurity FromVars(const runtime::Vars& vars);
};

struct ConnectionOps {
  // Dials in the background: returns at once, before any traffic.
  std::function<Result<std::shared_ptr<Connection>>(const std::string& address)> open;
  std::function<void(const std::shared_ptr<Connection>&)> close;
  // Opens an Upload stream; its Cancel ends it.
  std::function<Result<std::shared_ptr<ClientStream>>(const std::shared_ptr<Connection>&)>
      create_stream;
  // Waits at most 5 s for the state to differ from `last`, and not past the end of `stop`:
  // (changed, current state); (false, last) when `stop` ended the wait.
  std::function<std::pair<bool, ConnState>(const std::shared_ptr<Connection>&, ConnState last,
                                           const Context& stop)>
      read_state;
  // Asks an idle connection to connect.
  std::function<void(const std::shared_ptr<Connection>&)> connect;
};

struct ConnectionOptions {
  bool compress = true;  // gzip every message
};

// OpenConn, CloseConn, CreateRPCClient and ReadConnState over gRPC.
ConnectionOps DefaultConnectionOps(ClientSecurity security, std::shared_ptr<runtime::Logger> logger,
                                   ConnectionOptions options = {});

}  // namespace fq::compaction::client
