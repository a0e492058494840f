// Strict YAML decoding of a described record with nested records, lists, maps, durations,
// sizes, secrets and a value of any shape. A record that decodes renders as YAML (and as JSON)
// that decodes to an equal record; YAML of any shape reads without crashing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/base/utf8.h"
#include "fq/codec/record.h"
#include "fq/codec/yaml.h"
#include "harness.h"

namespace fuzzrec {

using fq::codec::kAlwaysWrite;
using fq::codec::kOptional;
using fq::codec::kSecret;
using fq::codec::Record;

// Reached only through the optional in Output, so a document without credentials stays distinct
// from one with an empty user and password.
struct Credentials {
  std::string user;
  std::string password;  // secret
};

// Mixes optional and plain fields of the same types on purpose of coverage: an empty optional is a
// state of its own, while a plain duration, size or count that is absent just keeps its zero.
// workers can hold 0 to 65535, the range of its type.
struct Limits {
  std::optional<fq::Duration> flush_interval;
  fq::Duration timeout{};
  std::optional<fq::Size> max_bytes;
  fq::Size buffer{};
  uint16_t workers = 0;
  std::optional<int64_t> max_lines;
};

struct Route {
  std::string path;
  std::string condition;
  bool exit_if_matched = false;
};

// Holds one field of nearly every shape the decoder knows: nested, inlined, list, map and free
// value. headers iterates in key order because it is a std::map, whatever order the text had;
// fields uses OrderedMap instead.
struct Output {
  std::string name;
  std::string type;
  std::optional<Credentials> credentials;
  Limits limits;  // inline
  std::vector<std::string> tags;
  std::vector<Route> routes;
  std::map<std::string, std::string> headers;
  fq::codec::OrderedMap<std::string> fields;
  fq::Value payload;
  std::string api_key;  // secret
};

// The root of the decoded text. Limits is reached by two paths, inlined in each output and as the
// map values of profiles, so both forms go through the same description.
struct Document {
  std::string version;
  std::vector<Output> outputs;
  std::map<std::string, Limits> profiles;
};

// The pointer parameter is unnamed and never read; its type alone picks the overload. The
// overloads share a namespace with their types, so argument-dependent lookup finds them. Each
// description is a function-local static, built on the first call, and the returned reference
// stays valid afterwards.
const Record<Credentials>& DescribeRecord(const Credentials*) {
  static const auto r = Record<Credentials>("Credentials")
                            .Field("user", "User", &Credentials::user, kAlwaysWrite)
                            .Field("password", "Password", &Credentials::password, kSecret)
                            .Done();
  return r;
}

// The three std::optional members carry kOptional and the plain ones carry no flag. A new member
// needs its own Field line here, or the description does not know it.
const Record<Limits>& DescribeRecord(const Limits*) {
  static const auto r =
      Record<Limits>("Limits")
          .Field("flush_interval", "FlushInterval", &Limits::flush_interval, kOptional)
          .Field("timeout", "Timeout", &Limits::timeout)
          .Field("max_bytes", "MaxBytes", &Limits::max_bytes, kOptional)
          .Field("buffer", "Buffer", &Limits::buffer)
          .Field("workers", "Workers", &Limits::workers)
          .Field("max_lines", "MaxLines", &Limits::max_lines, kOptional)
          .Done();
  return r;
}

const Record<Route>& DescribeRecord(const Route*) {
  static const auto r = Record<Route>("Route")
                            .Field("path", "Path", &Route::path, kAlwaysWrite)
                            .Field("condition", "Condition", &Route::condition)
                            .Field("exit_if_matched", "ExitIfMatched", &Route::exit_if_matched)
                            .Done();
  return r;
}

// Inline takes no key of its own, unlike Field: the keys of Limits, such as timeout, stand
// directly beside name and type. A key added to Limits must therefore not clash with one of
// Output.
const Record<Output>& DescribeRecord(const Output*) {
  static const auto r = Record<Output>("Output")
                            .Field("name", "Name", &Output::name, kAlwaysWrite)
                            .Field("type", "Type", &Output::type)
                            .Field("credentials", "Credentials", &Output::credentials, kOptional)
                            .Inline("Limits", &Output::limits)
                            .Field("tags", "Tags", &Output::tags)
                            .Field("routes", "Routes", &Output::routes)
                            .Field("headers", "Headers", &Output::headers)
                            .Field("fields", "Fields", &Output::fields)
                            .Field("payload", "Payload", &Output::payload)
                            .Field("api_key", "APIKey", &Output::api_key, kSecret)
                            .Done();
  return r;
}

const Record<Document>& DescribeRecord(const Document*) {
  static const auto r = Record<Document>("Document")
                            .Field("version", "Version", &Document::version)
                            .Field("outputs", "Outputs", &Document::outputs)
                            .Field("profiles", "Profiles", &Document::profiles)
                            .Done();
  return r;
}

}  // namespace fuzzrec

// Goes from loose to strict: any text is parsed as YAML, then decoded as a Document, and only a
// decoded record reaches the YAML and JSON round trips.
FQ_FUZZ_TARGET(yaml_record) {
  std::string_view text = fq::fuzz::Text(data, size);
  (void)fq::codec::ParseYaml(text);

  auto doc = fq::codec::DecodeYaml<fuzzrec::Document>(text);
  if (!doc) return;
  (void)fq::Sprintf("%+v", *doc);

  auto yaml = fq::codec::RenderYaml(*doc);
  FQ_FUZZ_CHECK(yaml.has_value(), "a decoded record does not render");
  if (yaml) {
    auto again = fq::codec::DecodeYaml<fuzzrec::Document>(*yaml);
    // Each later condition starts with !again, so a failed decode is reported here alone and
    // *again is never read when empty.
    FQ_FUZZ_CHECK(again.has_value(), "the rendered YAML does not decode");
    // Invalid UTF-8 is written as U+FFFD, so such texts may change once; the rendering may not.
    FQ_FUZZ_CHECK(!again || !fq::utf8::Valid(text) || fq::codec::RecordEqual(*again, *doc),
                  "the rendered YAML decodes to another record");
    // Without a second record the first rendering stands in for itself, so the comparison below
    // adds no second report. With one, the two renderings must be byte for byte equal, even when
    // the input text was invalid UTF-8.
    auto rerendered = again ? fq::codec::RenderYaml(*again) : yaml;
    FQ_FUZZ_CHECK(rerendered && *rerendered == *yaml, "rendering is not a fixed point");
  }

  // JSON numbers read back as floats, so values of any shape are left out of the JSON check.
  fuzzrec::Document plain = *doc;
  // Clears the payloads in the copy only. The JSON checks below must compare with plain and not
  // with *doc, whose payloads may still be set.
  for (auto& o : plain.outputs) o.payload = fq::Value();
  auto json = fq::codec::EncodeJson(plain);
  FQ_FUZZ_CHECK(json.has_value(), "a decoded record has no JSON form");
  if (json) {
    auto again = fq::codec::DecodeJson<fuzzrec::Document>(*json);
    FQ_FUZZ_CHECK(again.has_value(), "the record's JSON does not decode");
    // JSON writes invalid UTF-8 as U+FFFD, so such texts may change once, and then no more.
    FQ_FUZZ_CHECK(!again || !fq::utf8::Valid(text) || fq::codec::RecordEqual(*again, plain),
                  "the record's JSON decodes to another record");
    if (again) {
      // Compares the second reading with the first, not with plain, which is why it needs no UTF-8
      // condition: a replacement made by the first write is already part of *again.
      auto rewritten = fq::codec::EncodeJson(*again);
      auto reread = rewritten ? fq::codec::DecodeJson<fuzzrec::Document>(*rewritten) : again;
      FQ_FUZZ_CHECK(reread && fq::codec::RecordEqual(*reread, *again),
                    "the record's JSON changes on every round trip");
    }
  }
}
