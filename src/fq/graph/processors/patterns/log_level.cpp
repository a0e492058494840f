#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "fq/base/short_text.h"
#include "fq/graph/processors/patterns/patterns.h"
#include "fq/item/lookup.h"
#include "fq/text/patterns/log_level.h"

namespace fq::graph::processors::patterns {
namespace {

const frame::FrameDef kDetectorFrame{.suffix = "-log-level-detector",
                                     .component = "log_level_detector",
                                     .health = {.last_error = false}};

class Detector final : public frame::StreamProcessor {
 public:
  Detector(frame::Frame f, std::string field_name, std::string fallback, RegexPtr re)
      : StreamProcessor(std::move(f)),
        field_name_(std::move(field_name)),
        fallback_(std::move(fallback)),
        re_(std::move(re)),
        scan_(text::patterns::LevelScan::Of(*re_)),
        distinct_keys_(field_name_ != item::key::kLogLevelKey && field_name_ != item::key::kFields),
        written_(WrittenKeys(field_name_)),
        level_key_at_(At(written_, item::key::kLogLevelKey)),
        fields_at_(At(written_, item::key::kFields)),
        line_shape_(LineShape()),
        field_last_(FieldLast()),
        line_raw_at_(LineRawAt()),
        level_key_value_(std::string_view(field_name_)),
        default_field_(field_name_ == kDefaultLevelField) {}

  ProcessResult Process(const Context&, item::Item& item) override {
    auto line = ReadLogLine(item, /*count_misses=*/false);
    if (!line) return std::move(line.error());
    if (auto level = scan_ ? scan_->Match(line->raw)
                           : text::patterns::MatchConfiguredLevel(*re_, line->raw)) {
      // Copied before the item changes: the writes below may move the line's bytes. A level
      // is a short word: it stays on the stack.
      if (level->size() > kKeptLevel) return WriteLong(*line->log, *level);
      char on_stack[kKeptLevel];
      CopyShort(on_stack, level->data(), level->size());
      Write(*line->log, std::string_view(on_stack, level->size()));
      Hit();
      return frame::Pass();
    }
    Miss();
    if (fallback_.empty()) return frame::Failure(Error(std::string(kNoLevelMatch)));
    Write(*line->log, fallback_);
    return frame::Pass();
  }

 private:
  // Process for a level longer than the stack holds, copied to the heap.
  [[gnu::noinline]] ProcessResult WriteLong(item::LogItem& log, std::string_view level) {
    const std::string copy(level);
    Write(log, copy);
    Hit();
    return frame::Pass();
  }
  // Copies n <= 32 bytes by fixed-size moves that overlap, instead of a call for a few bytes.
  [[gnu::always_inline]] static void CopyShort(char* to, const char* from, size_t n) {
    static_assert(kKeptLevel == 32);
    if (n >= 16) {
      std::memcpy(to, from, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

  // What the writes of a level leave (ValuesOf).
  struct LevelValues {
    Value level;
    Value fields;  // null: not made
  };

  void Write(item::LogItem& log, std::string_view level) const {
    // A fresh line's map is made once, with the written keys, straight from its values.
    if (line_shape_ && distinct_keys_ &&
        log.MakeLineDataWith([&](item::LineParts& line, ValueMap& data) {
          LevelValues made;
          const LevelValues& values = ValuesOf(level, made);
          if (field_last_) {
            // The usual shape, written straight on rather than through the table.
            WriteUsual(line.fq, line.raw, line.timestamp, line.type, data, values);
          } else {
            WriteLine({&line.fq, &line.raw, &line.timestamp, &line.type}, data, level, values);
          }
          return line_raw_at_;
        })) {
      return;
    }
    ValueMap* data = log.GetData();
    if (!distinct_keys_ || data == nullptr) {
      log.UpdateLogLevelKey(field_name_);
      log.UpdateInternalFieldsValue(field_name_, level);
      log.GetData()->Set(field_name_, Value(level));
      return;
    }
    LevelValues made;
    const LevelValues& values = ValuesOf(level, made);
    if (line_shape_ && HasLineKeys(*data)) {
      std::array<Value, kLineKeys.size()> line;
      size_t i = 0;
      data->ForEachMutable([&](const std::string&, Value& v) { line[i++] = std::move(v); });
      data->clear();
      return WriteLine({&line[0], &line[1], &line[2], &line[3]}, *data, level, values);
    }
    // The same three writes, the field's key apart from the other two: the map is made anew
    // once, each entry moved into its place, instead of growing and shifting at every write.
    ValueMap::Entries entries;
    entries.reserve(data->size() + kWrites + kRoom);
    size_t next = 0;  // the first of the written keys, in key order, not yet placed
    data->ForEachMutable([&](const std::string& key, Value& value) {
      int order = 1;  // of written_[next] against `key`
      while (next < kWrites && (order = std::string_view(written_[next]).compare(key)) < 0) {
        entries.emplace_back(written_[next], Written(next, level, values, nullptr));
        ++next;
      }
      if (next < kWrites && order == 0) {
        entries.emplace_back(key, Written(next, level, values, &value));
        ++next;
        return;
      }
      entries.emplace_back(key, std::move(value));
    });
    for (; next < kWrites; ++next) {
      entries.emplace_back(written_[next], Written(next, level, values, nullptr));
    }
    *data = ValueMap(std::move(entries));
  }

  // A line's map made of its four values (as the factory makes it, or still to be made), which
  // holds none of the written keys: the map is made once with exactly its seven entries, which
  // the room of the item's block holds, every key appended in its order (none compared) with
  // its value moved or written in.
  static constexpr std::array<std::string_view, 4> kLineKeys = {
      item::key::kFq, item::key::kRaw, item::key::kTimestamp, item::key::kType};
  struct Shape {
    std::vector<std::string> keys;  // the line's keys and the written ones, in key order
    // For each of `keys`: the index of the line's key in kLineKeys, or the size of
    // kLineKeys + the index of the written key in written_.
    std::vector<size_t> from;
  };
  std::optional<Shape> LineShape() const {
    std::vector<ValueMap::value_type> entries;
    for (auto k : kLineKeys) entries.emplace_back(std::string(k), Value());
    for (const auto& k : written_) entries.emplace_back(k, Value());
    const ValueMap sorted(std::move(entries));
    if (sorted.size() != kLineKeys.size() + kWrites) return std::nullopt;  // a key in both
    Shape shape;
    for (const auto& [key, value] : sorted) {
      auto line = std::find(kLineKeys.begin(), kLineKeys.end(), key);
      shape.keys.push_back(key);
      shape.from.push_back(line != kLineKeys.end()
                               ? static_cast<size_t>(line - kLineKeys.begin())
                               : kLineKeys.size() + At(written_, key));
    }
    return shape;
  }
  // Where "_raw" stands in the map WriteLine makes (0 without a shape).
  size_t LineRawAt() const {
    static_assert(kLineKeys[1] == item::key::kRaw);
    if (!line_shape_) return 0;
    const auto& from = line_shape_->from;
    return static_cast<size_t>(std::find(from.begin(), from.end(), size_t{1}) - from.begin());
  }
  // Whether the line's map has the usual shape WriteLine writes without its table: the two own
  // keys first, then the line's four, then the field (whose name sorts after them).
  bool FieldLast() const {
    if (!line_shape_) return false;
    const std::vector<size_t> usual = {kLineKeys.size() + fields_at_,
                                       kLineKeys.size() + level_key_at_,
                                       0,
                                       1,
                                       2,
                                       3,
                                       kLineKeys.size() + At(written_, field_name_)};
    return line_shape_->from == usual;
  }
  // Compared in line, each name's length known here.
  static bool HasLineKeys(const ValueMap& data) {
    static_assert(kLineKeys[0] == "_fq" && kLineKeys[1] == "_raw" &&
                  kLineKeys[2] == "_timestamp" && kLineKeys[3] == "_type");
    if (data.size() != kLineKeys.size()) return false;
    auto at = data.begin();
    return item::IsKey(at[0].first, "_fq") && item::IsKey(at[1].first, "_raw") &&
           item::IsKey(at[2].first, "_timestamp") && item::IsKey(at[3].first, "_type");
  }
  // `line` the line's values in the order of kLineKeys, moved into the empty map `data`.
  void WriteLine(const std::array<Value*, kLineKeys.size()>& line, ValueMap& data,
                 std::string_view level, const LevelValues& values) const {
    if (field_last_) return WriteUsual(*line[0], *line[1], *line[2], *line[3], data, values);
    const Shape& shape = *line_shape_;
    data.reserve(shape.keys.size());  // a fresh line's room: no allocation
    for (size_t at = 0; at < shape.keys.size(); ++at) {
      const size_t from = shape.from[at];
      if (from < kLineKeys.size()) {
        data.AppendSorted(shape.keys[at], std::move(*line[from]));
      } else {
        data.AppendSorted(shape.keys[at],
                          Written(from - kLineKeys.size(), level, values, nullptr));
      }
    }
  }

  // The usual shape written straight on: the two own keys, the line's four, the field. Made
  // whole in line, so that each constant key's few bytes are stored where its entry is made
  // rather than copied by a call (the map's room is already there).
  [[gnu::noinline, gnu::flatten]] void WriteUsual(Value& fq, Value& raw, Value& timestamp,
                                                  Value& type, ValueMap& data,
                                                  const LevelValues& values) const {
    data.reserve(kLineKeys.size() + kWrites);  // a fresh line's room: no allocation
    data.AppendSorted(item::key::kFields, values.fields);
    data.AppendSorted(item::key::kLogLevelKey, level_key_value_);
    data.AppendSorted(item::key::kFq, std::move(fq));
    data.AppendSorted(item::key::kRaw, std::move(raw));
    data.AppendSorted(item::key::kTimestamp, std::move(timestamp));
    data.AppendSorted(item::key::kType, std::move(type));
    // The usual field's name is a constant too: its bytes are stored in place of a copy.
    if (default_field_) {
      data.AppendSorted(kDefaultLevelField, values.level);
    } else {
      data.AppendSorted(field_name_, values.level);
    }
  }

  // The value the write of written_[i] leaves under its key, `old` the value there before.
  Value Written(size_t i, std::string_view level, const LevelValues& values, Value* old) const {
    if (i == level_key_at_) return level_key_value_;
    if (i != fields_at_) return values.level;
    if (old != nullptr && old->IsTextMap()) {
      Value fields = std::move(*old);
      fields.MutableTextMap()->Set(field_name_, std::string(level));
      return fields;
    }
    return values.fields;
  }

  // The values the writes leave for a level: the level itself and the fields map made whole,
  // {field: level}. Lines carry one of a few levels: each thread keeps the last values it made,
  // and the items of a field and level share them (a value's storage is copy-on-write: an item
  // that changes its fields map gets one of its own). `made` holds values not kept.
  static constexpr size_t kKeptFields = 4;
  static constexpr size_t kKeptLevel = 32;  // longer levels are made each time
  struct Kept {
    std::string field, level;
    LevelValues values;  // fields null: the slot is free
  };
  static std::array<Kept, kKeptFields>& KeptValues() {
    thread_local std::array<Kept, kKeptFields> kept;
    return kept;
  }
  // The kept values looked up here, in the caller; the values made apart.
  [[gnu::always_inline]] const LevelValues& ValuesOf(std::string_view level,
                                                     LevelValues& made) const {
    for (const Kept& k : KeptValues()) {
      if (!k.values.fields.IsNull() && SameShortText(k.level, level) &&
          SameShortText(k.field, field_name_)) {
        return k.values;
      }
    }
    return MakeValues(level, made);
  }
  [[gnu::noinline]] const LevelValues& MakeValues(std::string_view level, LevelValues& made) const {
    thread_local size_t next = 0;
    // Its one entry made in place, in storage of its size.
    std::vector<TextMap::value_type> one;
    one.reserve(1);
    one.emplace_back(std::piecewise_construct, std::forward_as_tuple(field_name_),
                     std::forward_as_tuple(level));
    made.level = Value(level);
    made.fields = Value(TextMap(std::move(one)));
    if (level.size() > kKeptLevel) return made;
    Kept& slot = KeptValues()[next++ % kKeptFields];
    slot.field = field_name_;
    slot.level = level;
    slot.values = made;
    return slot.values;
  }

  // The keys of the three writes, in key order.
  static constexpr size_t kWrites = 3;
  static_assert(item::kLineRoom >= kLineKeys.size() + kWrites, "a fresh line's map fits its room");
  static std::array<std::string, kWrites> WrittenKeys(const std::string& field) {
    std::array<std::string, kWrites> keys{std::string(item::key::kLogLevelKey),
                                          std::string(item::key::kFields), field};
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  static size_t At(const std::array<std::string, kWrites>& keys, std::string_view key) {
    return static_cast<size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
  }
  // Entries a map made anew keeps free beyond the level's, as a new item's map does.
  static constexpr size_t kRoom = 2;

  const std::string field_name_;
  const std::string fallback_;
  const RegexPtr re_;
  const std::optional<text::patterns::LevelScan> scan_;  // re_ answered without the engine
  // The field is neither of the two keys the detector also writes: the three writes commute.
  const bool distinct_keys_;
  const std::array<std::string, kWrites> written_;
  const size_t level_key_at_;  // where the two own keys stand in written_
  const size_t fields_at_;
  const std::optional<Shape> line_shape_;  // none when the field is one of the line's keys
  const bool field_last_;                  // the map of a fresh line has FieldLast's shape
  const size_t line_raw_at_;               // where the line's raw value lands in that map
  const Value level_key_value_;  // the field's name, the value of "__log_level_key", made once
  const bool default_field_;     // the field is the usual one
};

}  // namespace

Result<std::shared_ptr<frame::StreamProcessor>> NewDetector(const DetectorRuntime& rt,
                                                            std::string_view name,
                                                            std::string field_name,
                                                            std::string fallback_value,
                                                            RegexPtr re) {
  auto f = frame::NewFrame(rt, name, kDetectorFrame);
  if (!f) return std::unexpected(f.error());
  if (!re) return Errorf("%s: no pattern", f->name);
  if (field_name.empty()) field_name = std::string(kDefaultLevelField);
  return std::make_shared<Detector>(std::move(*f), std::move(field_name), std::move(fallback_value),
                                    std::move(re));
}

}  // namespace fq::graph::processors::patterns
