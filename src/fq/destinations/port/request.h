// What one send of a port destination carries, in either generation: the graph's items (or
// their wire form written at conversion), flattened observation records, raw lines, or Fluentd
// forward groups. The output buffer keeps each kind under its own name with the codec below, so
// a request kept by one generation reads back the same in the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/item/item.h"
#include "fq/model/observation.h"

namespace fq::destinations::port {

// Deep copies of the items, owned by the queued send.
using ItemList = std::vector<std::shared_ptr<item::Item>>;
using FlattenedEntries = std::vector<model::FlattenedObservation>;
// Lines sent as they are: one a line over TCP, joined by newlines in one POST.
using RawEntries = std::vector<std::string>;

class TextPool;

// The items' JSON wire form, written while the batch is converted: what the send writes, and
// how many items it holds. Only for a destination without an output buffer, which keeps
// payloads as items.
struct EncodedItems {
  EncodedItems() = default;
  EncodedItems(EncodedItems&&) = default;
  EncodedItems& operator=(EncodedItems&&) = delete;
  ~EncodedItems();
  std::string bytes;
  size_t count = 0;
  std::shared_ptr<TextPool> pool;  // where `bytes` goes back to
};

struct FluentdLog {
  int64_t Timestamp = 0;  // whole seconds since the Unix epoch
  ValueMap Data;
};

// One forward message: [tag, [[time, record], ...]].
struct FluentdLogs {
  std::string Tag;
  std::vector<FluentdLog> Logs;
  // Set once the group was delivered, so that a retry of its request sends only the groups
  // that failed (and only those are kept in the output buffer).
  std::shared_ptr<std::atomic<bool>> sent = std::make_shared<std::atomic<bool>>(false);
};
using FluentdEntries = std::vector<FluentdLogs>;

using PortRequest =
    std::variant<ItemList, FlattenedEntries, EncodedItems, RawEntries, FluentdEntries>;

// The names the output buffer keeps the kinds of request under.
inline constexpr std::string_view kKeptItems = "[]Item";
inline constexpr std::string_view kKeptFlattened = "[]FlattenedObservation";
inline constexpr std::string_view kKeptLines = "[]string";
inline constexpr std::string_view kKeptFluentd = "[]*schema.FluentdLogs";

// The output buffer's codec: a request's bytes, and a request read back from the bytes kept
// under `name`. Items written at conversion are never kept (an error).
Result<std::string> EncodeKept(const PortRequest& request);
Result<PortRequest> DecodeKept(std::string_view name, std::string_view bytes);

}  // namespace fq::destinations::port
