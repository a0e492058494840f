/*
 * Registers four client types, each with two sample components that differ in one setting. A
 * sample call makes its own local HTTP server and a component around a start callback; that
 * callback starts the server, builds the client against its address and returns a function that
 * stops both. The helpers for the clients share one contract: they take the running server and
 * give back a stop function or an error.
 */
#include "fq/stores/register.h"

#include <chrono>
#include <memory>

#include "fq/net/http_server.h"
#include "fq/stores/aws/cloudwatch/client.h"
#include "fq/stores/aws/sts/client.h"
#include "fq/stores/aws/uploader/client.h"
#include "fq/stores/component.h"
#include "fq/stores/influx/client.h"

namespace fq::stores {
namespace {

using namespace std::chrono_literals;

// A local server the samples point their clients at: it refuses everything with 403, which a
// sample whose Start must fail uses as its STS.
std::shared_ptr<net::HttpServer> SampleServer() {
  // Port 0 lets the system choose a free port, so several samples can run side by side. The server
  // is only set up here; Sample's callback starts it.
  auto server = std::make_shared<net::HttpServer>(
      net::ServerOptions{.name = "stores-sample", .address = "127.0.0.1", .port = 0});
  server->Handle("", "/", [](const net::ServerRequest&, net::ServerResponse& resp) {
    resp.status = 403;
    resp.body = "<ErrorResponse><Error><Code>AccessDenied</Code><Message>sample</Message></Error></ErrorResponse>";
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
  if (with_role) e.RoleARN = "arn:aws:iam::000000000000:role/sample";
  s.Endpoint = e;
  // Path style keeps the bucket name out of the host name, which a numeric local address needs.
  s.ForcePathStyle = true;
  s.Base.service_endpoints["sts"] = server.URL();
  return s;
}

// Starts the sample server, then builds the client with `make`.
template <class Make>
ComponentSample Sample(std::string name, std::string kind, Make make) {
  return [name, kind, make]() -> Result<std::unique_ptr<Component>> {
    auto server = SampleServer();
    return std::unique_ptr<Component>(std::make_unique<ClientComponent>(
        name, kind, [server, make]() -> Result<std::function<void()>> {
          // Start comes first because make reads the server's URL, and with port 0 the port is not
          // known until the server listens.
          if (auto started = server->Start(); !started) return started.error();
          auto stop = make(*server);
          // No stop function reaches the caller on this path, so the server has to be stopped
          // here.
          if (!stop) {
            server->Stop(1s);
            return stop.error();
          }
          // The client is stopped before the server it talks to. The captured pointer keeps the
          // server alive as long as this function exists.
          return std::function<void()>([server, stop = std::move(*stop)] {
            stop();
            server->Stop(1s);
          });
        }));
  };
}

// The stop function holds its own copy of the client handle, which keeps the client alive after
// this helper returns. The result of Stop is dropped, as a stop function has no way to report it.
Result<std::function<void()>> Uploader(const net::HttpServer& server, bool with_role) {
  auto c = aws::uploader::DefaultClient::NewClient(
      {aws::uploader::WithSessionSettings(SampleSettings(server, with_role))});
  if (!c) return c.error();
  return std::function<void()>([c = *c] { (void)c->Stop(); });
}

Result<std::function<void()>> Influx(const net::HttpServer& server, bool with_endpoint) {
  std::vector<influx::Option> options;
  if (with_endpoint) options.push_back(influx::WithEndpoint({server.URL(), "sample-org", "sample-token"}));
  auto c = influx::DefaultClient::NewClient(std::move(options));
  if (!c) return c.error();
  return std::function<void()>([c = *c] { (void)c->Stop(); });
}

Result<std::function<void()>> Sts(const net::HttpServer& server, bool with_secret) {
  aws::SessionConfig base;
  base.service_endpoints["sts"] = server.URL();
  auto c = aws::sts::Client::NewClient(
      "us-west-2", {aws::sts::WithBaseConfig(base),
                    aws::sts::WithCredentials("AKIDSAMPLE", with_secret ? "sample-secret" : "")});
  if (!c) return c.error();
  return std::function<void()>([c = *c] { (void)c->Stop(); });
}

// Here the stop function makes no call; it only holds the client handle, which is released when
// the function is destroyed.
Result<std::function<void()>> CloudWatch(const net::HttpServer& server, bool with_role) {
  auto c = aws::cloudwatch::Client::New(SampleSettings(server, with_role), false);
  if (!c) return c.error();
  return std::function<void()>([c = *c] {});
}

}  // namespace

Result<void> RegisterComponents(ComponentRegistry& registry) {
  struct Entry {
    const char* type;
    ComponentSamples samples;
  };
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
       {Sample("sample-cloudwatch-client", "cloudwatch-client", [](auto& s) { return CloudWatch(s, false); }),
        Sample("sample-cloudwatch-client", "cloudwatch-client", [](auto& s) { return CloudWatch(s, true); })}},
  };
  // Ends at the first type the registry refuses and returns its error; types registered before it
  // are not taken back.
  for (const auto& e : entries) {
    if (auto r = registry.Register(e.type, e.samples); !r) return r;
  }
  return Ok();
}

}  // namespace fq::stores
