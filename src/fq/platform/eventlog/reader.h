// What the agent reads of an operating-system event log: a reader made from settings, opened
// at a resume state, read batch by batch and closed. Where the system has no event log the
// reader cannot be made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/value.h"

namespace fq::platform::eventlog {

inline constexpr std::string_view kNoEventLogAPI = "No event log API is available on this system";

struct Settings {
  std::string name;                     // the channel
  std::string no_more_events = "wait";  // what a read does at the end of the log
  int batch_read_size = 1024;
  // Records created longer ago than this when read are skipped; zero: none are.
  Duration ignore_older{0};
};

// Where a reader resumes; empty: from now.
struct State {
  std::string Name;
  uint64_t RecordNumber = 0;
  WallTime Timestamp{};
  std::string Bookmark;
};

// One record as an event: its creation time, its channel and its fields ("winlog" with
// "event_id", "log" with "level", "host" with "name", "message"); absent fields are left out.
struct Record {
  WallTime Created{};
  std::string Channel;
  ValueMap Fields;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<void> Open(const State& state) = 0;
  // The next batch, at most the settings' batch size; empty when nothing is new.
  virtual Result<std::vector<Record>> Read() = 0;
  // May be called while a Read is in progress, and ends it.
  virtual Result<void> Close() = 0;
};

using ReaderMaker = std::function<Result<std::unique_ptr<Reader>>(const Settings&)>;

// The system's reader: on this platform there is none, and making one fails with
// kNoEventLogAPI.
Result<std::unique_ptr<Reader>> NewReader(const Settings& settings);

}  // namespace fq::platform::eventlog
