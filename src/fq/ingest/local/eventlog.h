// The event-log input (source type "WinEvent"): polls the system event log's channel (the
// source's Path) every second and ingests each new record as one text line:
//
//   2024-03-01 10:20:30.1234567 +0000 UTC {"level":"information"} {"channel":"Security"}
//   {"eventId":4625} {"name":"host1"} An account failed to log on.\n
//
// Nothing is remembered across starts: records written while it is stopped are not read.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "fq/base/channel.h"
#include "fq/base/task.h"
#include "fq/ingest/tailer.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"
#include "fq/platform/eventlog/reader.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::local {

inline constexpr size_t kEventQueueSize = 4096;
inline constexpr int kEventBatchSize = 1024;
inline constexpr Duration kEventIgnoreOlder = std::chrono::seconds(4);
inline constexpr Duration kEventPollInterval = std::chrono::seconds(1);

// The line of one record (with its final line end).
std::string EventRecordText(const platform::eventlog::Record& record, runtime::Logger& logger);

class EventLogTailer final : public Tailer {
 public:
  EventLogTailer(std::shared_ptr<model::Ingester> ingester, runtime::Logger& logger,
                 const model::SourceDef& source, platform::eventlog::ReaderMaker maker,
                 Clock& clock);
  ~EventLogTailer() override;

  // The source name.
  std::string Name() const override { return src_name_; }
  // Fails when the reader cannot be made or opened; nothing is left running then.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

 private:
  void Poll(Context stop);
  void Forward(Context stop);

  std::shared_ptr<model::Ingester> ingester_;
  runtime::Logger& logger_;
  platform::eventlog::ReaderMaker maker_;
  Clock& clock_;
  std::string path_;
  std::string src_name_;
  std::string group_name_;

  std::mutex lifecycle_;
  std::atomic<bool> running_{false};
  std::shared_ptr<platform::eventlog::Reader> reader_;
  Channel<platform::eventlog::Record> records_{kEventQueueSize};
  CancelFunc stop_poll_;
  CancelFunc stop_forward_;
  Task poll_task_;
  Task forward_task_;
};

// `maker` absent: the system's reader.
std::shared_ptr<EventLogTailer> NewEventLogTailer(std::shared_ptr<model::Ingester> ingester,
                                                  runtime::Logger& logger,
                                                  const model::SourceDef& source,
                                                  platform::eventlog::ReaderMaker maker = nullptr,
                                                  Clock& clock = SystemClock());

}  // namespace fq::ingest::local
