/*
 * Registers samples of the store clients, each pointed at a small local HTTP server instead of a
 * real service. A registered factory makes the server and a ClientComponent; only the component's
 * Start starts the server and then builds the client. The client helpers return a function that
 * stops the client, and Sample joins it with the server's shutdown. Each type is registered with
 * two samples: one meant to start, and one whose settings are meant to make the client's
 * construction fail, which then fails Start.
 */
#include <chrono>
#include <memory>

#include "fq/net/http_server.h"
#include "fq/stores/aws/cloudwatch/client.h"
#include "fq/stores/aws/sts/client.h"
#include "fq/stores/aws/uploader/client.h"
#include "fq/stores/elastic/client.h"
#include "fq/stores/influx/client.h"
#include "samples/samples.h"
#include "samples/stores_component.h"

namespace fq::stores {
namespace {

using namespace std::chrono_literals;

// A local server the samples point their clients at: it refuses everything with 403, which a
// sample whose Start must fail uses as its STS. With `cluster_info` it answers "GET /" as an
// Elasticsearch cluster does, for the Elasticsearch client's start-up probe.
std::shared_ptr<net::HttpServer> SampleServer(bool cluster_info) {
  // Port 0 lets the system pick a free port, so samples can run side by side without clashing.
  auto server = std::make_shared<net::HttpServer>(
      net::ServerOptions{.name = "stores-sample", .address = "127.0.0.1", .port = 0});
  server->Handle("", "/", [cluster_info](const net::ServerRequest& req, net::ServerResponse& resp) {
    // Only a GET of exactly "/" gets the cluster answer; other requests to an Elasticsearch sample
    // still fall through to the 403 below.
    if (cluster_info && req.method == "GET" && req.path == "/") {
      resp.status = 200;
      resp.header.Set("Content-Type", "application/json");
      resp.body = R"({"name":"sample","cluster_name":"sample","version":{"number":"7.10.2"}})";
      return;
    }
    resp.status = 403;
    resp.body =
        "<ErrorResponse><Error><Code>AccessDenied</Code><Message>sample</Message></Error></"
        "ErrorResponse>";
  });
  return server;
}

aws::Settings SampleSettings(const net::HttpServer& server, bool with_role) {
  aws::Settings s;
  model::S3Endpoint e;
  e.Region = "us-west-2";
  e.Endpoint = server.URL();
  e.AccessKeyID = "AKIDSAMPLE";
  e.SecretAccessKey = "sample-secret";
  // With a role, the key pair above is no longer enough: credentials for the role have to come
  // from STS, which is the sample server and answers 403.
  if (with_role) e.RoleARN = "arn:aws:iam::000000000000:role/sample";
  s.Endpoint = e;
  // Puts the bucket in the URL path. With the bucket in the host name, requests would go to a
  // subdomain of the local address, which does not resolve.
  s.ForcePathStyle = true;
  s.Base.service_endpoints["sts"] = server.URL();
  return s;
}

// Starts the sample server, then builds the client with `make`.
template <class Make>
ComponentSample Sample(std::string name, std::string kind, Make make, bool cluster_info = false) {
  // The registry may call this factory later and more than once, so it captures its arguments by
  // value, and each component gets a server of its own.
  return [name, kind, make, cluster_info]() -> Result<std::unique_ptr<Component>> {
    auto server = SampleServer(cluster_info);
    return std::unique_ptr<Component>(std::make_unique<ClientComponent>(
        name, kind, [server, make]() -> Result<std::function<void()>> {
          // The server must be up before `make` runs: the helpers read server.URL(), and its port
          // is chosen only when the server starts listening.
          if (auto started = server->Start(); !started) return started.error();
          auto stop = make(*server);
          if (!stop) {
            // On this path no stop function reaches the component, so its Stop would do nothing;
            // the server has to be shut down here.
            server->Stop(1s);
            return stop.error();
          }
          return std::function<void()>([server, stop = std::move(*stop)] {
            // The client stops first, so that the server is still there for whatever the client
            // sends while it shuts down.
            stop();
            server->Stop(1s);
          });
        }));
  };
}

Result<std::function<void()>> Uploader(const net::HttpServer& server, bool with_role) {
  auto c = aws::uploader::DefaultClient::NewClient(
      {aws::uploader::WithSessionSettings(SampleSettings(server, with_role))});
  if (!c) return c.error();
  // The closure holds its own copy of the client handle, which keeps the client alive after this
  // function returns.
  return std::function<void()>([c = *c] { (void)c->Stop(); });
}

Result<std::function<void()>> Influx(const net::HttpServer& server, bool with_endpoint) {
  std::vector<influx::Option> options;
  // Without an endpoint the option list stays empty, which is the failing sample.
  if (with_endpoint)
    options.push_back(influx::WithEndpoint({server.URL(), "sample-org", "sample-token"}));
  auto c = influx::DefaultClient::NewClient(std::move(options));
  if (!c) return c.error();
  return std::function<void()>([c = *c] { (void)c->Stop(); });
}

Result<std::function<void()>> Sts(const net::HttpServer& server, bool with_secret) {
  aws::SessionConfig base;
  // Directs STS calls to the sample server, so no request leaves the machine.
  base.service_endpoints["sts"] = server.URL();
  auto c = aws::sts::Client::NewClient(
      "us-west-2", {aws::sts::WithBaseConfig(base),
                    aws::sts::WithCredentials("AKIDSAMPLE", with_secret ? "sample-secret" : "")});
  if (!c) return c.error();
  return std::function<void()>([c = *c] { (void)c->Stop(Background()); });
}

Result<std::function<void()>> CloudWatch(const net::HttpServer& server, bool with_role) {
  auto c = aws::cloudwatch::Client::New(SampleSettings(server, with_role), false);
  if (!c) return c.error();
  // Nothing is called to stop this client. The capture alone keeps it alive until the component
  // lets go of the closure.
  return std::function<void()>([c = *c] {});
}

Result<std::function<void()>> Elastic(const net::HttpServer& server, bool with_cloud_id) {
  elastic::Endpoint e;
  e.Index = "sample-logs";
  if (with_cloud_id) {
    e.CloudID = "sample:not base64";  // does not decode: the client cannot be built
  } else {
    e.Addresses = {server.URL()};
  }
  auto c = elastic::DefaultClient::NewClient({elastic::WithEndpoint(std::move(e))});
  if (!c) return c.error();
  return std::function<void()>([c = *c] { (void)c->Stop(); });
}

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  struct Entry {
    const char* type;
    ComponentSamples samples;
  };
  // In each entry the first sample is the one that should start and the second the one that should
  // fail; they are matched to ComponentSamples by position, so the order must be kept.
  const Entry entries[] = {
      // A role whose STS refuses: the credentials cannot be fetched.
      {"s3_uploader",
       {Sample("sample-s3-uploader", "s3-uploader", [](auto& s) { return Uploader(s, false); }),
        Sample("sample-s3-uploader", "s3-uploader", [](auto& s) { return Uploader(s, true); })}},
      // No endpoint and no secret manager.
      {"influx_client",
       {Sample("sample-influx-client", "influx-client", [](auto& s) { return Influx(s, true); }),
        Sample("sample-influx-client", "influx-client", [](auto& s) { return Influx(s, false); })}},
      // Half a key pair.
      {"sts_client",
       {Sample("sample-sts-client", "sts-client", [](auto& s) { return Sts(s, true); }),
        Sample("sample-sts-client", "sts-client", [](auto& s) { return Sts(s, false); })}},
      {"cloudwatch_client",
       {Sample("sample-cloudwatch-client", "cloudwatch-client",
               [](auto& s) { return CloudWatch(s, false); }),
        Sample("sample-cloudwatch-client", "cloudwatch-client",
               [](auto& s) { return CloudWatch(s, true); })}},
      // A Cloud ID that does not decode.
      {"elastic_client",
       {Sample(
            "sample-elastic-client", "elastic-client", [](auto& s) { return Elastic(s, false); },
            true),
        Sample(
            "sample-elastic-client", "elastic-client", [](auto& s) { return Elastic(s, true); },
            true)}},
  };
  for (const auto& e : entries) {
    if (auto r = registry.Register(e.type, e.samples); !r) return r;
  }
  return Ok();
}

}  // namespace fq::stores
