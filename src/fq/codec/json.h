// JSON in the form the agent's files and peers expect: compact, map keys sorted bytewise,
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD, floats in the
// shortest form with an exponent only below 1e-6 or from 1e21 up, bytes as padded standard
// base64. Reading uses Boost.JSON's parser in handler mode, straight into fq::Value.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/codec/node.h"

namespace fq::codec {

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);
// Appends `text` as it reads inside a JSON string, without the quotes. Pieces of a text cut
// between characters, escaped apart, join into the text's escaped form: a string can be
// written in parts.
void AppendJsonEscaped(std::string& out, std::string_view text);
// Appends `text` as a JSON string sits inside the text of another JSON string: what
// AppendJsonString writes for the JSON string of `text` (quotes included) when that inner
// string keeps "<", ">" and "&" unescaped. For JSON documents carried as string values of
// another document, written in one pass.
void AppendNestedJsonString(std::string& out, std::string_view text);
// Appends a JSON number for `v` (bits 32 or 64 picks the shortest form of that width). NaN and
// infinities have no JSON form: false and nothing appended.
bool AppendJsonFloat(std::string& out, double v, int bits = 64);

std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);
// Standard-alphabet base64 with "=" padding (`padded`) or without; line breaks anywhere are
// skipped. Errors name the first byte that does not decode:
// "illegal base64 data at input byte %d".
Result<std::string> DecodeStdBase64(std::string_view text, bool padded);

// RFC 3339 in UTC with the fraction's trailing zeros trimmed ("2024-05-01T10:00:00.5Z").
std::string FormatTime(std::chrono::system_clock::time_point t);
// Reads RFC 3339 (any offset, optional fraction).
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

// A compact JSON writer appending to `out`. Commas and colons are placed by the writer; a value
// that has no JSON form (NaN, an object without a plain form) records the first error. The
// writer manages the string's length itself: the text in `out` is complete once Finish() is
// called or the writer is destroyed.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out), len_(out.size()) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  ~JsonWriter() { Finish(); }
  void Finish() { out_.resize(len_); }
  // Bytes of text written so far, the text `out` held at the start included.
  size_t size() const { return len_; }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key) {
    Separate();
    Escaped(key);
    Put(':');
    need_comma_ = false;
  }
  // A key already in its written form, quotes and colon included ("\"name\":"): what Key
  // writes for it, for callers that write the same keys again and again.
  void KeyToken(std::string_view token) {
    Separate();
    char* p = Reserve(token.size());
    std::memcpy(p, token.data(), token.size());
    len_ += token.size();
    need_comma_ = false;
  }
  void String(std::string_view s) {
    Separate();
    Escaped(s);
    need_comma_ = true;
  }
  // What KeyToken(before), String(s) and Raw(after) write, in one call: a string value between
  // two pieces already in written form, for callers that write the same frame around many
  // strings (a line between the start of its object and the rest of it).
  void StringBetween(std::string_view before, std::string_view s, std::string_view after);
  void Bytes(std::string_view bytes);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v, int bits = 64);
  void Bool(bool b) { Raw(b ? std::string_view("true") : std::string_view("false")); }
  void Null() { Raw("null"); }
  // A token already in JSON form (a number, true, false).
  // A byte between two top-level values in place of a comma (the line feed between objects
  // streamed one a line): the value after it gets no comma.
  void Between(char c) {
    Put(c);
    need_comma_ = false;
  }
  void Raw(std::string_view token) {
    Separate();
    char* p = Reserve(token.size());
    std::memcpy(p, token.data(), token.size());
    len_ += token.size();
    need_comma_ = true;
  }
  // Durations are written as integer nanoseconds.
  void Duration(std::chrono::nanoseconds d) { Int(d.count()); }
  void Time(std::chrono::system_clock::time_point t) { String(FormatTime(t)); }
  // Writes a value in the agent's JSON form.
  void Write(const Value& v);

  void Fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  bool ok() const { return !error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  // At least n writable bytes at the end of the text.
  char* Reserve(size_t n) {
    if (out_.size() - len_ < n) Grow(n);
    return out_.data() + len_;
  }
  void Grow(size_t n);
  [[gnu::always_inline]] void Put(char c) {
    *Reserve(1) = c;
    ++len_;
  }
  void Separate() {
    if (need_comma_) Put(',');
  }
  void Open(char c) {
    Separate();
    Put(c);
    need_comma_ = false;
  }
  void Close(char c) {
    Put(c);
    need_comma_ = true;
  }
  void Escaped(std::string_view s);
  // The rest of Escaped for a text of 16 bytes and more from s[i] on: the text before it is
  // written up to d, which has room for the rest and the closing quote; `escaped` tells whether
  // anything before i was escaped (the output no longer mirrors the text).
  void EscapedFrom(std::string_view s, size_t i, char* d, bool escaped);
  // Escaped for a text of 32 bytes and more on a machine with AVX2, written from d on, which has
  // room for the text, its quotes and a few escapes.
  void EscapedLongAt(std::string_view s, char* d);
  // The rest of Escaped for a text that has something to escape after `clean` bytes.
  [[gnu::noinline]] void EscapedSlow(std::string_view s, size_t clean);

  std::string& out_;
  size_t len_;
  bool need_comma_ = false;
  std::optional<Error> error_;
};

// The JSON text of a value; an error for NaN, infinities and objects without a plain form.
Result<std::string> ToJson(const Value& v);

struct JsonReadOptions {
  // Numbers become float64 (as untyped JSON readers do) unless this is set: then integers
  // become int64 (uint64 above its range) and only numbers with a fraction or exponent float64.
  bool keep_integers = false;
};

// Parses one JSON document (surrounding white space allowed) into a value: objects become
// maps of any value, arrays lists of any value, strings text (invalid UTF-8 as U+FFFD).
Result<Value> ParseJson(std::string_view text, const JsonReadOptions& options = {});

// The texts at a few paths of one JSON document, read without building it. A path is its
// segments: an object's key, or a list's index in decimal. For each path `out` gets what
// ParseJson and following the path through maps and lists would give: the text of a string
// value, or nothing (no such value, or one of another kind); the texts live in `storage` until
// it changes. False, with `out` unset, for a document the strict reading refuses (invalid
// UTF-8 included, which ParseJson repairs) or more than 64 paths: read it with ParseJson then.
bool ReadJsonTexts(std::string_view text, std::span<const std::span<const std::string_view>> paths,
                   std::vector<std::optional<std::string_view>>& out, std::string& storage);

// Parses one JSON document into a document tree (for described records): strings are quoted
// scalars, numbers and booleans plain scalars, null a null node.
Result<Node> ParseJsonNode(std::string_view text);

// Writes a document tree as JSON: quoted scalars as strings, plain scalars as written.
void WriteJsonNode(JsonWriter& w, const Node& n);

// `"key":"value"`, left out when the value is empty.
void WriteTextIfAny(JsonWriter& w, std::string_view key, std::string_view value);
// `"key":{...}` with the map's texts as members in key order, left out when the map is empty.
void WriteTextMapIfAny(JsonWriter& w, std::string_view key,
                       const std::map<std::string, std::string>& m);

}  // namespace fq::codec
