#include "fq/model/log_buffer.h"
#include "fq/workflow/rules/rules.h"

namespace fq::workflow::rules {
namespace {

constexpr int64_t kDefaultContextSize = 1000;

// Keeps the recent lines of a pipe for anomaly captures; never changes or stops a line.
class AnomalyContextRecorder final : public frame::Processor, public ptypes::ContextProvider {
 public:
  AnomalyContextRecorder(RuntimePtr rt, std::string_view pipe_name, const ContextRecorderConfig& c)
      : Processor(rt, pipe_name,
                  {.suffix = "-anomaly-context-recorder",
                   .component = "anomaly_context_recorder",
                   .family = frame::Family::kNone,
                   .stop_line = true}),
        buffer_(model::NewLogBuffer(c.size > 0 ? c.size : kDefaultContextSize, c.byte_limit,
                                    c.age_limit, {model::WithLogObjectPool(c.pooled)})) {}

  LogProcessResult Process(model::Log& log) override {
    // The pipe owns the record (and may recycle it): the ring keeps a copy of its own.
    buffer_->Write(std::make_shared<model::Log>(log.Copy()));
    return frame::ContinueResult;
  }

  std::vector<std::shared_ptr<model::Log>> Read() override { return buffer_->Read(); }

 protected:
  void AddHealth(ValueMap& m) override {
    const auto s = buffer_->Stats();
    m.Set("buffer_byte_size", Value::Uint64(s.ByteSize));
    m.Set("buffer_log_size", Value::Uint32(s.LogSize));
  }

 private:
  const std::shared_ptr<model::LogBuffer> buffer_;
};

}  // namespace

Result<std::shared_ptr<ptypes::LogProcessor>> NewAnomalyContextRecorder(
    RuntimePtr rt, std::string_view pipe_name, ContextRecorderConfig config) {
  return frame::Make<AnomalyContextRecorder>(std::move(rt), pipe_name, config);
}

}  // namespace fq::workflow::rules
