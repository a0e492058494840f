// Pulls values out of a JSON line by a dotted path with escapes ("a.b\.c"), array indexes
// ("items[0]") and one array wildcard ("items[*].name"), without building a document tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/error.h"

namespace fq::codec {

class JSONPath;
struct OneFromJSON;

// A validated JSON document: a view of the caller's bytes, valid while they are.
class ParsedJSON {
 public:
  std::string_view text() const { return text_; }

 private:
  friend Result<ParsedJSON> ParseAsJSON(std::string_view data);
  friend OneFromJSON ParseAndExtractOne(std::string_view data, const JSONPath& path,
                                        std::string& scratch);
  explicit ParsedJSON(std::string_view text) : text_(text) {}
  std::string_view text_;  // the top-level value, without surrounding white space
};

// Checks that `data` is one JSON value. Errors read "failed to parse data to JSON object, err:
// ...".
Result<ParsedJSON> ParseAsJSON(std::string_view data);

struct Extracted {
  std::vector<std::string> values;  // fresh copies
  bool wildcard = false;
};

// The texts at `path`: strings without their enclosing quotes (escapes kept as written),
// numbers and literals as written, objects and arrays as compact JSON. Errors:
// "path %s doesn't exist" and
// "failed to get value with path %s, expect array type but found %s type". Errors still say
// whether the path was a wildcard path.
struct ExtractResult {
  Extracted extracted;
  std::optional<Error> error;
};
ExtractResult ExtractFromJSON(const ParsedJSON& json, std::string_view path);

// A path split into its keys once, for callers that extract it from many documents.
class JSONPath {
 public:
  explicit JSONPath(std::string_view path);
  const std::string& text() const { return text_; }
  bool wildcard() const { return wildcard_; }

 private:
  friend ExtractResult ExtractFromJSON(const ParsedJSON& json, const JSONPath& path);
  friend Result<std::string_view> ExtractOneFromJSON(const ParsedJSON& json, const JSONPath& path,
                                                     std::string& scratch);
  friend OneFromJSON ParseAndExtractOne(std::string_view data, const JSONPath& path,
                                        std::string& scratch);
  std::string text_;
  std::vector<std::string> keys_;
  bool wildcard_ = false;
};
// The same as ExtractFromJSON(json, path.text()).
ExtractResult ExtractFromJSON(const ParsedJSON& json, const JSONPath& path);
// For a path without a wildcard: the one text ExtractFromJSON gives, or its error, without
// copies where the text stands as it is in the document (strings, numbers, literals: a view of
// `json`'s bytes); an object or array is made compact in `scratch` and viewed there.
Result<std::string_view> ExtractOneFromJSON(const ParsedJSON& json, const JSONPath& path,
                                            std::string& scratch);

// ParseAsJSON(data) and, when it succeeds, ExtractOneFromJSON over the document, in one reading
// of it where the path starts with a member of a top-level object (found while it is checked).
struct OneFromJSON {
  std::optional<Error> parse_error;  // what ParseAsJSON fails with; then nothing was extracted
  Result<std::string_view> value = std::string_view();  // else what ExtractOneFromJSON gives
};
OneFromJSON ParseAndExtractOne(std::string_view data, const JSONPath& path, std::string& scratch);

namespace detail {
// The check ParseAsJSON and ParseAndExtractOne make: the error text (empty for JSON), the top
// value's bounds and, with `key`, those of the first member of that name of a top-level object.
// With `quick` a one-pass reading of well-formed documents answers first and the full check
// decides the rest; without it the full check alone decides (tests compare the two).
struct JSONCheck {
  std::string error;
  size_t begin = 0;
  size_t end = 0;
  std::optional<std::pair<size_t, size_t>> member;
};
JSONCheck CheckJSON(std::string_view data, const std::string* key, bool quick);
}  // namespace detail

}  // namespace fq::codec
