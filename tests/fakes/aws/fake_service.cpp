/*
 * Records each HTTP request and, when a key ring is present, checks its signature before the
 * subclass gets to answer it. The handler fills a Received, lets Verify judge it, stores it, and
 * then either answers 403 or calls Serve. Verify rebuilds the signing input from the request and
 * has a Node process, reached through Aws4, sign it again with the secret from the KeyRing. The
 * mutex mu_ guards the record and must be free when Serve is called, because the fakes lock it
 * there themselves.
 */
#include "fakes/aws/fake_service.h"

#include <chrono>

#include "fakes/peer_process.h"
#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/stores/crypto.h"
#include "fq/stores/url.h"

namespace fq::test::aws {

using namespace std::chrono_literals;

// The mutex covers a whole question and answer with the process, not just a single write.
struct Aws4::Impl {
  std::mutex mu;
  std::unique_ptr<PeerProcess> node;
};

// The process is started on the first call and kept until the test binary ends; the object is
// never deleted. A null result is kept as well, so a failed start isn't tried again.
Aws4* Aws4::Shared() {
  static Aws4* shared = [] () -> Aws4* {
    const std::string module = NodePackage("aws4");
    if (module.empty()) return nullptr;
    auto node = PeerProcess::Start({"node", FakesScript("aws/aws4_sign.js"), module});
    if (!node) return nullptr;
    auto* a = new Aws4();
    a->impl_ = std::make_shared<Impl>();
    a->impl_->node = std::move(*node);
    return a;
  }();
  return shared;
}

// Sends the input as one line of JSON and takes one line back as the answer. Pipe errors, an
// answer that is not a JSON object and an "error" entry in the answer all come back as errors.
Result<Aws4::Output> Aws4::Sign(const Input& in) {
  std::string line;
  {
    codec::JsonWriter w(line);
    w.BeginObject();
    auto kv = [&](std::string_view k, std::string_view v) {
      w.Key(k);
      w.String(v);
    };
    kv("method", in.method);
    kv("host", in.host);
    kv("path", in.path);
    w.Key("headers");
    w.BeginObject();
    for (const auto& [k, v] : in.headers) kv(k, v);
    w.EndObject();
    // Base64 lets a body of arbitrary bytes travel inside a JSON string. An empty body is still
    // sent as an entry; only an unset one is left out, which is how Verify signals a declared
    // payload hash.
    if (in.body) kv("body", codec::EncodeBase64(*in.body));
    kv("service", in.service);
    kv("region", in.region);
    kv("datetime", in.datetime);
    kv("key", in.key);
    kv("secret", in.secret);
    if (!in.token.empty()) kv("token", in.token);
    w.Key("presign");
    w.Bool(in.presign);
    w.EndObject();
  }
  // Held from the write to the read, since otherwise two callers could pick up each other's
  // answers.
  std::lock_guard lock(impl_->mu);
  if (auto r = impl_->node->WriteLine(line); !r) return r.error();
  auto answer = impl_->node->ReadLine(60s);
  if (!answer) return answer.error();
  auto doc = codec::ParseJson(*answer);
  if (!doc || !doc->IsMap()) return Errorf("aws4 answered %q", *answer);
  if (const Value* e = doc->Find("error")) return Errorf("aws4: %v", *e);
  Output out;
  out.signature = std::string(doc->Find("signature")->AsText().value_or(""));
  out.canonical = std::string(doc->Find("canonical")->AsText().value_or(""));
  return out;
}

// An id that is already present gets its secret and token replaced.
void KeyRing::Add(std::string id, std::string secret, std::string token) {
  std::lock_guard lock(mu_);
  keys_[std::move(id)] = {std::move(secret), std::move(token)};
}

// Returns a copy, so the caller can use the key after the lock is released.
std::optional<KeyRing::Key> KeyRing::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

// Port 0 lets the system pick a free port, so several fakes can run side by side. Bodies may be up
// to 64 << 20 = 67108864 bytes.
FakeService::FakeService(std::string name, std::shared_ptr<KeyRing> keys)
    : keys_(std::move(keys)),
      server_(std::make_unique<net::HttpServer>(
          net::ServerOptions{.name = std::move(name), .address = "127.0.0.1", .port = 0,
                             .max_body_bytes = size_t{64} << 20, .threads = 4})) {
  server_->Handle("", "/", [this](const net::ServerRequest& req, net::ServerResponse& resp) {
    Received r;
    r.method = req.method;
    r.path = req.path;
    r.query = req.query;
    r.body = req.body;
    r.header = req.header;
    // Without a key ring the check is skipped and signature_ok stays false, so AllSigned can't
    // return true for such a service.
    if (keys_) Verify(r);
    {
      // Stored before the verdict is acted on, so refused requests show up in Requests and Count
      // too. The inner scope releases the lock ahead of Serve.
      std::lock_guard lock(mu_);
      received_.push_back(r);
    }
    if (keys_ && !r.signature_ok) {
      resp.status = 403;
      resp.header.Set("Content-Type", "text/xml");
      resp.body = XmlError("SignatureDoesNotMatch", r.signature_error);
      return;
    }
    Serve(r, resp);
  });
}

FakeService::~FakeService() { Stop(); }

Result<void> FakeService::Start() { return server_->Start(); }
void FakeService::Stop() { server_->Stop(1s); }

std::vector<Received> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

// False when nothing was received, so a test can't pass merely because its client sent no request.
bool FakeService::AllSigned() const {
  std::lock_guard lock(mu_);
  for (const auto& r : received_) {
    if (!r.signature_ok) return false;
  }
  return !received_.empty();
}

// Works on a copy of the record, so OperationOf runs without mu_ held.
size_t FakeService::Count(std::string_view op) const {
  auto all = Requests();
  size_t n = 0;
  for (const auto& r : all) n += OperationOf(r) == op ? 1 : 0;
  return n;
}

void FakeService::Clear() {
  std::lock_guard lock(mu_);
  received_.clear();
}

namespace {

// "Credential=AKID/20240101/us-west-2/sts/aws4_request, SignedHeaders=a;b, Signature=hex"
std::map<std::string, std::string> AuthFields(std::string_view auth) {
  std::map<std::string, std::string> out;
  auto space = auth.find(' ');
  if (space == std::string_view::npos) return out;
  std::string_view rest = auth.substr(space + 1);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = ascii::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos) out[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
  }
  return out;
}

// Empty pieces are kept: "a;;b" gives three pieces and an empty text gives one, so an empty
// credential can't reach the five pieces Verify asks for.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

// Sets signature_ok only in the final comparison; each earlier return leaves it false with the
// reason in signature_error. The signature is taken from the Authorization header if there is one,
// otherwise from the query.
void FakeService::Verify(Received& r) const {
  Aws4* aws4 = Aws4::Shared();
  if (aws4 == nullptr) {
    r.signature_error = "the aws4 peer is not installed";
    return;
  }
  Aws4::Input in;
  in.method = r.method;
  in.host = r.header.Get("Host");
  std::string signature;
  std::vector<std::string> signed_headers;
  std::string credential;
  const std::string auth = r.header.Get("Authorization");
  if (!auth.empty()) {
    auto fields = AuthFields(auth);
    credential = fields["Credential"];
    signature = fields["Signature"];
    signed_headers = Split(fields["SignedHeaders"], ';');
    r.amz_date = r.header.Get("X-Amz-Date");
    in.path = r.path + (r.query.empty() ? "" : "?" + r.query);
    // With a declared payload hash aws4 signs that; a hash that is not the body's is refused
    // as the service does.
    const std::string declared = r.header.Get("X-Amz-Content-Sha256");
    if (declared.empty()) {
      in.body = r.body;
    } else if (declared != "UNSIGNED-PAYLOAD" && declared != stores::Sha256Hex(r.body)) {
      r.signature_error = "XAmzContentSHA256Mismatch: the declared payload hash is not the body's";
      return;
    }
  } else {
    // A presigned link: the signature travels in the query.
    std::string query;
    // The signature can't be part of what it signs, so its parameter is taken out and the rest of
    // the query is encoded again.
    for (const auto& [k, v] : stores::ParseQuery(r.query)) {
      if (k == "X-Amz-Signature") {
        signature = v;
        continue;
      }
      if (k == "X-Amz-Credential") credential = v;
      if (k == "X-Amz-Date") r.amz_date = v;
      if (k == "X-Amz-SignedHeaders") signed_headers = Split(v, ';');
      query += (query.empty() ? "" : "&") + stores::UriEncode(k, true) + "=" +
               stores::UriEncode(v, true);
    }
    in.path = r.path + "?" + query;
    in.presign = true;
  }
  // AKID/20240101/us-west-2/sts/aws4_request splits into five pieces: the key is piece 0, the
  // region piece 2 and the service piece 3.
  auto scope = Split(credential, '/');
  if (scope.size() != 5 || signature.empty()) {
    r.signature_error = "the request carries no SigV4 signature";
    return;
  }
  // Filled in before the key lookup, so the record shows who signed even when the key is unknown.
  r.access_key = scope[0];
  r.region = scope[2];
  r.service = scope[3];
  auto key = keys_->Find(r.access_key);
  if (!key) {
    r.signature_error = "unknown access key " + r.access_key;
    return;
  }
  for (const auto& h : signed_headers) in.headers.emplace_back(h, r.header.Get(h));
  in.service = r.service;
  in.region = r.region;
  in.datetime = r.amz_date;
  in.key = r.access_key;
  in.secret = key->secret;
  in.token = in.presign ? "" : key->token;
  // Checked only for header-signed requests whose key has a token; keys added without one skip
  // this test.
  if (!key->token.empty() && !in.presign && r.header.Get("X-Amz-Security-Token") != key->token) {
    r.signature_error = "the session token is missing or wrong";
    return;
  }
  auto out = aws4->Sign(in);
  if (!out) {
    r.signature_error = out.error().message();
    return;
  }
  r.signature_ok = out->signature == signature;
  // The canonical request computed by aws4 goes into the error, so it can be compared with what
  // the client signed.
  if (!r.signature_ok) r.signature_error = "aws4 signs this request as:\n" + out->canonical;
}

// Escapes the message one character at a time, so the ampersands it adds are not escaped again:
// a<b becomes a&lt;b. The code is inserted as given.
std::string XmlError(std::string_view code, std::string_view raw_message) {
  std::string message;
  for (char c : raw_message) {
    if (c == '&') message += "&amp;";
    else if (c == '<') message += "&lt;";
    else if (c == '>') message += "&gt;";
    else message.push_back(c);
  }
  return Sprintf("<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code><Message>%s</Message></Error>"
                 "<RequestId>fake-request</RequestId></ErrorResponse>",
                 std::string(code), std::string(message));
}

std::string JsonError(std::string_view code, std::string_view message) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  w.Key("__type");
  w.String(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.Finish();
  return out;
}

}  // namespace fq::test::aws
