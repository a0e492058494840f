/*
 * Stages uploads as files on disk, feeds their rows to archive pairs and deletes a file once no
 * prefix holds it. SaveEntry writes a partial file and renames it, GetEntries lists the staged
 * names that are not yet waiting, ProcessEntry decodes one and records the prefixes its rows went
 * to, and ProcessEvent strikes off flushed prefixes. Start must come first, since SaveEntry and
 * GetEntries refuse to run without it. The folder walk mutex keeps listings and uploads apart,
 * while files_mu_ guards the maps of prefixes and decode failures. The free functions read the
 * settings, make the folder and measure the volume.
 */
#include "fq/archive/archiver/persistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "fq/base/data_size.h"
#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/multierr.h"
#include "fq/base/number_text.h"

namespace fq::archive::archiver {
namespace {

namespace fs = std::filesystem;

class StatvfsStats final : public DiskStats {
 public:
  Result<DiskUsage> CurrentDiskStats(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return Error(std::strerror(errno));
    DiskUsage u;
    // statvfs counts blocks in units of f_frsize. The cast comes before the product so that it is
    // computed in 64 bits: 2,000,000 blocks of 4096 bytes are 8,192,000,000, which would not fit
    // in 32. f_bavail leaves out the blocks reserved for privileged processes, which f_bfree
    // includes.
    u.available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    u.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    u.free = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
    return u;
  }
};

// The suffix constant has no leading dot, and the name must be longer than it: "x.parquet.snappy"
// is staged, while a bare "parquet.snappy" and "x.partial" are not.
bool IsStagedName(std::string_view name) {
  return name.size() > kStagedSuffix.size() && name.ends_with(kStagedSuffix);
}

}  // namespace

std::shared_ptr<DiskStats> StatvfsDiskStats() { return std::make_shared<StatvfsStats>(); }

Duration GetEntryCheckInterval(const runtime::Vars& vars, runtime::Logger& log) {
  const std::string text = vars.Get("FQ_ARCHIVER_ENTRY_CHECK_INTERVAL");
  // An unset variable takes the default silently; only a value that was given and cannot be used
  // is logged.
  if (text.empty()) return kDefaultEntryCheckInterval;
  auto d = ParseDuration(text);
  if (!d) {
    log.Warn(
        "FQ_ARCHIVER_ENTRY_CHECK_INTERVAL=%q is invalid due to err: %v. Default interval will be "
        "used: %v",
        text, d.error(), kDefaultEntryCheckInterval);
    return kDefaultEntryCheckInterval;
  }
  if (*d <= Duration::zero()) {
    log.Warn(
        "FQ_ARCHIVER_ENTRY_CHECK_INTERVAL=%q is not positive. Default interval will be used: %v",
        text, kDefaultEntryCheckInterval);
    return kDefaultEntryCheckInterval;
  }
  return *d;
}

// Each variable is judged on its own, so one bad value costs only its own setting and the call
// itself cannot fail.
Settings ReadSettings(const runtime::Vars& vars, runtime::Logger& log) {
  Settings s;
  if (auto base = vars.Get("FQ_ARCHIVER_DUMP_FOLDER"); !base.empty()) s.dump_folder = base;
  s.entry_check_interval = GetEntryCheckInterval(vars, log);
  if (auto text = vars.Get("FQ_ARCHIVER_READ_BATCH_SIZE"); !text.empty()) {
    const auto n = number::Atoi(text);
    if (!n) {
      log.Warn(
          "FQ_ARCHIVER_READ_BATCH_SIZE=%q is invalid due to err: %v. Default size will be used: "
          "1000",
          text, n.error());
    } else if (*n < 1) {
      log.Warn(
          "FQ_ARCHIVER_READ_BATCH_SIZE=%q is invalid due to err: %v. Default size will be used: "
          "1000",
          text, Error("a batch must hold at least one row"));
    } else {
      s.read_batch_size = *n;
    }
  }
  if (auto text = vars.Get("FQ_ARCHIVER_DISK_CONSUMPTION_SIZE_LIMIT"); !text.empty()) {
    auto size = ParseDataSize(text);
    // The sign is checked before the cast below, which would turn a negative size into an enormous
    // limit. A given size of 0 passes and means the same as no limit.
    if (!size || size->Bytes() < 0) {
      log.Warn(
          "FQ_ARCHIVER_DISK_CONSUMPTION_SIZE_LIMIT=%q is invalid due to err: %v. Default size will "
          "be used: 0 (which means only disk's remaining capacity will be used)",
          text, size ? Error("negative size") : size.error());
    } else {
      s.disk_consumption_size_limit = static_cast<uint64_t>(size->Bytes());
    }
  }
  return s;
}

Result<std::string> FetchDumpFolder(std::string_view base, std::string_view integration_name,
                                    runtime::Logger& log) {
  const std::string folder =
      (fs::path(base) / std::string(integration_name)).lexically_normal().string();
  std::error_code ec;
  if (!fs::exists(folder, ec) && !ec) {
    fs::path at;
    // Creates the path one component at a time: for "/a/b" it tries "/", "/a" and "/a/b". EEXIST
    // is the normal answer for parents already there, and also covers another process making the
    // same folder in between. Existing parents keep their mode; only folders made here get 0700.
    for (const auto& part : fs::path(folder)) {
      at /= part;
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
        return Errorf("failed to create path %q, err: %v", folder, std::strerror(errno));
      }
    }
  }
  log.Debug("Dump folder for %s is %s", integration_name, folder);
  return folder;
}

// name_ is formatted from cfg_, not from the moved-from parameter, which works because cfg_ is
// declared before name_ in the class. Absent shared parts are replaced by ones private to this
// layer, so a destination that shares its pairs must pass their mutex along with them. The decoder
// gets no default, yet ProcessEntry dereferences it.
DiskPersistenceLayer::DiskPersistenceLayer(const WriterView& rt, PersistenceConfig cfg)
    : rt_(rt),
      cfg_(std::move(cfg)),
      name_(Sprintf("%s-archiver-disk-persistence-layer", cfg_.integration_name)) {
  if (!cfg_.disk_stats) cfg_.disk_stats = StatvfsDiskStats();
  if (!cfg_.folder_walk_mu) cfg_.folder_walk_mu = std::make_shared<std::shared_mutex>();
  if (!cfg_.pairs) cfg_.pairs = std::make_shared<ArchivePairs>();
  if (!cfg_.pairs_mu) cfg_.pairs_mu = std::make_shared<std::mutex>();
}

// The layer must be owned by a shared_ptr, because Start calls shared_from_this. The private
// constructor leaves this function as the way to make one.
std::shared_ptr<DiskPersistenceLayer> NewDiskPersistenceLayer(const WriterView& rt,
                                                              PersistenceConfig cfg) {
  return std::shared_ptr<DiskPersistenceLayer>(new DiskPersistenceLayer(rt, std::move(cfg)));
}

std::string DiskPersistenceLayer::PathOf(std::string_view name) const {
  return (fs::path(cfg_.dump_folder) / std::string(name)).lexically_normal().string();
}

Result<void> DiskPersistenceLayer::Start(const Context&) {
  int32_t stopped = 0;
  // Only the change from 0 to 1 does the work; a second Start on a running layer returns success
  // without subscribing or registering again.
  if (!is_running_.compare_exchange_strong(stopped, 1)) return {};
  {
    std::lock_guard lock(*cfg_.pairs_mu);
    // The context comes from Background and not from the caller's argument, so the end of the
    // caller's context does not end the pairs' reporters; Stop does that through cancel_.
    std::tie(ctx_, cancel_) = WithCancel(Background(*rt_.clock));
  }
  if (rt_.event_manager) {
    auto sub = rt_.event_manager->Subscribe(model::kArchiveFileFlushedEvent, cfg_.integration_name,
                                            shared_from_this());
    if (!sub) {
      // Gives the flag back so that a later Start can try again instead of returning early as if
      // already running.
      is_running_.store(0);
      return Errorf("failed to subscribe for event type: %s, err: %v",
                    model::kArchiveFileFlushedEvent, sub.error());
    }
  }
  rt_.logger->Debug(
      "Disk persistence layer started with integrationName: %s, pathPrefixFormat: %s, "
      "maxBatchReadSize: %d, encoding: %s, compression: %s, isNativeCompression: %v, "
      "disableMetadataIngestion: %v",
      cfg_.integration_name, cfg_.path_prefix_format, cfg_.settings.read_batch_size,
      cfg_.archive.Encoding, cfg_.archive.Compression, cfg_.archive.UseNativeCompression,
      cfg_.archive.DisableMetadataIngestion);
  if (rt_.health_manager) {
    // The hook holds a weak pointer, so the registration does not keep the layer alive; once the
    // layer is gone it reports a default Health.
    std::weak_ptr<DiskPersistenceLayer> weak = shared_from_this();
    class Hook final : public model::Reporter {
     public:
      explicit Hook(std::weak_ptr<DiskPersistenceLayer> l) : l_(std::move(l)) {}
      model::Health Health() override {
        if (auto l = l_.lock()) return l->Health();
        return {};
      }

     private:
      std::weak_ptr<DiskPersistenceLayer> l_;
    };
    rt_.health_manager->Register(name_, std::make_shared<Hook>(weak));
  }
  return {};
}

Result<void> DiskPersistenceLayer::Stop(const Context&) {
  int32_t running = 1;
  // Mirrors Start: a layer that is not running has nothing to undo. file_prefixes_ is left as it
  // is, so files still waiting at this point are remembered if the same object is started again.
  if (!is_running_.compare_exchange_strong(running, 0)) return {};
  if (rt_.event_manager) {
    rt_.event_manager->Unsubscribe(model::kArchiveFileFlushedEvent, cfg_.integration_name, *this);
  }
  if (rt_.health_manager) rt_.health_manager->Deregister(name_);
  {
    std::lock_guard lock(*cfg_.pairs_mu);
    if (cancel_) cancel_();
  }
  return {};
}

Result<int64_t> DiskPersistenceLayer::SaveEntry(net::Body& body, uint64_t max_bytes) {
  if (is_running_.load() == 0) return Errorf("disk persistence layer: %s is not running", name_);
  // Held shared for the whole copy, so uploads run side by side while a listing waits for those in
  // progress to end.
  std::shared_lock walk(*cfg_.folder_walk_mu);
  const std::string uuid = UUID();
  const std::string partial = PathOf(Sprintf("%s.%s", uuid, kPartialSuffix));
  const std::string staged = PathOf(Sprintf("%s.%s", uuid, kStagedSuffix));
  const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    return Errorf(
        "failed to create file for saving content for disk persistence layer: %s and path: %s, "
        "err: %v",
        name_, partial, std::strerror(errno));
  }
  // For use only while fd is open: it closes the descriptor and deletes the partial file. Called
  // after the close below, it would close a number that may already belong to another file.
  auto fail = [&](Error e) -> Result<int64_t> {
    ::close(fd);
    std::error_code ec;
    fs::remove(partial, ec);
    return std::unexpected(std::move(e));
  };
  std::string buf(1 << 16, '\0');
  uint64_t written = 0;
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      return fail(
          Errorf("failed to copy stream to file stream for disk persistence layer: %s and path: "
                 "%s, err: %v",
                 name_, partial, n.error()));
    }
    if (*n == 0) break;
    // Checked before the chunk is written, so the file never grows past max_bytes, and an exact
    // fit passes. With 100,000 bytes of room, reads of 65,536 and 34,464 are accepted; one byte
    // more fails. The NoRoomError detail lets a caller tell this from an I/O failure.
    if (written + *n > max_bytes) {
      return fail(Errorf("the upload takes more than the %d bytes of room", max_bytes)
                      .WithDetail(std::make_shared<NoRoomError>()));
    }
    // write may take only part of the chunk, so off moves on by what was taken; an interrupted
    // call is simply repeated.
    for (size_t off = 0; off < *n;) {
      const ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        // The message is built before fail runs, so its close and remove cannot overwrite errno
        // first.
        return fail(
            Errorf("failed to copy stream to file stream for disk persistence layer: %s and path: "
                   "%s, err: %v",
                   name_, partial, std::strerror(errno)));
      }
      off += static_cast<size_t>(w);
    }
    written += *n;
  }
  if (::close(fd) != 0) {
    rt_.logger->Error(
        "Failed to close file handler for disk persistence layer: %s and path: %s, err: %v", name_,
        partial, std::strerror(errno));
  }
  // Only a complete copy is staged: a listing never offers a partial file.
  std::error_code ec;
  fs::rename(partial, staged, ec);
  if (ec) {
    fs::remove(partial, ec);
    return Errorf(
        "failed to copy stream to file stream for disk persistence layer: %s and path: %s, err: %v",
        name_, staged, ec.message());
  }
  return static_cast<int64_t>(written);
}

Result<std::vector<std::string>> DiskPersistenceLayer::GetEntries() {
  if (is_running_.load() == 0) return Errorf("disk persistence layer %s is not running", name_);
  std::vector<std::string> listed;
  {
    // Exclusive, but only for the walk: sorting and filtering happen after uploads may go on.
    std::unique_lock walk(*cfg_.folder_walk_mu);
    std::error_code ec;
    for (fs::directory_iterator it(cfg_.dump_folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // Skips subfolders, the quarantine among them, so files moved there are not offered again.
      if (it->is_directory(type_ec)) continue;
      listed.push_back(it->path().filename().string());
    }
    if (ec) {
      return Errorf("failed to read directory %q for HandleEntries, err: %v", cfg_.dump_folder,
                    ec.message());
    }
  }
  std::sort(listed.begin(), listed.end());
  rt_.logger->Debug("Discovered %d files under dump folder of disk persistence layer: %s",
                    listed.size(), name_);
  std::vector<std::string> out;
  for (auto& n : listed) {
    if (!IsStagedName(n)) continue;
    std::lock_guard lock(files_mu_);
    // A file with an entry here has had its rows handed on and only waits for flushes; offering it
    // again would archive the rows twice.
    if (!file_prefixes_.contains(n)) out.push_back(std::move(n));
  }
  rt_.logger->Debug("Discovered %d suitable files under dump folder of disk persistence layer: %s",
                    out.size(), name_);
  return out;
}

// Takes files_mu_ itself, so it must be called without that mutex held.
void DiskPersistenceLayer::Quarantine(const std::string& name) {
  const fs::path dir = fs::path(cfg_.dump_folder) / std::string(kQuarantineFolder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  // The rename decides the outcome: it overwrites ec, and a folder that could not be made shows up
  // as a failed move. On failure the decode count is kept, so the next failed decode tries the
  // move again.
  fs::rename(PathOf(name), dir / name, ec);
  if (ec) {
    rt_.logger->Error("Failed to move archive file %s to quarantine, err: %v", PathOf(name),
                      ec.message());
    return;
  }
  rt_.logger->Error("Moved archive file %s that cannot be decoded to %s", PathOf(name),
                    (dir / name).string());
  std::lock_guard lock(files_mu_);
  decode_failures_.erase(name);
}

void DiskPersistenceLayer::DecodeFailed(const std::string& name) {
  int n = 0;
  {
    std::lock_guard lock(files_mu_);
    n = ++decode_failures_[name];
  }
  // Runs after the lock is released, since Quarantine locks the same mutex. Failures one and two
  // leave the file for another try, and the third moves it; ">=" also covers later ones when an
  // earlier move failed.
  if (n >= kMaxDecodeFailures) Quarantine(name);
}

// Steps the layer's one decoder through Start, batches and Stop without a lock around the
// sequence, so two calls at once would interleave on it. Failing to hand on a row does not stop
// the reading; such errors are collected and returned at the end.
Result<void> DiskPersistenceLayer::ProcessEntry(const std::string& name) {
  const std::string path = PathOf(name);
  if (auto started = cfg_.decoder->Start(path); !started) {
    DecodeFailed(name);
    return Errorf("failed to start decoder for disk persistence layer: %s and path: %s, err: %v",
                  name_, path, started.error());
  }
  std::set<std::string> prefixes;
  multierr::Error errs;
  bool read_failed = false;
  while (cfg_.decoder->ShouldContinue()) {
    auto batch = cfg_.decoder->GetBatchEntries(cfg_.settings.read_batch_size);
    if (!batch) {
      // The reader does not move on after a failed batch: this file's reading ends here.
      errs.Append(Errorf("failed to get entries, err: %v", batch.error()));
      read_failed = true;
      break;
    }
    if (batch->empty()) break;
    for (const auto& row : *batch) {
      auto prefix = CreateOrUseArchivePair(ctx_, rt_, row, cfg_.path_prefix_fns,
                                           cfg_.path_prefix_format, *cfg_.pairs, *cfg_.pairs_mu,
                                           cfg_.integration_name, cfg_.archive, cfg_.pusher);
      if (!prefix) {
        errs.Append(Errorf("failed to establish/add payload to writer, err: %v", prefix.error()));
        // A placeholder for a row that no pair took. It keeps the set from being empty, so the
        // file is not deleted below as one without rows.
        prefixes.insert("");
      } else {
        prefixes.insert(*prefix);
      }
    }
  }
  if (auto stopped = cfg_.decoder->Stop(); !stopped) {
    rt_.logger->Error("Failed to stop decoder for disk persistence layer: %s and path: %s, err: %v",
                      name_, path, stopped.error());
  }
  if (read_failed) {
    if (prefixes.empty()) {
      DecodeFailed(name);
    } else {
      // Rows were handed on: reading the file again would archive them twice.
      Quarantine(name);
    }
    return errs.AsResult();
  }
  {
    std::lock_guard lock(files_mu_);
    // A full read ends the run of failures, which is what makes the count one of consecutive
    // failures.
    decode_failures_.erase(name);
  }
  // No row was handed on, so no flush would ever release this file; it is deleted at once. A file
  // already gone is no error, as remove then returns false with ec clear.
  if (prefixes.empty()) {
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) {
      return Errorf("failed to remove file from path: %s, err: %v", path, ec.message());
    }
    return errs.AsResult();
  }
  {
    std::lock_guard lock(files_mu_);
    file_prefixes_[name].merge(prefixes);
  }
  return errs.AsResult();
}

Result<bool> DiskPersistenceLayer::HasSpace(int64_t content_length) {
  auto usage = cfg_.disk_stats->CurrentDiskStats(cfg_.dump_folder);
  if (!usage) {
    return Errorf("failed to get current disk stats for disk persistence layer: %s, err: %v", name_,
                  Errorf("failed to get filesystem details for disk persistence layer: %s, err: %v",
                         name_, usage.error()));
  }
  rt_.logger->Trace("Free bytes: %d, total bytes: %d, available bytes: %d", usage->available,
                    usage->total, usage->free);
  // A length of -1 becomes 2^64-1, which no available count exceeds, so it is refused for lack of
  // room.
  const auto len = static_cast<uint64_t>(content_length);
  const bool room = usage->available > len;
  const uint64_t limit = cfg_.settings.disk_consumption_size_limit;
  if (limit == 0) return room;
  const uint64_t used = usage->total - usage->free;
  rt_.logger->Trace(
      "Disk size limit: %d, currently used: %d, content length: %d, available disk size: %d", limit,
      used, len, usage->available);
  // Both comparisons are strict. With total 100, free 40, available 35 and limit 70, used is 60: a
  // length of 9 gives 69 and fits, while 10 gives 70 and does not. Usage is that of the whole
  // volume, not of the staging folder alone.
  return room && used + len < limit;
}

Result<uint64_t> DiskPersistenceLayer::Room() {
  auto usage = cfg_.disk_stats->CurrentDiskStats(cfg_.dump_folder);
  if (!usage) return std::unexpected(usage.error());
  uint64_t room = usage->available;
  if (const uint64_t limit = cfg_.settings.disk_consumption_size_limit; limit > 0) {
    const uint64_t used = usage->total - usage->free;
    // Compared before subtracting, because the unsigned difference would wrap once usage is over
    // the limit. With available 35, used 60 and limit 70 the room is 10; with used 80 it is 0.
    room = std::min(room, used < limit ? limit - used : 0);
  }
  return room;
}

void DiskPersistenceLayer::ProcessEvent(const model::EventData& event) {
  if (event.Type != model::kArchiveFileFlushedEvent) return;
  const auto* prefix = event.Payload.As<std::string>();
  if (prefix == nullptr) return;
  std::lock_guard lock(files_mu_);
  std::vector<std::string> deleted;
  multierr::Error errs;
  for (auto it = file_prefixes_.begin(); it != file_prefixes_.end();) {
    // One flush can release several files. If A waits for p1 and p2 and B for p1, an event for p1
    // deletes B and leaves A waiting for p2.
    it->second.erase(*prefix);
    if (!it->second.empty()) {
      ++it;
      continue;
    }
    const std::string path = PathOf(it->first);
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) {
      errs.Append(Errorf("failed to remove file from path: %s, err: %v", path, ec.message()));
      // The entry stays with an empty set, so the next flush event, whatever its prefix, tries the
      // deletion again.
      ++it;
      continue;
    }
    deleted.push_back(it->first);
    it = file_prefixes_.erase(it);
  }
  rt_.logger->Debug("Deleted files: %+v for disk persistence layer: %s", deleted, name_);
  if (errs.Len() > 0) {
    rt_.logger->Warn("Had some errors while cleanup for disk persistence layer: %s, err: %v", name_,
                     *errs.ErrorOrNil());
  }
}

// Returns a copy taken under the lock, so the caller can read it while events go on changing the
// map.
std::map<std::string, std::set<std::string>> DiskPersistenceLayer::Waiting() const {
  std::lock_guard lock(files_mu_);
  return file_prefixes_;
}

fq::Health DiskPersistenceLayer::Health() {
  multierr::Error errs;
  fq::Health h;
  // The status follows the running flag alone; disk and folder errors appear only in
  // "health_error".
  h.Status = is_running_.load() == 1 ? kHealthOK : kHealthNOK;
  h.Metrics["component"] = Value("archiver_disk_persistence_layer");
  uint64_t available = 0, total = 0;
  if (auto u = cfg_.disk_stats->CurrentDiskStats(cfg_.dump_folder); u) {
    available = u->available;
    total = u->total;
  } else {
    errs.Append(u.error());
  }
  int64_t count = 0, size = 0;
  std::error_code ec;
  for (fs::directory_iterator it(cfg_.dump_folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Counts each folder entry, while the size below adds staged files only: a staged file of 10
    // bytes, a partial file and the quarantine subfolder give 3 and 10.
    ++count;
    const std::string n = it->path().filename().string();
    std::error_code e2;
    if (it->is_directory(e2) || !IsStagedName(n)) continue;
    const auto s = it->file_size(e2);
    // The walk takes no lock, so a file may be deleted between its listing and this query; the
    // error is noted and the walk goes on.
    if (e2) {
      errs.Append(Errorf("failed to get details for file: %s, err: %v", n, e2.message()));
      continue;
    }
    size += static_cast<int64_t>(s);
  }
  if (ec) {
    errs.Append(Error(ec.message()));
    // A walk that broke off has counted only part of the folder, so zeros are reported instead of
    // partial sums.
    count = size = 0;
  }
  h.Metrics["available_disk_capacity"] = Value::Uint64(available);
  h.Metrics["total_disk_capacity"] = Value::Uint64(total);
  h.Metrics["file_count"] = Value::Int64(count);
  h.Metrics["total_file_size"] = Value::Int64(size);
  auto err = errs.ErrorOrNil();
  h.Metrics["health_error"] = Value(err ? err->message() : std::string("<nil>"));
  return h;
}

}  // namespace fq::archive::archiver
