/*
 * Runs s3rver as a Node child process behind a proxy that checks request signatures. Start
 * launches the script, learns the port from the JSON line it prints, then starts the Proxy that
 * forwards to that port. URL and Session give clients the proxy's address, not s3rver's own, and
 * both need a Start that succeeded, because Start creates the proxy.
 */
#include "fakes/aws/s3rver.h"

#include <chrono>

#include "fakes/peer_process.h"
#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/net/base_client.h"

namespace fq::test::aws {
namespace {

// Passes checked requests on to s3rver unchanged and its answers back.
class Proxy final : public FakeService {
 public:
  Proxy(std::shared_ptr<KeyRing> keys, std::string target)
      : FakeService("s3rver-proxy", std::move(keys)), target_(std::move(target)),
        http_(net::DefaultClient(std::chrono::seconds(120))) {}

 protected:
  void Serve(const Received& r, net::ServerResponse& resp) override {
    net::Request req = net::NewRequest(r.method, target_ + r.path + (r.query.empty() ? "" : "?" + r.query), r.body);
    // These three headers describe the framing of the incoming message. The forwarded request is a
    // new message on another connection, with its body already held in full.
    for (const auto& [k, v] : r.header.Entries()) {
      if (ascii::EqualFold(k, "Content-Length") || ascii::EqualFold(k, "Connection") ||
          ascii::EqualFold(k, "Transfer-Encoding")) {
        continue;
      }
      req.header.Add(k, v);
    }
    auto answer = http_->Do(std::move(req));
    // A failed exchange with s3rver still reaches the client as an HTTP answer, with the error
    // text as its body.
    if (!answer) {
      resp.status = 502;
      resp.body = answer.error().message();
      return;
    }
    resp.status = answer->status_code;
    for (const auto& [k, v] : answer->header.Entries()) {
      if (ascii::EqualFold(k, "Content-Length") || ascii::EqualFold(k, "Connection") ||
          ascii::EqualFold(k, "Transfer-Encoding")) {
        continue;
      }
      resp.header.Add(k, v);
    }
    auto body = net::ReadAll(*answer->body);
    resp.body = body ? std::move(*body) : std::string();
    // The loop above dropped Content-Length and a HEAD answer carries no body, so a 5-byte object
    // would be reported as empty; five NUL bytes restore the length.
    if (const std::string length = answer->header.Get("Content-Length"); r.method == "HEAD" && !length.empty()) {
      // The server sends a HEAD answer's length from the body it leaves out.
      resp.body.assign(std::stoull(length), '\0');
    }
  }
  std::string OperationOf(const Received& r) const override { return r.method + " " + r.path; }

 private:
  std::string target_;
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace

S3rver::S3rver() : dir_("s3rver") {}
S3rver::~S3rver() = default;

bool S3rver::Installed() { return !NodePackage("s3rver").empty(); }

Result<void> S3rver::Start(const std::vector<std::string>& buckets) {
  const std::string module = NodePackage("s3rver");
  if (module.empty()) return Errorf("s3rver is not installed");
  // s3rver makes its listing continuation tokens with DES, which Node's OpenSSL 3 offers only
  // through the legacy provider.
  std::vector<std::string> argv{"node", "--openssl-legacy-provider", FakesScript("aws/s3rver_run.js"), module,
                                dir_.path().string()};
  argv.insert(argv.end(), buckets.begin(), buckets.end());
  auto process = PeerProcess::Start(argv);
  if (!process) return process.error();
  // Stored before the first read, so the member owns the process even if a later step returns an
  // error.
  process_ = std::move(*process);
  auto line = process_->ReadLine(std::chrono::seconds(60));
  if (!line) return line.error();
  auto doc = codec::ParseJson(*line, {.keep_integers = true});
  // Invalid JSON, a document that isn't a map and a missing port all end in the same error below,
  // which quotes the line; {"port": 4568} yields 4568.
  const Value* port = doc && doc->IsMap() ? doc->Find("port") : nullptr;
  const auto number = port != nullptr ? port->AsInt64() : std::nullopt;
  if (!number) return Errorf("s3rver announced %q", *line);
  port_ = static_cast<int>(*number);
  auto keys = std::make_shared<KeyRing>();
  // One string is both key id and secret; Session fills in the same pair, so its clients'
  // signatures match.
  keys->Add(kS3rverKey, kS3rverKey);
  proxy_ = std::make_unique<Proxy>(std::move(keys), Sprintf("http://127.0.0.1:%d", port_));
  return proxy_->Start();
}

std::string S3rver::URL() const { return proxy_->URL(); }

stores::aws::Settings S3rver::Session(std::shared_ptr<runtime::Logger> logger) const {
  stores::aws::Settings session;
  model::S3Endpoint ep;
  ep.AccessKeyID = ep.SecretAccessKey = kS3rverKey;
  ep.Region = "us-east-1";
  ep.Endpoint = URL();
  session.Endpoint = ep;
  // Keeps the bucket in the path, since the endpoint is a single host and port without per-bucket
  // host names.
  session.ForcePathStyle = true;
  session.Base.logger = std::move(logger);
  return session;
}

}  // namespace fq::test::aws
