/*
 * Speaks enough HTTP/1.1 over a Unix socket to answer a Docker client's ping, container list,
 * stats and log requests. Accept runs on a thread of its own and starts another for each
 * connection, where Serve reads one request, records its target, answers from what the test has
 * set and closes. mu_ guards the engine's shared state, and each LogStream has its own lock, taken
 * second when both are held. A container's log must be created through Logs before a client asks
 * for it, or the answer is 404.
 */
#include "fakes/docker/fake_engine.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "fq/base/format.h"
#include "fq/platform/docker/demux.h"

namespace fq::test::docker {

std::string Frame(uint8_t kind, std::string_view payload) {
  std::string out;
  platform::docker::AppendFrame(out, kind, payload);
  return out;
}

void FakeDockerEngine::LogStream::Push(std::string chunk) {
  std::lock_guard lock(mu_);
  chunks_.push_back(std::move(chunk));
  cv_.notify_all();
}

void FakeDockerEngine::LogStream::End() {
  std::lock_guard lock(mu_);
  // Chunks already pushed are still delivered, because Serve looks for unsent ones before it
  // checks for the end.
  ended_ = true;
  cv_.notify_all();
}

int FakeDockerEngine::LogStream::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Counts from the stream's creation, not from this call, so waiting for 2 after one connection
// means waiting for a reconnect. False on timeout.
bool FakeDockerEngine::LogStream::WaitForRequests(int n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_ >= n; });
}

std::string FakeDockerEngine::LogStream::LastQuery() const {
  std::lock_guard lock(mu_);
  return last_query_;
}

FakeDockerEngine::FakeDockerEngine() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fqdk-XXXXXX").string();
  // mkdtemp writes the final name into tmpl itself, so folder_ is set only once the folder exists.
  if (::mkdtemp(tmpl.data()) != nullptr) folder_ = tmpl;
  socket_path_ = folder_ + "/docker.sock";
}

FakeDockerEngine::~FakeDockerEngine() {
  // Joins the threads and closes the socket before the folder is removed.
  Stop();
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

Result<void> FakeDockerEngine::Start() {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Errorf("socket: %s", std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address has a small fixed array for the path and its terminator, so a long temporary
  // folder name is an error here.
  if (socket_path_.size() >= sizeof(addr.sun_path)) return Errorf("socket path too long");
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    return Errorf("listen unix %s: %s", socket_path_, std::strerror(errno));
  }
  // The socket is already listening, so a client can connect as soon as Start returns, even before
  // the thread first polls.
  acceptor_ = std::thread([this] { Accept(); });
  return Ok();
}

void FakeDockerEngine::Stop() {
  // Only the first call does the work. The flag is not reset, so a stopped engine cannot be
  // started again.
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, stream] : logs_) {
      // Setting the flag under the stream's lock keeps a waiting Serve from missing the wake-up
      // between testing its condition and going to sleep.
      std::lock_guard slock(stream->mu_);
      stream->stopping_ = true;
      stream->cv_.notify_all();
    }
    // Wakes connection threads blocked in recv or send. The descriptors are closed by their own
    // Serve.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined first, so that no further connection threads are added.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock: a finishing Serve needs mu_ to remove its
    // descriptor, and joining with it held would deadlock.
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void FakeDockerEngine::SetAPIVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

void FakeDockerEngine::SetContainers(std::string body, int status) {
  std::lock_guard lock(mu_);
  containers_ = std::move(body);
  containers_status_ = status;
}

void FakeDockerEngine::SetStats(const std::string& id, std::string body, int status) {
  std::lock_guard lock(mu_);
  stats_[id] = {status, std::move(body)};
}

// Creates the stream on first use. Streams are never removed, so this reference and the pointer
// Serve keeps stay valid as long as the engine.
FakeDockerEngine::LogStream& FakeDockerEngine::Logs(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& slot = logs_[id];
  if (!slot) slot = std::make_unique<LogStream>();
  return *slot;
}

std::vector<std::string> FakeDockerEngine::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void FakeDockerEngine::Accept() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long a stop can go unnoticed.
    int ready = ::poll(&p, 1, 200);
    if (stopping_) return;
    if (ready <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // Checked again under mu_: a connection added after Stop has gone through fds_ would not be
    // shut down, and Stop could wait on its thread forever.
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeDockerEngine::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // May send only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client into an
    // error instead of a SIGPIPE that ends the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void FakeDockerEngine::Serve(int fd) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  // "GET /v1.41/containers/json?all=1 HTTP/1.1" gives the path "/v1.41/containers/json" and the
  // query "all=1".
  std::string line = in.substr(0, in.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  std::string target = sp1 == std::string::npos
                           ? ""
                           : line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
  std::string path = target.substr(0, target.find('?'));
  std::string query =
      target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  std::string version;
  {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
    version = version_;
  }
  // `extra` holds whole header lines, each with its own line end.
  auto answer = [&](int status, std::string_view body, std::string_view extra = {}) {
    WriteAll(fd, Sprintf("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: "
                         "%d\r\nConnection: close\r\n%s\r\n",
                         status, status == 200 ? "OK" : "Error", body.size(), extra));
    WriteAll(fd, body);
  };
  // "/v1.41/containers/..." -> "/containers/..."
  std::string route = path;
  if (route.starts_with("/v")) {
    auto slash = route.find('/', 1);
    // A path with no second slash, such as "/version", is kept as it is.
    route = slash == std::string::npos ? route : route.substr(slash);
  }
  if (path == "/_ping") {
    answer(200, "OK", version.empty() ? "" : "Api-Version: " + version + "\r\n");
  } else if (route == "/containers/json") {
    std::string body;
    int status;
    {
      std::lock_guard lock(mu_);
      body = containers_;
      status = containers_status_;
    }
    answer(status, body);
  } else if (route.starts_with("/containers/") && route.ends_with("/stats")) {
    // 12 is the length of "/containers/" and 6 that of "/stats": "/containers/abc/stats" has 21
    // characters, which leaves 3 for "abc".
    std::string id = route.substr(12, route.size() - 12 - 6);
    std::pair<int, std::string> stats{404, R"({"message":"No such container: )" + id + R"("})"};
    {
      std::lock_guard lock(mu_);
      if (auto it = stats_.find(id); it != stats_.end()) stats = it->second;
    }
    answer(stats.first, stats.second);
  } else if (route.starts_with("/containers/") && route.ends_with("/logs")) {
    std::string id = route.substr(12, route.size() - 12 - 5);
    LogStream* stream = nullptr;
    {
      std::lock_guard lock(mu_);
      if (auto it = logs_.find(id); it != logs_.end()) stream = it->second.get();
    }
    if (stream == nullptr) {
      answer(404, R"({"message":"No such container: )" + id + R"("})");
    } else {
      {
        std::lock_guard lock(stream->mu_);
        // Counted before the answer is written, so WaitForRequests can return before the client
        // has seen any headers.
        ++stream->requests_;
        stream->last_query_ = query;
        stream->cv_.notify_all();
      }
      WriteAll(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      // Belongs to this connection, and chunks stay in the stream after sending, so every new
      // request replays the log from the first one.
      size_t sent = 0;
      for (;;) {
        std::string chunk;
        {
          std::unique_lock lock(stream->mu_);
          stream->cv_.wait(lock, [&] {
            return stream->stopping_ || stream->ended_ || sent < stream->chunks_.size();
          });
          if (sent < stream->chunks_.size()) {
            chunk = stream->chunks_[sent++];
          } else {
            break;  // ended or stopping
          }
        }
        // A chunk of size zero would mark the end of the body, so an empty one is skipped.
        if (chunk.empty()) continue;
        // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
        WriteAll(fd, Sprintf("%x\r\n", chunk.size()));
        WriteAll(fd, chunk);
        WriteAll(fd, "\r\n");
      }
      bool clean;
      {
        std::lock_guard lock(stream->mu_);
        // Only End earns the closing zero chunk. After Stop the body breaks off without it, which
        // a client can tell from a finished log.
        clean = stream->ended_ && !stream->stopping_;
      }
      if (clean) WriteAll(fd, "0\r\n\r\n");
    }
  } else {
    answer(404, R"({"message":"page not found"})");
  }
  ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    // Removed before the close, so Stop cannot shut down a descriptor number that has since been
    // reused.
    std::erase(fds_, fd);
  }
  ::close(fd);
}

}  // namespace fq::test::docker
