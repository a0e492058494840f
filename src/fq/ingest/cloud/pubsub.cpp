/*
 * Pulls messages from a subscription over REST and feeds them to an ingester from one background
 * task. Start turns the source's credentials into a subscriber and launches Receive, which loops
 * over pull, ingest and acknowledge until Stop cancels its context. Each request goes through
 * Post, which first asks Token for a cached bearer token or trades a freshly signed assertion for
 * a new one, and Exchange then bounds and checks the answer. The receive task and Health share
 * only the last error text, under a mutex separate from the one that serialises Start and Stop.
 */
#include "fq/ingest/cloud/pubsub.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "fq/base/time_range.h"
#include "fq/codec/json.h"
#include "fq/ingest/runtime.h"
#include "fq/net/base_client.h"
#include "fq/net/http.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::cloud {
namespace {

constexpr std::string_view kScope = "https://www.googleapis.com/auth/pubsub";
constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";

// Narrows the factory view to the three getters the tailer needs, and shares ownership so the view
// lives as long as this adapter.
class RuntimeView final : public PubSubRuntime {
 public:
  explicit RuntimeView(std::shared_ptr<const ingest::FactoryView> rt) : rt_(std::move(rt)) {}
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return rt_->GetHealthManager();
  }
  runtime::Logger& Logger() const override { return rt_->Logger(); }
  Clock& GetClock() const override { return rt_->GetClock(); }

 private:
  std::shared_ptr<const ingest::FactoryView> rt_;
};

// Turns standard Base64 into the unpadded URL alphabet that token segments use: the bytes FB FF
// encode as "+/8=" and come out as "-_8".
std::string Base64URL(std::string_view bytes) {
  std::string s = codec::EncodeBase64(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The RS256 signature of `input` with a PEM private key.
Result<std::string> SignRS256(const std::string& pem, std::string_view input) {
  // The BIO reads the caller's buffer in place without copying it, so `pem` has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return Errorf("the private key does not read");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  // With a null output buffer, EVP_DigestSign only reports the largest size the signature can
  // take. The second call below does the signing.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return Errorf("signing the token failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Errorf("signing the token failed");
  }
  // The second call sets `len` to the bytes actually written, which may be fewer than the size
  // first reported.
  sig.resize(len);
  return sig;
}

// Reads an answer within `cap` bytes; a status outside 2xx is an error naming `what`.
Result<std::string> Exchange(fq::net::HttpClient& http, fq::net::Request req, size_t cap,
                             std::string_view what) {
  auto resp = http.Do(std::move(req));
  if (!resp) return resp.error();
  std::string body;
  std::string chunk(64 << 10, '\0');
  while (true) {
    auto n = resp->body->Read(chunk);
    if (!n) {
      (void)resp->body->Close();
      return Errorf("%s: reading the answer failed, err: %v", what, n.error());
    }
    if (*n == 0) break;
    // Checked before the append, so `body` never grows past `cap`; an answer of exactly `cap`
    // bytes still passes.
    if (body.size() + *n > cap) {
      (void)resp->body->Close();
      return Errorf("%s: answer larger than %d bytes", what, cap);
    }
    body.append(chunk.data(), *n);
  }
  (void)resp->body->Close();
  // The status is judged only after the body is read, so the error can quote up to 512 bytes of
  // the service's own explanation.
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Errorf("%s: status code %d: %s", what, resp->status_code, body.substr(0, 512));
  }
  return body;
}

// A missing field and one that is not text both give an empty string, so callers have a single
// case to test.
std::string TextAt(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  return f != nullptr && f->AsText() ? std::string(*f->AsText()) : std::string();
}

// Speaks to one subscription, whose address is fixed in `base_`; the verbs ":pull" and
// ":acknowledge" are appended to it. Pull and Acknowledge both obtain their token through Post, so
// callers never handle one.
class RestSubscriber final : public PubSubSubscriber {
 public:
  RestSubscriber(std::string base, std::string email, std::string key, std::string token_uri,
                 PubSubSettings settings, Clock& clock)
      : base_(std::move(base)),
        email_(std::move(email)),
        key_(std::move(key)),
        token_uri_(std::move(token_uri)),
        settings_(std::move(settings)),
        clock_(clock) {
    // Only a client created here takes `request_timeout`; one passed in is used as it is.
    // `settings_` is a copy, so the caller's struct keeps its null.
    if (!settings_.http) {
      settings_.http =
          std::make_shared<fq::net::HttpClient>(fq::net::NewCurlTransport(), settings_.request_timeout);
    }
  }

  Result<std::vector<PubSubMessage>> Pull(const Context& ctx) override {
    auto body =
        Post(ctx, ":pull", Value(ValueMap{{"maxMessages", Value::Int64(settings_.max_messages)}}));
    if (!body) return body.error();
    auto parsed = codec::ParseJson(*body);
    if (!parsed || !parsed->IsMap()) return Errorf("pull: the answer is not a JSON object");
    std::vector<PubSubMessage> out;
    const Value* received = parsed->Find("receivedMessages");
    // An absent list means that nothing arrived, which is a successful empty pull and not an error
    // that would start the backoff.
    if (received == nullptr || received->IsNull()) return out;
    const ValueList* list = received->AsList();
    if (list == nullptr) return Errorf("pull: receivedMessages is not a list");
    for (const Value& r : *list) {
      PubSubMessage m;
      m.ack_id = TextAt(r, "ackId");
      const Value* message = r.Find("message");
      std::string data = message != nullptr ? TextAt(*message, "data") : std::string();
      auto decoded = codec::DecodeBase64(data);
      if (!decoded) return Errorf("pull: message data is not base64, err: %v", decoded.error());
      m.data.assign(decoded->begin(), decoded->end());
      out.push_back(std::move(m));
    }
    return out;
  }

  Result<void> Acknowledge(const Context& ctx, const std::vector<std::string>& ack_ids) override {
    // A pull that brought no messages therefore costs no acknowledge request.
    if (ack_ids.empty()) return Ok();
    TextList ids(ack_ids.begin(), ack_ids.end());
    auto body = Post(ctx, ":acknowledge", Value(ValueMap{{"ackIds", Value(std::move(ids))}}));
    if (!body) return body.error();
    return Ok();
  }

  // The access token, renewed a minute before it expires.
  Result<std::string> Token(const Context& ctx) {
    // Held across the token request too, so concurrent callers wait for one new token and then
    // share it instead of each fetching their own.
    std::lock_guard lock(mu_);
    if (!token_.empty() && clock_.Now() < token_until_) return token_;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    auto header = codec::ToJson(Value(ValueMap{{"alg", Value("RS256")}, {"typ", Value("JWT")}}));
    // Times are whole Unix seconds, and the assertion is valid for one hour from `iat`. The
    // audience is the same address the assertion is posted to.
    auto claims = codec::ToJson(Value(ValueMap{{"aud", Value(token_uri_)},
                                               {"exp", Value::Int64(now + 3600)},
                                               {"iat", Value::Int64(now)},
                                               {"iss", Value(email_)},
                                               {"scope", Value(std::string(kScope))}}));
    if (!header || !claims) return Errorf("token: the claims do not encode");
    // The signature covers exactly this text, so the same string is reused in the assertion and
    // not encoded a second time.
    const std::string input = Base64URL(*header) + "." + Base64URL(*claims);
    auto sig = SignRS256(key_, input);
    if (!sig) return Errorf("token: %v", sig.error());
    const std::string assertion = input + "." + Base64URL(*sig);
    // The assertion needs no form escaping, since it holds only URL-alphabet characters and dots;
    // the grant type is already percent-encoded.
    fq::net::Request req = fq::net::NewRequest(
        "POST", token_uri_,
        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + assertion);
    req.ctx = ctx;
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto body = Exchange(*settings_.http, std::move(req), settings_.max_answer_bytes, "token");
    if (!body) return body.error();
    auto parsed = codec::ParseJson(*body);
    if (!parsed) return Errorf("token: the answer is not JSON");
    std::string token = TextAt(*parsed, "access_token");
    if (token.empty()) return Errorf("token: the answer has no access_token");
    // The token server's "expires_in" is held to the range of a time.
    Duration expires = std::chrono::seconds(3600);
    // Without a numeric "expires_in" the lifetime stays at 3600 seconds. When both readings
    // succeed, the integer one wins because it is tried last.
    if (const Value* e = parsed->Find("expires_in"); e != nullptr) {
      if (auto f = e->AsFloat64()) expires = ClampedSeconds(*f);
      if (auto i = e->AsInt64()) expires = ClampedDuration<std::chrono::seconds>(*i);
    }
    token_ = token;
    // Clamped arithmetic keeps a huge lifetime from overflowing the time. A token fetched at
    // 12:00:00 with 3600 seconds is reused until 12:59:00; with 60 seconds or less it is already
    // due, and the next call fetches another.
    token_until_ = ClampedAdd(ClampedAdd(clock_.Now(), expires), -std::chrono::minutes(1));
    return token_;
  }

 private:
  // `verb` must start with a colon: it is joined directly to `base_`, and the colon is cut off for
  // error texts, as in "pull: status code 403: ...".
  Result<std::string> Post(const Context& ctx, std::string_view verb, const Value& payload) {
    auto token = Token(ctx);
    if (!token) return token.error();
    auto json = codec::ToJson(payload);
    if (!json) return json.error();
    fq::net::Request req = fq::net::NewRequest("POST", base_ + std::string(verb), *json);
    req.ctx = ctx;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Authorization", "Bearer " + *token);
    return Exchange(*settings_.http, std::move(req), settings_.max_answer_bytes, verb.substr(1));
  }

  const std::string base_;  // ".../v1/projects/<p>/subscriptions/<s>"
  const std::string email_;
  const std::string key_;
  const std::string token_uri_;
  PubSubSettings settings_;
  Clock& clock_;
  std::mutex mu_;
  // This and `token_until_` are read and written only under `mu_`. The empty initial value forces
  // a fetch on first use.
  std::string token_;
  WallTime token_until_{};
};

}  // namespace

std::shared_ptr<const PubSubRuntime> PubSubRuntimeFrom(std::shared_ptr<const ingest::FactoryView> rt) {
  return std::make_shared<RuntimeView>(std::move(rt));
}

// Makes no request and does not parse the private key, only checks that it is present. A malformed
// key therefore surfaces as an error from the first Pull, not here.
Result<std::shared_ptr<PubSubSubscriber>> NewRestSubscriber(const std::string& project,
                                                            const std::string& subscription,
                                                            const std::string& key_json,
                                                            const PubSubSettings& settings,
                                                            Clock& clock) {
  auto key = codec::ParseJson(key_json);
  if (!key || !key->IsMap()) {
    return Errorf("error creating pubsub client: %v",
                  key ? Error("the credentials are not a JSON object") : key.error());
  }
  const std::string email = TextAt(*key, "client_email");
  const std::string pem = TextAt(*key, "private_key");
  if (email.empty() || pem.empty()) {
    return Errorf("error creating pubsub client: %v",
                  Error("the credentials lack client_email or private_key"));
  }
  std::string token_uri = TextAt(*key, "token_uri");
  if (token_uri.empty()) token_uri = std::string(kDefaultTokenURI);
  // Trailing slashes are dropped because the path appended next starts with one.
  std::string base = settings.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += Sprintf("/v1/projects/%s/subscriptions/%s", project, subscription);
  return std::shared_ptr<PubSubSubscriber>(
      std::make_shared<RestSubscriber>(std::move(base), email, pem, token_uri, settings, clock));
}

// The logger and health manager are taken from the member `runtime_`, as the parameter has been
// moved from. This relies on `runtime_` being declared before them in the class.
PubSubTailer::PubSubTailer(std::shared_ptr<const PubSubRuntime> runtime,
                           std::shared_ptr<model::Ingester> ingester,
                           const model::SourceDef& source, PubSubSettings settings)
    : runtime_(std::move(runtime)),
      ingester_(std::move(ingester)),
      def_(source),
      settings_(std::move(settings)),
      logger_(runtime_->Logger()),
      health_(runtime_->GetHealthManager()),
      name_(Sprintf("%s-tailer", source.Name())),
      group_name_(source.GroupName()) {}

// The tailer has to be owned by a shared_ptr, because Start calls shared_from_this when it
// registers for health.
std::shared_ptr<PubSubTailer> NewPubSubTailer(std::shared_ptr<const PubSubRuntime> runtime,
                                              std::shared_ptr<model::Ingester> ingester,
                                              const model::SourceDef& source,
                                              PubSubSettings settings) {
  return std::make_shared<PubSubTailer>(std::move(runtime), std::move(ingester), source,
                                        std::move(settings));
}

// The receive task holds a bare `this`, so it must be joined before the members go. After an
// earlier Stop, or without a successful Start, this does nothing.
PubSubTailer::~PubSubTailer() { (void)Stop(Background()); }

Result<void> PubSubTailer::Start(const Context&) {
  std::lock_guard lock(mu_);
  bool expected = false;
  // A second Start while running succeeds without doing anything. The failure paths below reset
  // the flag, so that Start can be tried again.
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  std::string key = def_.Key;
  // The file is read on each Start, so a replaced key file takes effect after a Stop and Start. An
  // empty file ends in "no credentials".
  if (key.empty() && !def_.KeyPath.empty()) {
    std::ifstream in(def_.KeyPath, std::ios::binary);
    if (!in) {
      running_ = false;
      return Errorf("error creating pubsub client: %v",
                    Error(Sprintf("cannot read credentials file %q", def_.KeyPath)));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    key = ss.str();
  }
  if (key.empty()) {
    running_ = false;
    return Errorf("no credentials");
  }
  auto subscriber =
      NewRestSubscriber(def_.ProjectID, def_.SubID, key, settings_, runtime_->GetClock());
  if (!subscriber) {
    running_ = false;
    return subscriber.error();
  }
  // Built on the background context and not on the one passed to Start, so receiving goes on until
  // Stop cancels it.
  auto [ctx, cancel] = WithCancel(Background(runtime_->GetClock()));
  cancel_ = cancel;
  task_ =
      runtime::StartTask(logger_, name_, [this, ctx = ctx, s = *subscriber] { Receive(ctx, s); });
  if (health_) health_->Register(name_, shared_from_this());
  logger_.Info("Tailer %s started for pubsub", name_);
  return Ok();
}

// Uses its own mutex because Stop holds `mu_` while it joins the receive task; taking `mu_` here
// would deadlock the two.
void PubSubTailer::SetLastError(std::string text) {
  std::lock_guard lock(last_err_mu_);
  last_err_ = std::move(text);
}

void PubSubTailer::Receive(const Context& ctx, std::shared_ptr<PubSubSubscriber> subscriber) {
  Duration pause = settings_.initial_backoff;
  while (!ctx.IsDone()) {
    auto messages = subscriber->Pull(ctx);
    if (!messages) {
      // A pull that fails after cancellation is a result of stopping, so it is neither logged nor
      // shown in the health.
      if (ctx.IsDone()) break;
      logger_.Error("Failed to receive for tailer: %s, err: %v", name_, messages.error());
      SetLastError(messages.error().message());
      if (!runtime_->GetClock().Sleep(ctx, pause)) break;
      // With the default settings, consecutive failures wait 1, 2, 4, 8, 16, 32 and then 60
      // seconds. One successful pull, even an empty one, returns the pause to its start.
      pause = std::min(pause * 2, settings_.max_backoff);
      continue;
    }
    pause = settings_.initial_backoff;
    SetLastError("");
    std::vector<std::string> ack_ids;
    ack_ids.reserve(messages->size());
    for (auto& m : *messages) {
      logger_.Trace("Receive message from pubsub: %v",
                    std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
      model::Message msg;
      // Every message carries the source's group name as its ID; the service's ack id is kept
      // apart for the acknowledgement.
      msg.ID = group_name_;
      msg.Data = std::move(m.data);
      ingester_->Ingest(msg);
      ack_ids.push_back(std::move(m.ack_id));
    }
    // Acknowledged only once ingested: a message whose Ingest did not return comes again.
    if (auto acked = subscriber->Acknowledge(ctx, ack_ids); !acked && !ctx.IsDone()) {
      // Only logged: `last_err_` stays empty, so the health is unaffected and the next pull goes
      // ahead.
      logger_.Error("%s failed to acknowledge %d pubsub messages: %v", name_, ack_ids.size(),
                    acked.error());
    }
  }
}

// Holds `mu_` to the end, so a concurrent Start waits until the teardown is complete. Only the
// call that flips the flag does the work; others return Ok.
Result<void> PubSubTailer::Stop(const Context& deadline) {
  std::lock_guard lock(mu_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  if (cancel_) cancel_();
  if (task_.joinable()) task_.Join();
  // Comes after the join, so Receive can no longer call Ingest on a stopping ingester. Its failure
  // is logged, and Stop still returns Ok.
  if (auto stopped = ingester_->Stop(deadline); !stopped) {
    logger_.Error("%s failed stopping ingester: %v", name_, stopped.error());
  }
  if (health_) health_->Deregister(name_);
  logger_.Info("Tailer %s stopped", name_);
  return Ok();
}

fq::Health PubSubTailer::Health() {
  std::string last_err;
  {
    std::lock_guard lock(last_err_mu_);
    last_err = last_err_;
  }
  fq::Health h = LifecycleHealth("tailer", running_.load(), last_err);
  // A recorded pull error forces the status to not-OK even while the tailer is running.
  if (!last_err.empty()) h.Status = std::string(kHealthNOK);
  return h;
}

}  // namespace fq::ingest::cloud
