// A graph document as the agent reads it: the bounded YAML reading, the strict decoding and the
// validation against the built-in catalogue of node types, with one catalogued type that the
// program does not run. Any text gives a clear error or a document; every line a document or an
// error names lies inside the text, and reading the text at once decodes as reading its tree
// does.
#include "fq/config/v3/config.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/codec/yaml.h"
#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/manager.h"
#include "harness.h"

namespace fuzzconfig {

// The last line a position may name: YAML ends a line at "\n", "\r\n" or a lone "\r".
int LastLine(std::string_view text) {
  int line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++line;
    }
  }
  return line;
}

bool InText(int line, int last) { return line >= 0 && line <= last; }

// The N of a message ending in " (line N)", 0 when it ends otherwise.
int SuffixLine(std::string_view message) {
  if (!message.ends_with(')')) return 0;
  size_t at = message.rfind(" (line ");
  if (at == std::string_view::npos) return 0;
  std::string_view digits = message.substr(at + 7, message.size() - at - 8);
  int line = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
  return ec == std::errc() && end == digits.data() + digits.size() ? line : 0;
}

// The N of "yaml: line N: ...", 0 when the message starts otherwise.
int PrefixLine(std::string_view message) {
  constexpr std::string_view kPrefix = "yaml: line ";
  size_t at = message.find(kPrefix);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = message.substr(at + kPrefix.size());
  int line = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
  return ec == std::errc() && end != rest.data() && *end == ':' ? line : 0;
}

// The built-in catalogue as validation sees it.
class Catalogue final : public fq::config::v3::NodeSpecLookup {
 public:
  std::optional<fq::config::v3::NodeTypeInfo> Lookup(std::string_view node_type) const override {
    auto spec = specs_->MustGetNodeSpecOfType(node_type);
    if (!spec) return std::nullopt;
    return fq::config::v3::NodeTypeInfo{.AtMostOnce = spec->Config.AtMostOnce};
  }

 private:
  std::unique_ptr<fq::graph::nodespec::Manager> specs_ = fq::graph::nodespec::NewManager();
};

const fq::config::v3::ValidationOptions& Options() {
  static const fq::config::v3::ValidationOptions options = [] {
    return fq::config::v3::ValidationOptions{
        .catalogue = std::make_shared<Catalogue>(),
        .runs_node_type = [](std::string_view type) { return type != "datadog_output"; }};
  }();
  return options;
}

}  // namespace fuzzconfig

FQ_FUZZ_TARGET(config) {
  using namespace fq::config::v3;
  const auto& options = fuzzconfig::Options();
  std::string_view text = fq::fuzz::Text(data, size);
  const int last = fuzzconfig::LastLine(text);

  auto tree = fq::codec::ParseYamlNode(text);
  auto whole = Unmarshal(text);
  if (!tree) {
    const std::string& why = tree.error().message();
    FQ_FUZZ_CHECK(!why.empty(), "a document that does not read has no error text");
    FQ_FUZZ_CHECK(fuzzconfig::InText(fuzzconfig::PrefixLine(why), last),
                  "a reading error names a line past the document");
    FQ_FUZZ_CHECK(!whole, "text that does not read decodes");
    return;
  }
  auto cfg = UnmarshalNode(*tree);
  FQ_FUZZ_CHECK(cfg.has_value() == whole.has_value(),
                "decoding the text and decoding its tree disagree");
  if (!cfg) {
    FQ_FUZZ_CHECK(!cfg.error().message().empty(), "a document that does not decode has no error");
    FQ_FUZZ_CHECK(fuzzconfig::InText(fuzzconfig::PrefixLine(cfg.error().message()), last),
                  "a decoding error names a line past the document");
    return;
  }
  FQ_FUZZ_CHECK(cfg->Nodes.size() <= kMaxNodes, "a document holds more nodes than allowed");
  for (const auto& n : cfg->Nodes) {
    FQ_FUZZ_CHECK(fuzzconfig::InText(n.Position.Line, last), "a node's line is past the text");
    for (const auto& [key, line] : n.Position.Keys) {
      FQ_FUZZ_CHECK(fuzzconfig::InText(line, last), "a node key's line is past the text");
    }
  }
  for (const auto& l : cfg->Links) {
    FQ_FUZZ_CHECK(fuzzconfig::InText(l.Line, last), "a link's line is past the text");
  }
  for (const auto& [key, line] : cfg->SettingsPosition.Keys) {
    FQ_FUZZ_CHECK(fuzzconfig::InText(line, last), "a setting's line is past the text");
  }

  ValidationError report;
  auto valid = ValidateConfigV3(*cfg, report, options);
  FQ_FUZZ_CHECK(valid.has_value() != report.HasErrors(),
                "validation's result and its report disagree");
  for (const auto& message : report.Graph()) {
    FQ_FUZZ_CHECK(fuzzconfig::InText(fuzzconfig::SuffixLine(message), last),
                  "a graph error names a line past the document");
  }
  for (const auto& [node, fields] : report.NodeFields()) {
    for (const auto& [field, messages] : fields) {
      for (const auto& message : messages) {
        FQ_FUZZ_CHECK(fuzzconfig::InText(fuzzconfig::SuffixLine(message), last),
                      "a node error names a line past the document");
      }
    }
  }
  for (const auto& [from, to] : report.Links()) {
    for (const auto& [name, messages] : to) {
      for (const auto& message : messages) {
        FQ_FUZZ_CHECK(fuzzconfig::InText(fuzzconfig::SuffixLine(message), last),
                      "a link error names a line past the document");
      }
    }
  }
  (void)report.Error();
}
