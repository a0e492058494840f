/*
 * Gathers the items of one source into batches, groups each batch by resolved destination path and
 * sends one record per path to the output queue. RecvSourceData runs the loop and decides when to
 * flush; Output builds the records, encoding values into one JSON buffer and keeping their
 * acknowledgements beside them by index. Once the client stops, pending and newly arriving items
 * are abandoned until the input closes, so their senders are not left waiting.
 */
#include "fq/compaction/client/sink.h"

#include <map>

#include "fq/archive/keys.h"
#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/compaction/registry.h"
#include "fq/runtime/logger.h"

namespace fq::compaction::client {

void EncodedValues::Add(const model::CompactRecordPtr& value) {
  const size_t mark = json_.size();
  Result<void> encoded = Ok();
  {
    codec::JsonWriter w(json_);
    encoded = WriteRecordJson(w, value);
    if (encoded && !w.ok()) encoded = *w.error();
  }
  if (!encoded) {
    // Cuts off what was half written. The value still gets an entry in ends_, so indexes keep
    // matching: lengths 10, failed, 5 give ends 10, 10, 15, and Text(1) is empty.
    json_.resize(mark);
    failed_.emplace_back(ends_.size(), encoded.error());
  }
  ends_.push_back(json_.size());
}

void EncodedValues::Append(const EncodedValues& other) {
  // Both are taken before anything is appended. With 30 bytes in 2 values here, the other's ends
  // 10 and 25 become 40 and 55, and its failure at 0 moves to 2.
  const size_t offset = json_.size();
  const size_t first = ends_.size();
  json_.append(other.json_);
  ends_.reserve(ends_.size() + other.ends_.size());
  for (size_t end : other.ends_) ends_.push_back(offset + end);
  for (const auto& [i, err] : other.failed_) failed_.emplace_back(first + i, err);
}

// `i` must be below the number of values added. The view points into json_, so a later Add or
// Append can invalidate it.
std::string_view EncodedValues::Text(size_t i) const {
  const size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(json_).substr(begin, ends_[i] - begin);
}

HeldAcks& HeldAcks::operator=(HeldAcks&& other) noexcept {
  if (this != &other) {
    // What is held now would otherwise be overwritten without its holders being told. `other` is
    // emptied so that it cannot abandon acknowledgements that belong here.
    GiveUp();
    runs_ = std::move(other.runs_);
    other.runs_.clear();
  }
  return *this;
}

void HeldAcks::Add(size_t index, const model::CompletionRef& ack) {
  if (!ack) return;
  // Neighbours with the same acknowledgement form one run: A for values 0 to 2 and B for 3 and 4
  // are kept as (0, A), (3, B). Null ones are not stored, so GiveUp needs no check.
  if (!runs_.empty() && runs_.back().second == ack) return;
  runs_.emplace_back(index, ack);
}

void HeldAcks::Append(HeldAcks&& other, size_t offset) {
  for (auto& [i, ack] : other.runs_) {
    // A run that continues across the seam stays one run. With offset 5 and B last here, (0, B) is
    // skipped and (2, C) becomes (7, C).
    if (!runs_.empty() && runs_.back().second == ack) continue;
    runs_.emplace_back(offset + i, std::move(ack));
  }
  other.runs_.clear();
}

// Copies the runs that touch [begin, end), renumbered from begin: (0, A), (3, B) cut to [2, 5)
// gives (0, A), (1, B). This object keeps its own references.
HeldAcks HeldAcks::Cut(size_t begin, size_t end) const {
  HeldAcks out;
  for (size_t r = 0; r < runs_.size(); ++r) {
    const size_t from = runs_[r].first;
    // A run lasts until the next one starts (or an acknowledgement-less value does not matter:
    // runs only mark where a holder begins).
    const size_t until = r + 1 < runs_.size() ? runs_[r + 1].first : SIZE_MAX;
    if (until <= begin || from >= end) continue;
    out.runs_.emplace_back(from > begin ? from - begin : 0, runs_[r].second);
  }
  return out;
}

void HeldAcks::GiveUp() {
  for (auto& [i, ack] : runs_) ack->Abandon();
  runs_.clear();
}

namespace {

void Output(const SinkConfig& s, std::vector<model::CompactDataItem>& batch) {
  if (batch.empty()) return;
  // One time for the whole batch, so that a destination cannot resolve to two paths when the hour
  // turns midway.
  const WallTime now = s.clock->Now();
  std::map<std::string, std::string> resolved;
  // Keyed by the resolved path, so destinations that resolve alike share a record. The map sorts
  // by path; `order` keeps the order of first appearance for sending.
  std::map<std::string, std::shared_ptr<SourceData>> records;
  std::vector<std::shared_ptr<SourceData>> order;
  for (model::CompactDataItem& item : batch) {
    auto r = resolved.find(item.DestinationPath);
    if (r == resolved.end()) {
      std::string path = archive::GetKeyPrefix("compactor", item.DestinationPath, s.tag, "", now);
      s.logger->Trace("compact-client: resolved destination path: source: %s, dest: %s, path: %s -> %s",
                      s.source_name, s.destination_name, item.DestinationPath, path);
      r = resolved.emplace(item.DestinationPath, std::move(path)).first;
    }
    auto& rec = records[r->second];
    if (!rec) {
      rec = std::make_shared<SourceData>();
      rec->destination_name = s.destination_name;
      rec->destination_path = r->second;
      order.push_back(rec);
    }
    // Must come before values.Add: the current size is the index the value is about to get.
    rec->acks.Add(rec->values.size(), item.Ack);
    rec->values.Add(item.Data);
    rec->size += item.Size;
  }
  batch.clear();
  for (auto& rec : order) {
    s.logger->Trace("compact-client: output data: source: %s, dest: %s, dest_path: %s, items: %d",
                    s.source_name, s.destination_name, rec->destination_path, rec->values.size());
    // After the client's stop the queue is closed: the batch is dropped, never sent into it.
    if (!s.output->Send(*s.stop, rec)) return;
  }
}

// Items dropped at the client's stop are given up, not finished.
void GiveUp(std::vector<model::CompactDataItem>& items) {
  for (model::CompactDataItem& item : items) {
    if (item.Ack) item.Ack->Abandon();
  }
  items.clear();
}

void Drain(const SinkConfig& s) {
  s.logger->Warn("compact-client: data output chan closed. Data from %s will be ignored",
                 s.source_name);
  // Keeps receiving so that senders do not block on a full channel. It passes a fresh Context
  // because s.stop may already have ended; the loop ends when the input is closed.
  while (auto item = s.input->Receive(Context())) {
    if (item->Ack) item->Ack->Abandon();
  }
}

}  // namespace

std::string ArchivePathTemplate(std::string_view tag) {
  // The braces pass through Sprintf untouched; only the tag is filled in here.
  const std::string key = Sprintf("{YEAR}/{MONTH}/{DAY}/{HOUR}/%s/compactor/{file_name}", tag);
  return Sprintf("size={size}&key=%s&duration=%v", key, FormatDuration(std::chrono::minutes(30)));
}

void RecvSourceData(const SinkConfig& s) {
  if (s.immediate_output) {
    for (;;) {
      std::optional<model::CompactDataItem> item;
      // Select returns the position of the case that fired: 0 is the input, 1 the stop. An input
      // case without an item means the channel was closed.
      const int which = Select({RecvCase(*s.input, item), DoneCase(*s.stop)});
      if (which == 1) return Drain(s);
      if (!item) {
        s.logger->Trace("compact-client: Source %s closed data input channel", s.source_name);
        return;
      }
      std::vector<model::CompactDataItem> one;
      one.push_back(std::move(*item));
      Output(s, one);
    }
  }
  const bool archive = s.dataset_type == "archive";
  const std::string archive_path = ArchivePathTemplate(s.tag);
  auto ticker = s.clock->NewTicker(kSinkFlushInterval);
  if (!ticker) {
    s.logger->Error("compact-client: source %s cannot tick, err: %v", s.source_name, ticker.error());
    return Drain(s);
  }
  std::vector<model::CompactDataItem> pending;
  // The sum of Size over `pending`, set back to zero whenever a flush lets the loop go on.
  int64_t pending_size = 0;
  for (;;) {
    std::optional<model::CompactDataItem> item;
    std::optional<WallTime> tick;
    const int which =
        Select({RecvCase((*ticker)->C(), tick), RecvCase(*s.input, item), DoneCase(*s.stop)});
    if (which == 0) {
      s.logger->Trace("compact-client: output data from %s because of ticker, queue_len = %d",
                      s.source_name, pending.size());
      // With nothing pending, Output returns at once, so an idle tick sends nothing.
      Output(s, pending);
      pending_size = 0;
      continue;
    }
    if (which == 2) {
      (*ticker)->Stop();
      // Done before Drain, which may block for as long as the input stays open.
      GiveUp(pending);
      return Drain(s);
    }
    if (!item) {
      s.logger->Trace("compact-client: Source %s closed data input channel. Flush data",
                      s.source_name);
      // A closed input is an orderly end, so what is pending is sent rather than abandoned.
      Output(s, pending);
      (*ticker)->Stop();
      return;
    }
    // Replaces the item's own path, so a flush of an archive source yields a single record.
    if (archive) item->DestinationPath = archive_path;
    pending_size += item->Size;
    pending.push_back(std::move(*item));
    // Checked after the item is added, so a batch may exceed the limit by part of its last item.
    // The ticker is then reset, giving the next batch a full interval.
    if (pending_size >= kSinkFlushBytes) {
      s.logger->Trace("compact-client: output data from %s because pending data size reaches %s",
                      s.source_name, Size(pending_size).HumanReadable());
      Output(s, pending);
      (void)(*ticker)->Reset(kSinkFlushInterval);
      pending_size = 0;
    }
  }
}

}  // namespace fq::compaction::client
