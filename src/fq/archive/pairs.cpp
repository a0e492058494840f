/*
 * Keeps one archive writer and one running reporter per path prefix, and retires those that go
 * unused. CreateOrUseArchivePair makes both on the first record of a prefix and writes every
 * record through the stored writer; CleanupIdlePairs later stops the reporter and drops the entry.
 * Both work on the caller's map and must be given the same mutex.
 */
#include "fq/archive/pairs.h"

#include "fq/archive/avro_writer.h"
#include "fq/archive/payload.h"
#include "fq/base/format.h"
#include "fq/base/ids.h"

namespace fq::archive {

Result<std::shared_ptr<ArchiveWriter>> GetBinaryLogWriter(
    const WriterView& rt, std::string path_prefix, std::string_view encoding,
    std::string_view compression, bool use_native_compression, std::string_view schema,
    bool has_metadata, bool skip_in_memory_fields) {
  if (encoding == kEncodingAvro) {
    // Both conditions must hold for Avro; otherwise the call fails before any writer is made.
    if (schema != kArchiveLogPayloadSchema || !skip_in_memory_fields) {
      return Error("avro encoding only supports schema v1 and skipInMemoryFields");
    }
    return std::shared_ptr<ArchiveWriter>(ArchiveAvroWriter::New(
        rt.logger, std::move(path_prefix), has_metadata, rt.dump_folder, *rt.clock));
  }
  WriterConfig c;
  c.InitSize = rt.PaddedMaxByteLimit();
  c.Encoding = std::string(encoding);
  c.Compression = std::string(compression);
  c.UseNativeCompression = use_native_compression;
  c.Schema = std::string(kArchiveLogPayloadSchema);
  c.HasMetadata = has_metadata;
  c.SkipInMemoryFields = skip_in_memory_fields;
  c.BufferResetEnabled = rt.writer_buffer_reset_enabled;
  c.clock = rt.clock;
  // The row group size is a fifth of the byte limit in whole numbers: a limit of 10,000,000 gives
  // 2,000,000.
  auto w = NewLogEncodeCompressBinaryWriter(
      rt.logger, std::move(c),
      {WithPathPrefix(std::move(path_prefix)), WithParquetRowGroupSize(rt.max_byte_limit / 5)});
  if (!w) return w.error();
  return std::shared_ptr<ArchiveWriter>(std::move(*w));
}

Result<std::string> CreateOrUseArchivePair(const Context& ctx, const WriterView& rt,
                                           const model::ArchiveLogPayload& record,
                                           const std::vector<OrderFn>& funcs,
                                           std::string_view format, ArchivePairs& pairs,
                                           std::mutex& mu, std::string_view integration_name,
                                           const ArchiveSettings& settings,
                                           std::shared_ptr<model::Pusher> pusher,
                                           const model::CompletionRef& ack) {
  // Held from the lookup to the end of the write, so cleanup cannot stop and erase the pair in
  // between.
  std::lock_guard lock(mu);
  std::string path = GetArchiveLogPayloadPath(PayloadView(record), funcs, format);
  auto it = pairs.find(path);
  if (it == pairs.end()) {
    auto writer = GetBinaryLogWriter(rt, path, settings.Encoding, settings.Compression,
                                     settings.UseNativeCompression, kArchiveLogPayloadSchema,
                                     !settings.DisableMetadataIngestion, true);
    if (!writer) {
      return Errorf("failed to create encode/compress writer for archive pair, err: %v",
                    writer.error());
    }
    ReporterOptions o;
    o.MaxByteLimit = rt.max_byte_limit;
    o.FlushInterval = rt.flush_interval;
    o.PathPrefix = path;
    o.IntegrationName = std::string(integration_name);
    o.EventMgr = rt.event_manager;
    // The generated id tells apart reporters of the same integration. The writer is passed without
    // a move because the pair takes it below: the reporter has to work on the writer that the
    // records go into.
    auto reporter = NewArchiveReporter(rt, Sprintf("%s-%s", integration_name, KSUID(*rt.clock)),
                                       std::move(pusher), *writer, settings.Encoding,
                                       settings.Compression, std::move(o));
    // Started before it enters the map, so a failed start leaves no entry and the next record of
    // this prefix begins afresh.
    if (auto started = reporter->Start(ctx); !started) {
      return Errorf("failed to start archive reporter for archive pair, err: %v", started.error());
    }
    it = pairs.emplace(path, ArchivePair{std::move(*writer), std::move(reporter), {}}).first;
  }
  // A new pair is emplaced with an empty LastAccess. Setting it under the same lock keeps cleanup
  // from seeing that value and taking the pair for idle.
  it->second.LastAccess = rt.clock->Now();
  if (auto r =
          it->second.Writer->WritePayload(record, static_cast<int64_t>(record.Raw.size()), ack);
      !r) {
    return r.error();
  }
  return path;
}

void CleanupIdlePairs(const Context& ctx, ArchivePairs& pairs, std::mutex& mu, WallTime now,
                      Duration idle_limit, runtime::Logger* logger) {
  std::lock_guard lock(mu);
  for (auto it = pairs.begin(); it != pairs.end();) {
    // The limit itself counts as idle: with a last access at 10:00 and a limit of 5 minutes, the
    // pair is kept at 10:04 and stopped at 10:05.
    if (it->second.LastAccess + idle_limit > now) {
      ++it;
      continue;
    }
    // The reporter's stop pushes what the pair holds.
    if (auto r = it->second.Reporter->Stop(ctx); !r && logger != nullptr) {
      logger->Warn("Failed to stop %s reporter, err: %v", it->second.Reporter->Name(), r.error());
    }
    // The entry goes even when the stop failed, and a later record of the prefix makes a new pair.
    // erase returns the next iterator, which is why the loop header has no increment.
    it = pairs.erase(it);
  }
}

}  // namespace fq::archive
