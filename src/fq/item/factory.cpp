/*
 * Builds the pipeline's items and typed views over them. A Create function gathers key and value
 * entries, turns them into a data map and wraps that in an item class; a New function for a view
 * first compares the item's data type name and then shares its size record, data map and flags
 * instead of copying them. Messages and log records are sorted by object type into OTLP,
 * Kubernetes event or log items, and plain lines under the fq schema take a shorter path that
 * skips the entry list. The factory itself holds just a schema, a clock and a logger, set by
 * options before use. The random generator is shared by the whole process and has its own lock.
 */
#include "fq/item/factory.h"

#include <cstring>
#include <mutex>
#include <random>
#include <tuple>
#include <typeinfo>
#include <utility>

#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/model/log.h"
#include "fq/runtime/logger.h"

namespace fq::item {

namespace {

// Options run in list order over the default configuration, so where two set the same field the
// later one wins.
CreateItemConfig Configure(CreateOptions options) {
  CreateItemConfig config;
  for (CreateItemOption option : options) option(config);
  return config;
}

// The parts of a view of `item` with data type `type`: the same size record (computed now if
// it never was), data map and flags.
ItemParts ViewOf(Item& item, std::string_view type) {
  // The size is settled before the record is shared, so the view and the item start from the same
  // finished count. The braces below evaluate left to right: size record, then data map, then
  // flags.
  item.Size();
  return ItemParts{item::DataType{std::string(type)}, item.SharedSize(), item.SharedData(),
                   item.SharedFlags()};
}

// A new data map with the keys every typed item starts with.
ValueMap::Entries TypedEntries(Value source_map, std::string_view type, Time time, size_t extra) {
  // `extra` is the number of entries the caller is going to append and serves just to reserve
  // room. A metric with two attributes passes 3 + 2 = 5, which gives 8 places: three here, three
  // for name, value and stat type, two for the attributes.
  ValueMap::Entries e;
  e.reserve(3 + extra);
  e.emplace_back(std::string(key::kFq), std::move(source_map));
  e.emplace_back(std::string(key::kType), Value(type));
  e.emplace_back(std::string(key::kTimestamp), Value::Int64(UnixMilli(time)));
  return e;
}

// Attributes written after the typed keys replace them.
void AppendAttributes(ValueMap::Entries& e, const TextMap& attributes) {
  // Duplicates are not looked for here; they are settled when the map is built from the entries,
  // so the order of appending decides which value stays.
  for (const auto& [k, v] : attributes) e.emplace_back(k, Value(v));
}

// Guards the generator below: drawing from a std::mt19937_64 changes its state, and factories on
// several threads share the one instance.
std::mutex random_mu;
// Seeded once, on the first call. The returned reference outlives the lock, so hold random_mu for
// as long as the generator is being used.
std::mt19937_64& RandomSource() {
  static std::mt19937_64 source{std::random_device{}()};
  return source;
}

}  // namespace

// The cast truncates toward zero: 1,999 microseconds after the epoch gives 1, and 1,500
// microseconds before it gives -1.
int64_t UnixMilli(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The clock is set from the start and WithClock takes a reference, so Now() can dereference it
// without a check. The schema is stored as given; a name that is neither fq nor otel shows up
// later, as a null log item.
Factory::Factory(ItemSchema schema) : schema_(std::move(schema)), clock_(&SystemClock()) {}

// The option owns its copy of the schema and copies it again on each call, so one option can be
// applied to several factories.
FactoryOption WithSchema(ItemSchema schema) {
  return [schema = std::move(schema)](Factory& f) { f.schema_ = schema; };
}
// The factory keeps the address alone, so the clock has to outlive the factory and not merely the
// option.
FactoryOption WithClock(Clock& clock) {
  return [&clock](Factory& f) { f.clock_ = &clock; };
}
// The logger is borrowed in the same way and has to stay alive while the factory may still log.
FactoryOption WithLogger(runtime::Logger& logger) {
  return [&logger](Factory& f) { f.logger_ = &logger; };
}

// Options are applied after construction and in order, so a WithSchema among them overrides the
// `schema` argument, and the last of several wins.
std::shared_ptr<Factory> NewFactory(ItemSchema schema, const std::vector<FactoryOption>& options) {
  auto factory = std::make_shared<Factory>(std::move(schema));
  for (const auto& option : options) option(*factory);
  return factory;
}

// The fallback is looked up at each call and not stored, so a factory without a logger of its own
// uses whatever the default instance is at that moment.
runtime::Logger& Factory::logger() const {
  return logger_ != nullptr ? *logger_ : runtime::DefaultInstance();
}

// The one place where the factory reads its clock: creators that take no time argument get their
// timestamp here, so a clock given by WithClock controls them all.
Time Factory::Now() const { return clock_->Now(); }

// ---- schema items ------------------------------------------------------------------------

namespace {
// No value becomes a null pointer, which means "no data map"; an empty map stays a real, empty
// map. The two must not be merged, since HasData() tells them apart.
std::shared_ptr<ValueMap> OptionalMap(std::optional<ValueMap> data) {
  return data ? std::make_shared<ValueMap>(std::move(*data)) : nullptr;
}
}  // namespace

// Builds the item from ready parts and adds no typed keys. The factory's own schema is not
// consulted. Flags start out null and are made at first use, as is a null size record.
std::unique_ptr<DefaultFQItem> Factory::CreateDefaultFQItem(item::DataType type,
                                                            std::shared_ptr<DataSize> size,
                                                            std::optional<ValueMap> data) const {
  return std::make_unique<DefaultFQItem>(
      ItemParts{std::move(type), std::move(size), OptionalMap(std::move(data)), nullptr});
}

// The otel counterpart: the class fixes the schema, so the source is looked up under "resources"
// whatever schema the factory has.
std::unique_ptr<DefaultOTELItem> Factory::CreateDefaultOTELItem(
    item::DataType type, std::shared_ptr<DataSize> size, std::optional<ValueMap> data) const {
  return std::make_unique<DefaultOTELItem>(
      ItemParts{std::move(type), std::move(size), OptionalMap(std::move(data)), nullptr});
}

// Keeps the item's own data type name, so no type check is needed. The result reads the source
// under "_fq", also when the factory's schema is otel.
std::unique_ptr<DefaultFQItem> Factory::NewDefaultFQItem(Item& item) const {
  return std::make_unique<DefaultFQItem>(ViewOf(item, item.DataType().Name));
}

// ---- input items -------------------------------------------------------------------------

std::unique_ptr<Item> Factory::CreateInputItemWithTime(Value source_map,
                                                       std::optional<std::string_view> bytes,
                                                       Value object, std::string_view object_type,
                                                       TextMap fields, Time time) const {
  // Each object type chooses one item class and drops `bytes`, since those items carry the object
  // instead. A type added to this chain has to be added to MakesObjectItem too.
  if (object_type == type::kOTLPLog) {
    return CreateOTLPItemWithTime(OTLPKind::kLogs, std::move(source_map), std::move(object),
                                  std::move(fields), time);
  }
  if (object_type == type::kK8sEvent) {
    return CreateK8sEventItemWithTime(std::move(source_map), std::move(object), std::move(fields),
                                      time);
  }
  if (object_type == type::kOTLPTrace) {
    return CreateOTLPItemWithTime(OTLPKind::kTraces, std::move(source_map), std::move(object),
                                  std::move(fields), time);
  }
  if (object_type == type::kOTLPMetric) {
    return CreateOTLPItemWithTime(OTLPKind::kMetrics, std::move(source_map), std::move(object),
                                  std::move(fields), time);
  }
  // Any other object type, the empty one included, ends as a log item made from the line; `object`
  // is then left out. This is also the one branch that can return null, when the schema makes no
  // log items.
  return CreateLogItemWithTime(std::move(source_map), bytes, std::move(fields), time);
}

std::unique_ptr<Item> Factory::CreateInputItem(Value source_map,
                                               std::optional<std::string_view> bytes, Value object,
                                               std::string_view object_type, TextMap fields) const {
  return CreateInputItemWithTime(std::move(source_map), bytes, std::move(object), object_type,
                                 std::move(fields), Now());
}

namespace {
TextMap ToTextMap(const std::map<std::string, std::string>& fields) {
  if (fields.empty()) return TextMap();  // most lines come without fields
  // A std::map iterates in key order without duplicates, so the entries arrive sorted and unique.
  TextMap::Entries entries(fields.begin(), fields.end());
  return TextMap(std::move(entries));
}
// Whether CreateInputItemWithTime makes an item of the object for this object type.
bool MakesObjectItem(std::string_view object_type) {
  // Has to name the same types as the chain in CreateInputItemWithTime. NewMessageItem asks here
  // first, so a type left out would become a log item of the message's line and lose its object.
  return object_type == type::kOTLPLog || object_type == type::kK8sEvent ||
         object_type == type::kOTLPTrace || object_type == type::kOTLPMetric;
}
// A view without a copy: it holds as long as the vector is neither changed nor freed. An empty
// vector gives a view of length zero, which still counts as a line.
std::string_view AsChars(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

std::unique_ptr<Decorator> Factory::NewMessageDecorator(const model::Message& message,
                                                        Value source_map) const {
  // A message with its own timestamp does not need the clock, so the clock is not read. The Time()
  // passed instead is a filler that MessageTime ignores whenever Timestamp is not 0.
  return NewMessageDecorator(message, std::move(source_map),
                             message.Timestamp != 0 ? Time() : Now());
}

std::unique_ptr<Decorator> Factory::NewMessageDecorator(const model::Message& message,
                                                        Value source_map, Time now) const {
  auto inner = NewMessageItem(message, std::move(source_map), now);
  if (!inner) return nullptr;  // a schema that makes no log items
  return std::make_unique<Decorator>(Decorator::Kind::kMessage, std::move(inner));
}

namespace {

// Timestamp counts nanoseconds since the epoch, and 0 stands for "not set", so a message stamped
// exactly at the epoch gets `now`. A value of 1,500,000,000 is 1.5 seconds after the epoch, which
// UnixMilli turns into 1500.
Time MessageTime(const model::Message& message, Time now) {
  return message.Timestamp != 0 ? Time(std::chrono::duration_cast<Time::duration>(
                                      std::chrono::nanoseconds(message.Timestamp)))
                                : now;
}

// A plain line without fields, as a file or a socket gives most: made straight into its line
// item.
bool IsPlainLine(const model::Message& message) {
  // All three conditions matter: an object type may call for another item class, fields need
  // entries of their own, and a line held as text must first be turned into bytes. Lines that fail
  // the test go the general way in NewMessageItem.
  return message.ObjectType.empty() && message.Fields.empty() && message.Line.IsBytes();
}

}  // namespace

// On the short path the message's own line is handed over by a mutable reference, so callers
// should not count on message.Line afterwards. On the general path the message is passed as const
// and keeps its contents.
std::unique_ptr<Item> Factory::NewMessageItemTaking(model::Message& message,
                                                    const Value& source_map, Time now) const {
  if (IsPlainLine(message) && IsFqSchema()) {
    return NewLineItemTaking(source_map, message.Line, UnixMilli(MessageTime(message, now)));
  }
  return NewMessageItem(message, source_map, now);
}

// Tries the cheapest form first: a plain fq line straight into its block, then an item around the
// object, then a log item by way of MakeLogItem. Returns null when the schema makes no log items.
std::unique_ptr<Item> Factory::NewMessageItem(const model::Message& message, Value source_map,
                                              Time now) const {
  const Time time = MessageTime(message, now);
  if (IsPlainLine(message) && IsFqSchema()) {
    return NewLineItem(std::move(source_map), message.Line, UnixMilli(time));
  }
  // The message is const, so the object goes in as a copy of the value it is held in. The bytes
  // are passed along for the signature; the four object types do not use them.
  if (MakesObjectItem(message.ObjectType)) {
    return CreateInputItemWithTime(std::move(source_map), message.Bytes(), message.Object,
                                   message.ObjectType, ToTextMap(message.Fields), time);
  }
  // A line held as bytes goes into the log item as it is: a share, not a copy.
  Value line = message.Line.IsBytes() ? message.Line : Value::Bytes(message.Bytes());
  // Reached by lines with fields, lines held as text, object types not listed above, and plain
  // lines under a schema other than fq. The line is always present here, even if it is empty.
  return MakeLogItem(std::move(source_map), std::move(line), ToTextMap(message.Fields), time, {});
}

// The item is stamped by the factory's clock, as CreateInputItem takes no time. RawData is passed
// even when empty, so a log item made from it has an empty line rather than none. Null Fields
// count as no fields.
std::unique_ptr<Decorator> Factory::NewLogDecorator(const model::Log& record,
                                                    Value source_map) const {
  TextMap fields = record.Fields ? ToTextMap(*record.Fields) : TextMap();
  auto inner = CreateInputItem(std::move(source_map), AsChars(record.RawData), record.Object,
                               record.ObjectType, std::move(fields));
  if (!inner) return nullptr;
  return std::make_unique<Decorator>(Decorator::Kind::kLog, std::move(inner));
}

Items Factory::GenerateLogItemWithCount(int64_t count) const {
  Items out;
  // Has to come before the cast below: a count of -1 turned into size_t would ask reserve for an
  // enormous amount.
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  for (int64_t i = 1; i <= count; ++i) {
    int64_t r;
    {
      // The lock covers the draw alone; formatting the line and making the item run outside it, so
      // parallel callers wait as briefly as possible.
      std::lock_guard lock(random_mu);
      // Dropping one bit keeps the number non-negative in int64_t: the largest draw, 2^64 - 1,
      // becomes 2^63 - 1, the type's maximum.
      r = static_cast<int64_t>(RandomSource()() >> 1);
    }
    const std::string line = Sprintf("Random log no. %d. Value: %d", i, r);
    out.push_back(CreateLogItem(Value(), std::string_view(line), {}));
  }
  return out;
}

// The size is met by count: each item carries the one-byte line "1", so a size of 3 bytes gives
// three items whose lines add up to 3 bytes. Keys, type and timestamp are not part of that sum.
Items Factory::GenerateLogItemWithSize(fq::Size size) const {
  Items out;
  if (size.Bytes() <= 0) return out;
  out.reserve(static_cast<size_t>(size.Bytes()));
  for (int64_t i = 0; i < size.Bytes(); ++i) {
    out.push_back(CreateLogItem(Value(), std::string_view("1"), {}));
  }
  return out;
}

// ---- log ---------------------------------------------------------------------------------

std::unique_ptr<LogItem> Factory::CreateLogItemWithTime(Value source_map,
                                                        std::optional<std::string_view> line,
                                                        TextMap fields, Time time,
                                                        CreateOptions options) const {
  // No line and an empty line differ: without a value the item gets no entry for the line, while
  // an empty view gives an entry of zero bytes.
  std::optional<Value> raw;
  if (line) raw = Value::Bytes(*line);
  return MakeLogItem(std::move(source_map), std::move(raw), std::move(fields), time, options);
}

std::unique_ptr<LogItem> Factory::CreateLogItemOfBytes(Value source_map, Value line, TextMap fields,
                                                       Time time) const {
  // Bytes pass through as they are and text is turned into bytes. A value that is neither becomes
  // an empty line, so the item made here has a line entry in every case.
  if (!line.IsBytes()) line = Value::Bytes(line.AsText().value_or(std::string_view()));
  return MakeLogItem(std::move(source_map), std::move(line), std::move(fields), time, {});
}

// The common end of the log creators. It lays the item out by schema: fq with the source under
// "_fq" and fields as top-level keys, otel with nested resources and attributes. Any other schema
// gives null, which callers have to check.
std::unique_ptr<LogItem> Factory::MakeLogItem(Value source_map, std::optional<Value> line,
                                              TextMap fields, Time time,
                                              CreateOptions options) const {
  const CreateItemConfig config = Configure(options);
  std::unique_ptr<LogItem> out;
  const bool fq_schema = IsFqSchema();
  if (fq_schema && fields.empty() && line) {
    // A line without fields, the common case: one allocation holds its item and everything
    // the item starts with.
    out = NewLineItem(std::move(source_map), std::move(*line), UnixMilli(time));
  } else if (fq_schema) {
    // The keys in their sorted order ("__fields", "_fq", "_raw", "_timestamp", "_type"), so the
    // map takes them as they are. The room holds the fields and their metadata entry too, and
    // two entries more for the fields processors commonly add (a level, a parsed value), so
    // that these do not move the map.
    ValueMap::Entries e;
    // With fields, 8 is the five keys listed above, the metadata entry and two spare places; two
    // fields reserve 10. Without fields this branch is reached just when there is no line either,
    // so three entries are written and three places stay free.
    e.reserve(fields.empty() ? 6 : 8 + fields.size());
    // Each entry is made in its place: no key or value is made first and moved.
    auto add = [&e](std::string_view k, auto&& v) {
      // The tuples hold references to the arguments and are consumed within this one call, so
      // nothing they refer to can go away before the pair is built.
      e.emplace_back(std::piecewise_construct, std::forward_as_tuple(k),
                     std::forward_as_tuple(std::forward<decltype(v)>(v)));
    };
    TextMap field_copy;
    if (!fields.empty()) {
      // The copy must be made before the move on the next line. Fields are stored twice, as one
      // map under "__fields" and then one by one as top-level keys, and the second pass reads the
      // copy.
      field_copy = fields;
      add(key::kFields, std::move(fields));
    }
    add(key::kFq, std::move(source_map));
    // Leaving the line out does not disturb the sorted order of the remaining keys.
    if (line) add(key::kRaw, std::move(*line));
    add(key::kTimestamp, Value::Int64(UnixMilli(time)));
    add(key::kType, type::kLog);
    out = std::make_unique<LogItem>(Schema::kFQ, item::DataType{std::string(type::kLog)},
                                    ValueMap(std::move(e)));
    // Runs after the item exists, because the fields are written through its Set. Without fields
    // no metadata entry is made at all.
    if (!field_copy.empty()) {
      TagMetadataMap metadata;
      for (const auto& [k, v] : field_copy) {
        // A field "level" can thus be read as a top-level "level" as well as inside "__fields".
        // The metadata beside it marks the key as one that came from a log field.
        out->Set(k, Value(v));
        metadata.Set(k, model::TagMetadata{std::string(kTagTypeLogField)});
      }
      // One metadata entry per field (counted 0 in the size, as the kind is not measured).
      out->GetData()->Set(key::kAttributesMetadata,
                          Value::MakeObject<TagMetadataObject>(std::move(metadata)));
    }
  } else if (schema_ == kSchemaOtel) {
    // Points into source_map, which is therefore read and not moved from; it must stay unchanged
    // until the resource map below is built.
    const ValueMap* flat = source_map.AsMap();
    ValueMap::Entries e;
    // Exactly the most this branch can write: resources, type, timestamp, schema, body and
    // attributes.
    e.reserve(6);
    e.emplace_back(std::string(key::kResources), Value(FqMapToResourceMap(flat)));
    e.emplace_back(std::string(key::kType), Value(type::kLog));
    e.emplace_back(std::string(key::kTimestamp), Value::Int64(UnixMilli(time)));
    // Written into the data itself, so the map names its layout even apart from the item class.
    // The fq branch writes no such entry.
    e.emplace_back(std::string(key::kSchema), Value::ItemSchema(kSchemaOtel));
    if (line) e.emplace_back(std::string(key::kBody), std::move(*line));
    // Fields go into one nested map here, with no top-level copies and no metadata entry as under
    // fq. Without fields the attributes key is absent rather than an empty map.
    if (!fields.empty()) {
      ValueMap::Entries attributes;
      attributes.reserve(fields.size());
      for (const auto& [k, v] : fields) attributes.emplace_back(k, Value(v));
      e.emplace_back(std::string(key::kAttributes), Value(ValueMap(std::move(attributes))));
    }
    out = std::make_unique<LogItem>(Schema::kOtel, item::DataType{std::string(type::kLog)},
                                    ValueMap(std::move(e)));
  } else {
    // Neither fq nor otel: a null result instead of an error. The decorator functions above test
    // for it before wrapping the item.
    return nullptr;
  }
  // Comes last so that the count covers the fields and metadata written after construction.
  // Without the option the size is left to whoever first asks for it.
  if (config.calculate_size) out->Size();
  return out;
}

std::unique_ptr<LogItem> Factory::CreateLogItem(Value source_map,
                                                std::optional<std::string_view> line,
                                                TextMap fields) const {
  return CreateLogItemWithTime(std::move(source_map), line, std::move(fields), Now());
}

// Gives access to a log's entries without making a view. The map still belongs to the item, so the
// pointer must not outlive it, and it is null for a BaseItem that has no data map. Both log and
// fqac items are accepted, as in NewLogItem.
Result<ValueMap*> Factory::LogItemData(Item& item) const {
  const std::string& t = item.DataType().Name;
  if (t != type::kLog && t != type::kFqac)
    return std::unexpected(ViewError2(type::kLog, type::kFqac, t));
  (void)item.SettledSize();  // as making the view would (read in place once complete)
  return item.GetData();
}

// Returns the item itself when it can serve as a log item directly, otherwise null, which is an
// answer and not an error. An fqac item gives null here although NewLogItem accepts it, since
// there the view gets a data type of its own.
LogItem* Factory::AsLogItem(Item& item) const {
  if (item.DataType().Name != type::kLog) return nullptr;
  // Most lines are plain log items, told by their type alone; others are searched for.
  auto* log = typeid(item) == typeid(LogItem) ? static_cast<LogItem*>(&item)
                                              : dynamic_cast<LogItem*>(&item);
  // Any schema other than otel is treated as fq here, unlike in MakeLogItem, which refuses unknown
  // ones.
  const item::Schema schema = schema_ == kSchemaOtel ? item::Schema::kOtel : item::Schema::kFQ;
  // A log item of the other schema is turned down too: it keeps its source under a different key
  // from the one the caller's schema implies.
  if (log == nullptr || log->GetSchema() != schema) return nullptr;
  (void)item.SettledSize();  // as making the view would (read in place once complete)
  return log;
}

// The view is typed as a log even over an fqac item, while the original keeps its own type. Both
// work on the same data map, so a key set through one is seen through the other.
Result<std::unique_ptr<LogItem>> Factory::NewLogItem(Item& item) const {
  const std::string& t = item.DataType().Name;
  if (t != type::kLog && t != type::kFqac)
    return std::unexpected(ViewError2(type::kLog, type::kFqac, t));
  const item::Schema schema = schema_ == kSchemaOtel ? item::Schema::kOtel : item::Schema::kFQ;
  return std::make_unique<LogItem>(schema, ViewOf(item, type::kLog));
}

std::unique_ptr<FqacItem> Factory::CreateFqacItemWithTime(Value source_map, std::string_view line,
                                                          std::string_view metric_name,
                                                          std::string_view stat_type,
                                                          int64_t fqac_id, TextMap fields,
                                                          Time time) const {
  // Room for the five entries appended below and for one top-level key per field, set by the loop
  // once the item exists: two fields reserve 3 + 5 + 2 = 10.
  auto e = TypedEntries(std::move(source_map), type::kFqac, time, 5 + fields.size());
  e.emplace_back(std::string(key::kRaw), Value::Bytes(line));
  // Copied before the next line moves the fields away; the loop below still needs them.
  const TextMap field_copy = fields;
  e.emplace_back(std::string(key::kFields), Value(std::move(fields)));
  e.emplace_back(std::string(key::kName), Value(metric_name));
  e.emplace_back(std::string(key::kStatType), Value::StatType(stat_type));
  e.emplace_back(std::string(key::kFqacID), Value::Int(fqac_id));
  auto out = std::make_unique<FqacItem>(Schema::kFQ, item::DataType{std::string(type::kFqac)},
                                        ValueMap(std::move(e)));
  // As in a log item, each field also becomes a top-level key marked as a log field, but here the
  // metadata is updated through the item one key at a time instead of being built as a whole
  // table.
  for (const auto& [k, v] : field_copy) {
    out->Set(k, Value(v));
    out->UpdateAttributesMetadataValue(k, model::TagMetadata{std::string(kTagTypeLogField)});
  }
  return out;
}

std::unique_ptr<FqacItem> Factory::CreateFqacItem(Value source_map, std::string_view line,
                                                  std::string_view metric_name,
                                                  std::string_view stat_type, int64_t fqac_id,
                                                  TextMap fields) const {
  return CreateFqacItemWithTime(std::move(source_map), line, metric_name, stat_type, fqac_id,
                                std::move(fields), Now());
}

// Works in one direction: an fqac item can be viewed as a log, but a plain log item is refused
// here.
Result<std::unique_ptr<FqacItem>> Factory::NewFqacItem(Item& item) const {
  const std::string& t = item.DataType().Name;
  if (t != type::kFqac) return std::unexpected(ViewError(type::kFqac, t));
  return std::make_unique<FqacItem>(Schema::kFQ, ViewOf(item, type::kFqac));
}

// ---- metric ------------------------------------------------------------------------------

std::unique_ptr<MetricItem> Factory::CreateMetricItemWithTime(
    Value source_map, std::string_view name, std::string_view stat_type, const TextMap& attributes,
    double value, Time time, CreateOptions options) const {
  const CreateItemConfig config = Configure(options);
  auto e = TypedEntries(std::move(source_map), type::kMetric, time, 3 + attributes.size());
  e.emplace_back(std::string(key::kName), Value(name));
  e.emplace_back(std::string(key::kValue), Value(value));
  e.emplace_back(std::string(key::kStatType), Value::StatType(stat_type));
  // Appended last on purpose of order: an attribute whose key equals that of the metric's value
  // leaves the attribute's text in the item instead of the number.
  AppendAttributes(e, attributes);
  auto out = std::make_unique<MetricItem>(Schema::kFQ, item::DataType{std::string(type::kMetric)},
                                          ValueMap(std::move(e)));
  // Counted once the map is complete, and just on request; otherwise the first reader of the size
  // pays for it.
  if (config.calculate_size) out->Size();
  return out;
}

std::unique_ptr<MetricItem> Factory::CreateMetricItem(Value source_map, std::string_view name,
                                                      std::string_view stat_type,
                                                      const TextMap& attributes,
                                                      double value) const {
  return CreateMetricItemWithTime(std::move(source_map), name, stat_type, attributes, value, Now());
}

Result<std::unique_ptr<MetricItem>> Factory::NewMetricItem(Item& item) const {
  const std::string& t = item.DataType().Name;
  if (t != type::kMetric) return std::unexpected(ViewError(type::kMetric, t));
  return std::make_unique<MetricItem>(Schema::kFQ, ViewOf(item, type::kMetric));
}

// ---- alert -------------------------------------------------------------------------------

std::unique_ptr<AlertItem> Factory::CreateAlertItemWithTime(Value source_map, ValueMap alert,
                                                            int64_t fqac_id,
                                                            std::string_view stat_type,
                                                            const TextMap& attributes,
                                                            Time time) const {
  // Reserves for all three optional and fixed entries, even if the id or stat type is then left
  // out; the spare places do no harm.
  auto e = TypedEntries(std::move(source_map), type::kSignal, time, 3 + attributes.size());
  e.emplace_back(std::string(key::kAlert), Value(std::move(alert)));
  // An id of 0 means "none" and leaves the key out, so readers see an absent key instead of a
  // zero. An empty stat type is treated the same way on the next line. An fqac item, by contrast,
  // stores both in every case.
  if (fqac_id != 0) e.emplace_back(std::string(key::kFqacID), Value::Int(fqac_id));
  if (!stat_type.empty()) e.emplace_back(std::string(key::kStatType), Value::StatType(stat_type));
  AppendAttributes(e, attributes);
  return std::make_unique<AlertItem>(Schema::kFQ, item::DataType{std::string(type::kSignal)},
                                     ValueMap(std::move(e)));
}

std::unique_ptr<AlertItem> Factory::CreateAlertItem(Value source_map, ValueMap alert,
                                                    int64_t fqac_id, std::string_view stat_type,
                                                    const TextMap& attributes) const {
  return CreateAlertItemWithTime(std::move(source_map), std::move(alert), fqac_id, stat_type,
                                 attributes, Now());
}

// Alerts carry the data type name kSignal, the one CreateAlertItemWithTime writes, so that is the
// name to compare with.
Result<std::unique_ptr<AlertItem>> Factory::NewAlertItem(Item& item) const {
  const std::string& t = item.DataType().Name;
  if (t != type::kSignal) return std::unexpected(ViewError(type::kSignal, t));
  return std::make_unique<AlertItem>(Schema::kFQ, ViewOf(item, type::kSignal));
}

// ---- Kubernetes events -------------------------------------------------------------------

std::unique_ptr<K8sEventItem> Factory::CreateK8sEventItemWithTime(Value source_map, Value event,
                                                                  TextMap fields, Time time) const {
  auto e = TypedEntries(std::move(source_map), type::kK8sEvent, time, 2);
  // Fields stay together in one map here and are not spread over top-level keys as in a log item.
  // The event is stored as the value it came in, without being looked into.
  e.emplace_back(std::string(key::kFields), Value(std::move(fields)));
  e.emplace_back(std::string(key::kObject), std::move(event));
  return std::make_unique<K8sEventItem>(Schema::kFQ, item::DataType{std::string(type::kK8sEvent)},
                                        ValueMap(std::move(e)));
}

std::unique_ptr<K8sEventItem> Factory::CreateK8sEventItem(Value source_map, Value event,
                                                          TextMap fields) const {
  return CreateK8sEventItemWithTime(std::move(source_map), std::move(event), std::move(fields),
                                    Now());
}

Result<std::unique_ptr<K8sEventItem>> Factory::NewK8sEventItem(Item& item) const {
  const std::string& t = item.DataType().Name;
  if (t != type::kK8sEvent) return std::unexpected(ViewError(type::kK8sEvent, t));
  return std::make_unique<K8sEventItem>(Schema::kFQ, ViewOf(item, type::kK8sEvent));
}

// ---- health and heartbeat ----------------------------------------------------------------

std::unique_ptr<HealthItem> Factory::CreateHealthItemWithTime(Value source_map, ValueMap health,
                                                              const TextMap&,
                                                              std::string_view data_type,
                                                              Time time) const {
  auto e = TypedEntries(std::move(source_map), type::kHealth, time, 1);
  e.emplace_back(std::string(key::kHealth), Value(std::move(health)));
  // The item's data type is taken from the caller unchecked. NewHealthItem accepts kHealth and
  // kDiagnostic, so an item made with another name cannot be viewed as health later.
  return std::make_unique<HealthItem>(Schema::kFQ, item::DataType{std::string(data_type)},
                                      ValueMap(std::move(e)));
}

std::unique_ptr<HealthItem> Factory::CreateHealthItem(Value source_map, ValueMap health,
                                                      std::string_view data_type,
                                                      const TextMap& attributes) const {
  return CreateHealthItemWithTime(std::move(source_map), std::move(health), attributes, data_type,
                                  Now());
}

Result<std::unique_ptr<HealthItem>> Factory::NewHealthItem(Item& item) const {
  const std::string& t = item.DataType().Name;
  if (t != type::kHealth && t != type::kDiagnostic) {
    return std::unexpected(ViewErrorList(type::kHealth, type::kDiagnostic, t));
  }
  // Two type names are valid, so the view keeps the one the item has instead of a fixed name: a
  // diagnostic item stays diagnostic.
  return std::make_unique<HealthItem>(Schema::kFQ, ViewOf(item, t));
}

std::unique_ptr<HeartbeatItem> Factory::CreateHeartbeatItemWithTime(Value source_map,
                                                                    const TextMap& attributes,
                                                                    Time time) const {
  // Apart from the typed keys a heartbeat consists of its attributes alone, hence a reserve of
  // exactly their number on top.
  auto e = TypedEntries(std::move(source_map), type::kHeartbeat, time, attributes.size());
  AppendAttributes(e, attributes);
  return std::make_unique<HeartbeatItem>(Schema::kFQ, item::DataType{std::string(type::kHeartbeat)},
                                         ValueMap(std::move(e)));
}

std::unique_ptr<HeartbeatItem> Factory::CreateHeartbeatItem(Value source_map,
                                                            const TextMap& attributes) const {
  return CreateHeartbeatItemWithTime(std::move(source_map), attributes, Now());
}

Result<std::unique_ptr<HeartbeatItem>> Factory::NewHeartbeatItem(Item& item) const {
  const std::string& t = item.DataType().Name;
  if (t != type::kHeartbeat) return std::unexpected(ViewError(type::kHeartbeat, t));
  return std::make_unique<HeartbeatItem>(Schema::kFQ, ViewOf(item, type::kHeartbeat));
}

// ---- archive and pattern samples ---------------------------------------------------------

namespace {

// An archive item whose archive record holds `where` (its bytes, or the file they are in) and the
// fields both forms share.
std::unique_ptr<ArchiveItem> ArchiveItemOf(ValueMap::Entries e, ValueMap archive,
                                           std::string_view metadata, int64_t line_count,
                                           std::string_view path_prefix) {
  // The line count is written even when it is 0, while empty metadata and an empty prefix leave
  // their keys out, so readers must expect those two to be absent.
  archive.Set("line_count", Value::Int(line_count));
  if (!metadata.empty()) archive.Set("metadata", Value::Bytes(metadata));
  if (!path_prefix.empty()) archive.Set("path_prefix", Value(path_prefix));
  // The record has to be complete by now: it is moved into the entries, and later changes to
  // `archive` would not reach the item.
  e.emplace_back(std::string(key::kArchive), Value(std::move(archive)));
  return std::make_unique<ArchiveItem>(Schema::kFQ, item::DataType{std::string(type::kArchive)},
                                       ValueMap(std::move(e)));
}

}  // namespace

std::unique_ptr<ArchiveItem> Factory::CreateArchiveItem(Value source_map, std::string_view bytes,
                                                        std::string_view metadata,
                                                        int64_t line_count,
                                                        std::string_view path_prefix) const {
  ValueMap archive;
  // The archive's content travels inside the item. Readers can tell this form from the file form
  // by which key is present, "bytes" or "file".
  archive.Set("bytes", Value::Bytes(bytes));
  return ArchiveItemOf(TypedEntries(std::move(source_map), type::kArchive, Now(), 1),
                       std::move(archive), metadata, line_count, path_prefix);
}

std::unique_ptr<ArchiveItem> Factory::CreateArchiveFileItem(Value source_map, std::string_view file,
                                                            int64_t file_size,
                                                            std::string_view metadata,
                                                            int64_t line_count,
                                                            std::string_view path_prefix) const {
  ValueMap archive;
  // Here the item carries just the file's name and the size the caller states. The file is not
  // opened or measured, so it has to be in place when a reader follows the name.
  archive.Set("file", Value(file));
  archive.Set("file_size", Value::Int(file_size));
  return ArchiveItemOf(TypedEntries(std::move(source_map), type::kArchive, Now(), 1),
                       std::move(archive), metadata, line_count, path_prefix);
}

Result<std::unique_ptr<ArchiveItem>> Factory::NewArchiveItem(Item& item) const {
  const std::string& t = item.DataType().Name;
  if (t != type::kArchive) return std::unexpected(ViewError(type::kArchive, t));
  return std::make_unique<ArchiveItem>(Schema::kFQ, ViewOf(item, type::kArchive));
}

std::unique_ptr<ClusterPatternSamplesItem> Factory::CreateClusterPatternSamplesItemWithTime(
    Value source_map, std::string_view pattern, const TextList& samples, int64_t count,
    const TextMap& tags, double sentiment_score, Time time) const {
  // Five is the most that can follow: pattern, count, score, first sample and the list of the
  // others.
  auto e = TypedEntries(std::move(source_map), type::kClusterPatternAndSample, time, 5);
  e.emplace_back(std::string(key::kPattern), Value(pattern));
  e.emplace_back(std::string(key::kPatternCount), Value::Int(count));
  e.emplace_back(std::string(key::kSentimentScore), Value(sentiment_score));
  // The first sample has a key of its own and the rest form a list: for samples a, b and c,
  // kSample holds a and kAdditionalSamples holds b and c. One sample gives no list, and none gives
  // neither key.
  if (!samples.empty()) e.emplace_back(std::string(key::kSample), Value(samples.front()));
  if (samples.size() >= 2) {
    e.emplace_back(std::string(key::kAdditionalSamples),
                   Value(TextList(samples.begin() + 1, samples.end())));
  }
  auto out = std::make_unique<ClusterPatternSamplesItem>(
      Schema::kFQ, item::DataType{std::string(type::kClusterPatternAndSample)},
      ValueMap(std::move(e)));
  // Tags are set on the finished item, so a tag with the key of an entry above takes its place.
  for (const auto& [k, v] : tags) out->Set(k, Value(v));
  return out;
}

std::unique_ptr<ClusterPatternSamplesItem> Factory::CreateClusterPatternSamplesItem(
    Value source_map, std::string_view pattern, const TextList& samples, int64_t count,
    const TextMap& tags, double sentiment_score) const {
  return CreateClusterPatternSamplesItemWithTime(std::move(source_map), pattern, samples, count,
                                                 tags, sentiment_score, Now());
}

Result<std::unique_ptr<ClusterPatternSamplesItem>> Factory::NewClusterPatternSamplesItem(
    Item& item) const {
  const std::string& t = item.DataType().Name;
  // Three type names are accepted, but the view is typed as the combined one in each case, and so
  // is the name given in the error.
  if (t != type::kClusterPatternAndSample && t != type::kClusterPattern &&
      t != type::kClusterSample) {
    return std::unexpected(ViewError(type::kClusterPatternAndSample, t));
  }
  return std::make_unique<ClusterPatternSamplesItem>(Schema::kFQ,
                                                     ViewOf(item, type::kClusterPatternAndSample));
}

// ---- OTLP --------------------------------------------------------------------------------

std::unique_ptr<OTLPItem> Factory::CreateOTLPItemWithTime(OTLPKind kind, Value source_map,
                                                          Value object, TextMap fields,
                                                          Time time) const {
  // The kind alone decides the type name, which goes into both the "_type" entry and the item's
  // data type. NewOTLPItem derives it in the same way, so an item can be viewed by the kind it was
  // made with. Whether `object` fits the kind is not tested here.
  const std::string_view t = OTLPDataType(kind);
  auto e = TypedEntries(std::move(source_map), t, time, 2);
  e.emplace_back(std::string(key::kFields), Value(std::move(fields)));
  e.emplace_back(std::string(key::kObject), std::move(object));
  return std::make_unique<OTLPItem>(kind, item::DataType{std::string(t)}, ValueMap(std::move(e)));
}

std::unique_ptr<OTLPItem> Factory::CreateOTLPLogItem(Value source_map, Value object,
                                                     TextMap fields) const {
  return CreateOTLPItemWithTime(OTLPKind::kLogs, std::move(source_map), std::move(object),
                                std::move(fields), Now());
}
std::unique_ptr<OTLPItem> Factory::CreateOTLPMetricItem(Value source_map, Value object,
                                                        TextMap fields) const {
  return CreateOTLPItemWithTime(OTLPKind::kMetrics, std::move(source_map), std::move(object),
                                std::move(fields), Now());
}
std::unique_ptr<OTLPItem> Factory::CreateOTLPTraceItem(Value source_map, Value object,
                                                       TextMap fields) const {
  return CreateOTLPItemWithTime(OTLPKind::kTraces, std::move(source_map), std::move(object),
                                std::move(fields), Now());
}

// The kind is part of the question: a trace item asked for as metrics is an error, although both
// share one item class.
Result<std::unique_ptr<OTLPItem>> Factory::NewOTLPItem(OTLPKind kind, Item& item) const {
  const std::string_view expected = OTLPDataType(kind);
  const std::string& t = item.DataType().Name;
  if (t != expected) return std::unexpected(ViewError(expected, t));
  return std::make_unique<OTLPItem>(kind, ViewOf(item, expected));
}

// ---- custom and multi --------------------------------------------------------------------

std::unique_ptr<CustomItem> Factory::CreateCustomItem(ValueMap data, CreateOptions options) const {
  const CreateItemConfig config = Configure(options);
  // The caller's map is the whole content: no source, type entry or timestamp is added, so a
  // custom item has those just when `data` brings them. It is built without a size record or
  // flags.
  auto out = std::make_unique<CustomItem>(item::DataType{std::string(type::kCustom)}, nullptr,
                                          std::make_shared<ValueMap>(std::move(data)), nullptr);
  if (config.calculate_size) out->Size();
  return out;
}

Result<std::unique_ptr<CustomItem>> Factory::NewCustomItem(Item& item) const {
  const std::string& t = item.DataType().Name;
  if (t != type::kCustom) return std::unexpected(ViewError(type::kCustom, t));
  // The shared parts are taken out one by one because CustomItem's constructor takes them
  // separately; the view still works on the item's own data map.
  ItemParts parts = ViewOf(item, type::kCustom);
  return std::make_unique<CustomItem>(std::move(parts.type), std::move(parts.size),
                                      std::move(parts.data), std::move(parts.flags));
}

std::unique_ptr<MultiItem> Factory::CreateMultiItem(Items members, CreateOptions options) const {
  const CreateItemConfig config = Configure(options);
  bool any_shared = false;
  for (const auto& m : members) {
    // One shared member is enough to mark the whole group, so the search stops at the first.
    // Members are dereferenced without a test, so null entries must be filtered out before the
    // call.
    if (m->GetBoolFlagVal(kFlagIsShared)) {
      any_shared = true;
      break;
    }
  }
  // No total is known yet, hence the null record; the optional Size() call below comes after the
  // members are in place.
  auto out = CreateMultiItemOf(std::move(members), nullptr, any_shared);
  if (config.calculate_size) out->Size();
  return out;
}

std::unique_ptr<MultiItem> Factory::CreateMultiItemOf(Items members,
                                                      std::shared_ptr<DataSize> total,
                                                      bool any_shared) const {
  // Read before the members are moved away below. The first member's type stands for the group,
  // whatever the others are, and an empty group gets a default data type.
  item::DataType type = members.empty() ? item::DataType{} : members.front()->DataType();
  std::shared_ptr<concurrent::Map> flags;
  // A flag map is allocated just when there is a flag to store; otherwise the pointer stays null.
  if (any_shared) {
    flags = std::make_shared<concurrent::Map>();
    flags->Set(kFlagIsShared, Value(true));
  }
  return std::make_unique<MultiItem>(std::move(members), std::move(type), std::move(flags),
                                     std::move(total));
}

// Takes an item of whatever data type: with no name to compare there is no error to report, so it
// returns the pointer directly and not a Result.
std::unique_ptr<MultiItem> Factory::NewMultiItem(Item& item) const {
  return std::make_unique<MultiItem>(item);
}

}  // namespace fq::item
