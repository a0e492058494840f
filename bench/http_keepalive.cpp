// Small POSTs from 4 threads to the project's own server over pooled keep-alive connections,
// against the same with a fresh connection per request. The second pair: the same POSTs
// through the port destination's "fq-port-pusher" client (statistics layer, logger, retries),
// against a client with the same layers but the statistics one. FQ_BENCH_HTTP_REQUESTS sets
// the requests per thread (20000 by default).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fq/base/context.h"
#include "fq/destinations/port/pusher.h"
#include "fq/model/health.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/net/http_server.h"
#include "ratio_reporter.h"

namespace {

using fq::net::HttpClient;
using fq::net::HttpServer;

// atoll yields 0 for text that is not a number, so an unset variable, "abc", "0" and "-5" all give
// 20000, while "500" gives 500. It runs during benchmark registration, before main, so the
// variable must already be in the environment.
int64_t RequestsPerThread() {
  const char* v = std::getenv("FQ_BENCH_HTTP_REQUESTS");
  int64_t n = v != nullptr ? std::atoll(v) : 0;
  return n > 0 ? n : 20000;
}

// Started by the first caller and never deleted, so it serves until the process ends. Callers take
// the address from URL() rather than assuming a port.
HttpServer& Server() {
  static HttpServer* server = [] {
    auto* s = new HttpServer({.address = "127.0.0.1", .threads = 4});
    s->Handle("POST", "/ingest",
              [](const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) {
                // Accepted treats any status other than 202 as an error, so the two must change
                // together.
                resp.status = 202;
                resp.body = req.body.size() > 0 ? "ok" : "empty";
              });
    if (!s->Start()) std::abort();
    return s;
  }();
  return *server;
}

// The flag is the index: clients[0] opens fresh connections, clients[1] keeps them. All threads of
// a benchmark share one client, and call_once fills both slots before any thread reads one.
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

// Reads and closes an accepted answer's body; anything else stops the benchmark with an error.
template <class Response>
bool Accepted(benchmark::State& state, Response& resp) {
  // The first test guards the second: a failed request has no response whose status could be read.
  if (!resp || resp->status_code != 202) {
    state.SkipWithError(resp ? "unexpected status" : resp.error().message().c_str());
    return false;
  }
  // The body is read to its end before closing, since an HTTP/1.1 connection with unread data
  // generally cannot carry the next request.
  auto body = fq::net::ReadAll(*resp->body);
  benchmark::DoNotOptimize(body);
  (void)resp->body->Close();
  return true;
}

void RunPosts(benchmark::State& state, bool keep_alive) {
  HttpServer& server = Server();
  auto client = ClientFor(keep_alive);
  const std::string url = server.URL() + "/ingest";
  const std::string payload = R"({"metric":"cpu","value":0.42,"host":"bench"})";
  uint64_t before = server.ConnectionsAccepted();
  for (auto _ : fq::bench::Counted(state)) {
    auto resp = client->Post(fq::Context(), url, "application/json", payload);
    if (!Accepted(state, resp)) break;
  }
  // The server's count covers the connections of all threads, and the library adds up the counters
  // each thread sets. If all four reported 4 connections, the table would show 16, so one thread
  // reports for all.
  if (state.thread_index() == 0) {
    state.counters["connections"] = static_cast<double>(server.ConnectionsAccepted() - before);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostKeepAlive(benchmark::State& state) { RunPosts(state, true); }
void BM_PostFreshConnection(benchmark::State& state) { RunPosts(state, false); }

// Makes a new client on each call, so the two clients compared in the second pair have equal
// settings but a transport each.
std::shared_ptr<HttpClient> KeepAliveBase() {
  fq::net::TransportOptions options;
  options.keep_alive = true;
  return std::make_shared<HttpClient>(fq::net::NewCurlTransport(options), fq::Duration::zero());
}

std::shared_ptr<fq::runtime::Logger> QuietLogger() {
  static auto logger = [] {
    std::shared_ptr<fq::runtime::Logger> l = fq::runtime::NewDefaultLogger();
    // The logging layer stays in both clients, but its output below error level does not add to
    // the measured time.
    l->SetLevelWithName("error");
    return l;
  }();
  return logger;
}

// The port destination with an endpoint: its client counts every attempt in the statistics
// layer. Built once, on the first thread that asks.
fq::destinations::port::Pusher& PortPusher() {
  static fq::destinations::port::Pusher* pusher = [] {
    fq::output::StreamerView rt;
    rt.logger = QuietLogger();
    rt.health_manager = fq::model::NoOpHealthManager();
    rt.tag = "bench";
    fq::destinations::port::Settings s;
    s.Type = "fqport";
    s.Name = "bench";
    // Asking for the URL also starts the server, so it is up before the pusher exists.
    s.Endpoint = Server().URL() + "/ingest";
    auto made =
        fq::destinations::port::NewPusher(rt, *fq::model::NewFeatures("log"), s, KeepAliveBase());
    if (!made) std::abort();
    // Ownership is given up on purpose of a lasting reference: the pusher is never destroyed, and
    // every thread can use it until the process ends.
    return made->release();
  }();
  return *pusher;
}

// The pusher client's layers without the statistics one.
const fq::net::Client& WithoutStatistics() {
  // This list has to match the layers the pusher puts on its own client, apart from statistics;
  // otherwise the ratio would include the cost of some other difference.
  static std::shared_ptr<fq::net::Client> client = fq::net::Client::NewClient(
      {"fq-port-pusher"}, KeepAliveBase(),
      {fq::net::WithLogger(*QuietLogger()),
       fq::net::WithRetry(std::chrono::seconds(30), std::chrono::seconds(5),
                          std::chrono::seconds(1), fq::net::DefaultRetryIf)});
  return *client;
}

// Both pusher benchmarks build their requests here and differ just in the send callable, so that
// building cost is the same on either side.
template <class Send>
void RunPusherPosts(benchmark::State& state, Send send) {
  const std::string url = Server().URL() + "/ingest";
  const std::string payload = R"({"metric":"cpu","value":0.42,"host":"bench"})";
  for (auto _ : fq::bench::Counted(state)) {
    // Sending consumes the request, so each pass builds a new one.
    auto request = fq::net::NewRequest("POST", url, payload);
    request.header.Set("Content-Type", "application/json");
    auto resp = send(std::move(request));
    if (!Accepted(state, resp)) break;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PortPusherWithStatistics(benchmark::State& state) {
  // Fetched ahead of the loop, which keeps construction out of the per-request work. The lambda
  // then goes straight to the pusher's HTTP client.
  auto& pusher = PortPusher();
  RunPusherPosts(state, [&](fq::net::Request r) { return pusher.http().Do(std::move(r)); });
}
void BM_PortPusherWithoutStatistics(benchmark::State& state) {
  const auto& client = WithoutStatistics();
  RunPusherPosts(state, [&](fq::net::Request r) { return client.Do(std::move(r)); });
}

}  // namespace

// A fixed count makes runs comparable, the connections counter included: by default 4 threads
// times 20000, or 80,000 requests per repetition. Wall time is used because a client thread spends
// much of a request waiting for the answer.
BENCHMARK(BM_PostKeepAlive)->Threads(4)->Iterations(RequestsPerThread())->UseRealTime();
BENCHMARK(BM_PostFreshConnection)->Threads(4)->Iterations(RequestsPerThread())->UseRealTime();
BENCHMARK(BM_PortPusherWithStatistics)->Threads(4)->Iterations(RequestsPerThread())->UseRealTime();
BENCHMARK(BM_PortPusherWithoutStatistics)
    ->Threads(4)
    ->Iterations(RequestsPerThread())
    ->UseRealTime();

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double fresh = r.RealPerIteration("BM_PostFreshConnection");
        const double kept = r.RealPerIteration("BM_PostKeepAlive");
        // Throughput is the inverse of time per request: 50 µs kept against 100 µs fresh would be
        // twice the throughput. The measured side goes first, the baseline second.
        fq::bench::PrintSpeedRatio("keep-alive / fresh connection throughput", kept, fresh);
        const double with = r.RealPerIteration("BM_PortPusherWithStatistics");
        const double without = r.RealPerIteration("BM_PortPusherWithoutStatistics");
        fq::bench::PrintSpeedRatio("port pusher with / without the statistics layer throughput",
                                   with, without);
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
