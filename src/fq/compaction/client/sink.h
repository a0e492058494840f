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

// One batch of values for one destination and resolved path. The sink encodes the values as it
// groups them, so that encoding runs beside the client's sending rather than before it.
struct SourceData {
  std::string destination_name;
  std::string destination_path;
  EncodedValues values;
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
