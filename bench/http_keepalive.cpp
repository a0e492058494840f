// Small POSTs from 4 threads to the project's own server over pooled keep-alive connections,
// against the same with a fresh connection per request. FQ_BENCH_HTTP_REQUESTS sets the
// requests per thread (20000 by default).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fq/base/context.h"
#include "fq/net/base_client.h"
#include "fq/net/http_server.h"
#include "ratio_reporter.h"

namespace {

using fq::net::HttpClient;
using fq::net::HttpServer;

int64_t RequestsPerThread() {
  const char* v = std::getenv("FQ_BENCH_HTTP_REQUESTS");
  int64_t n = v != nullptr ? std::atoll(v) : 0;
  return n > 0 ? n : 20000;
}

HttpServer& Server() {
  static HttpServer* server = [] {
    auto* s = new HttpServer({.address = "127.0.0.1", .threads = 4});
    s->Handle("POST", "/ingest",
              [](const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) {
                resp.status = 202;
                resp.body = req.body.size() > 0 ? "ok" : "empty";
              });
    if (!s->Start()) std::abort();
    return s;
  }();
  return *server;
}

std::shared_ptr<HttpClient> ClientFor(bool keep_alive) {
  static std::shared_ptr<HttpClient> clients[2];
  static std::once_flag once;
  std::call_once(once, [] {
    for (bool ka : {false, true}) {
      fq::net::TransportOptions options;
      options.keep_alive = ka;
      clients[ka] =
          std::make_shared<HttpClient>(fq::net::NewCurlTransport(options), fq::Duration::zero());
    }
  });
  return clients[keep_alive];
}

void RunPosts(benchmark::State& state, bool keep_alive) {
  HttpServer& server = Server();
  auto client = ClientFor(keep_alive);
  const std::string url = server.URL() + "/ingest";
  const std::string payload = R"({"metric":"cpu","value":0.42,"host":"bench"})";
  uint64_t before = server.ConnectionsAccepted();
  for (auto _ : state) {
    auto resp = client->Post(fq::Context(), url, "application/json", payload);
    if (!resp || resp->status_code != 202) {
      state.SkipWithError(resp ? "unexpected status" : resp.error().message().c_str());
      break;
    }
    auto body = fq::net::ReadAll(*resp->body);
    benchmark::DoNotOptimize(body);
    (void)resp->body->Close();
  }
  if (state.thread_index() == 0) {
    state.counters["connections"] = static_cast<double>(server.ConnectionsAccepted() - before);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostKeepAlive(benchmark::State& state) { RunPosts(state, true); }
void BM_PostFreshConnection(benchmark::State& state) { RunPosts(state, false); }

}  // namespace

BENCHMARK(BM_PostKeepAlive)->Threads(4)->Iterations(RequestsPerThread())->UseRealTime();
BENCHMARK(BM_PostFreshConnection)->Threads(4)->Iterations(RequestsPerThread())->UseRealTime();

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(argc, argv, [](const fq::bench::RatioReporter& r) {
    const double fresh = r.RealPerIteration("BM_PostFreshConnection");
    const double kept = r.RealPerIteration("BM_PostKeepAlive");
    if (fresh > 0 && kept > 0) {
      std::printf("ratio keep-alive / fresh connection throughput = %.2fx\n", fresh / kept);
    }
  });
}
