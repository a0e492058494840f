/*
 * Reads Azure Event Hubs partitions over AMQP and hands their JSON events to an ingester, in one
 * of two modes chosen by the constructor. With partition IDs configured, it reads those partitions
 * and keeps each one's offset in a local file. Without them, it shares the hub's partitions with
 * other hosts through blob leases: a background task checkpoints and renews its leases in rounds,
 * then takes or steals partitions towards an even share. Receive callbacks and that task share the
 * lease table under leases_mu_. Setup errors are stored at construction and returned by Start;
 * Stop ends the readers before it writes the last checkpoints.
 */
#include "fq/ingest/cloud/eventhub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/codec/json.h"
#include "fq/ingest/runtime.h"
#include "fq/runtime/start_task.h"
#include "fq/stores/azure/blob/client.h"

namespace fq::ingest::cloud {
namespace {

namespace blob = stores::azure::blob;

// Owns a reference to the factory view, so the logger and clock that it hands out by reference
// last at least as long as this object does.
class RuntimeView final : public EventHubRuntime {
 public:
  explicit RuntimeView(std::shared_ptr<const ingest::FactoryView> rt) : rt_(std::move(rt)) {}
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return rt_->GetHealthManager();
  }
  runtime::Logger& Logger() const override { return rt_->Logger(); }
  Clock& GetClock() const override { return rt_->GetClock(); }

 private:
  std::shared_ptr<const ingest::FactoryView> rt_;
};

// Absent and null fields both give "", which callers treat as not set. A value that is not text
// comes back as its JSON, so true gives "true".
std::string TextAt(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  if (f == nullptr || f->IsNull()) return "";
  if (auto t = f->AsText()) return std::string(*t);
  auto json = codec::ToJson(*f);
  return json ? *json : "";
}

// A file name part: anything but letters, digits, "-" and "." becomes "_".
std::string Safe(std::string_view s) {
  // Works byte by byte, so each byte of a multi-byte character turns into its own "_". For example
  // "my hub/1" becomes "my_hub_1".
  std::string out(s);
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '_';
  }
  return out;
}

// The answers of a blob whose lease another host holds now.
bool LeaseLost(const Error& err) {
  const auto* storage = err.Find<blob::StorageError>();
  return storage != nullptr && (storage->status == 409 || storage->status == 412);
}

// Narrower than LeaseLost: 409 is the answer when a lease is already held, so Balance uses it to
// pass quietly over a partition lost in a race. Any other failure to take one is logged.
bool LeasedByAnother(const Error& err) {
  const auto* storage = err.Find<blob::StorageError>();
  return storage != nullptr && storage->status == 409;
}

constexpr std::string_view kOwnerMetadata = "owner";

}  // namespace

// Decides one round from the counts alone. This host counts even with no lease, so hosts is at
// least 1 and the divisions are defined. With 8 partitions, mine 2, free 3 and one other host
// holding 3, both shares are 4 and two free ones are taken. Stealing waits until nothing is free.
LeasePlan PlanLeases(size_t partitions, size_t mine, size_t free,
                     const std::map<std::string, size_t>& others) {
  size_t hosts = 1;
  for (const auto& [owner, n] : others) hosts += n > 0 ? 1 : 0;
  const size_t floor_share = partitions / hosts;
  const size_t ceil_share = floor_share + (partitions % hosts != 0 ? 1 : 0);
  LeasePlan plan;
  // The comparison comes before the subtraction because the counts are unsigned: a host above its
  // share would otherwise wrap round to a huge number.
  plan.take_free = std::min(free, ceil_share > mine ? ceil_share - mine : 0);
  if (free > 0) return plan;
  // The busiest host, the first by name among equals, so that hosts agree on it.
  std::string busiest;
  size_t most = 0;
  for (const auto& [owner, n] : others) {
    if (n > most) {
      most = n;
      busiest = owner;
    }
  }
  // Steals only where it narrows a gap, so hosts settle. With 5 partitions and two hosts the
  // shares are 2 and 3: at 0 against 5 this host steals, while at 2 against 3 neither test holds
  // and the leases stay put. The second test covers a host at the lower share facing one above the
  // upper share, such as 2 against 4 among 7 partitions and three hosts.
  if ((mine < floor_share && most > floor_share) || (mine < ceil_share && most > ceil_share)) {
    plan.steal_from = busiest;
  }
  return plan;
}

std::shared_ptr<const EventHubRuntime> EventHubRuntimeFrom(
    std::shared_ptr<const ingest::FactoryView> rt) {
  return std::make_shared<RuntimeView>(std::move(rt));
}

// Makes the checkpoint folder if needed and binds the file name prefix. An empty dir skips the
// creation loop and fails the directory check below.
Result<OffsetFiles> OffsetFiles::Open(const std::string& dir, std::string prefix) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // Each folder made here is 0750 (before the process's mask).
  std::vector<std::filesystem::path> missing;
  // Walks up to the nearest folder that exists, collecting the missing ones deepest first. With
  // only /a present, /a/b/c gives /a/b/c then /a/b. The check against the parent ends the walk at
  // the root, which is its own parent.
  for (auto at = p; !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  // Runs in reverse so that a parent exists before its child. EEXIST is accepted because another
  // process may have made the folder meanwhile, and because a trailing slash lists the same folder
  // twice.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0750) != 0 && errno != EEXIST) {
      return Errorf("failed to create eventhub file persister for directory %q, err: %v", dir,
                    Error(std::strerror(errno)));
    }
  }
  // Catches what the loop lets through: a path that exists but is a regular file.
  if (!std::filesystem::is_directory(p, ec)) {
    return Errorf("failed to create eventhub file persister for directory %q, err: %v", dir,
                  Error("not a directory"));
  }
  OffsetFiles f;
  f.dir_ = dir;
  f.prefix_ = std::move(prefix);
  return f;
}

std::string OffsetFiles::PathOf(const std::string& partition) const {
  return (std::filesystem::path(dir_) / (prefix_ + Safe(partition))).string();
}

// Never fails: a missing file, broken JSON or an empty offset all give "-1", the Event Hubs marker
// for the start of a partition. Losing a file therefore means reading the partition again from its
// beginning.
std::string OffsetFiles::Read(const std::string& partition) const {
  std::ifstream in(PathOf(partition), std::ios::binary);
  if (!in) return "-1";
  std::ostringstream s;
  s << in.rdbuf();
  auto v = codec::ParseJson(s.str());
  if (!v || !v->IsMap()) return "-1";
  std::string offset = TextAt(*v, "offset");
  return offset.empty() ? "-1" : offset;
}

Result<void> OffsetFiles::Write(const std::string& partition, const std::string& offset,
                                int64_t sequence) const {
  auto json = codec::ToJson(Value(ValueMap{{"offset", Value(offset)},
                                           {"sequence", Value::Int64(sequence)}}));
  if (!json) return std::unexpected(json.error());
  const std::string path = PathOf(partition);
  // The temporary file sits in the same folder as the final one, since rename replaces a file
  // atomically only within one file system.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Errorf("eventhub offset %q: %s", tmp, std::strerror(errno));
  const char* data = json->data();
  size_t left = json->size();
  // write may accept only part of the data, so the loop moves on by what was taken until nothing
  // is left. An interrupted call is simply repeated.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errorf("eventhub offset %q: %s", tmp, std::strerror(e));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, 0640);
  // Renamed over the old one: a reader sees the previous offset or this one, never a part.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Errorf("eventhub offset %q: %s", tmp, std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("eventhub offset %q: %s", path, std::strerror(e));
  }
  return Ok();
}

// Accepts only a JSON object. The body is carried unchanged in Data, and the fields are extracts
// beside it, empty where the event lacks them.
Result<model::Message> EventMessage(std::string_view body, const std::string& id, Clock& clock) {
  auto v = codec::ParseJson(body);
  if (!v) return std::unexpected(v.error());
  if (!v->IsMap()) return Errorf("the event body is not a JSON object");
  // The first non-empty ID wins. An event with neither property gets a fresh KSUID, so
  // invocation_id is not left blank, but reading the same event again gives it a different one.
  std::string invocation = TextAt(*v, "InvocationId");
  if (invocation.empty()) invocation = TextAt(*v, "MS_FunctionInvocationId");
  if (invocation.empty()) invocation = KSUID(clock);
  model::Message m;
  m.ID = id;
  m.Data.assign(body.begin(), body.end());
  m.Fields = {{"timestamp", TextAt(*v, "@t")},
              {"message", TextAt(*v, "@mt")},
              {"source_context", TextAt(*v, "SourceContext")},
              {"invocation_id", invocation}};
  return m;
}

// Cannot return an error, so the Init methods leave theirs in init_error_. The owner ID is a new
// UUID for each tailer: after a restart the process counts as a different host and does not
// recognise its earlier leases as its own.
EventHubTailer::EventHubTailer(std::shared_ptr<const EventHubRuntime> runtime,
                               std::shared_ptr<model::Ingester> ingester,
                               const model::SourceDef& source, EventHubSettings settings)
    : runtime_(std::move(runtime)),
      ingester_(std::move(ingester)),
      def_(source),
      settings_(std::move(settings)),
      logger_(runtime_->Logger()),
      health_(runtime_->GetHealthManager()),
      name_(Sprintf("%s-tailer", source.Name())),
      group_name_(source.GroupName()),
      consumer_group_(source.ConsumerGroup.empty() ? std::string(kDefaultConsumerGroup)
                                                   : source.ConsumerGroup),
      hub_details_(model::ParseEventHubConnStr(source.ConnectionString)),
      owner_(UUID()) {
  if (!def_.PartitionIDs.empty()) {
    InitPartitions();
  } else {
    InitHost();
  }
}

// Stop returns at once if the tailer is not running, so destroying one that was never started or
// was already stopped does nothing more.
EventHubTailer::~EventHubTailer() { (void)Stop(Background()); }

// Names the hub in logs and errors by endpoint and entity path alone, leaving the rest of the
// connection string out.
std::string EventHubTailer::HubText() const {
  return Sprintf("{Endpoint:%s EntityPath:%s}", hub_details_.Endpoint, hub_details_.EntityPath);
}

// Prepares the mode with fixed partitions. Host, hub and consumer group go into the file prefix,
// which lets several sources share one checkpoint folder. The folder is opened first, so its error
// is the one reported when the connection string is bad too.
void EventHubTailer::InitPartitions() {
  auto parts = eventhub::ParseConnectionString(def_.ConnectionString);
  auto files = OffsetFiles::Open(
      def_.CheckpointDirectory,
      parts ? Sprintf("%s_%s_%s_", Safe(parts->host), Safe(parts->hub), Safe(consumer_group_))
            : std::string());
  if (!files) {
    init_error_ = files.error();
    return;
  }
  offsets_ = std::move(*files);
  if (!parts) {
    init_error_ = Errorf("failed to create eventhub client, hub: %s, err: %v", HubText(),
                         parts.error());
    return;
  }
  parts_ = std::move(*parts);
}

// Prepares the mode with shared leases. blob_ and parts_ are set only after every check has
// passed; Stop later uses blob_ to tell whether there are leases to give back.
void EventHubTailer::InitHost() {
  auto parts = eventhub::ParseConnectionString(def_.ConnectionString);
  if (!parts) {
    init_error_ = parts.error();
    return;
  }
  std::vector<blob::Option> options{blob::WithClock(runtime_->GetClock())};
  if (!settings_.blob_endpoint.empty()) options.push_back(blob::WithEndpoint(settings_.blob_endpoint));
  auto client = blob::Client::NewClient(def_.StorageAccountName, def_.StorageAccountKey, options);
  if (!client) {
    init_error_ = Errorf("failed to create shared key credential for azure storage account, err: %v",
                         client.error());
    return;
  }
  if (def_.StorageContainerName.empty()) {
    init_error_ = Errorf("failed to create eventhub storage leasercheckpointer, err: %v",
                         Error("the storage container name is empty"));
    return;
  }
  blob_ = std::move(*client);
  parts_ = std::move(*parts);
}

// Requires parts_, which holds once init_error_ is empty. The clock and logger are passed as plain
// pointers, so the client must be closed before this tailer and its runtime go away.
eventhub::ClientConfig EventHubTailer::ClientConfigOf() const {
  eventhub::ClientConfig c;
  c.parts = *parts_;
  c.clock = &runtime_->GetClock();
  c.logger = &logger_;
  c.token_ttl = settings_.token_ttl;
  c.renew_before = settings_.renew_before;
  c.renew_check = settings_.renew_check;
  c.timeout = settings_.step_timeout;
  c.idle_timeout = settings_.idle_timeout;
  return c;
}

// Called from the receive callbacks of both modes. Messages all carry the source's group name as
// their ID. A refused event is counted and logged, and its error goes back to the receiver, while
// the callers still move the offset past it.
Result<void> EventHubTailer::Handle(const eventhub::Event& e) {
  if (logger_.TraceOn()) logger_.Trace("Got event: %s", e.body);
  auto msg = EventMessage(e.body, group_name_, runtime_->GetClock());
  if (!msg) {
    refused_.fetch_add(1);
    logger_.Error("%s refused an event that is not JSON (offset %s), err: %v", name_, e.offset,
                  msg.error());
    return std::unexpected(msg.error());
  }
  ingester_->Ingest(*msg);
  return Ok();
}

// Reads exactly the listed partitions, with no coordination between hosts. If one fails to start,
// the receivers already running are left to Start, which closes the client.
Result<void> EventHubTailer::StartPartitions() {
  auto client = eventhub::AmqpClient::Connect(ClientConfigOf());
  if (!client) {
    return Errorf("failed to create eventhub client, hub: %s, err: %v", HubText(), client.error());
  }
  client_ = std::move(*client);
  for (const auto& partition : def_.PartitionIDs) {
    const std::string offset = offsets_->Read(partition);
    // The offset is written after the event was handed to the ingester. A crash between the two
    // steps makes the event arrive again after a restart instead of being skipped.
    auto started = client_->Receive(
        consumer_group_, partition, offset, [this, partition](const eventhub::Event& e) {
          auto handled = Handle(e);
          // A refused event is passed over too: it would be refused again.
          if (auto w = offsets_->Write(partition, e.offset, e.sequence); !w) {
            logger_.Error("%s failed to write the offset of partition %s, err: %v", name_,
                          partition, w.error());
          }
          return handled;
        });
    if (!started) {
      return Errorf("failed to start receiving from partition %v, hub: %s, err: %v", partition,
                    HubText(), started.error());
    }
    logger_.Debug("Started eventhub receive handler for partition %s, hub: %s", partition,
                  HubText());
  }
  return Ok();
}

// Gives for example "hub/group/3". Balance lists by the same "hub/group/" prefix and cuts it off
// to get the partition back, so the two formats must change together.
std::string EventHubTailer::BlobKey(const std::string& partition) const {
  return Sprintf("%s/%s/%s", parts_->hub, consumer_group_, partition);
}

std::string EventHubTailer::CheckpointJSON(const std::string& partition, const Lease& l) const {
  auto json = codec::ToJson(Value(ValueMap{{"partitionID", Value(partition)},
                                           {"owner", Value(owner_)},
                                           {"offset", Value(l.offset)},
                                           {"sequenceNumber", Value::Int64(l.sequence)}}));
  return json ? *json : "{}";
}

// Passes the lease ID, so the store refuses the write once another host holds the lease. The owner
// is also written as metadata because Balance learns it from the listing, without downloading each
// blob.
Result<void> EventHubTailer::WriteLease(const Context& ctx, const std::string& partition,
                                        const Lease& l) {
  return blob_->Put(ctx, def_.StorageContainerName, BlobKey(partition),
                    CheckpointJSON(partition, l), l.lease_id,
                    {{std::string(kOwnerMetadata), owner_}});
}

// Once the entry is gone, later rounds and Stop neither checkpoint nor release this partition.
void EventHubTailer::LoseLease(const std::string& partition) {
  // Another host holds it now: this one stops reading it, so that only one reads it on.
  client_->StopReceiving(partition);
  std::lock_guard lock(leases_mu_);
  leases_.erase(partition);
}

// Takes one partition: makes sure its blob exists, leases it, names this host as owner, then
// starts reading at the stored offset. A failure after the lease was acquired releases it again,
// so other hosts need not wait for it to expire.
Result<void> EventHubTailer::TakePartition(const Context& ctx, const std::string& partition) {
  const std::string key = BlobKey(partition);
  auto content = blob_->Download(ctx, def_.StorageContainerName, key);
  if (!content) {
    const auto* storage = content.error().Find<blob::StorageError>();
    // Only 404 means that the partition has no blob yet. One is created with "{}" because a lease
    // can be taken only on a blob that exists.
    if (storage == nullptr || storage->status != 404) return std::unexpected(content.error());
    if (auto made = blob_->Put(ctx, def_.StorageContainerName, key, "{}"); !made) {
      return std::unexpected(made.error());
    }
    content = std::string("{}");
  }
  auto lease = blob_->AcquireLease(ctx, def_.StorageContainerName, key, settings_.lease_duration);
  if (!lease) return std::unexpected(lease.error());
  Lease l;
  l.lease_id = *lease;
  // Used when the blob holds no offset: a new "{}" blob starts the partition from its beginning.
  l.offset = "-1";
  if (auto v = codec::ParseJson(*content, {.keep_integers = true}); v && v->IsMap()) {
    if (std::string o = TextAt(*v, "offset"); !o.empty()) l.offset = o;
    if (const Value* s = v->Find("sequenceNumber"); s != nullptr) {
      if (auto i = s->WidenSigned()) l.sequence = *i;
    }
  }
  // Marks the starting offset as already saved, so LeaseRound writes no checkpoint until an event
  // has moved it.
  l.written = l.offset;
  // The other hosts learn from the blob who holds it.
  if (auto named = WriteLease(ctx, partition, l); !named) {
    (void)blob_->ReleaseLease(ctx, def_.StorageContainerName, key, *lease);
    return std::unexpected(named.error());
  }
  const std::string from = l.offset;
  {
    // The entry must be in place before Receive starts. The callback records progress only for
    // partitions it finds here, so progress from early events would otherwise be dropped.
    std::lock_guard lock(leases_mu_);
    leases_[partition] = l;
  }
  auto started = client_->Receive(
      consumer_group_, partition, from, [this, partition](const eventhub::Event& e) {
        auto handled = Handle(e);
        std::lock_guard lock(leases_mu_);
        // A callback may still run after LoseLease or Stop removed the entry. Looking it up,
        // instead of using operator[], keeps it from bringing a lease back. Offsets stay in memory
        // here; after a crash the next holder reads again from the last checkpoint.
        if (auto it = leases_.find(partition); it != leases_.end()) {
          it->second.offset = e.offset;
          it->second.sequence = e.sequence;
        }
        return handled;
      });
  if (!started) {
    {
      std::lock_guard lock(leases_mu_);
      leases_.erase(partition);
    }
    (void)blob_->ReleaseLease(ctx, def_.StorageContainerName, key, *lease);
    return Errorf("failed to start receiving from partition %v, hub: %s, err: %v", partition,
                  HubText(), started.error());
  }
  logger_.Debug("%s leased partition %s of eventhub %s from offset %s", name_, partition,
                HubText(), from);
  return Ok();
}

// One pass over the held leases, then a rebalance. It works on a copy, which keeps leases_mu_ free
// during network calls so callbacks are not held up, and lets LoseLease erase entries while the
// loop runs.
void EventHubTailer::LeaseRound(const Context& ctx) {
  std::map<std::string, Lease> held;
  {
    std::lock_guard lock(leases_mu_);
    held = leases_;
  }
  for (auto& [partition, l] : held) {
    if (l.offset != l.written) {
      if (auto w = WriteLease(ctx, partition, l); !w) {
        logger_.Error("%s failed to checkpoint partition %s, err: %v", name_, partition, w.error());
        if (LeaseLost(w.error())) {
          LoseLease(partition);
          continue;
        }
      } else {
        // Records the offset that was written, not the newest one. If "500" was saved while a
        // callback moved on to "520", written becomes "500" and the next round still sees a
        // difference. After a failed write it keeps its old value, so the next round tries again.
        std::lock_guard lock(leases_mu_);
        if (auto it = leases_.find(partition); it != leases_.end()) it->second.written = l.offset;
      }
    }
    // Renewed even when there was nothing to checkpoint, because a quiet partition's lease would
    // expire as well. Only an answer that the lease is lost gives the partition up; other errors
    // leave it to the next round.
    if (auto r = blob_->RenewLease(ctx, def_.StorageContainerName, BlobKey(partition), l.lease_id);
        !r) {
      logger_.Error("%s failed to renew the lease of partition %s, err: %v", name_, partition,
                    r.error());
      if (LeaseLost(r.error())) LoseLease(partition);
    }
  }
  if (!ctx.IsDone()) Balance(ctx);
}

// Compares the leases in the store with this host's own and acts on PlanLeases. A partition
// without a blob is not in the listing and so counts as free.
void EventHubTailer::Balance(const Context& ctx) {
  const std::string prefix = Sprintf("%s/%s/", parts_->hub, consumer_group_);
  auto blobs = blob_->List(ctx, def_.StorageContainerName, prefix);
  if (!blobs) {
    logger_.Error("%s failed to list the leases of eventhub %s, err: %v", name_, HubText(),
                  blobs.error());
    return;
  }
  // Partition -> the host that holds its lease ("" while its holder has not named itself).
  std::map<std::string, std::string> leased;
  for (const auto& b : *blobs) {
    // Owner metadata stays on a blob after its lease is released or expires, so the lease state
    // decides, and the name is read only while a lease is in force.
    if (b.lease_state != "leased" && b.lease_state != "breaking") continue;
    auto owner = b.metadata.find(std::string(kOwnerMetadata));
    leased[b.name.substr(prefix.size())] = owner != b.metadata.end() ? owner->second : "";
  }
  std::vector<std::string> free;
  std::map<std::string, std::vector<std::string>> others;
  size_t mine = 0;
  for (const auto& partition : hub_partitions_) {
    if (Owns(partition)) {
      ++mine;
      continue;
    }
    // A leased partition without a named owner, or one still naming this host though it is not in
    // leases_, is neither free nor counted for another host. It is left alone this round.
    auto it = leased.find(partition);
    if (it == leased.end()) {
      free.push_back(partition);
    } else if (!it->second.empty() && it->second != owner_) {
      others[it->second].push_back(partition);
    }
  }
  std::map<std::string, size_t> counts;
  for (const auto& [owner, partitions] : others) counts[owner] = partitions.size();
  const LeasePlan plan = PlanLeases(hub_partitions_.size(), mine, free.size(), counts);
  size_t taken = 0;
  for (const auto& partition : free) {
    // Only successes count towards the limit, so losing one partition to another host moves on to
    // the next free one.
    if (taken == plan.take_free || ctx.IsDone()) break;
    if (auto got = TakePartition(ctx, partition); got) {
      ++taken;
    } else if (!LeasedByAnother(got.error())) {  // leased by another host meanwhile: passed over
      logger_.Error("%s failed to take partition %s, err: %v", name_, partition, got.error());
    }
  }
  // At most one partition is stolen per round, which lets the other hosts see the change before
  // more moves. When steal_from is set, that host holds at least one partition, so the list below
  // is not empty.
  if (plan.steal_from.empty() || ctx.IsDone()) return;
  // A lease of the busiest host, picked at random so that two hosts taking over at once rarely
  // pick the same one.
  const auto& candidates = others[plan.steal_from];
  const std::string& partition = candidates[rand_() % candidates.size()];
  if (auto broken = blob_->BreakLease(ctx, def_.StorageContainerName, BlobKey(partition));
      !broken) {
    logger_.Error("%s failed to take over partition %s, err: %v", name_, partition,
                  broken.error());
    return;
  }
  // After the break any host may acquire the lease, so a 409 here means that another one was
  // quicker, and is not logged.
  if (auto got = TakePartition(ctx, partition); !got) {
    if (!LeasedByAnother(got.error())) {
      logger_.Error("%s failed to take over partition %s, err: %v", name_, partition, got.error());
    }
    return;
  }
  logger_.Info("%s took over partition %s of eventhub %s from host %s", name_, partition,
               HubText(), plan.steal_from);
}

// Starts the lease task last, since its first round runs at once and needs the client, the
// partition list and the container.
Result<void> EventHubTailer::StartHost() {
  auto client = eventhub::AmqpClient::Connect(ClientConfigOf());
  if (!client) return Errorf("failed to create event processor host, err: %v", client.error());
  client_ = std::move(*client);
  auto ids = client_->PartitionIDs();
  if (!ids) return Errorf("failed to start eph processor, err: %v", ids.error());
  // Read once per start: partitions added to the hub later are not balanced until the tailer
  // starts again.
  hub_partitions_ = std::move(*ids);
  auto [ctx, cancel] = WithTimeout(Background(runtime_->GetClock()), settings_.step_timeout);
  if (auto made = blob_->EnsureContainer(ctx, def_.StorageContainerName); !made) {
    cancel();
    return Errorf("failed to create eventhub storage leasercheckpointer, err: %v", made.error());
  }
  cancel();
  logger_.Debug("Registered handler with id %q to event hub processor", owner_);
  auto [run_ctx, run_cancel] = WithCancel(Background(runtime_->GetClock()));
  cancel_ = run_cancel;
  task_ = runtime::StartTask(logger_, name_, [this, ctx = run_ctx] {
    while (!ctx.IsDone()) {
      LeaseRound(ctx);
      lease_rounds_.fetch_add(1);
      // Leases are renewed once per round, so lease_interval must stay well below lease_duration
      // or they expire between rounds. Cancelling the context ends the sleep early.
      if (!runtime_->GetClock().Sleep(ctx, settings_.lease_interval)) break;
    }
  });
  return Ok();
}

// A second call while running returns Ok and does nothing. A stored setup error is returned on
// every attempt, before any connection is made.
Result<void> EventHubTailer::Start(const Context&) {
  std::lock_guard lock(mu_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  if (init_error_) {
    running_ = false;
    return *init_error_;
  }
  auto started = def_.PartitionIDs.empty() ? StartHost() : StartPartitions();
  if (!started) {
    // Nothing stays open after a failed start.
    if (cancel_) cancel_();
    // The task is joined before the client is closed and reset because its rounds use client_.
    if (task_.joinable()) task_.Join();
    if (client_) (void)client_->Close();
    client_.reset();
    running_ = false;
    return started;
  }
  // shared_from_this requires the tailer to be held by a shared_ptr, as NewEventHubTailer makes
  // it.
  if (health_) health_->Register(name_, shared_from_this());
  logger_.Info("Tailer %s started for eventhub: %s", name_, HubText());
  return Ok();
}

// Works through a fixed order: end the lease task, close the client, save and release the leases,
// then stop the ingester. The caller's context is not used; step_timeout bounds the lease step and
// the ingester step separately.
Result<void> EventHubTailer::Stop(const Context&) {
  std::lock_guard lock(mu_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  logger_.Info("Tailer %s is stopping", name_);
  if (cancel_) cancel_();
  // Joined first so that no round can take a new partition after the leases are given back.
  if (task_.joinable()) task_.Join();
  if (client_) {
    if (auto closed = client_->Close(); !closed) {
      logger_.Error("Failed to close event hub client, err: %v", closed.error());
    }
  }
  if (blob_) {
    // A fresh context, as the task's own was cancelled above. This one timeout covers all held
    // partitions together.
    auto [ctx, cancel] = WithTimeout(Background(runtime_->GetClock()), settings_.step_timeout);
    std::map<std::string, Lease> held;
    {
      std::lock_guard l(leases_mu_);
      held.swap(leases_);
    }
    for (auto& [partition, l] : held) {
      // Saves what arrived since the last round, before the release, because WriteLease needs the
      // lease to be still valid. The next holder then continues from here.
      if (l.offset != l.written) {
        if (auto w = WriteLease(ctx, partition, l); !w) {
          logger_.Error("%s failed to checkpoint partition %s, err: %v", name_, partition,
                        w.error());
        }
      }
      if (auto r = blob_->ReleaseLease(ctx, def_.StorageContainerName, BlobKey(partition),
                                       l.lease_id);
          !r) {
        logger_.Error("Failed to close event processor host, err: %v", r.error());
      }
    }
    cancel();
  }
  {
    // The ingester goes last, after the client that feeds it was closed.
    auto [ctx, cancel] = WithTimeout(Background(runtime_->GetClock()), settings_.step_timeout);
    if (auto stopped = ingester_->Stop(ctx); !stopped) {
      logger_.Error("%s failed stopping ingester: %v", name_, stopped.error());
    }
    cancel();
  }
  if (health_) health_->Deregister(name_);
  logger_.Info("Tailer %s stopped.", name_);
  return Ok();
}

fq::Health EventHubTailer::Health() { return LifecycleHealth("tailer", running_.load()); }

bool EventHubTailer::Owns(const std::string& partition) const {
  std::lock_guard lock(leases_mu_);
  return leases_.contains(partition);
}

// Listed in text order of the IDs, so "10" comes before "2".
std::vector<std::string> EventHubTailer::Owned() const {
  std::lock_guard lock(leases_mu_);
  std::vector<std::string> out;
  for (const auto& [p, l] : leases_) out.push_back(p);
  return out;
}

// Returns the tailer even when setup failed, with the error beside it, so a caller must check the
// second value. Starting such a tailer returns the same error.
std::pair<std::shared_ptr<EventHubTailer>, std::optional<Error>> NewEventHubTailer(
    std::shared_ptr<const EventHubRuntime> runtime, std::shared_ptr<model::Ingester> ingester,
    const model::SourceDef& source, EventHubSettings settings) {
  auto t = std::make_shared<EventHubTailer>(std::move(runtime), std::move(ingester), source,
                                            std::move(settings));
  auto err = t->init_error();
  return {std::move(t), std::move(err)};
}

}  // namespace fq::ingest::cloud
