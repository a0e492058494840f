#include "fq/output/notify/action.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fq/base/format.h"
#include "fq/base/task.h"

extern char** environ;

namespace fq::output::notify {
namespace {

std::vector<std::string> SplitAtSpaces(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(' ', start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string JoinSpaces(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

struct RunOutcome {
  std::optional<Error> error;
  std::string output;
};

// Runs argv[0] found on PATH with the arguments, collects its standard output and waits for it,
// killing it once `limit` has passed.
RunOutcome RunProgram(const std::vector<std::string>& argv, Duration limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return {Errorf("pipe: %s", std::strerror(errno)), {}};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return {Errorf("exec: %q: %s", argv[0], std::strerror(spawned)), {}};
  }
  RunOutcome out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program closed its output
    if (out.output.size() < (1u << 20)) out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  // A program may close its output and run on: the time limit holds until it ends, too.
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done != 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    ::poll(nullptr, 0, 20);
  }
  if (killed) {
    out.error = Errorf("still running after %v: killed", limit);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.error = Errorf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    out.error = Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
  }
  return out;
}

}  // namespace

struct ActionNotifier::State {
  std::shared_ptr<runtime::Logger> logger;
  ActionLimits limits;
  std::atomic<int> running{0};
  std::atomic<int64_t> dropped{0};
};

std::shared_ptr<ActionNotifier> ActionNotifier::New(const IntegrationView& view,
                                                    std::string_view endpoint,
                                                    ActionLimits limits) {
  std::vector<std::string> pieces = SplitAtSpaces(endpoint);
  while (pieces.size() < 3) pieces.emplace_back();
  std::shared_ptr<ActionNotifier> n(new ActionNotifier());
  n->command_ = pieces[0];
  n->file_ = pieces[1];
  n->args_.assign(pieces.begin() + 2, pieces.end());
  n->state_ = std::make_shared<State>();
  n->state_->logger = view.SharedLogger();
  n->state_->limits = limits;
  return n;
}

model::NotifyResult ActionNotifier::Notify(const model::ObservationAttributes& attributes,
                                           const std::vector<model::NotifyObject>& objects,
                                           std::string_view) {
  std::string fqac;
  for (const auto& o : objects) {
    if (o.Key == "FQAC") fqac = o.Value;
  }
  const std::string key = Sprintf("key: %s\n%s\n",
                                  Sprintf("%s|%s", attributes.Source, attributes.Name), fqac);
  auto state = state_;
  if (state->running.fetch_add(1) >= state->limits.max_running) {
    state->running.fetch_sub(1);
    const int64_t dropped = state->dropped.fetch_add(1) + 1;
    state->logger->Warn("%d actions are running: the action %q is not performed (%d dropped)",
                        state->limits.max_running, command_, dropped);
    return {};
  }
  // The "cmd" form runs as an argument list too: alert text never reaches a command line.
  const bool cmd_form = command_.starts_with("cmd");
  std::string description = cmd_form ? Sprintf("%s since anomaly detected on %s", command_, key)
                                      : Sprintf("%s %s %s", command_, file_, JoinSpaces(args_));
  std::vector<std::string> argv = {command_, file_, JoinSpaces(args_)};
  StartNamedTask("notify-action", [state, argv = std::move(argv),
                                   description = std::move(description)] {
    RunOutcome outcome = RunProgram(argv, state->limits.time_limit);
    if (outcome.error) {
      state->logger->Error("Failure to perform the action %q, err: %v", description,
                           *outcome.error);
    } else {
      state->logger->Info("Performing the action %q returned the output: %q", description,
                          outcome.output);
    }
    state->running.fetch_sub(1);
  }).Detach();
  return {};
}

Result<void> ActionNotifier::Stop(const Context&) { return Ok(); }

int64_t ActionNotifier::Dropped() const { return state_->dropped.load(); }
int ActionNotifier::Running() const { return state_->running.load(); }

}  // namespace fq::output::notify
