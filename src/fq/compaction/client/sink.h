// Stands between one producer and the compaction client: takes the producer's items, resolves
// each item's path template, groups a batch's values by resolved path and hands the groups to
// the client's source-batch queue. Buffered mode gathers for 5 s or 2 MiB of declared size;
// immediate mode hands every item on at once. After the client's stop signal the sink keeps
// draining (and dropping) until the producer closes its queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/error.h"
#include "fq/model/backend.h"

namespace fq::runtime {
class Logger;
}

namespace fq::compaction::client {

inline constexpr std::chrono::seconds kSinkFlushInterval{5};
inline constexpr int64_t kSinkFlushBytes = 2'097'152;

// Values in the order they came, each as its JSON text, the form the client sends them in; a
// value that could not be encoded is kept as its error, so that the group holding it is dropped.
class EncodedValues {
 public:
  void Add(const model::CompactRecordPtr& value);
  // Appends `other`'s values after these.
  void Append(const EncodedValues& other);
  size_t size() const { return ends_.size(); }
  // The text of value i (empty when it failed).
  std::string_view Text(size_t i) const;
  // The values that could not be encoded, by index, in order.
  const std::vector<std::pair<size_t, Error>>& failed() const { return failed_; }

 private:
  std::string json_;
  std::vector<size_t> ends_;  // where each value's text ends in json_
  std::vector<std::pair<size_t, Error>> failed_;
};

// The acknowledgements of values on their way to the compactor, by the index of the first value
// each covers (a run of values from one producer share mostly holds one). They are finished with
// Finish() once the compactor has confirmed the values; let go before that (a value dropped, a
// stream that ended, the client's stop) they are given up, so the producer's input does not
// pass them and the next run reads them again.
class HeldAcks {
 public:
  HeldAcks() = default;
  HeldAcks(HeldAcks&& other) noexcept : runs_(std::move(other.runs_)) { other.runs_.clear(); }
  HeldAcks& operator=(HeldAcks&& other) noexcept;
  HeldAcks(const HeldAcks&) = delete;
  HeldAcks& operator=(const HeldAcks&) = delete;
  ~HeldAcks() { GiveUp(); }

  // Value `index` is held by `ack` (none: nothing to hold).
  void Add(size_t index, const model::CompletionRef& ack);
  // Takes `other`'s acknowledgements, its values starting at `offset` here.
  void Append(HeldAcks&& other, size_t offset);
  // The acknowledgements of values [begin, end), indexed from `begin`; these keep theirs too.
  HeldAcks Cut(size_t begin, size_t end) const;
  // The values are confirmed.
  void Finish() { runs_.clear(); }
  // Lets go of these without finishing or giving up: the acknowledgements stay with the cuts
  // made of them.
  void LetGoAfterCuts() { runs_.clear(); }
  void GiveUp();
  bool empty() const { return runs_.empty(); }

 private:
  std::vector<std::pair<size_t, model::CompletionRef>> runs_;
};

// One batch of values for one destination and resolved path. The sink encodes the values as it
// groups them, so that encoding runs beside the client's sending rather than before it.
struct SourceData {
  std::string destination_name;
  std::string destination_path;
  EncodedValues values;
  HeldAcks acks;
  int64_t size = 0;  // declared bytes
};

struct SinkConfig {
  std::string tag;
  std::string source_name;
  bool immediate_output = false;
  std::string destination_name;
  std::string dataset_type;
  std::shared_ptr<Channel<model::CompactDataItem>> input;
  Channel<std::shared_ptr<SourceData>>* output = nullptr;
  const Context* stop = nullptr;  // done when the client stops
  runtime::Logger* logger = nullptr;
  Clock* clock = nullptr;
};

// The task body: returns when the producer has closed its queue.
void RecvSourceData(const SinkConfig& sink);

// "size={size}&key={YEAR}/{MONTH}/{DAY}/{HOUR}/<tag>/compactor/{file_name}&duration=30m0s".
std::string ArchivePathTemplate(std::string_view tag);

}  // namespace fq::compaction::client
