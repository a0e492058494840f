// The sending side of the archiver: a destination that hands its archives to an archiver agent
// posts each archive, gzip-compressed, to "<endpoint>/<integration>" with the sender's host
// and its bearer token; answers of 413 (no room there), 429 and 5xx other than 501 are tried
// again, three attempts in all. The HTTP client's requests, errors and latency are reported
// under its own name ("<KIND>/<integration>").
//
//   auto c = archiver::NewClient(rt, "Localstorage", "cold", {.token = token});
//   c->Start(ctx);
//   auto stats = c->FlushToHandler(ctx, archives, pusher_name, "cold", "LocalStorage", endpoint);
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/archive/runtime.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/model/records.h"
#include "fq/model/store_records.h"
#include "fq/net/client.h"

namespace fq::metrics {
class StandaloneStatRuntime;
}  // namespace fq::metrics

namespace fq::archive::archiver {

inline constexpr Duration kClientTotalTimeout = std::chrono::seconds(45);
inline constexpr Duration kClientRequestTimeout = std::chrono::seconds(15);
inline constexpr Duration kClientInitialInterval = std::chrono::milliseconds(20);

// Retry 413, 429 and every status from 500 on but 501, and transport errors.
bool RetryIfNoSpaceOnHandler(int status, const std::optional<Error>& err);

struct ClientOptions {
  // Sent as "Authorization: Bearer <token>"; the archiver refuses requests without its token.
  std::string token;
  // The HTTP stack the named client is built on (tests point it elsewhere); the default one
  // when absent.
  std::shared_ptr<net::HttpClient> base;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  std::string Name() const { return name_; }
  Result<void> Start(const Context& ctx);
  Result<void> Stop(const Context& deadline);
  fq::Health Health();

  // Posts each archive in order and stops at the first that fails (the archives before it
  // are delivered). All-zero statistics when every archive was taken.
  Result<model::StreamStats> FlushToHandler(const Context& ctx,
                                            const std::vector<model::ArchiveData>& archives,
                                            std::string_view pusher_name,
                                            std::string_view integration_name,
                                            std::string_view kind_label, std::string_view endpoint);

 private:
  friend std::shared_ptr<Client> NewClient(const WriterView&, std::string_view, std::string,
                                           ClientOptions);
  struct Counters;
  Client(const WriterView& rt, std::string name);
  void CountError();

  WriterView rt_;
  std::string name_;
  std::string token_;
  std::atomic<int32_t> is_running_{0};
  // What the HTTP client's statistics layer reads; it outlives the client.
  std::unique_ptr<metrics::StandaloneStatRuntime> stats_;
  std::shared_ptr<net::Client> http_;
  std::unique_ptr<Counters> counters_;
};

std::shared_ptr<Client> NewClient(const WriterView& rt, std::string_view kind,
                                  std::string integration_name, ClientOptions options = {});

}  // namespace fq::archive::archiver
