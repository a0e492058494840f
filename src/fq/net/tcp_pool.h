// A fixed-capacity pool of TCP connections to one address: filled at creation, a dial on demand
// when it runs dry, connections given back by Close (or closed for good when marked unusable or
// when the pool is full), and closed together when the pool closes. Writes have a deadline, so
// a stalled receiver cannot hold a sender for ever.
//
//   auto pool = CreateChannelPool(5, "127.0.0.1:24224", {.logger = logger});
//   auto conn = (*pool)->Get();
//   if (auto w = (*conn)->Write(bytes); !w) (*conn)->MarkUnusable();
//   (*conn)->Close();                    // back into the pool
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/runtime/logger.h"

namespace fq::net {

struct ChannelPoolOptions {
  Duration write_timeout = std::chrono::seconds(30);
  Duration keep_alive = std::chrono::seconds(30);
  runtime::Logger* logger = nullptr;  // the process-wide logger when absent
};

class ChannelPool;

// One connection taken from a pool. Destroying it gives it back like Close.
class PooledConn {
 public:
  ~PooledConn();
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;

  // Writes every byte before the write deadline; the count written, or the error (after which
  // the connection should be marked unusable).
  Result<size_t> Write(std::string_view data);
  // As Write; `sent` is set to the bytes handed to the kernel, also when the write fails.
  Result<size_t> Write(std::string_view data, size_t& sent);
  // As Write, and given up when `ctx` ends while the receiver takes no bytes (the stop of a
  // sender waits for no stalled receiver).
  Result<size_t> Write(std::string_view data, size_t& sent, const Context& ctx);
  // Closing will then close the socket instead of returning it to the pool.
  void MarkUnusable() { unusable_ = true; }
  // Gives the connection back; idempotent.
  void Close();
  int fd() const { return fd_; }

 private:
  friend class ChannelPool;
  PooledConn(std::weak_ptr<ChannelPool> pool, int fd, Duration write_timeout)
      : pool_(std::move(pool)), fd_(fd), write_timeout_(write_timeout) {}
  std::weak_ptr<ChannelPool> pool_;
  int fd_;
  Duration write_timeout_;
  bool unusable_ = false;
};

class ChannelPool : public std::enable_shared_from_this<ChannelPool> {
 public:
  ~ChannelPool();
  // An idle connection, or a newly dialled one; "pool is closed" after Close.
  Result<std::unique_ptr<PooledConn>> Get();
  // Closes every idle connection; connections out of the pool are closed when given back.
  void Close();
  // Idle connections now in the pool.
  int Len() const;
  int Capacity() const { return capacity_; }
  const std::string& address() const { return address_; }

 private:
  friend Result<std::shared_ptr<ChannelPool>> CreateChannelPool(int, std::string_view,
                                                                ChannelPoolOptions);
  friend class PooledConn;
  ChannelPool(int capacity, std::string address, ChannelPoolOptions options)
      : capacity_(capacity), address_(std::move(address)), options_(options) {}
  Result<int> Dial() const;
  void GiveBack(int fd, bool unusable);

  const int capacity_;
  const std::string address_;
  const ChannelPoolOptions options_;
  mutable std::mutex mu_;
  std::vector<int> idle_;
  bool closed_ = false;
};

// Dials `size` connections to "host:port" at once; "invalid capacity settings" for a size below
// 1, "factory is not able to fill the pool: %s" when a dial fails (the ones made are closed).
Result<std::shared_ptr<ChannelPool>> CreateChannelPool(int size, std::string_view address,
                                                       ChannelPoolOptions options = {});

}  // namespace fq::net
