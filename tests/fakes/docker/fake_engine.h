// A container engine of our own on a Unix socket in a private folder: "/_ping", the container
// list, chunked multiplexed log streams scripted chunk by chunk (held open for following
// readers until ended), and one statistics sample per container.
//
//   FakeDockerEngine engine;
//   ASSERT_TRUE(engine.Start());
//   engine.SetContainers(R"([{"Id":"abc","Names":["/web"],"Image":"nginx"}])");
//   engine.Logs("abc").Push(Frame(1, "line\n"));     // one HTTP chunk
//   auto cli = platform::docker::NewClient(engine.Host());
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::test::docker {

// One frame of the engine's multiplexed format.
std::string Frame(uint8_t kind, std::string_view payload);

class FakeDockerEngine {
 public:
  // The log stream of one container: every request replays the chunks pushed so far, then
  // waits for more until the stream is ended (or the engine stops).
  class LogStream {
   public:
    void Push(std::string chunk);
    void End();
    // Requests for this stream so far.
    int Requests() const;
    // Waits (real time, at most `timeout`) until `n` requests arrived.
    bool WaitForRequests(int n, Duration timeout = std::chrono::seconds(30)) const;
    // The query string of the last request.
    std::string LastQuery() const;

   private:
    friend class FakeDockerEngine;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> chunks_;
    bool ended_ = false;
    bool stopping_ = false;
    int requests_ = 0;
    std::string last_query_;
  };

  FakeDockerEngine();
  ~FakeDockerEngine();
  FakeDockerEngine(const FakeDockerEngine&) = delete;
  FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

  Result<void> Start();
  void Stop();
  // "unix://<folder>/docker.sock"
  std::string Host() const { return "unix://" + socket_path_; }
  const std::string& SocketPath() const { return socket_path_; }

  void SetAPIVersion(std::string version);
  // The body of "/containers/json" (status 200), or a status of its own.
  void SetContainers(std::string body, int status = 200);
  void SetStats(const std::string& id, std::string body, int status = 200);
  LogStream& Logs(const std::string& id);
  // Every request target so far ("/v1.41/containers/json").
  std::vector<std::string> Targets() const;

 private:
  void Accept();
  void Serve(int fd);
  void WriteAll(int fd, std::string_view data);

  std::string folder_;
  std::string socket_path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
  std::string version_ = "1.41";
  std::string containers_ = "[]";
  int containers_status_ = 200;
  std::map<std::string, std::pair<int, std::string>> stats_;
  std::map<std::string, std::unique_ptr<LogStream>> logs_;
  std::vector<std::string> targets_;
};

}  // namespace fq::test::docker
