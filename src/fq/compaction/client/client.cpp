#include "fq/compaction/client/client.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "fq/base/data_size.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::compaction::client {

struct CompactClient::Pending {
  Request req;
  int64_t declared = 0;  // declared bytes of its values
  int64_t records = 0;
  HeldAcks acks;  // of its values, finished when the compactor confirms the request
};

// The requests a stream carried that the compactor has not confirmed yet, by sequence number.
// The run loop adds them as it sends and takes back the rest when it drops the stream; the
// stream's listener takes out those confirmed.
struct CompactClient::InFlight {
  std::mutex mu;
  std::condition_variable changed;  // a confirmation came or the stream ended
  uint64_t next = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> waiting;
  bool ended = false;  // the listener saw the stream end
  // The compactor does not confirm requests (an earlier version): a request counts as
  // delivered once it is sent, and nothing waits.
  bool unconfirming = false;

  bool Ended() {
    std::lock_guard lock(mu);
    return ended;
  }
  // Nothing is owed any more: the stream ended or confirmed all it carried.
  bool Settled() {
    std::lock_guard lock(mu);
    return ended || waiting.empty();
  }
  // Waits until Settled, at most `bound` of real time.
  bool WaitSettled(Duration bound) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, bound, [&] { return ended || waiting.empty(); });
  }
  // The requests still waiting, oldest first; the stream is done with.
  std::vector<Pending> TakeBack() {
    std::lock_guard lock(mu);
    ended = true;
    std::vector<Pending> out;
    out.reserve(waiting.size());
    for (auto& [seq, p] : waiting) out.push_back(std::move(*p));
    waiting.clear();
    return out;
  }
};

// What arrived for one destination path since the last cycle.
struct CompactClient::PendingPath {
  int64_t size = 0;  // declared bytes of the values
  EncodedValues values;
  HeldAcks acks;

  void Add(SourceData& rec) {
    size += rec.size;
    acks.Append(std::move(rec.acks), values.size());
    if (values.size() == 0) {
      values = std::move(rec.values);
    } else {
      values.Append(rec.values);
    }
  }
};

namespace {

template <class T>
T OrDefault(T v, T d) {
  return v > T{} ? v : d;
}

std::string Joined(const std::map<std::string, Destination>& m) {
  std::string out;
  for (const auto& [name, d] : m) out += (out.empty() ? "" : ",") + name;
  return out;
}

}  // namespace

CompactClient::CompactClient(CompactClientConfig config)
    : cfg_(std::move(config)),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : SystemClock()),
      logger_(*cfg_.logger),
      type_registry_(InitTypeRegistry(*cfg_.logger)),
      req_rate_(std::chrono::seconds(60), clock_),
      req_gen_rate_(std::chrono::seconds(60), clock_),
      errors_(clock_) {
  cfg_.maxRequestQueueSize = OrDefault(cfg_.maxRequestQueueSize, 100);
  cfg_.requestIntervalSeconds = OrDefault(cfg_.requestIntervalSeconds, 2);
  cfg_.minRequestsPerCycle = OrDefault(cfg_.minRequestsPerCycle, 2);
  cfg_.maxDownTimeToDeclareOutage =
      OrDefault(cfg_.maxDownTimeToDeclareOutage, Duration(std::chrono::seconds(60)));
  cfg_.requestsRateControlMultiplier = OrDefault(cfg_.requestsRateControlMultiplier, 2);
  cfg_.connRotateInterval = OrDefault(cfg_.connRotateInterval, Duration(std::chrono::seconds(300)));
  cfg_.stopConfirmWait = OrDefault(cfg_.stopConfirmWait, Duration(kStopConfirmWait));
  if (!cfg_.serviceResolved) cfg_.serviceResolved = [] { return true; };
  auto [ctx, cancel] = WithCancel(Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

Result<std::shared_ptr<CompactClient>> CompactClient::New(CompactClientConfig config) {
  auto conn = config.ops.open(config.serverAddr);
  if (!conn) return conn.error();
  std::shared_ptr<CompactClient> c(new CompactClient(std::move(config)));
  c->conn_ = std::move(*conn);
  return c;
}

CompactClient::~CompactClient() {
  stop_();
  src_data_ch_.Close();
  if (run_task_.joinable()) run_task_.Join();
  for (Task& t : sinks_) {
    if (t.joinable()) t.Detach();
  }
}

void CompactClient::Fail(const Error& e) { errors_.Record(e); }

Result<void> CompactClient::Start(const Context&) {
  if (running_.exchange(true)) return Ok();
  run_task_ = runtime::StartTask(logger_, "compactor-client", [this] { Run(); });
  if (cfg_.healthMgr) cfg_.healthMgr->Register(Name(), shared_from_this());
  logger_.Debug("compactor-client: started");
  return Ok();
}

Result<void> CompactClient::Stop(const Context&) {
  bool expected = true;
  if (running_.compare_exchange_strong(expected, false)) {
    logger_.Debug("compact-client: stopping");
    std::vector<Task> sinks;
    bool sinks_ended;
    {
      std::unique_lock lock(sinks_mu_);
      sinks_ended = sinks_cv_.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return running_sinks_.load() == 0; });
      if (sinks_ended) {
        logger_.Debug("compact-client: All sources have stopped");
      } else {
        logger_.Warn("compact-client: timed out waiting for all sources to stop");
      }
      sinks.swap(sinks_);
    }
    // Ended sinks are joined here rather than left to the client's end, which a holder may put
    // off until the process exits; one still running ends with its source.
    for (Task& t : sinks) {
      if (!t.joinable()) continue;
      if (sinks_ended) {
        t.Join();
      } else {
        t.Detach();
      }
    }
    stop_();
    src_data_ch_.Close();
    if (run_task_.joinable()) run_task_.Join();
    if (cfg_.healthMgr) cfg_.healthMgr->Deregister(Name());
    logger_.Debug("compact-client: stopped");
  }
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(conn_mu_);
    conn = conn_;
  }
  if (conn) cfg_.ops.close(conn);
  return Ok();
}

Result<void> CompactClient::AddDestination(Destination d, std::string_view kind) {
  if (!type_registry_.contains(d.data_type)) {
    auto err = Errorf("unsupported data type %s, supported types are [%s]", d.data_type,
                      kSupportedDataTypes);
    Fail(err);
    return err;
  }
  const std::string text = d.String();
  dest_info_[d.name] = std::move(d);
  sync_dest_ = true;
  logger_.Debug("compact-client: registered %scompaction destination: %+v", kind, text);
  return Ok();
}

Result<void> CompactClient::RegisterFQDestination(std::string_view destination_name,
                                                  std::string_view data_set_type,
                                                  std::string_view data_type,
                                                  Duration flush_interval, int64_t size_limit) {
  std::lock_guard lock(mu_);
  Destination d;
  d.name = std::string(destination_name);
  d.data_type = std::string(data_type);
  d.flush_interval_seconds = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(flush_interval).count());
  d.flush_bytes_limit = static_cast<int32_t>(size_limit);
  d.fq_presigned_dataset_type = std::string(data_set_type);
  return AddDestination(std::move(d), "FQ ");
}

Result<void> CompactClient::RegisterDestination(std::string_view name, std::string_view data_type,
                                                Duration flush_interval, int64_t size_limit,
                                                const model::S3DestinationConf& conf,
                                                std::optional<bool> force_path_style,
                                                std::optional<bool> disable_ssl,
                                                std::string_view endpoint) {
  std::lock_guard lock(mu_);
  Destination d;
  d.name = std::string(name);
  d.data_type = std::string(data_type);
  d.flush_interval_seconds = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(flush_interval).count());
  d.flush_bytes_limit = static_cast<int32_t>(size_limit);
  d.bucket = conf.Bucket;
  d.region = conf.Region;
  d.aws_key_id = conf.AWSKeyID;
  d.aws_secret_key = conf.AWSSecretKey;
  d.role_arn = conf.RoleARN;
  d.external_id = conf.ExternalID;
  d.s3_force_path_style = force_path_style;
  d.disable_ssl = disable_ssl;
  d.endpoint = std::string(endpoint);
  return AddDestination(std::move(d), "");
}

void CompactClient::UnregisterFQDestination(std::string_view name) {
  std::lock_guard lock(mu_);
  dest_info_.erase(std::string(name));
}

Result<void> CompactClient::RegisterSource(std::string_view source_name,
                                           std::string_view destination_name,
                                           std::string_view data_type, bool pass_through,
                                           std::shared_ptr<Channel<model::CompactDataItem>> items) {
  std::lock_guard lock(mu_);
  if (!type_registry_.contains(data_type)) {
    auto err = Errorf("unsupported data type %s, supported types are [%s]", data_type,
                      kSupportedDataTypes);
    Fail(err);
    return err;
  }
  auto dest = dest_info_.find(std::string(destination_name));
  if (dest == dest_info_.end()) {
    auto err = Errorf(
        "can't register source %s for compaction because its destination %s doesn't support "
        "compaction",
        source_name, destination_name);
    Fail(err);
    return err;
  }
  logger_.Trace("compact-client: Source %s registered with compaction: dest: %v", source_name,
                dest->second.String());
  SinkConfig sink;
  sink.tag = cfg_.tag;
  sink.source_name = std::string(source_name);
  sink.immediate_output = pass_through;
  sink.destination_name = std::string(destination_name);
  sink.dataset_type = dest->second.fq_presigned_dataset_type;
  sink.input = std::move(items);
  sink.output = &src_data_ch_;
  sink.stop = &stop_ctx_;
  sink.logger = &logger_;
  sink.clock = &clock_;
  ++running_sinks_;
  auto self = shared_from_this();
  Task t = runtime::StartTask(logger_, "compactor-client-sink", [self, sink] {
    RecvSourceData(sink);
    std::lock_guard lock(self->sinks_mu_);
    --self->running_sinks_;
    self->sinks_cv_.notify_all();
  });
  std::lock_guard sl(sinks_mu_);
  sinks_.push_back(std::move(t));
  return Ok();
}

void CompactClient::PrepareRequests(PendingData& data, std::vector<Pending>& pending) {
  std::lock_guard lock(mu_);
  auto identity = [&] {
    Pending p;
    p.req.org_id = cfg_.orgID;
    p.req.api_key = cfg_.apiKey;
    p.req.host = cfg_.host;
    p.req.config_version = cfg_.confVersion;
    return p;
  };
  int64_t generated = 0;
  for (auto& [dest, paths] : data) {
    for (auto& [path, rec] : paths) {
      const auto n = static_cast<int64_t>(rec.values.size());
      const int64_t chunks =
          (rec.size + static_cast<int64_t>(kRequestGroupBytes) - 1) / static_cast<int64_t>(kRequestGroupBytes);
      int64_t per = chunks > 0 ? (n + chunks - 1) / chunks : 0;
      if (per == 0) per = n;
      logger_.Debug(
          "compact-client: batch %d items (total_size: %s) into %d items per request to dest: %s, "
          "dest_path: %s",
          n, Size(rec.size).HumanReadable(), per, dest, path);
      // Groups of at most `per` records, cut early when the encoded text would pass the
      // group limit (declared sizes need not match the JSON).
      std::string json = "[";
      int64_t first = 0;
      bool failed = false;
      auto emit = [&](int64_t end) {
        json.push_back(']');
        if (!failed) {
          logger_.Trace(
              "compact-client: Generated compact data group: dest: %s, dest_path: %s, data_len: %d",
              dest, path, json.size());
          Pending p = identity();
          p.req.groups.push_back(DataGroup{dest, path, std::move(json)});
          p.records = end - first;
          p.declared = n > 0 ? rec.size * (end - first) / n : 0;
          p.acks = rec.acks.Cut(static_cast<size_t>(first), static_cast<size_t>(end));
          pending.push_back(std::move(p));
          ++generated;
        }
        json.assign("[");
        first = end;
        failed = false;
      };
      size_t next_failure = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (i - first == per) emit(i);
        const size_t mark = json.size();
        if (i > first) json.push_back(',');
        const auto& failures = rec.values.failed();
        if (next_failure < failures.size() && failures[next_failure].first == static_cast<size_t>(i)) {
          if (!failed) {
            logger_.Error(
                "compact-client: Failed to marshal compact data: dest: %s, dest_path: %s, err: %v",
                dest, path, failures[next_failure].second);
          }
          ++next_failure;
          failed = true;
          json.resize(mark);
          continue;
        }
        json.append(rec.values.Text(static_cast<size_t>(i)));
        if (i > first && json.size() + 1 > cfg_.groupJsonBytes) {
          std::string last = json.substr(mark + 1);
          json.resize(mark);
          emit(i);
          json += last;
        }
      }
      if (n > first) emit(n);
      // A group dropped for a value that cannot be encoded gave its acknowledgements up with
      // its cut; the rest travel with the requests.
      rec.acks.LetGoAfterCuts();
    }
  }
  data.clear();
  if (generated > 0) req_gen_rate_.Incr(generated);
  if (sync_dest_ && !dest_info_.empty()) {
    if (pending.empty()) pending.push_back(identity());
    auto& dests = pending.front().req.destinations;
    dests.clear();
    for (const auto& [name, d] : dest_info_) {  // the map keeps names in byte order
      logger_.Trace("compact-client: add destination to compact request: %v", d.String());
      dests.push_back(d);
    }
    sync_dest_ = false;
  }
}

Result<void> CompactClient::CreateAndSend(ClientStream* stream, InFlight* flight,
                                          PendingData& data, std::vector<Pending>& pending) {
  PrepareRequests(data, pending);
  Result<void> result = Ok();
  if (stream == nullptr || pending.empty()) {
    logger_.Debug("compact-client: skip sending requests: grpc-client: %v, pendingReqs: %d",
                  stream == nullptr ? "<nil>" : "stream", pending.size());
  } else {
    const double per_cycle = static_cast<double>(req_gen_rate_.Rate()) / 60.0 *
                             cfg_.requestIntervalSeconds * cfg_.requestsRateControlMultiplier;
    auto allowance =
        std::max<int64_t>(cfg_.minRequestsPerCycle, static_cast<int64_t>(std::ceil(per_cycle)));
    // What waits for its confirmation counts against the same caps as what waits to be sent, so
    // a compactor that confirms nothing holds back new requests instead of gathering them.
    int64_t unconfirmed = 0, unconfirmed_bytes = 0;
    {
      std::lock_guard lock(flight->mu);
      unconfirmed = static_cast<int64_t>(flight->waiting.size());
      for (const auto& [seq, p] : flight->waiting) unconfirmed_bytes += p->declared;
    }
    if (unconfirmed >= cfg_.maxRequestQueueSize || unconfirmed_bytes >= kMaxPendingDeclaredBytes) {
      logger_.Debug("compact-client: %d requests (%s) wait for their confirmation, hold back new ones",
                    unconfirmed, Size(unconfirmed_bytes).HumanReadable());
      allowance = 0;
    } else {
      allowance = std::min<int64_t>(allowance, cfg_.maxRequestQueueSize - unconfirmed);
    }
    logger_.Debug("compact-client: Sending up-to %d requests out of %d requests to server",
                  allowance, pending.size());
    // Each request waits with the stream for its confirmation from before it is sent: the
    // listener may hear of it before Send returns. One whose send fails waits there too, and
    // comes back with the others when the stream is dropped.
    size_t sent = 0;
    for (; sent < pending.size() && static_cast<int64_t>(sent) < allowance; ++sent) {
      req_rate_.Incr(1);
      auto p = std::make_shared<Pending>(std::move(pending[sent]));
      {
        std::lock_guard lock(flight->mu);
        p->req.sequence = ++flight->next;
        flight->waiting.emplace(p->req.sequence, p);
      }
      if (auto ok = stream->Send(p->req); !ok) {
        logger_.Error("compact-client: Failed to send %d out of %d requests to server, err: %v",
                      pending.size() - sent, pending.size(), ok.error());
        Fail(ok.error());
        result = ok.error();
        ++sent;
        break;
      }
      records_sent_ += p->records;
      stream_records_sent_ += p->records;
      bool delivered = false;
      {
        std::lock_guard lock(flight->mu);
        delivered = flight->unconfirming && flight->waiting.erase(p->req.sequence) > 0;
      }
      if (delivered) p->acks.Finish();
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sent));
  }
  // The cap holds with or without a stream: 100 requests and 256 MiB of declared size.
  int64_t declared = 0;
  for (const Pending& p : pending) declared += p.declared;
  size_t drop = pending.size() > static_cast<size_t>(cfg_.maxRequestQueueSize)
                    ? pending.size() - static_cast<size_t>(cfg_.maxRequestQueueSize)
                    : 0;
  for (size_t i = 0; i < drop; ++i) declared -= pending[i].declared;
  while (drop < pending.size() && declared > kMaxPendingDeclaredBytes) declared -= pending[drop++].declared;
  if (drop > 0) {
    logger_.Trace("compact-client: Too many pending requests, drop oldest %d requests", drop);
    // The destination list travels on the oldest request: hand it on.
    if (!pending.front().req.destinations.empty()) sync_dest_ = true;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  return result;
}

void CompactClient::Listen(std::shared_ptr<ClientStream> stream,
                           std::shared_ptr<InFlight> flight) {
  for (;;) {
    auto got = stream->Recv();
    if (!got) {
      if (got.error().Is(ErrStreamEnded())) {
        // Ended in order (by the compactor after the agent's end, or by the agent): no failure.
        logger_.Debug("compact-client: upload stream ended");
      } else {
        Fail(got.error());
        logger_.Debug("compact-client: Failed to receive from server, err: %v", got.error());
      }
      stream->Cancel();
      {
        std::lock_guard lock(flight->mu);
        flight->ended = true;
      }
      flight->changed.notify_all();
      return;
    }
    if (!got->confirms) {
      std::vector<std::shared_ptr<Pending>> sent;
      {
        std::lock_guard lock(flight->mu);
        if (!flight->unconfirming) {
          logger_.Info(
              "compact-client: the compactor does not confirm requests; records count as "
              "delivered once sent");
        }
        flight->unconfirming = true;
        for (auto& [seq, p] : flight->waiting) sent.push_back(std::move(p));
        flight->waiting.clear();
      }
      flight->changed.notify_all();
      for (auto& p : sent) p->acks.Finish();
    }
    if (got->confirmed.empty()) {
      logger_.Trace("compact-client: Received server request to sync destination.");
      sync_dest_ = true;
      continue;
    }
    std::vector<std::shared_ptr<Pending>> confirmed;
    {
      std::lock_guard lock(flight->mu);
      for (uint64_t seq : got->confirmed) {
        auto it = flight->waiting.find(seq);
        if (it == flight->waiting.end()) continue;  // confirmed before, or never sent
        confirmed.push_back(std::move(it->second));
        flight->waiting.erase(it);
      }
    }
    flight->changed.notify_all();
    int64_t records = 0;
    for (auto& p : confirmed) {
      records += p->records;
      p->acks.Finish();
    }
    records_confirmed_ += records;
    logger_.Trace("compact-client: server confirmed %d requests (%d records)", confirmed.size(),
                  records);
  }
}

void CompactClient::Run() {
  Channel<bool> status(0);
  auto ticker = clock_.NewTicker(std::chrono::seconds(cfg_.requestIntervalSeconds));
  if (!ticker) logger_.Fatal("compact-client: cannot tick, err: %v", ticker.error());
  Task monitor = runtime::StartTask(logger_, "compactor-client-monitor", [&] { Monitor(status); });
  std::shared_ptr<ClientStream> stream;
  std::shared_ptr<InFlight> flight;
  std::vector<Task> listeners;
  PendingData data;
  std::vector<Pending> pending;
  bool status_open = true;
  // Streams given up while they still owed confirmations: half closed, so that the compactor
  // answers what it has and then ends them.
  struct Retiring {
    std::shared_ptr<ClientStream> stream;
    std::shared_ptr<InFlight> flight;
    MonoTime since;
  };
  std::vector<Retiring> retiring;
  // Requests a stream carried unconfirmed go first on the next stream.
  auto take_back = [&](InFlight& f) {
    std::vector<Pending> back = f.TakeBack();
    if (back.empty()) return;
    logger_.Debug("compact-client: %d requests were not confirmed on the dropped stream, send them again",
                  back.size());
    pending.insert(pending.begin(), std::make_move_iterator(back.begin()),
                   std::make_move_iterator(back.end()));
  };
  // The stream is broken: what it carried unconfirmed goes again.
  auto drop_stream = [&] {
    if (stream) stream->Cancel();
    stream.reset();
    if (flight) take_back(*flight);
    flight.reset();
  };
  // The stream is replaced (the connection is rotated or reported down): the compactor may
  // still confirm what it carried, for as long as the stop would wait.
  auto retire_stream = [&] {
    if (!stream) return;
    if (flight->Settled()) return drop_stream();
    stream->CloseSend();
    retiring.push_back(Retiring{std::move(stream), std::move(flight), clock_.MonotonicNow()});
    stream.reset();
    flight.reset();
  };
  auto end_retired = [&](bool all) {
    for (auto it = retiring.begin(); it != retiring.end();) {
      if (!all && !it->flight->Settled() &&
          clock_.MonotonicNow() - it->since <= cfg_.stopConfirmWait) {
        ++it;
        continue;
      }
      it->stream->Cancel();
      take_back(*it->flight);
      it = retiring.erase(it);
    }
  };
  for (;;) {
    std::optional<WallTime> tick;
    std::optional<bool> st;
    std::optional<std::shared_ptr<SourceData>> src;
    std::vector<SelectCase> cases{RecvCase((*ticker)->C(), tick), RecvCase(src_data_ch_, src)};
    if (status_open) cases.push_back(RecvCase(status, st));
    const int which = Select(cases);
    auto take = [&](SourceData& rec) {
      logger_.Trace("compact-client: Received data: destination: %s, dest_path: %s, size: %d",
                    rec.destination_name, rec.destination_path, rec.size);
      data[rec.destination_name][rec.destination_path].Add(rec);
    };
    if (which == 0) {
      // Records that were waiting when the tick came join this cycle, as they would have had
      // the loop taken them first (a tick that waited while requests went out meets a full
      // queue); the queue's capacity bounds them, so ticks are never held off.
      for (size_t i = 0; i < kSourceQueueCapacity; ++i) {
        auto waiting = src_data_ch_.TryReceive();
        if (!waiting) break;
        take(**waiting);
      }
      if (flight && flight->Ended()) {
        logger_.Trace("compact-client: upload stream ended, drop it");
        drop_stream();
      }
      end_retired(false);
      auto sent = CreateAndSend(stream.get(), flight.get(), data, pending);
      num_pending_reqs_ = static_cast<int32_t>(pending.size());
      if (!sent && stream) {
        logger_.Trace("compact-client: cancel upload client on err: %v", sent.error());
        drop_stream();
      }
    } else if (which == 1) {
      if (!src) break;
      take(**src);
    } else {
      if (!st) {
        status_open = false;
        continue;
      }
      connected_ = *st;
      if (!*st && stream) {
        logger_.Trace("compact-client: connection down, cancel upload client");
        retire_stream();
      } else if (*st && !stream) {
        logger_.Trace("compact-client: connection up, create upload client");
        std::shared_ptr<Connection> conn;
        {
          std::lock_guard lock(conn_mu_);
          conn = conn_;
        }
        auto created = cfg_.ops.create_stream(conn);
        if (!created) {
          logger_.Error("compact-client: Failed to create CompactService_UploadClient, err: %v",
                        created.error());
        } else {
          stream = std::move(*created);
          flight = std::make_shared<InFlight>();
          stream_records_sent_ = 0;
          listeners.push_back(runtime::StartTask(logger_, "compactor-client-listener",
                                                 [this, s = stream, f = flight] { Listen(s, f); }));
        }
      }
    }
  }
  logger_.Debug("compact-client: run() is stopping");
  auto sent = CreateAndSend(stream.get(), flight.get(), data, pending);
  if (!pending.empty()) {
    logger_.Trace("compact-client: failed to send %d requests to server before stopping, err: %v",
                  pending.size(), sent ? std::string("<nil>") : sent.error().message());
  }
  (*ticker)->Stop();
  // The compactor answers what it still owes once it has seen the end of a stream.
  retire_stream();
  const auto until = std::chrono::steady_clock::now() + cfg_.stopConfirmWait;
  for (Retiring& r : retiring) {
    const auto left = std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now());
    if (!r.flight->WaitSettled(std::max(left, Duration::zero()))) {
      logger_.Warn("compact-client: requests were not confirmed before stopping");
    }
  }
  // What is still unconfirmed or unsent is given up with the requests.
  end_retired(true);
  pending.clear();
  while (status.Receive(Context())) {
  }
  monitor.Join();
  for (Task& l : listeners) l.Join();
  logger_.Debug("compact-client: run() stopped");
}

void CompactClient::Monitor(Channel<bool>& status) {
  ConnState last = ConnState::kIdle;
  bool announced = false;
  bool is_down = false;
  MonoTime down_since{};
  MonoTime next_rotation = clock_.MonotonicNow() + cfg_.connRotateInterval;
  auto hand = [&](bool up) { (void)status.Send(Context(), up); };
  auto emit = [this](bool up) {
    if (cfg_.eventMgr) {
      cfg_.eventMgr->Emit(model::EventData{std::string(model::kCompactClientStatusChangedEvent), "",
                                           model::Payload(up), false, false});
    }
  };
  std::mt19937 rng{std::random_device{}()};
  while (running_.load()) {
    if (clock_.MonotonicNow() > next_rotation) {
      logger_.Debug("compact-client: rotate connection");
      auto fresh = cfg_.ops.open(cfg_.serverAddr);
      if (!fresh) {
        logger_.Error("compact-client: Failed to open connection to %s for connection rotation, err: %v",
                      cfg_.serverAddr, fresh.error());
      } else {
        hand(false);
        std::shared_ptr<Connection> old;
        {
          std::lock_guard lock(conn_mu_);
          old = std::exchange(conn_, *fresh);
        }
        hand(true);
        cfg_.ops.close(old);
        logger_.Debug("compact-client: connection to %s rotated, next rotation time: %v",
                      cfg_.serverAddr, codec::FormatTime(clock_.Now() + cfg_.connRotateInterval));
      }
      next_rotation = clock_.MonotonicNow() + cfg_.connRotateInterval;
    }
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(conn_mu_);
      conn = conn_;
    }
    // The stop ends the wait: the monitor then leaves at once.
    auto [changed, state] = cfg_.ops.read_state(conn, last, stop_ctx_);
    if (!running_.load()) break;
    if (changed) {
      logger_.Trace("compact-client: connection state changed: %s -> %s", ConnStateName(last),
                    ConnStateName(state));
    } else {
      logger_.Trace("compact-client: connection state didn't change: %s", ConnStateName(last));
      state = last;
    }
    switch (state) {
      case ConnState::kIdle:
      case ConnState::kShutdown:
        logger_.Trace("compact-client: Connection to compact server is in state %s. Retry connecting to %s",
                      ConnStateName(state), cfg_.serverAddr);
        hand(false);
        cfg_.ops.connect(conn);
        break;
      case ConnState::kConnecting:
      case ConnState::kTransientFailure:
        logger_.Trace("compact-client: Connection to compact server is in state %s. Wait",
                      ConnStateName(state));
        break;
      case ConnState::kReady:
        logger_.Trace("compact-client: Connection to compact server is in state %s",
                      ConnStateName(state));
        hand(true);
        break;
    }
    if (state == ConnState::kReady) {
      if (announced) {
        const int32_t left = num_pending_reqs_.load();
        if (left <= 0) {
          const auto delay = std::chrono::seconds(std::uniform_int_distribution<int>(0, 9)(rng));
          logger_.Debug("compact-client: server communication is up, delay %v before reactivating compaction",
                        FormatDuration(delay));
          if (delay.count() == 0) {
            emit(true);
          } else {
            auto self = shared_from_this();
            (void)clock_.AfterFunc(delay, [self, emit] { emit(true); });
          }
          announced = false;
        } else {
          logger_.Debug("compact-client: server communication is up. Waiting for %d pending requests to clear to reactivate compaction",
                        left);
        }
      }
      is_down = false;
    } else {
      const bool resolved = cfg_.serviceResolved();
      const bool due = !resolved || (is_down && clock_.MonotonicNow() - down_since >
                                                   cfg_.maxDownTimeToDeclareOutage);
      if (due) {
        logger_.Debug("compact-client: notify server communication down, compactor_svc_resolved: %v",
                      resolved);
        emit(false);
        announced = true;
      } else if (!is_down) {
        is_down = true;
        down_since = clock_.MonotonicNow();
      }
    }
    last = state;
  }
  logger_.Debug("compact-client: monitorConnState() stopped");
  status.Close();
}

model::Health CompactClient::Health() {
  std::lock_guard lock(mu_);
  model::Health h;
  h.Status = std::string(connected_ ? kHealthOK : kHealthNOK);
  h.Metrics["component"] = "compactor";
  h.Metrics["request_rate"] = Value::Int64(req_rate_.Rate());
  h.Metrics["error_rate"] = Value::Int64(errors_.Rate());
  h.Metrics["last_error"] = errors_.LastError();
  h.Metrics["destinations"] = Joined(dest_info_);
  h.Metrics["records_sent"] = Value::Int64(records_sent_.load());
  h.Metrics["stream_records_sent"] = Value::Int64(stream_records_sent_.load());
  h.Metrics["records_confirmed"] = Value::Int64(records_confirmed_.load());
  return h;
}

}  // namespace fq::compaction::client
