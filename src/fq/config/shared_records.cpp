/*
 * Describes the shared records to the codec and holds the text helpers that both configuration
 * generations use. Each DescribeRecord builds its descriptor once, on the first call, and returns
 * the same object afterwards; its pointer argument is unnamed and serves just to pick the overload
 * by type.
 */
#include "fq/config/shared_records.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "fq/base/format.h"
#include "fq/codec/record.h"
#include "fq/codec/yaml.h"

namespace fq::config {

const codec::Record<FQLogs>& DescribeRecord(const FQLogs*) {
  static const auto r = codec::Record<FQLogs>("FQLogs")
                            .Field("level", "Level", &FQLogs::Level, codec::kAlwaysWrite)
                            .Field("secure_logging", "SecureLogging", &FQLogs::SecureLogging)
                            .Done();
  return r;
}

const codec::Record<PersistingCursorSettings>& DescribeRecord(const PersistingCursorSettings*) {
  using P = PersistingCursorSettings;
  static const auto r = codec::Record<P>("PersistingCursorSettings")
                            .Field("path", "Path", &P::Path)
                            .Field("file_name", "FileName", &P::FileName)
                            .Field("flush_interval", "FlushInterval", &P::FlushInterval)
                            .Done();
  return r;
}

const codec::Record<PathPrefix>& DescribeRecord(const PathPrefix*) {
  static const auto r = codec::Record<PathPrefix>("PathPrefix")
                            .Field("order", "Order", &PathPrefix::Order)
                            .Field("format", "Format", &PathPrefix::Format)
                            .Done();
  return r;
}

Result<std::string> RenderSections(const codec::RecordBase& descriptor, const void* record,
                                   std::span<const std::string_view> order) {
  auto node = descriptor.Encode(record, codec::Format::kYaml);
  if (!node) return node.error();
  std::string out;
  // The outer loop runs over `order`, so the caller's order decides the output whatever the order
  // of the fields in the descriptor. A key the record did not encode adds nothing.
  for (std::string_view key : order) {
    for (auto& entry : node->entries) {
      if (entry.key != key) continue;
      codec::Node part = codec::Node::Mapping();
      // The value is moved out of the node, so a key should stand in `order` once: a second
      // mention would find a moved-from value.
      part.Add(entry.key, std::move(entry.value));
      std::string text = codec::EmitYaml(part);
      if (text == "{}\n") break;
      // Each section's text already ends with a line feed, so one more makes the empty line: "a:
      // 1" and "b: 2" come out with a blank line between them.
      if (!out.empty()) out.push_back('\n');
      out.append(text);
      break;
    }
  }
  return out;
}

std::string ConfigTypeName(const model::IConfig& config) {
  const char* mangled = typeid(config).name();
  int status = 0;
  // __cxa_demangle allocates the name with malloc, hence std::free as the deleter. If it fails,
  // the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string PathPrefix::Serialize() const {
  std::string order;
  for (size_t i = 0; i < Order.size(); ++i) {
    // The comma precedes every entry but the first, so the single entry "a" with format "f" gives
    // "a#f".
    if (i > 0) order.push_back(',');
    order.append(Order[i]);
  }
  return Sprintf("%s#%s", order, Format);
}

}  // namespace fq::config
