#include "fq/compaction/server/server.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <future>
#include <sstream>

#include "compact_service.grpc.pb.h"
#include "fq/base/data_size.h"
#include "fq/base/format.h"
#include "fq/compaction/internal/wire_convert.h"
#include "fq/model/masking.h"
#include "fq/runtime/grpc_library.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::compaction::server {
namespace {

using UploadRW = grpc::ServerReaderWriter<::proto::SyncDestinationsRequest, ::proto::CompactRequest>;

class GrpcServerStream final : public ServerStream {
 public:
  GrpcServerStream(grpc::ServerContext* ctx, UploadRW* rw) : ctx_(ctx), rw_(rw) {}
  void Cancel() override { ctx_->TryCancel(); }
  Result<void> SendSync() override {
    ::proto::SyncDestinationsRequest msg;
    msg.set_confirms(true);
    if (!rw_->Write(msg)) {
      return Errorf("rpc error: code = Unavailable desc = transport is closing");
    }
    return Ok();
  }
  Result<void> SendConfirmed(const std::vector<uint64_t>& sequences) override {
    ::proto::SyncDestinationsRequest msg;
    msg.set_confirms(true);
    for (uint64_t seq : sequences) msg.add_confirmed(seq);
    if (!rw_->Write(msg)) return Errorf("rpc error: code = Unavailable desc = transport is closing");
    return Ok();
  }
  Result<Request> Recv() override {
    ::proto::CompactRequest msg;
    if (!rw_->Read(&msg)) {
      if (ctx_->IsCancelled()) return Errorf("rpc error: code = Canceled desc = context canceled");
      return ErrStreamEnded();  // the agent has ended its requests
    }
    return internal::FromProto(msg);
  }

 private:
  grpc::ServerContext* ctx_;
  UploadRW* rw_;
};

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("failed to read %s", path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ServerSecurity ServerSecurity::FromVars(const runtime::Vars& vars) {
  return ServerSecurity{vars.Get("FQ_COMPACTOR_TLS_CERT_FILE"),
                        vars.Get("FQ_COMPACTOR_TLS_KEY_FILE"), vars.Get("FQ_COMPACTOR_TOKEN"),
                        vars.IsEnabled("FQ_COMPACTOR_INSECURE")};
}

struct CompactServer::Grpc final : public ::proto::CompactService::Service {
  CompactServer* owner = nullptr;
  std::unique_ptr<grpc::Server> server;

  grpc::Status Upload(grpc::ServerContext* ctx, UploadRW* rw) override {
    const std::string& token = owner->security_.token;
    if (!token.empty()) {
      const auto& md = ctx->client_metadata();
      auto found = md.find("authorization");
      const std::string got =
          found == md.end() ? std::string() : std::string(found->second.data(), found->second.size());
      if (!internal::ConstantTimeEqual(got, internal::BearerValue(token))) {
        const Error refused =
            Errorf("compactor: refused a stream from %s without a valid token", ctx->peer());
        owner->logger_->Warn("%s", refused.message());
        owner->errors_.Record(refused);
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or missing compactor token");
      }
    }
    GrpcServerStream stream(ctx, rw);
    auto done = owner->HandleStream(stream);
    // A stream the agent ended is finished in order, so that the agent tells it from a break.
    if (done || done.error().Is(ErrStreamEnded())) return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::UNKNOWN, done.error().message());
  }
};

CompactServer::CompactServer(int port, std::shared_ptr<StorageManager> storage,
                             std::shared_ptr<runtime::Logger> logger,
                             std::shared_ptr<model::HealthManager> health_mgr,
                             ServerSecurity security, Clock& clock)
    : port_(port),
      storage_(std::move(storage)),
      logger_(std::move(logger)),
      health_mgr_(std::move(health_mgr)),
      security_(std::move(security)),
      type_registry_(InitTypeRegistry(*logger_)),
      decoders_(workerpool::Pool::NewBoundedQueuePool(
          static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDecoders)),
          kDecodeQueue, "compactor-decoder")),
      req_rate_(std::chrono::seconds(60), clock),
      req_data_rate_(std::chrono::seconds(60), clock),
      errors_(clock) {
  auto [ctx, cancel] = WithCancel(Background());
  stop_ctx_ = ctx;
  stop_ = std::move(cancel);
  for (const auto& [name, type] : type_registry_) {
    logger_->Trace("compactor: Registered data type: %+v", name);
  }
}

std::shared_ptr<CompactServer> CompactServer::New(int port, std::shared_ptr<StorageManager> storage,
                                                  std::shared_ptr<runtime::Logger> logger,
                                                  std::shared_ptr<model::HealthManager> health_mgr,
                                                  ServerSecurity security, Clock* clock) {
  return std::shared_ptr<CompactServer>(new CompactServer(
      port, std::move(storage), std::move(logger), std::move(health_mgr), std::move(security),
      clock != nullptr ? *clock : SystemClock()));
}

CompactServer::~CompactServer() { (void)Stop(Context()); }

Result<void> CompactServer::Start(const Context&) {
  if (running_.exchange(true)) return Ok();
  std::shared_ptr<grpc::ServerCredentials> creds;
  const bool tls = !security_.cert_file.empty() && !security_.key_file.empty();
  if (!security_.insecure && (!tls || security_.token.empty())) {
    running_ = false;
    return Errorf(
        "compactor: a TLS certificate and key (FQ_COMPACTOR_TLS_CERT_FILE, "
        "FQ_COMPACTOR_TLS_KEY_FILE) and a token (FQ_COMPACTOR_TOKEN) are required unless "
        "FQ_COMPACTOR_INSECURE=1");
  }
  if (tls) {
    auto cert = ReadWhole(security_.cert_file);
    auto key = ReadWhole(security_.key_file);
    if (!cert || !key) {
      running_ = false;
      return Errorf("compactor: server failed to listen on port %d: %v", port_,
                    !cert ? cert.error() : key.error());
    }
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(options);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  if (security_.insecure) {
    logger_->Warn(
        "compactor: running insecure (FQ_COMPACTOR_INSECURE=1): TLS %v, token required %v",
        tls, !security_.token.empty());
  }

  grpc_ = std::make_unique<Grpc>();
  grpc_->owner = this;
  runtime::KeepGrpcForTheProcess();
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(Sprintf("0.0.0.0:%d", port_), creds, &selected);
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 60000);
  // A port another compactor holds is an error, not a shared listener.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(grpc_.get());
  grpc_->server = builder.BuildAndStart();
  if (!grpc_->server || selected == 0) {
    running_ = false;
    grpc_.reset();
    return Errorf("compactor: server failed to listen on port %d: %v", port_,
                  "address unavailable");
  }
  bound_port_ = selected;
  serving_ = runtime::StartTask(*logger_, "compactor-server", [this] {
    grpc_->server->Wait();
    logger_->Debug("compactor: GRPC server stopped");
  });
  if (health_mgr_) health_mgr_->Register(Name(), shared_from_this());
  logger_->Info("compactor: server started on port %d", selected);
  return Ok();
}

Result<void> CompactServer::Stop(const Context&) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  stop_();  // streams waiting for their last confirmations end too
  grpc_->server->Shutdown(std::chrono::system_clock::now());
  if (serving_.joinable()) serving_.Join();
  if (health_mgr_) health_mgr_->Deregister(Name());
  logger_->Debug("compactor: server stopped");
  return Ok();
}

// One request as the stream's reader examined it: its destinations were taken in, each group
// was either left pending or given to a decoder, and what ends the stream after it is known.
struct CompactServer::Examined {
  struct Group {
    Destination destination;
    std::string path;
    int64_t length = 0;
    std::future<Result<std::vector<Record>>> records;
    Receipt receipt;  // of the request that brought the group
  };
  // How the stream ends here: not at all; instead of a request (the stream's end or a failed
  // receive, or a request naming an unknown data type); or after this request's data were
  // handed over (too many groups wait for their destinations).
  enum class End { kNone, kClosed, kUnknownType, kPendingLimit };

  std::string org_id, api_key, host;
  int64_t version = 0;
  std::vector<Group> groups;
  std::vector<Destination> destinations;  // the request's own, for destination-only entries
  Receipt receipt;                        // the request's own part of its receipt
  size_t pending = 0;                     // groups waiting for their destination after it
  End end = End::kNone;
  std::optional<Error> error;             // why the stream ends
};

std::future<Result<std::vector<Record>>> CompactServer::Decode(DataKind kind, std::string data) {
  auto job = std::make_shared<std::packaged_task<Result<std::vector<Record>>()>>(
      [kind, data = std::move(data)] { return DecodeRecords(kind, data); });
  auto records = job->get_future();
  decoders_->Execute([job] { (*job)(); });
  return records;
}

// What a stream's receipts have told: the requests to confirm, and those with lost records.
// Receipts are settled on the storage manager's task, possibly after the stream has ended.
struct CompactServer::Confirmations {
  std::mutex mu;
  std::vector<uint64_t> durable;
  std::vector<uint64_t> lost;
  int64_t open = 0;  // receipts not yet settled
  Channel<bool> told{1};

  static Receipt Open(const std::shared_ptr<Confirmations>& self, uint64_t sequence) {
    {
      std::lock_guard lock(self->mu);
      ++self->open;
    }
    return Receipt([self, sequence](bool ok) {
      {
        std::lock_guard lock(self->mu);
        (ok ? self->durable : self->lost).push_back(sequence);
        --self->open;
      }
      (void)self->told.TrySend(true);
    });
  }
  // What was told since the last look, and whether receipts are still open.
  struct Told {
    std::vector<uint64_t> durable, lost;
    bool open = false;
  };
  Told Take() {
    std::lock_guard lock(mu);
    Told t{std::move(durable), std::move(lost), open > 0};
    durable.clear();
    lost.clear();
    return t;
  }
};

void CompactServer::ReadStream(ServerStream& stream, Channel<Examined>& out,
                               const std::shared_ptr<Confirmations>& confirms) {
  std::map<std::string, Destination> destinations;
  // Groups waiting for their destination, each with a part of its request's receipt.
  std::vector<std::pair<DataGroup, Receipt>> pending;
  int64_t pending_bytes = 0;
  std::string host = "unknown";
  for (;;) {
    Examined ex;
    ex.host = host;
    auto req = stream.Recv();
    if (!req) {
      ex.end = Examined::End::kClosed;
      ex.error = req.error();
      (void)out.Send(Context(), std::move(ex));
      return;
    }
    req_rate_.Incr(1);
    host = req->host;
    logger_->Trace("compactor: Received request from %s: %d destinations, %d data groups", host,
                   req->destinations.size(), req->groups.size());
    for (const Destination& d : req->destinations) {
      if (!type_registry_.contains(d.data_type)) {
        const std::string text = Sprintf(
            "compactor: Received unknown type %s: host: %s, dest: %+v, known types are: [%s]",
            d.data_type, host, d.String(), kSupportedDataTypes);
        ex.end = Examined::End::kUnknownType;
        ex.error = Error(text);
        ex.host = host;
        (void)out.Send(Context(), std::move(ex));
        return;
      }
      destinations[d.name] = d;
    }
    ex.org_id = req->org_id;
    ex.api_key = req->api_key;
    ex.version = req->config_version;
    ex.host = host;
    if (req->sequence != 0) ex.receipt = Confirmations::Open(confirms, req->sequence);
    std::vector<std::pair<DataGroup, Receipt>> groups = std::move(pending);
    pending.clear();
    pending_bytes = 0;
    // A group counts once in the data rate, however long it waits for its destination.
    for (DataGroup& g : req->groups) {
      req_data_rate_.Incr(static_cast<int64_t>(g.data.size()));
      groups.emplace_back(std::move(g), ex.receipt);
    }
    for (auto& [g, receipt] : groups) {
      const auto len = static_cast<int64_t>(g.data.size());
      auto dest = destinations.find(g.destination_name);
      if (dest == destinations.end()) {
        logger_->Trace("compactor: destination not found: host: %s, dest_name: %s: dest_path: %s",
                       host, g.destination_name, g.destination_path);
        pending_bytes += len;
        pending.emplace_back(std::move(g), std::move(receipt));
        continue;
      }
      ex.groups.push_back(Examined::Group{
          dest->second, std::move(g.destination_path), len,
          Decode(type_registry_.at(dest->second.data_type).kind, std::move(g.data)),
          std::move(receipt)});
    }
    ex.destinations = std::move(req->destinations);
    ex.pending = pending.size();
    if (!pending.empty()) {
      if (pending.size() > kMaxPendingGroups || pending_bytes > kMaxPendingBytes) {
        ex.end = Examined::End::kPendingLimit;
        ex.error = Errorf(
            "compactor: %d data groups (%s) from %s wait for destinations that never came; the "
            "limit is %d groups or %s",
            pending.size(), Size(pending_bytes).HumanReadable(), host, kMaxPendingGroups,
            Size(kMaxPendingBytes).HumanReadable());
        (void)out.Send(Context(), std::move(ex));
        return;
      }
    }
    if (!out.Send(Context(), std::move(ex))) return;  // the handler has ended the stream
  }
}

// The stream's requests are read, examined and their groups decoded ahead, while the requests
// before them are handed over in order: examining a request needs only what came before it,
// and each request's storage item and sync request follow in the order the requests came.
// A request that asks for it is confirmed once its records are durable; when any of them is
// lost the stream ends, so that the agent sends them again on its next stream. After the
// agent's end of the stream the confirmations still owed are awaited (kConfirmWait at most).
Result<void> CompactServer::HandleStream(ServerStream& stream) {
  if (auto sent = stream.SendSync(); !sent) {
    errors_.Record(sent.error());
    logger_->Debug("compactor: Failed to request initial destinations from client, err: %v",
                   sent.error());
    return sent;
  }
  auto confirms = std::make_shared<Confirmations>();
  Channel<Examined> examined(kRequestsAhead);
  Task reader = runtime::StartTask(*logger_, "compactor-stream-reader",
                                   [&] { ReadStream(stream, examined, confirms); });
  // Ends the stream from the handler's side: the reader stops at its next request.
  auto finish = [&](Result<void> r) {
    examined.Close();
    while (examined.TryReceive()) {
    }
    if (!r) stream.Cancel();
    reader.Join();
    return r;
  };
  std::string host = "unknown";
  // Sends what the receipts told; an error when records were lost or the send failed.
  auto answer = [&](const Confirmations::Told& told) -> Result<void> {
    if (!told.durable.empty()) {
      logger_->Trace("compactor: confirm %d requests to %s", told.durable.size(), host);
      if (auto sent = stream.SendConfirmed(told.durable); !sent) {
        errors_.Keep(sent.error());
        logger_->Trace("compactor: Failed to send confirmations to %s, err: %v", host,
                       sent.error());
        return sent;
      }
    }
    if (!told.lost.empty()) {
      const Error lost = Errorf(
          "compactor: records of %d requests from %s could not be stored durably (the first: "
          "request %d); ending the stream so that they are sent again",
          told.lost.size(), host, told.lost.front());
      logger_->Error("%s", lost.message());
      errors_.Record(lost);
      return lost;
    }
    return Ok();
  };
  for (;;) {
    std::optional<Examined> next;
    std::optional<bool> told;
    const int which = Select({RecvCase(examined, next), RecvCase(confirms->told, told)});
    if (which == 1) {
      if (auto ok = answer(confirms->Take()); !ok) return finish(ok);
      continue;
    }
    if (!next) return finish(Ok());  // not reached: the reader's last word is an end
    Examined& ex = *next;
    host = ex.host;
    if (ex.end == Examined::End::kClosed || ex.end == Examined::End::kUnknownType) {
      errors_.Record(*ex.error);
      if (ex.end == Examined::End::kUnknownType) {
        logger_->Error("%s", ex.error->message());
      } else {
        logger_->Trace("compactor: RPC stream closed, host: %s, err: %v", ex.host, *ex.error);
      }
      reader.Join();
      if (ex.end == Examined::End::kClosed) {
        // The agent may be waiting for the confirmations of its last requests.
        const auto until = std::chrono::steady_clock::now() + kConfirmWait;
        for (;;) {
          auto t = confirms->Take();
          if (auto ok = answer(t); !ok || !t.open) break;
          const auto left = until - std::chrono::steady_clock::now();
          if (left <= Duration::zero() ||
              !confirms->told.ReceiveFor(std::chrono::duration_cast<Duration>(left), stop_ctx_)) {
            break;
          }
        }
      }
      return *ex.error;
    }
    StorageItem item{ex.org_id, ex.api_key, ex.version, {}};
    for (Examined::Group& g : ex.groups) {
      auto records = g.records.get();
      if (!records) {
        logger_->Error("compactor: Unmarshal failed, host: %s, dest: %v, err: %v", ex.host,
                       g.destination.String(), records.error());
        errors_.Record(records.error());
        // Data that cannot be read is final: sending it again would not help.
        g.receipt.Durable();
        continue;
      }
      if (records->empty()) {
        logger_->Error("compactor: no data is extracted from request, host: %s, dest: %v, dest_path: %s",
                       ex.host, g.destination.String(), g.path);
        g.receipt.Durable();
        continue;
      }
      records_received_ += static_cast<int64_t>(records->size());
      auto entry = std::find_if(item.storageData.begin(), item.storageData.end(),
                                [&](const DestinationData& e) {
                                  return e.pathDataMap && e.destination.name == g.destination.name;
                                });
      if (entry == item.storageData.end()) {
        item.storageData.push_back(
            DestinationData{g.destination, std::map<std::string, DestinationPathData>{}});
        entry = item.storageData.end() - 1;
      }
      DestinationPathData& path = (*entry->pathDataMap)[g.path];
      path.rawDataLength += g.length;
      if (path.data.empty()) {
        path.data = std::move(*records);
      } else {
        path.data.insert(path.data.end(), std::make_move_iterator(records->begin()),
                         std::make_move_iterator(records->end()));
      }
      if (g.receipt) item.receipts.push_back(std::move(g.receipt));
    }
    for (const Destination& d : ex.destinations) {
      logger_->Trace("compactor: add destination only entry from %s: dest: %v", ex.host, d.String());
      item.storageData.push_back(DestinationData{d, std::nullopt});
    }
    // The request's own part: what it brought is with the storage item (or was nothing).
    ex.receipt.Durable();
    if (!item.storageData.empty()) storage_->AddCompactData(std::move(item));
    if (ex.end == Examined::End::kPendingLimit) {
      logger_->Error("%s", ex.error->message());
      errors_.Record(*ex.error);
      reader.Join();
      return *ex.error;
    }
    if (ex.pending > 0) {
      logger_->Trace("compactor: %d data groups are pending: host: %s", ex.pending, ex.host);
      if (auto sent = stream.SendSync(); !sent) {
        errors_.Keep(sent.error());
        logger_->Trace("compactor: Failed to send destination sync request to %s, err: %v",
                       ex.host, sent.error());
        return finish(sent);
      }
    }
  }
}

model::Health CompactServer::Health() {
  logger_->Trace(
      "compactor: server stats: req: %d/minute, data: %s/minute, errors: %d/minute, last error: %v",
      req_rate_.Rate(), Size(req_data_rate_.Rate()).HumanReadable(), errors_.Rate(),
      errors_.LastErrorText());
  model::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics["component"] = "compactor";
  h.Metrics["req_rate"] = Value::Int64(req_rate_.Rate());
  h.Metrics["req_data_rate"] = Value::Int64(req_data_rate_.Rate());
  h.Metrics["error_rate"] = Value::Int64(errors_.Rate());
  h.Metrics["last_error"] = errors_.LastError();
  h.Metrics["records_received"] = Value::Int64(records_received_.load());
  return h;
}

std::map<std::string, double> CompactServer::GetStats() {
  return {
      {"compactor_server_req_rate_per_minute", static_cast<double>(req_rate_.Rate())},
      {"compactor_server_req_data_rate_per_minute", static_cast<double>(req_data_rate_.Rate())},
      {"compactor_server_error_rate_per_minute", static_cast<double>(errors_.Rate())},
      {"compactor_server_records_received", static_cast<double>(records_received_.load())},
  };
}

}  // namespace fq::compaction::server
