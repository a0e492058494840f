// Strict YAML on yaml-cpp: documents are read into a codec::Node tree that keeps line numbers
// and quoting and rejects a key repeated within one mapping; trees are written back as block
// YAML. Values of any shape resolve plain scalars as described in ResolvePlainScalar.
//
// Reading is bounded: aliases are expanded into copies, so a few hundred bytes of nested aliases
// could otherwise stand for gigabytes. The tree may hold at most `max_nodes` nodes and
// `max_text_bytes` of scalar text, aliases counted as what they expand to, of which aliases may
// add at most `max_alias_nodes` nodes and `max_alias_bytes` bytes, nested at most `max_depth`
// levels; a document beyond a limit fails with the limit and the line where it was passed,
// before the copy is made. A document without aliases costs memory in proportion to its size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/codec/node.h"

namespace fq::codec {

struct YamlLimits {
  size_t max_nodes = 1'000'000;
  size_t max_text_bytes = size_t{64} << 20;  // 64 MiB
  size_t max_alias_nodes = 100'000;
  size_t max_alias_bytes = size_t{8} << 20;  // 8 MiB
  int max_depth = 100;
};

// Reads the first document of `text`. An empty document (or one of blanks and comments) is a
// null node. Errors name the line: "yaml: line 5: mapping key \"inputs\" already defined at
// line 2". Beyond what yaml-cpp refuses, the reader refuses a quoted scalar that is not closed
// before the end of the text, text that is not UTF-8 or holds control characters other than
// tab, line feed and carriage return, and documents beyond `limits`.
Result<Node> ParseYamlNode(std::string_view text, const YamlLimits& limits = {});

// Writes a tree as block YAML ending in a line feed; the empty mapping is "{}\n". Texts that
// would read back as another kind ("true", "5", "null", "") are double-quoted.
std::string EmitYaml(const Node& node);

// How a plain (unquoted, untagged) scalar resolves, YAML 1.2 core schema:
//   null:   "", "~", "null", "Null", "NULL"
//   bool:   true True TRUE false False FALSE (yes/no/on/off are text)
//   int:    decimal with optional sign, 0x hex, 0o octal
//   float:  decimal with a fraction and/or exponent, .inf -.inf +.inf .nan (any case form
//           of .Inf/.INF, .NaN/.NAN)
//   text:   everything else.
// Quoted scalars, block scalars and scalars tagged !!str are always text.
enum class ScalarKind : uint8_t { kNull, kBool, kInt, kFloat, kText };
ScalarKind ResolvePlainScalar(std::string_view text);
// The kind of a read scalar node (quoting and tags included).
ScalarKind ResolveScalar(const Node& node);

// Integer texts of the core schema; nullopt when out of range or not an integer.
std::optional<int64_t> ParseYamlInt(std::string_view text);
std::optional<uint64_t> ParseYamlUint(std::string_view text);
std::optional<double> ParseYamlFloat(std::string_view text);
std::optional<bool> ParseYamlBool(std::string_view text);

// A YAML tree as a value of any shape: mappings become maps of any value (keys must be
// scalars), sequences lists of any value, integers the platform int (uint64 above the int64
// range), floats float64, booleans bool, null nothing, text text. Errors name the line.
Result<Value> YamlNodeToValue(const Node& node);
// A JSON tree (ParseJsonNode) as a value: numbers float64.
Result<Value> JsonNodeToValue(const Node& node);
// A value as a tree for writing (maps sorted, bytes as base64 text); objects by their plain
// form, an error without one.
Result<Node> ValueToNode(const Value& value, bool json = false);

// Parses YAML of any shape into a value.
Result<Value> ParseYaml(std::string_view text);

}  // namespace fq::codec
