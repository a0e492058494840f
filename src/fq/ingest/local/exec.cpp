#include "fq/ingest/local/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "fq/base/format.h"
#include "fq/ingest/file/trigger.h"
#include "fq/runtime/start_task.h"

extern char** environ;

namespace fq::ingest::local {
namespace {

int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  return Sprintf("wait status %d", status);
}

// Closes the descriptors it holds.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

std::vector<std::string> CommandArgs(std::string_view command, std::string_view script) {
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    size_t blank = command.find(' ', start);
    args.emplace_back(
        command.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (!script.empty()) args.emplace_back(script);
  return args;
}

CommandOutcome RunCommand(const std::vector<std::string>& args, size_t max_output,
                          const Context& terminate, Duration kill_grace) {
  CommandOutcome out;
  if (args.empty() || args[0].empty()) {
    out.error = Error("exec: no command");
    return out;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.error = Errorf("failed to create a pipe: %s", std::strerror(errno));
    return out;
  }
  Fds held{{pipe_fds[0], pipe_fds[1]}};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so that ending it also ends what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    out.error = Errorf("exec: %q: %s", args[0], std::strerror(rc));
    return out;
  }
  ::close(pipe_fds[1]);
  held.fds[1] = -1;

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  held.fds.push_back(wake);
  auto callback = terminate.OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  held.fds.push_back(pidfd);

  bool eof = false;
  bool exited = false;
  int status = 0;
  bool termed = false;
  MonoTime kill_at{};
  bool killed = false;
  char buf[64 << 10];
  while (!eof || !exited) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno == ECHILD)) exited = true;
    }
    if (exited && !eof) {
      // What is still in the pipe is read; a descendant that keeps it open is not waited for.
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
    }
    if (eof && exited) break;
    std::vector<pollfd> polls;
    polls.push_back({wake, POLLIN, 0});
    if (!eof) polls.push_back({pipe_fds[0], POLLIN, 0});
    if (!exited && pidfd >= 0) polls.push_back({pidfd, POLLIN, 0});
    int timeout = -1;
    if (!exited && pidfd < 0) timeout = 10;
    if (termed && !killed) {
      auto left = Millis(kill_at - std::chrono::steady_clock::now());
      timeout = timeout < 0 ? static_cast<int>(std::max<int64_t>(0, left))
                            : std::min<int>(timeout, static_cast<int>(std::max<int64_t>(0, left)));
    }
    int ready = ::poll(polls.data(), polls.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (polls[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake, &v, sizeof v);
      if (!termed && !exited) {
        ::kill(-pid, SIGTERM);
        termed = true;
        kill_at = std::chrono::steady_clock::now() + kill_grace;
      }
    }
    if (termed && !killed && !exited && std::chrono::steady_clock::now() >= kill_at) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (!eof && polls.size() > 1 && (polls[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) {
        size_t room = max_output > out.output.size() ? max_output - out.output.size() : 0;
        size_t take = std::min<size_t>(room, static_cast<size_t>(n));
        out.output.append(buf, take);
        out.dropped_bytes += static_cast<size_t>(n) - take;
      } else if (n == 0) {
        eof = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        if (!out.error) out.error = Errorf("read |0: %s", std::strerror(errno));
        eof = true;
      }
    }
  }
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  terminate.RemoveOnDone(callback);
  if (!out.error && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    out.error = Error(StatusText(status));
  }
  return out;
}

// ---- the input ---------------------------------------------------------------------------------

std::shared_ptr<ExecTailer> NewExecTailer(std::shared_ptr<const LocalInputView> runtime,
                                          std::shared_ptr<model::Ingester> ingester,
                                          const model::SourceDef& source, ExecOptions options) {
  return std::make_shared<ExecTailer>(std::move(runtime), std::move(ingester), source, options);
}

ExecTailer::ExecTailer(std::shared_ptr<const LocalInputView> runtime,
                       std::shared_ptr<model::Ingester> ingester, const model::SourceDef& source,
                       ExecOptions options)
    : runtime_(std::move(runtime)),
      ingester_(std::move(ingester)),
      health_(runtime_->GetHealthManager()),
      def_(source),
      options_(options),
      logger_(runtime_->Logger()),
      src_name_(source.Name()),
      group_name_(source.GroupName()) {
  // Each output is framed on its own: a last line without a line end is not held back.
  separator_ =
      framing::GetSeparator(*runtime_, def_.LinePattern, /*buffered=*/false,
                            /*buffering_allowed=*/true, /*cursor_tracking=*/false,
                            /*auto_detect=*/false, /*stack_traces=*/false, {}, std::nullopt);
  auto counters = file::BuildErrorCounters(*runtime_, runtime_->GetClock());
  errors_ = std::move(counters.count);
  errors_ten_minutes_ = std::move(counters.ten_minutes);
}

ExecTailer::~ExecTailer() { (void)Stop(Context()); }

std::string ExecTailer::Name() const { return Sprintf("%s|%s", src_name_, "tailer"); }

Result<void> ExecTailer::Start(const Context&) {
  std::lock_guard lock(lifecycle_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  if (def_.ExecInterval <= Duration(0)) {
    running_ = false;
    return Errorf("exec interval must be positive, got %v", def_.ExecInterval);
  }
  auto [run_ctx, stop_run] = WithCancel(Background());
  auto [forward_ctx, stop_forward] = WithCancel(Background());
  auto [terminate_ctx, terminate] = WithCancel(Background());
  stop_run_ = stop_run;
  stop_forward_ = stop_forward;
  terminate_ = terminate;
  terminate_ctx_ = terminate_ctx;
  run_task_ = runtime::StartTask(logger_, Name() + "-run", [this, c = run_ctx] { RunLoop(c); });
  forward_task_ =
      runtime::StartTask(logger_, Name() + "-forward", [this, c = forward_ctx] { Forward(c); });
  if (health_) health_->Register(Name(), shared_from_this());
  logger_.Info("tailer started for script %q", src_name_);
  return Ok();
}

Result<void> ExecTailer::Stop(const Context& deadline) {
  std::lock_guard lock(lifecycle_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  // A run still going ends at the deadline.
  auto [limit, cancel_limit] =
      WithTimeout(Background(), TimeLeft(deadline, std::chrono::seconds(5)));
  auto on_limit = limit.OnDone(terminate_);
  auto on_deadline = deadline.OnDone(terminate_);
  stop_run_();
  if (run_task_.joinable()) run_task_.Join();
  limit.RemoveOnDone(on_limit);
  deadline.RemoveOnDone(on_deadline);
  cancel_limit();
  terminate_();
  stop_forward_();
  if (forward_task_.joinable()) forward_task_.Join();
  while (data_.TryReceive()) {
  }
  if (ingester_) {
    if (auto stopped = ingester_->Stop(deadline); !stopped) {
      logger_.Error("Failed stopping ingester: %v", stopped.error());
    }
  }
  if (health_) health_->Deregister(Name());
  if (errors_) errors_->Stop();
  if (errors_ten_minutes_) errors_ten_minutes_->Stop();
  logger_.Info("Script tailer %q stopped.", src_name_);
  return Ok();
}

fq::Health ExecTailer::Health() {
  fq::Health h{std::string(running_.load() ? kHealthOK : kHealthNOK), {}};
  h.Metrics["running"] = Value(running_.load());
  h.Metrics["component"] = Value("tailer");
  if (errors_) h.Metrics[errors_->Label()] = Value(errors_->Get());
  if (errors_ten_minutes_)
    h.Metrics[errors_ten_minutes_->Label()] = Value(errors_ten_minutes_->Get());
  h.Metrics["output.truncated.count"] = Value::Int64(truncated_runs_.load());
  return h;
}

void ExecTailer::RunLoop(Context stop) {
  auto ticker = runtime_->GetClock().NewTicker(def_.ExecInterval);
  if (!ticker) {
    logger_.Error("failed to schedule script %q, err: %v", src_name_, ticker.error());
    return;
  }
  for (;;) {
    std::optional<WallTime> tick;
    int fired = Select({RecvCase((*ticker)->C(), tick), DoneCase(stop)});
    if (fired == 1 || stop.IsDone()) break;
    RunOnce(stop);
  }
  (*ticker)->Stop();
}

void ExecTailer::RunOnce(const Context& stop) {
  auto outcome = RunCommand(CommandArgs(def_.ExecCommand, def_.ExecScript),
                            options_.max_output_bytes, terminate_ctx_);
  if (outcome.dropped_bytes > 0) {
    truncated_runs_.fetch_add(1);
    logger_.Warn("script %q printed more than %d bytes, %d bytes dropped", src_name_,
                 options_.max_output_bytes, outcome.dropped_bytes);
  }
  if (outcome.error) {
    if (errors_) errors_->Add(1);
    if (errors_ten_minutes_) errors_ten_minutes_->Add(1);
    std::string shown = outcome.output.size() > kFailureOutputShown
                            ? outcome.output.substr(0, kFailureOutputShown)
                            : outcome.output;
    logger_.Error("script [name=%q,command=%q,script=%q] execution failure stderr: %s err: %v",
                  def_.ExecName, def_.ExecCommand, def_.ExecScript, shown, *outcome.error);
    return;
  }
  if (outcome.output.empty()) return;
  (void)data_.Send(stop, std::move(outcome.output));
}

void ExecTailer::Forward(Context stop) {
  for (;;) {
    std::optional<std::string> output;
    int fired = Select({DoneCase(stop), RecvCase(data_, output)});
    if (fired == 0 || !output) return;
    auto framed = separator_->Process(*output);
    if (ingester_) IngestLines(*ingester_, group_name_, framed);
  }
}

}  // namespace fq::ingest::local
