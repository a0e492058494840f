/*
 * Rewrites log lines that hold JSON. One processor replaces the line with the value found at a
 * path or, for a wildcard path, answers with one new log per value; the other parses the line into
 * a tree, deletes the configured paths and writes the tree back. Both replace the raw text only
 * after parsing and extraction have succeeded, so a line that fails keeps its bytes. The returned
 * LogProcessResult tells whether this log goes on, stops, or stops with child logs in its place.
 */
#include <charconv>
#include <set>

#include "fq/codec/json.h"
#include "fq/codec/json_path.h"
#include "fq/codec/node.h"
#include "fq/model/filter_def.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

// Strips every quote at both ends, not just one pair, so a text made of quotes alone becomes
// empty. Quotes and backslashes inside stay. The result is a view into s and must not outlive it.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

class JSONFieldExtractor final : public frame::Processor {
 public:
  JSONFieldExtractor(RuntimePtr rt, std::string_view name, std::string path, bool keep)
      : Processor(std::move(rt), name,
                  {.suffix = "-json-field-extractor", .component = "json_field_extractor",
                   .family = frame::Family::kErrors}),
        path_(std::move(path)),
        keep_(keep) {}

  LogProcessResult Process(model::Log& log) override {
    const std::string_view raw = RawText(log);
    auto parsed = codec::ParseAsJSON(raw);
    if (!parsed) {
      return Fail(Errorf("%s failed to extract from json log line. err: %v", Name(),
                         parsed.error()));
    }
    auto got = codec::ExtractFromJSON(*parsed, path_);
    if (got.error) {
      return Fail(Errorf("%s failed to extract json path %s from line: %q, err: %v", Name(),
                         path_, raw, *got.error));
    }
    auto& values = got.extracted.values;
    if (values.empty()) {
      return Fail(Errorf("%s extracted empty byte array with json path %s from line: %q", Name(),
                         path_, raw));
    }
    // A wildcard path answers with child logs even when it matched a single value. The original
    // log is left unchanged and stopped; each child is a copy of it with its own raw bytes.
    if (got.extracted.wildcard) {
      LogProcessResult r;
      r.StopProcessing = true;
      for (const auto& v : values) {
        auto text = TrimQuotes(v);
        r.MultiLog.push_back(log.CopyWithRawData(std::vector<uint8_t>(text.begin(), text.end())));
      }
      if (logger().TraceOn()) logger().Trace("Result: %+v", frame::LogsText(r.MultiLog));
      Success();
      return r;
    }
    // Without a wildcard only the first value counts, whatever else was extracted.
    const std::string value(TrimQuotes(values.front()));
    if (logger().TraceOn()) {
      logger().Trace("%s is replacing RawData %q with: %q", Name(), raw, value);
    }
    SetRaw(log, value);
    Success();
    return frame::ContinueResult;
  }

 protected:
  std::string StartLine() const override {
    return Sprintf("%s started with field path: %v", Name(), path_);
  }
  void AddHealth(ValueMap& m) override { m.Erase("last_error"); }

 private:
  // Counts without keeping the error: the line's answer carries it.
  LogProcessResult Fail(fq::Error err) {
    // Process calls this before any SetRaw, so with keep_ the log goes on exactly as it came.
    // Otherwise the line is stopped, and its error is logged only while the ten-minute count is
    // below 10, so a stream of bad lines cannot flood the output.
    TrackErrSilent(err);
    if (keep_) {
      if (logger().TraceOn()) logger().Trace("%s", err.message());
      return frame::ContinueResult;
    }
    if (TenMinuteErrors() < 10) logger().Error("%s", err.message());
    return frame::StopResult;
  }

  const std::string path_;
  const bool keep_;
};

// Removes `keys.back()` from the value at the other keys; an absent step changes nothing.
void DropPath(codec::Node& root, const std::vector<std::string>& keys) {
  // Walks to the container that holds the last key, because removal happens there. With keys a, 0,
  // b on {"a":[{"b":1,"c":2}]} the loop reaches the array, then its item 0, and erasing b leaves
  // {"a":[{"c":2}]}.
  codec::Node* parent = &root;
  for (size_t i = 0; i + 1 < keys.size() && parent != nullptr; ++i) {
    const std::string& k = keys[i];
    codec::Node* next = nullptr;
    if (parent->IsMapping()) {
      for (auto& e : parent->entries) {
        // There is no break, so among duplicate keys the walk follows the last one; the erase
        // after the loop removes every entry with the final key.
        if (e.key == k) next = &e.value;
      }
    } else if (parent->IsSequence()) {
      size_t idx = 0;
      auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), idx);
      // The whole key must be a number within the array: 1x leaves text unread, -1 does not parse
      // as unsigned, and a number too big for size_t sets ec. Each of these leaves next null,
      // which ends the walk.
      if (ec == std::errc() && p == k.data() + k.size() && idx < parent->items.size()) {
        next = &parent->items[idx];
      }
    }
    parent = next;
  }
  if (parent == nullptr || keys.empty()) return;
  const std::string& last = keys.back();
  if (parent->IsMapping()) {
    std::erase_if(parent->entries, [&](const codec::NodeEntry& e) { return e.key == last; });
  } else if (parent->IsSequence()) {
    size_t idx = 0;
    auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), idx);
    if (ec == std::errc() && p == last.data() + last.size() && idx < parent->items.size()) {
      parent->items.erase(parent->items.begin() + static_cast<std::ptrdiff_t>(idx));
    }
  }
}

class DropJSONFieldsFilter final : public frame::Processor {
 public:
  DropJSONFieldsFilter(RuntimePtr rt, std::string_view name, std::vector<std::string> paths)
      : Processor(std::move(rt), name,
                  {.suffix = "-drop-json-fields-filter", .component = "json_field_extractor",
                   .family = frame::Family::kBoth, .ratio = false}) {
    for (auto& p : paths) paths_.emplace(p, model::SplitFieldPath(p));
  }

  LogProcessResult Process(model::Log& log) override {
    auto doc = codec::ParseJsonNode(RawText(log));
    if (!doc) {
      TrackErr(Errorf("%s failed to parse json log line, err: %v", Name(), doc.error()));
      Miss();
      return frame::StopResult;
    }
    for (const auto& [path, keys] : paths_) {
      // The paths edit one tree in turn, in the sorted order of their texts, so an array index
      // counts the items that earlier paths left.
      DropPath(*doc, keys);
      if (logger().TraceOn()) logger().Trace("fieldpath %s removed from JSON.", path);
    }
    std::string out;
    {
      codec::JsonWriter w(out);
      codec::WriteJsonNode(w, *doc);
    }
    if (out.empty()) {
      if (logger().TraceOn()) {
        logger().Trace("For %s the raw message became empty, so no need to process anymore.",
                       Name());
      }
      Miss();
      return frame::StopResult;
    }
    if (logger().TraceOn()) {
      logger().Trace("%s is replacing RawData %q with: %q", Name(), RawText(log), out);
    }
    SetRaw(log, out);
    Success();
    Hit();
    return frame::ContinueResult;
  }

 protected:
  std::string StartLine() const override {
    std::vector<std::string> names;
    for (const auto& [p, _] : paths_) names.push_back(p);
    return Sprintf("%s started with fieldpaths: %v", Name(), names);
  }

 private:
  std::map<std::string, std::vector<std::string>> paths_;
};

}  // namespace

Result<ProcessorPtr> NewJSONFieldExtractor(RuntimePtr rt, std::string_view name,
                                           std::string field_path, bool keep_log_if_failed) {
  return frame::Make<JSONFieldExtractor>(std::move(rt), name, std::move(field_path),
                                         keep_log_if_failed);
}

Result<ProcessorPtr> NewDropJSONFieldsFilter(RuntimePtr rt, std::string_view name,
                                             std::vector<std::string> field_paths) {
  return frame::Make<DropJSONFieldsFilter>(std::move(rt), name, std::move(field_paths));
}

}  // namespace fq::workflow::filters
