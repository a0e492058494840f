// The container log formats: Docker JSON log lines and CRI log lines.
#include <utility>

#include "fq/base/format.h"
#include "fq/base/value.h"
#include "fq/codec/json.h"
#include "fq/ingest/framing/preprocessor.h"
#include "fq/base/regex.h"

namespace fq::ingest::framing {

namespace {

std::string TimeText(const std::optional<WallTime>& t) { return t ? RenderTime(*t) : "<nil>"; }

// The logger is kept by reference, so it has to outlive the processor. Nothing here changes
// between lines, which lets Process be const.
class DockerProcessor final : public LineProcessor {
 public:
  DockerProcessor(runtime::Logger& logger, bool keep_time)
      : logger_(logger), keep_time_(keep_time) {}

  std::optional<ProcessorOutput> Process(std::string_view line, TextStore& store) const override {
    auto out = ExtractDockerLog(line, keep_time_, store);
    // A failed extraction drops the line: the caller gets nullopt, and the reason appears only in
    // the debug log.
    if (!out) {
      logger_.Debug("Unable to extract DockerMode log payload for %s, err: %v", line, out.error());
      return std::nullopt;
    }
    // Checked first so that rendering the time, which builds a string, costs nothing per line
    // while tracing is off.
    if (logger_.TraceOn()) {
      logger_.Trace("Extracted docker Log: <%q>, Timestamp: %v", out->Log,
                    TimeText(out->Timestamp));
    }
    return *out;
  }

 private:
  runtime::Logger& logger_;
  bool keep_time_;
};

// Takes the log text and time out of the pattern's capture groups by position: group 1 is the
// time, group 3 the text. The store parameter stays unnamed because the text is passed on as a
// view instead of being copied.
class ContainerdProcessor final : public LineProcessor {
 public:
  ContainerdProcessor(runtime::Logger& logger, std::shared_ptr<const fq::Regex> re,
                      bool keep_time)
      : logger_(logger), re_(std::move(re)), keep_time_(keep_time) {}

  std::optional<ProcessorOutput> Process(std::string_view line, TextStore&) const override {
    std::vector<std::optional<std::string_view>> groups;
    // Index 0 is the whole match, so a size of 4 means three capture groups. The size test must
    // come before groups[3] is read, and a group 3 that took no part in the match also rejects the
    // line.
    if (!re_->FindSubmatch(line, &groups) || groups.size() < 4 || !groups[3]) {
      logger_.Debug("Unable to extract containerd log payload for %s, err: %v", line,
                    "line is not in the CRI log format");
      return std::nullopt;
    }
    ProcessorOutput out{*groups[3], std::nullopt};
    if (keep_time_ && groups[1]) {
      auto t = ParseContainerTime(*groups[1]);
      if (t) {
        out.Timestamp = *t;
      } else {
        // A time that does not parse is only logged here; the line goes on without a timestamp.
        // The Docker format differs: there a bad time rejects the whole line.
        logger_.Error("Failed when apply extract option, err: %v",
                      Errorf("failed to parse time %q, err: %v", *groups[1], t.error()));
      }
    }
    if (logger_.TraceOn()) {
      logger_.Trace("Extracted containerd Log: <%q>, Timestamp: %v", out.Log,
                    TimeText(out.Timestamp));
    }
    return out;
  }

 private:
  runtime::Logger& logger_;
  std::shared_ptr<const fq::Regex> re_;
  bool keep_time_;
};

// Accepts every line: the first processor in the chain that gives an output wins, and a line they
// all refuse is passed on unchanged, without a time.
class ConfigTestProcessor final : public LineProcessor {
 public:
  explicit ConfigTestProcessor(std::vector<std::shared_ptr<const LineProcessor>> chain)
      : chain_(std::move(chain)) {}

  std::optional<ProcessorOutput> Process(std::string_view line, TextStore& store) const override {
    for (const auto& p : chain_) {
      // NewContainerdPreprocessor returns null for a pattern that does not compile, so the chain
      // can hold null entries.
      if (p == nullptr) continue;
      if (auto out = p->Process(line, store)) return out;
    }
    return ProcessorOutput{line, std::nullopt};
  }

 private:
  std::vector<std::shared_ptr<const LineProcessor>> chain_;
};

}  // namespace

fq::Result<ProcessorOutput> ExtractDockerLog(std::string_view line, bool keep_time,
                                             TextStore& store) {
  auto parsed = codec::ParseJson(line);
  if (!parsed) return Errorf("failed to parse json log line: %s err: %v", line, parsed.error());
  // JSON that is not an object, such as [1], leaves the map null and ends in the same error as an
  // object without a "log" field.
  const ValueMap* object = parsed->AsMap();
  const Value* log = object != nullptr ? object->Find("log") : nullptr;
  if (log == nullptr) {
    return Errorf(".log field doesn't exist on json log line: %s err: %v", line, nullptr);
  }
  auto text = log->AsText();
  if (!text) {
    return Errorf("failed to get .log field from line: %s err: %v", line,
                  Sprintf("value is %s, not a string", ValueKindName(log->Kind())));
  }
  ProcessorOutput out;
  // A missing "time" is accepted and leaves Timestamp empty, but one that is not a string or does
  // not parse fails the line. With keep_time off the field is not looked at.
  if (keep_time) {
    if (const Value* time = object->Find("time")) {
      auto time_text = time->AsText();
      if (!time_text) {
        return Errorf("failed to parse time %q, err: %v", ValueKindName(time->Kind()),
                      "value is not a string");
      }
      auto t = ParseContainerTime(*time_text);
      if (!t) return Errorf("failed to parse time %q, err: %v", *time_text, t.error());
      out.Timestamp = *t;
    }
  }
  // The decoded text belongs to the local JSON value, so Log must view a copy in the store, which
  // outlives this call. Copying last means a rejected line adds nothing to the store.
  out.Log = store.emplace_back(*text);
  return out;
}

std::shared_ptr<const LineProcessor> GetDockerPreprocessor(const LoggerRuntime& runtime,
                                                           bool keep_time) {
  if (keep_time) {
    runtime.Logger().Debug(
        "Preprocessor for k8s/docker will be applied with extract timestamp option.");
  }
  return std::make_shared<DockerProcessor>(runtime.Logger(), keep_time);
}

std::shared_ptr<const LineProcessor> NewContainerdPreprocessor(const LoggerRuntime& runtime,
                                                               std::string_view pattern,
                                                               bool keep_time) {
  auto re = fq::Regex::Compile(pattern);
  // A null result is logged here and can be handed on: Preprocessor treats a null processor as
  // having no container format, and the config test chain skips it.
  if (!re) {
    runtime.Logger().Error("invalid CRI log pattern %q: %v", pattern, re.error());
    return nullptr;
  }
  if (keep_time) {
    runtime.Logger().Debug(
        "Preprocessor for k8s/containerd will be applied with extract timestamp option");
  }
  return std::make_shared<ContainerdProcessor>(runtime.Logger(), std::move(*re), keep_time);
}

std::shared_ptr<const LineProcessor> NewConfigTestPreprocessor(
    std::vector<std::shared_ptr<const LineProcessor>> processors) {
  return std::make_shared<ConfigTestProcessor>(std::move(processors));
}

// The config test comes before both flags, and cri wins when docker is set too. With none of them
// the processor stays null, and lines are filtered only by the empty and blank rule.
Preprocessor GetPreprocessor(const PreprocessorRuntime& runtime, bool cri, bool docker,
                             bool buffered, bool tracking, bool keep_time) {
  std::shared_ptr<const LineProcessor> processor;
  if (runtime.GetRunningConfigTest()) {
    // The order matters, since the chain stops at the first success: each line is tried as Docker
    // JSON before the CRI pattern.
    processor =
        NewConfigTestPreprocessor({GetDockerPreprocessor(runtime, keep_time),
                                   NewContainerdPreprocessor(runtime, kCriPattern, keep_time)});
  } else if (cri) {
    processor = NewContainerdPreprocessor(runtime, kCriPattern, keep_time);
  } else if (docker) {
    processor = GetDockerPreprocessor(runtime, keep_time);
  }
  return Preprocessor(std::move(processor), buffered, buffered && tracking,
                      runtime.GetMaxIncompleteLineBufferSize());
}

}  // namespace fq::ingest::framing
