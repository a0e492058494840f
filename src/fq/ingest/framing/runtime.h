// The narrow runtime views the framers take. Each larger view is usable as the smaller ones;
// the agent's runtime holders provide them, tests build them from fakes.
#pragma once

#include <cstdint>
#include <memory>

#include "fq/base/clock.h"
#include "fq/base/data_size.h"
#include "fq/model/runtime_view.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::framing {

class LoggerRuntime {
 public:
  virtual ~LoggerRuntime() = default;
  virtual runtime::Logger& Logger() const = 0;
};

class PreprocessorRuntime : public LoggerRuntime {
 public:
  // A held unterminated line is kept only while shorter than this many bytes.
  virtual int64_t GetMaxIncompleteLineBufferSize() const = 0;
  virtual bool GetRunningConfigTest() const = 0;
};

class SeparatorRuntime : public PreprocessorRuntime {
 public:
  virtual Size GetMultilineByteSize() const = 0;
  virtual int64_t GetMultilineSize() const = 0;
  // The clock of the framers' time-outs.
  virtual Clock& GetClock() const = 0;
};

// The framers' view over the run's services and settings, as the holders hand them out
// (holders::AgentRuntime::Services(), holders::Object::Services()).
std::shared_ptr<const SeparatorRuntime> SeparatorRuntimeFrom(model::RunServices run);

}  // namespace fq::ingest::framing
