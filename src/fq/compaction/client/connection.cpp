#include "fq/compaction/client/connection.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "compact_service.grpc.pb.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/compaction/internal/wire_convert.h"
#include "fq/runtime/grpc_library.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::compaction::client {
namespace {

class GrpcConnection final : public Connection {
 public:
  explicit GrpcConnection(std::shared_ptr<grpc::Channel> ch) : channel(std::move(ch)) {}
  std::shared_ptr<grpc::Channel> channel;
};

class GrpcClientStream final : public ClientStream {
 public:
  GrpcClientStream(std::shared_ptr<grpc::Channel> channel, const std::string& token, bool compress)
      : channel_(std::move(channel)), stub_(::proto::CompactService::NewStub(channel_)) {
    if (compress) ctx_.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    if (!token.empty()) ctx_.AddMetadata("authorization", internal::BearerValue(token));
    rw_ = stub_->Upload(&ctx_);
  }
  ~GrpcClientStream() override {
    ctx_.TryCancel();
    (void)Finish();
  }
  Result<void> Send(const Request& request) override {
    ::proto::CompactRequest msg;
    internal::ToProto(request, &msg);
    std::lock_guard lock(write_mu_);
    if (writes_done_ || finished_ || !rw_->Write(msg)) {
      return Errorf("rpc error: code = Unavailable desc = the stream is closed");
    }
    return Ok();
  }
  Result<ServerMessage> Recv() override {
    ::proto::SyncDestinationsRequest msg;
    if (!rw_->Read(&msg)) {
      // The call is over; its status tells an end in order from a broken stream.
      if (cancelled_.load()) return ErrStreamEnded();
      const grpc::Status status = Finish();
      if (status.ok()) return ErrStreamEnded();
      return Errorf("rpc error: code = %d desc = %s", static_cast<int>(status.error_code()),
                    status.error_message());
    }
    ServerMessage out;
    out.confirmed.assign(msg.confirmed().begin(), msg.confirmed().end());
    out.confirms = msg.confirms();
    return out;
  }
  void CloseSend() override {
    std::lock_guard lock(write_mu_);
    if (!writes_done_ && !finished_) (void)rw_->WritesDone();
    writes_done_ = true;
  }
  void Cancel() override {
    cancelled_ = true;
    ctx_.TryCancel();
  }

 private:
  // The call's final status, taken once; never at the same time as a write.
  grpc::Status Finish() {
    std::lock_guard lock(write_mu_);
    if (!finished_ && rw_) {
      status_ = rw_->Finish();
      finished_ = true;
    }
    return status_;
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::proto::CompactService::Stub> stub_;
  grpc::ClientContext ctx_;
  std::mutex write_mu_;
  bool writes_done_ = false;
  bool finished_ = false;
  grpc::Status status_;
  std::atomic<bool> cancelled_{false};  // the agent ended the call
  std::unique_ptr<grpc::ClientReaderWriter<::proto::CompactRequest, ::proto::SyncDestinationsRequest>>
      rw_;
};

ConnState FromGrpc(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return ConnState::kIdle;
    case GRPC_CHANNEL_CONNECTING: return ConnState::kConnecting;
    case GRPC_CHANNEL_READY: return ConnState::kReady;
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return ConnState::kTransientFailure;
    default: return ConnState::kShutdown;
  }
}

grpc_connectivity_state ToGrpc(ConnState s) {
  switch (s) {
    case ConnState::kIdle: return GRPC_CHANNEL_IDLE;
    case ConnState::kConnecting: return GRPC_CHANNEL_CONNECTING;
    case ConnState::kReady: return GRPC_CHANNEL_READY;
    case ConnState::kTransientFailure: return GRPC_CHANNEL_TRANSIENT_FAILURE;
    default: return GRPC_CHANNEL_SHUTDOWN;
  }
}

std::shared_ptr<grpc::Channel> ChannelOf(const std::shared_ptr<Connection>& c) {
  return static_cast<GrpcConnection&>(*c).channel;
}

// The state watches of every connection complete on one queue, which one task drains for the
// life of the process. gRPC cannot cancel a watch, so a caller whose stop comes first leaves
// its watch to end there (at its deadline at the latest) instead of waiting it out.
class StateWatches {
 public:
  static StateWatches& Process(const std::shared_ptr<runtime::Logger>& logger) {
    static auto* watches = new StateWatches(logger);  // never destroyed: its task runs to the exit
    return *watches;
  }

  std::pair<bool, ConnState> Wait(grpc::Channel& channel, ConnState last, const Context& stop) {
    auto told = std::make_shared<Channel<bool>>(1);
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      waiting_.emplace(id, told);
    }
    channel.NotifyOnStateChange(ToGrpc(last),
                                std::chrono::system_clock::now() + std::chrono::seconds(5), &cq_,
                                reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    std::optional<bool> changed;
    (void)Select({RecvCase(*told, changed), DoneCase(stop)});
    if (!changed) return {false, last};
    return {*changed, FromGrpc(channel.GetState(false))};
  }

 private:
  explicit StateWatches(std::shared_ptr<runtime::Logger> logger) : logger_(std::move(logger)) {
    runtime::KeepGrpcForTheProcess();
    runtime::StartTask(*logger_, "compactor-conn-state-watches", [this] {
      void* tag = nullptr;
      bool changed = false;
      while (cq_.Next(&tag, &changed)) {
        std::shared_ptr<Channel<bool>> told;
        {
          std::lock_guard lock(mu_);
          auto it = waiting_.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag)));
          if (it == waiting_.end()) continue;
          told = std::move(it->second);
          waiting_.erase(it);
        }
        (void)told->TrySend(changed);
      }
    }).Detach();
  }

  std::shared_ptr<runtime::Logger> logger_;  // the first caller's, kept for the task
  grpc::CompletionQueue cq_;
  // Each watch's waiter by the number its completion carries. The hand-over goes through this
  // lock rather than through the queue alone, so that it is ordered where the race checker
  // can see it (it does not look inside the RPC library's own locks).
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Channel<bool>>> waiting_;
};

}  // namespace

std::string_view ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::kIdle: return "IDLE";
    case ConnState::kConnecting: return "CONNECTING";
    case ConnState::kReady: return "READY";
    case ConnState::kTransientFailure: return "TRANSIENT_FAILURE";
    default: return "SHUTDOWN";
  }
}

ClientSecurity ClientSecurity::FromVars(const runtime::Vars& vars) {
  return ClientSecurity{vars.Get("FQ_COMPACT_SERVICE_TLS_CA_FILE"), vars.Get("FQ_COMPACTOR_TOKEN"),
                        vars.IsEnabled("FQ_COMPACTOR_INSECURE")};
}

ConnectionOps DefaultConnectionOps(ClientSecurity security,
                                   std::shared_ptr<runtime::Logger> logger,
                                   ConnectionOptions options) {
  ConnectionOps ops;
  ops.open = [security, options](const std::string& address) -> Result<std::shared_ptr<Connection>> {
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (security.insecure) {
      creds = grpc::InsecureChannelCredentials();
    } else {
      grpc::SslCredentialsOptions tls;
      if (!security.ca_file.empty()) {
        std::ifstream in(security.ca_file, std::ios::binary);
        if (!in) {
          return Errorf("failed to connect to compact server %s, err: %v", address,
                        Sprintf("cannot read the CA file %s", security.ca_file));
        }
        std::ostringstream s;
        s << in.rdbuf();
        tls.pem_root_certs = s.str();
      }
      creds = grpc::SslCredentials(tls);
    }
    grpc::ChannelArguments args;
    if (options.compress) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    args.SetMaxSendMessageSize(kMaxSendMessageBytes);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10000);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 30000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    runtime::KeepGrpcForTheProcess();
    auto channel = grpc::CreateCustomChannel(address, creds, args);
    if (!channel) return Errorf("failed to connect to compact server %s, err: %v", address, "dial failed");
    // Dialled in the background: the connection is made from now on, not at the first call.
    (void)channel->GetState(/*try_to_connect=*/true);
    return std::shared_ptr<Connection>(std::make_shared<GrpcConnection>(std::move(channel)));
  };
  ops.close = [](const std::shared_ptr<Connection>&) {
    // The channel closes when its last holder (a stream may still hold it) lets it go.
  };
  ops.create_stream = [token = security.token, options](const std::shared_ptr<Connection>& c)
      -> Result<std::shared_ptr<ClientStream>> {
    if (!c) return Errorf("failed to create CompactService_UploadClient, err: %v", "no connection");
    return std::shared_ptr<ClientStream>(std::make_shared<GrpcClientStream>(ChannelOf(c), token, options.compress));
  };
  ops.read_state = [logger](const std::shared_ptr<Connection>& c, ConnState last,
                           const Context& stop) {
    return StateWatches::Process(logger).Wait(*ChannelOf(c), last, stop);
  };
  ops.connect = [](const std::shared_ptr<Connection>& c) { (void)ChannelOf(c)->GetState(true); };
  return ops;
}

}  // namespace fq::compaction::client
