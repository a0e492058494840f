#include "fq/backend/repo/repo.h"

#include <cxxabi.h>

#include <cstdlib>

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"

namespace fq::backend::repo {

std::shared_ptr<runtime::Logger> LoggerOrDefault(std::shared_ptr<runtime::Logger> logger) {
  if (logger) return logger;
  return std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {});
}

FactoryOption WithBufferSize(int size) {
  return [size](Factory& f) { f.buffer_size_ = size; };
}
FactoryOption WithParallelization(int workers) {
  return [workers](Factory& f) { f.parallelization_ = workers; };
}
FactoryOption WithIntegrationOpts(std::vector<output::Option> options) {
  return [options = std::move(options)](Factory& f) { f.opts_ = options; };
}

std::shared_ptr<Factory> NewFactory(const output::StreamerView& runtime, std::string_view name,
                                    std::vector<FactoryOption> options) {
  std::shared_ptr<Factory> f(new Factory());
  f->runtime_ = runtime;
  f->logger_ = LoggerOrDefault(runtime.logger);
  f->runtime_.logger = f->logger_;
  f->name_ = Sprintf("StreamerFactory-%s", name);
  for (auto& option : options) option(*f);
  return f;
}

void Factory::Start(const Context& ctx) {
  int32_t expected = 0;
  if (!running_.compare_exchange_strong(expected, 1)) return;
  {
    std::lock_guard lock(mu_);
    run_ctx_ = ctx;
  }
  logger_->Debug("%s starting", name_);
}

Result<std::shared_ptr<output::Streamer>> Factory::GetOrCreateStreamer(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = streamers_.find(name); it != streamers_.end()) return it->second;
  if (stopped_.load()) return Errorf("%s is stopped, streamer %s is not created", name_, name);
  auto made =
      output::NewStreamer(runtime_, name, "", buffer_size_, parallelization_, nullptr, opts_);
  if (!made) return made.error();
  std::shared_ptr<output::Streamer> streamer(std::move(*made));
  if (auto started = streamer->Start(run_ctx_); !started) return started.error();
  streamers_.emplace(std::string(name), streamer);
  return streamer;
}

int64_t Factory::TotalBytes() const {
  std::lock_guard lock(mu_);
  int64_t total = 0;
  for (const auto& [name, streamer] : streamers_) total += streamer->TotalBytes();
  return total;
}

Result<void> Factory::Stop(const Context& deadline) {
  int32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return Ok();
  logger_->Debug("%s stopping", name_);
  std::map<std::string, std::shared_ptr<output::Streamer>, std::less<>> streamers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    streamers = streamers_;
  }
  multierr::Error errs;
  for (const auto& [name, streamer] : streamers) {
    if (auto stopped = streamer->Stop(deadline); !stopped) {
      errs.Append(Errorf("failed to stop streamer: %s, err: %v", name, stopped.error()));
    }
  }
  logger_->Debug("%s stopped", name_);
  return errs.AsResult();
}

BaseRepo::BaseRepo(std::string unique_code, std::shared_ptr<runtime::Logger> logger,
                   std::shared_ptr<output::Streamer> streamer, Clock& clock)
    : unique_code_(std::move(unique_code)),
      logger_(LoggerOrDefault(std::move(logger))),
      streamer_(std::move(streamer)),
      clock_(clock) {}

Result<void> BaseRepo::Push(output::Item item) {
  in_flight_->fetch_add(1);
  item.ProcessingCompleted = [count = in_flight_] { count->fetch_sub(1); };
  return streamer_->Push(std::move(item));
}

void BaseRepo::WaitForGracefulStop() {
  if (in_flight_->load() == 0) return;
  auto deadline = clock_.NewTimer(kGracefulStopWait);
  auto ticker = clock_.NewTicker(kGracefulStopTick);
  if (!deadline || !ticker) return;
  while (true) {
    std::optional<WallTime> tick;
    std::optional<WallTime> expired;
    int fired = Select({RecvCase((*ticker)->C(), tick), RecvCase((*deadline)->C(), expired)});
    if (fired == 0) {
      if (in_flight_->load() == 0) break;
      continue;
    }
    if (int64_t left = in_flight_->load(); left != 0) {
      logger_->Warn("Repo with %q uniqueCode is stopped before sending %d items", unique_code_,
                    left);
    }
    break;
  }
  (*ticker)->Stop();
  (*deadline)->Stop();
}

runtime::Logger& Deps::Log() const { return logger ? *logger : runtime::GetDefaultLogger(); }

std::string UniqueCodeForBackends(const std::vector<std::shared_ptr<model::BackendPayload>>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += "|";
    out += list[i]->UniqueCode();
  }
  return out;
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type.name();
  std::free(name);
  return out;
}

}  // namespace fq::backend::repo
