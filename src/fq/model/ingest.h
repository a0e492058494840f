// Where inputs hand their messages: the ingester of a source, the factory that makes one per
// source, the first-generation pipeline manager that builds a source's pipeline, the dynamic
// source detector and an input's own metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/backend.h"
#include "fq/model/log.h"

namespace fq::model {

// Takes the messages of one source.
class Ingester {
 public:
  virtual ~Ingester() = default;
  virtual void Ingest(const Message& message) = 0;
  // Takes several messages of the source at once, in order, as Ingest would one by one (an
  // input that frames many lines per read hands them over together).
  virtual void IngestBatch(std::span<const Message> messages) {
    for (const Message& m : messages) Ingest(m);
  }
  // As IngestBatch, for a caller that refills every message before it hands it over again: the
  // ingester may take a message's line (Message::Line) instead of a share of it.
  virtual void IngestBatchTaking(std::span<Message> messages) {
    IngestBatch(std::span<const Message>(messages.data(), messages.size()));
  }
  // Whether the ingester reads a message's bytes with Message::Bytes(), so an input may hand
  // lines over in Message::Line, as shares of its read block, instead of a copy in Data.
  virtual bool TakesSharedLines() const { return false; }
  virtual std::string Name() const = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
};

using MessageChannel = Channel<Message>;

// Makes the ingester of a source; it sends what it is given on `messages`.
class IngesterFactory {
 public:
  virtual ~IngesterFactory() = default;
  virtual Result<std::shared_ptr<Ingester>> Create(std::string_view name,
                                                   std::shared_ptr<MessageChannel> messages,
                                                   const SourceDef& source) = 0;
};

// The first-generation pipeline manager.
class PipelineController {
 public:
  virtual ~PipelineController() = default;
  // Builds the pipeline and returns the channel its inputs feed.
  virtual Result<std::shared_ptr<MessageChannel>> Add(const PipelineDef& def) = 0;
  virtual Result<std::shared_ptr<Ingester>> CreateIngester(
      const PipelineDef& def, std::shared_ptr<MessageChannel> messages) = 0;
  virtual void Remove(const PipelineDef& def) = 0;
};

// What the dynamic source detector answers for a received message.
struct RegisteredSource {
  std::shared_ptr<Ingester> ingester;  // absent when no source was detected
  // The detected source's definition, shared and never changed: a known source's answer
  // builds none. Present whenever the ingester is.
  std::shared_ptr<const SourceDef> source;
  bool is_new = false;  // the source was registered by this call
};

// The dynamic source detector.
class SourceGenerator {
 public:
  virtual ~SourceGenerator() = default;
  // `group_name` is the receiving source's group; with `from_parent_source` the logical source
  // is taken from the parent's custom tags.
  virtual Result<RegisteredSource> RegisterIfNewSrc(std::span<const uint8_t> raw,
                                                    const SourceDetection& detection,
                                                    std::string_view group_name,
                                                    bool from_parent_source) = 0;
  virtual Result<void> RegisterPipelineDefs(const std::vector<PipelineDef>& defs) = 0;
};

// An input's own metric (the tailer's lag, say).
class InputMetricManager {
 public:
  virtual ~InputMetricManager() = default;
  virtual Result<void> SendMetric(std::string_view metric_name, std::string_view stat_type,
                                  std::chrono::system_clock::time_point at, double value) = 0;
};

}  // namespace fq::model
