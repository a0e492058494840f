// The receiving side of the archiver: the upload endpoint "/<integration>" of one archive
// destination. A POST with the sender's bearer token, a decimal "Content-Length" that fits the
// staging disk and a Parquet body (gzip-compressed when "Content-Encoding" says so) is staged
// by the persistence layer and answered 200; every refusal is a status and a JSON body
// {"Error": ..., "DetailedError": ...}.
//
//   auto h = NewHandler(rt, "s3-out", layer, {.token = vars.Get("FQ_ARCHIVER_TOKEN")});
//   h->Register(server);   // before the server starts
//   h->Start();
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "fq/archive/archiver/persistence.h"
#include "fq/archive/runtime.h"
#include "fq/net/http_server.h"

namespace fq::archive::archiver {

inline constexpr size_t kDefaultMaxUploadBytes = size_t{64} << 20;
// Senders beyond this many are counted together under "other".
inline constexpr size_t kMaxTrackedHosts = 1000;

struct HandlerOptions {
  // The token senders must present ("Authorization: Bearer <token>"); without one every
  // request is refused.
  std::string token;
  // "Retry-After" of a 413, in whole seconds.
  Duration entry_check_interval = kDefaultEntryCheckInterval;
  // The largest request body the endpoint reads.
  size_t max_upload_bytes = kDefaultMaxUploadBytes;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  std::string Name() const { return name_; }
  Result<void> Start(const Context& ctx);
  Result<void> Stop(const Context& deadline);
  fq::Health Health();

  void HandleConnection(const net::ServerRequest& request, net::ServerResponse& response);
  // The same checks on the headers alone, so a refused upload's body is never read.
  bool CheckHeaders(const net::ServerRequest& head, net::ServerResponse& refusal);
  // Serves the endpoint on `server` (every method reaches it; all but POST get 405).
  void Register(net::HttpServer& server);

 private:
  friend std::shared_ptr<Handler> NewHandler(const WriterView&, std::string,
                                             std::shared_ptr<PersistenceLayer>, HandlerOptions);
  struct Counters;
  Handler(const WriterView& rt, std::string integration, std::shared_ptr<PersistenceLayer> layer,
          HandlerOptions options);
  // The room for the upload, or false with the refusal written.
  std::optional<uint64_t> Admit(const net::ServerRequest& request, net::ServerResponse& response);
  void Fail(net::ServerResponse& response, int status, const std::string& text, bool detailed);

  WriterView rt_;
  std::string integration_;
  std::string name_;
  std::shared_ptr<PersistenceLayer> layer_;
  HandlerOptions options_;
  std::atomic<int32_t> is_running_{0};
  std::unique_ptr<Counters> counters_;
  std::shared_mutex metrics_mu_;
  std::map<std::string, double> per_host_log_size_;
  std::map<std::string, double> per_host_requests_;
};

std::shared_ptr<Handler> NewHandler(const WriterView& rt, std::string integration_name,
                                    std::shared_ptr<PersistenceLayer> layer,
                                    HandlerOptions options = {});

// Reads a gzip stream (one or more members) held in memory, inflating as it is read.
std::shared_ptr<net::Body> GunzipBody(std::string_view compressed);

}  // namespace fq::archive::archiver
