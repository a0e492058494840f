/*
 * Gets AWS credentials from different sources behind one Retrieve call: fixed keys, environment,
 * profile file, container endpoint, instance role or an assumed role. A source that has nothing to
 * offer returns an error, and ChainProvider then moves on to the next. Apart from the fixed keys,
 * sources look their values up afresh on each call; CachingProvider is the layer that remembers a
 * result and renews it before it expires. NewDefaultChain joins these parts, with one cache around
 * the whole chain.
 */
#include "fq/stores/aws/credentials.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fq/base/ascii.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/net/base_client.h"
#include "fq/runtime/env.h"
#include "fq/stores/internal/io.h"
#include "fq/stores/url.h"

namespace fq::stores::aws {
namespace {

// The mask has a fixed length, so it does not reveal how long the secret is. An empty secret stays
// empty, which lets a log show that it was missing.
std::string Masked(std::string_view secret) { return secret.empty() ? "" : "********"; }

// A variable that is unset and one set to "" look the same to the callers, so an empty variable
// triggers the same fallbacks.
std::string Env(const Getenv& getenv, const char* name) {
  auto v = getenv(name);
  return v ? *v : std::string();
}

// Empty keys are accepted on construction and reported by Retrieve. No expiry is set, so a cache
// around this provider keeps the keys for good.
class StaticProvider final : public CredentialsProvider {
 public:
  StaticProvider(std::string id, std::string secret, std::string token)
      : creds_{std::move(id), std::move(secret), std::move(token), std::nullopt,
               "StaticProvider"} {}
  Result<Credentials> Retrieve(const Context&) override {
    if (creds_.AccessKeyID.empty() || creds_.SecretAccessKey.empty()) {
      return Errorf("EmptyStaticCreds: static credentials are empty");
    }
    return creds_;
  }

 private:
  Credentials creds_;
};

// Reads the variables on each Retrieve. The result carries no expiry, so behind CachingProvider
// later changes to the environment are not seen once a fetch has succeeded.
class EnvProvider final : public CredentialsProvider {
 public:
  explicit EnvProvider(Getenv getenv) : getenv_(std::move(getenv)) {}
  Result<Credentials> Retrieve(const Context&) override {
    Credentials c;
    c.ProviderName = "EnvProvider";
    c.AccessKeyID = Env(getenv_, "AWS_ACCESS_KEY_ID");
    // The two keys fall back to their second names independently, so the id may come from
    // AWS_ACCESS_KEY while the secret comes from AWS_SECRET_ACCESS_KEY.
    if (c.AccessKeyID.empty()) c.AccessKeyID = Env(getenv_, "AWS_ACCESS_KEY");
    c.SecretAccessKey = Env(getenv_, "AWS_SECRET_ACCESS_KEY");
    if (c.SecretAccessKey.empty()) c.SecretAccessKey = Env(getenv_, "AWS_SECRET_KEY");
    c.SessionToken = Env(getenv_, "AWS_SESSION_TOKEN");
    if (c.AccessKeyID.empty()) {
      return Errorf("EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment");
    }
    if (c.SecretAccessKey.empty()) {
      return Errorf("EnvSecretNotFound: AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment");
    }
    return c;
  }

 private:
  Getenv getenv_;
};

// Opens and parses the credentials file on each Retrieve. Path and profile are settled then as
// well: the constructor's value first, then the environment, then the default.
class SharedFileProvider final : public CredentialsProvider {
 public:
  SharedFileProvider(std::string path, std::string profile, Getenv getenv)
      : path_(std::move(path)), profile_(std::move(profile)), getenv_(std::move(getenv)) {}

  Result<Credentials> Retrieve(const Context&) override {
    std::string path = path_;
    if (path.empty()) path = Env(getenv_, "AWS_SHARED_CREDENTIALS_FILE");
    if (path.empty()) {
      const std::string home = Env(getenv_, "HOME");
      // HOME is needed only when neither the constructor nor AWS_SHARED_CREDENTIALS_FILE gives a
      // path.
      if (home.empty()) return Errorf("SharedCredsLoad: user home directory not found");
      path = home + "/.aws/credentials";
    }
    std::string profile = profile_;
    if (profile.empty()) profile = Env(getenv_, "AWS_PROFILE");
    if (profile.empty()) profile = "default";

    std::ifstream in(path);
    if (!in) return Errorf("SharedCredsLoad: failed to load shared credentials file %s", path);
    Credentials c;
    c.ProviderName = "SharedCredentialsProvider";
    bool in_section = false, found = false;
    std::string line;
    while (std::getline(in, line)) {
      std::string_view l = ascii::TrimSpace(line);
      if (l.empty() || l.front() == '#' || l.front() == ';') continue;
      if (l.front() == '[') {
        const auto close = l.find(']');
        // Takes the text between the brackets: in "[ dev ]" the closing bracket is at index 6, so
        // five characters are cut out and trimmed to "dev". Without a closing bracket the rest of
        // the line is the name.
        std::string_view name = ascii::TrimSpace(l.substr(1, close == std::string_view::npos ? l.size() - 1 : close - 1));
        // The match is exact and case-sensitive, so "[profile dev]" does not match "dev". If a
        // section appears twice, both are read and later values replace earlier ones.
        in_section = name == profile;
        found = found || in_section;
        continue;
      }
      // Keys above the first header belong to no profile and are skipped, like those of other
      // profiles.
      if (!in_section) continue;
      // Splits at the first "=", so a value that contains the sign stays whole: "aws_session_token
      // = ab==" gives "ab==". Keys are compared in lower case; values keep their case.
      const auto eq = l.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = ascii::ToLower(ascii::TrimSpace(l.substr(0, eq)));
      const std::string value(ascii::TrimSpace(l.substr(eq + 1)));
      if (key == "aws_access_key_id") c.AccessKeyID = value;
      if (key == "aws_secret_access_key") c.SecretAccessKey = value;
      if (key == "aws_session_token") c.SessionToken = value;
    }
    // `found` separates a profile that does not exist from one that exists but lacks a key, which
    // the next two checks report by name.
    if (!found) return Errorf("SharedCredsLoad: failed to get profile %s in %s", profile, path);
    if (c.AccessKeyID.empty()) {
      return Errorf("SharedCredsAccessKey: shared credentials %s in %s did not contain aws_access_key_id", profile, path);
    }
    if (c.SecretAccessKey.empty()) {
      return Errorf("SharedCredsSecret: shared credentials %s in %s did not contain aws_secret_access_key", profile, path);
    }
    return c;
  }

 private:
  std::string path_;
  std::string profile_;
  Getenv getenv_;
};

// {"AccessKeyId", "SecretAccessKey", "Token", "Expiration"} as container and instance-role
// credentials come.
Result<Credentials> DecodeCredentialsDocument(std::string_view body, std::string_view what,
                                              std::string provider) {
  // Shared by the container and instance-role providers. `what` starts the error messages, and
  // `provider` becomes the ProviderName of the result.
  auto doc = codec::ParseJson(body);
  if (!doc || !doc->IsMap()) {
    return Errorf("%s: the credentials answer is not a JSON object", what);
  }
  auto text = [&](std::string_view key) -> std::string {
    const Value* v = doc->Find(key);
    auto t = v != nullptr ? v->AsText() : std::nullopt;
    return t ? std::string(*t) : std::string();
  };
  // A document without "Code" is accepted. When the field is there, any text other than "Success"
  // is an error, even if keys are present.
  if (const std::string code = text("Code"); !code.empty() && code != "Success") {
    return Errorf("%s: credentials answer code %q, message %q", what, code, text("Message"));
  }
  Credentials c;
  c.ProviderName = std::move(provider);
  c.AccessKeyID = text("AccessKeyId");
  c.SecretAccessKey = text("SecretAccessKey");
  c.SessionToken = text("Token");
  // Without an expiry, Expires stays unset and CachingProvider would never renew the keys. A date
  // that cannot be read is therefore an error and is not treated as missing.
  if (const std::string exp = text("Expiration"); !exp.empty()) {
    auto t = codec::ParseTime(exp);
    if (!t) return Errorf("%s: invalid Expiration %q in the credentials answer", what, exp);
    c.Expires = *t;
  }
  if (!c.HasKeys()) return Errorf("%s: the credentials answer has no keys", what);
  return c;
}

// Fetches credentials over HTTP from the endpoint named in the environment. The relative variable
// wins when both are set, and only the full one has its scheme and host checked.
class ContainerProvider final : public CredentialsProvider {
 public:
  ContainerProvider(std::shared_ptr<net::HttpClient> http, Getenv getenv)
      : http_(std::move(http)), getenv_(std::move(getenv)) {}

  Result<Credentials> Retrieve(const Context& ctx) override {
    std::string url;
    if (const std::string rel = Env(getenv_, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
      url = "http://169.254.170.2" + rel;
    } else if (const std::string full = Env(getenv_, "AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
      auto u = stores::ParseURL(full, "http");
      if (!u) return Errorf("container credentials: %v", u.error());
      // Credentials go only to a local agent or over TLS.
      if (u->scheme != "https" && !stores::IsLoopbackHost(u->host)) {
        return Errorf("container credentials: %s is neither loopback nor https", net::RedactURLToHost(full));
      }
      url = full;
    } else {
      return Errorf("container credentials: no container credentials endpoint is set");
    }
    net::Request req = net::NewRequest("GET", url);
    req.ctx = ctx;
    req.header.Set("Accept", "application/json");
    // The token is sent as the header's whole value, with no scheme word added.
    if (const std::string token = Env(getenv_, "AWS_CONTAINER_AUTHORIZATION_TOKEN"); !token.empty()) {
      req.header.Set("Authorization", token);
    }
    auto resp = http_->Do(std::move(req));
    if (!resp) return Errorf("container credentials: request to %s failed, err: %v", net::RedactURL(url), resp.error());
    // The body is read with a limit of 64 << 10 = 65536 bytes, before the status is looked at, so
    // a failed read is reported ahead of a bad status.
    auto body = internal::ReadCapped(*resp->body, 64 << 10, "container credentials");
    if (!body) return body.error();
    if (resp->status_code != 200) {
      return Errorf("container credentials: %s answered with status %d", net::RedactURL(url), resp->status_code);
    }
    return DecodeCredentialsDocument(*body, "container credentials", "ContainerCredentialsProvider");
  }

 private:
  std::shared_ptr<net::HttpClient> http_;
  Getenv getenv_;
};

// Works in two steps: the first metadata request lists the role names, the second fetches the
// credentials document of the chosen role.
class InstanceRoleProvider final : public CredentialsProvider {
 public:
  explicit InstanceRoleProvider(std::shared_ptr<MetadataReader> imds) : imds_(std::move(imds)) {}
  Result<Credentials> Retrieve(const Context& ctx) override {
    auto roles = imds_->GetMetadata(ctx, "iam/security-credentials/");
    if (!roles) return Errorf("EC2RoleRequestError: no EC2 instance role found, err: %v", roles.error());
    std::string_view role = ascii::TrimSpace(*roles);
    // Only the first line of the list is used: "app\nother" gives "app". Trimming also removes a
    // trailing carriage return, which would otherwise end up in the next request's path.
    if (auto nl = role.find('\n'); nl != std::string_view::npos) role = ascii::TrimSpace(role.substr(0, nl));
    if (role.empty()) return Errorf("EC2RoleRequestError: no EC2 instance role found");
    auto doc = imds_->GetMetadata(ctx, "iam/security-credentials/" + std::string(role));
    if (!doc) return Errorf("EC2RoleRequestError: failed to get %s EC2 instance role credentials, err: %v", std::string(role), doc.error());
    return DecodeCredentialsDocument(*doc, "instance role credentials", "EC2RoleProvider");
  }

 private:
  std::shared_ptr<MetadataReader> imds_;
};

// Calls the given function for a new role session on each Retrieve, so it is meant to sit behind
// CachingProvider. It keeps a reference to the clock, which must outlive it.
class AssumeRoleProvider final : public CredentialsProvider {
 public:
  AssumeRoleProvider(AssumeRoleFn assume, std::string role, std::string external_id,
                     Duration duration, Clock& clock)
      : assume_(std::move(assume)),
        role_(std::move(role)),
        external_id_(std::move(external_id)),
        duration_(duration),
        clock_(clock) {}
  Result<Credentials> Retrieve(const Context& ctx) override {
    AssumeRoleRequest req;
    req.RoleARN = role_;
    req.ExternalID = external_id_;
    req.SessionDuration = duration_;
    // The session name is the current time in nanoseconds since the clock's epoch, written in
    // digits: one second after the epoch gives "1000000000". Sessions started at different times
    // thus get different names.
    req.RoleSessionName = Sprintf(
        "%d", std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count());
    auto got = assume_(ctx, req);
    if (!got) return got.error();
    // Replaces whatever name the function set, so logs name this provider as the source.
    got->ProviderName = "AssumeRoleProvider";
    return got;
  }

 private:
  AssumeRoleFn assume_;
  std::string role_;
  std::string external_id_;
  Duration duration_;
  Clock& clock_;
};

// Asks the providers in order and returns the first success. It does not remember which one
// succeeded, so each Retrieve starts again at the front.
class ChainProvider final : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<std::shared_ptr<CredentialsProvider>> providers)
      : providers_(std::move(providers)) {}
  Result<Credentials> Retrieve(const Context& ctx) override {
    std::string errs;
    for (const auto& p : providers_) {
      auto got = p->Retrieve(ctx);
      if (got) return got;
      // Each failure goes on an indented line of its own. The collected text is used only when all
      // providers fail; an empty list gives the bare message.
      errs += "\n\t" + got.error().message();
    }
    return Errorf("NoCredentialProviders: no valid providers in chain%s", errs);
  }

 private:
  std::vector<std::shared_ptr<CredentialsProvider>> providers_;
};

// Keeps the last good credentials and asks the inner provider again when they come within
// `before_` of their expiry. The clock is held by reference and must outlive this object.
class CachingProvider final : public CredentialsProvider {
 public:
  CachingProvider(std::shared_ptr<CredentialsProvider> inner, Clock& clock, Duration before)
      : inner_(std::move(inner)), clock_(clock), before_(before) {}
  Result<Credentials> Retrieve(const Context& ctx) override {
    std::lock_guard lock(mu_);
    // With an expiry at 12:00 and before_ of 5 minutes, the cached copy is served until just
    // before 11:55; from 11:55 on a call renews it. Credentials without an expiry are served from
    // the cache for good.
    if (cached_ && (!cached_->Expires || clock_.Now() < *cached_->Expires - before_)) {
      return *cached_;
    }
    auto got = inner_->Retrieve(ctx);
    // An error is passed on and not cached, so the next call tries the inner provider again.
    if (!got) return got.error();
    cached_ = *got;
    return got;
  }

 private:
  std::shared_ptr<CredentialsProvider> inner_;
  Clock& clock_;
  Duration before_;
  std::mutex mu_;  // one renewal at a time; the others wait for it
  std::optional<Credentials> cached_;
};

}  // namespace

// Secret and session token are masked in both forms, while the access key id is printed in full.
// The expiry is not printed.
void Credentials::GoFormat(std::string& out, const FormatSpec& spec) const {
  if (spec.plus) {
    out += Sprintf("{AccessKeyID:%s SecretAccessKey:%s SessionToken:%s ProviderName:%s}", AccessKeyID,
                   Masked(SecretAccessKey), Masked(SessionToken), ProviderName);
  } else {
    out += Sprintf("{%s %s %s %s}", AccessKeyID, Masked(SecretAccessKey), Masked(SessionToken),
                   ProviderName);
  }
}

// The lookup happens each time the returned function is called, not when it is made.
Getenv ProcessGetenv() {
  return [](const char* name) { return runtime::env::Lookup(name); };
}

std::shared_ptr<CredentialsProvider> NewStaticProvider(std::string id, std::string secret,
                                                       std::string token) {
  return std::make_shared<StaticProvider>(std::move(id), std::move(secret), std::move(token));
}

std::shared_ptr<CredentialsProvider> NewEnvProvider(Getenv getenv) {
  return std::make_shared<EnvProvider>(std::move(getenv));
}

// An empty path or profile is allowed and means that the environment or the default decides when
// Retrieve runs.
std::shared_ptr<CredentialsProvider> NewSharedFileProvider(std::string path, std::string profile,
                                                           Getenv getenv) {
  return std::make_shared<SharedFileProvider>(std::move(path), std::move(profile),
                                              std::move(getenv));
}

std::shared_ptr<CredentialsProvider> NewContainerProvider(std::shared_ptr<net::HttpClient> http,
                                                          Getenv getenv) {
  return std::make_shared<ContainerProvider>(std::move(http), std::move(getenv));
}

std::shared_ptr<CredentialsProvider> NewInstanceRoleProvider(std::shared_ptr<MetadataReader> imds) {
  return std::make_shared<InstanceRoleProvider>(std::move(imds));
}

// `assume` supplies the service call, so this provider needs no knowledge of how the request is
// signed or sent.
std::shared_ptr<CredentialsProvider> NewAssumeRoleProvider(AssumeRoleFn assume, std::string role_arn,
                                                           std::string external_id,
                                                           Duration duration, Clock& clock) {
  return std::make_shared<AssumeRoleProvider>(std::move(assume), std::move(role_arn),
                                              std::move(external_id), duration, clock);
}

std::shared_ptr<CredentialsProvider> NewChainProvider(
    std::vector<std::shared_ptr<CredentialsProvider>> providers) {
  return std::make_shared<ChainProvider>(std::move(providers));
}

std::shared_ptr<CredentialsProvider> NewCachingProvider(std::shared_ptr<CredentialsProvider> inner,
                                                        Clock& clock, Duration refresh_before) {
  return std::make_shared<CachingProvider>(std::move(inner), clock, refresh_before);
}

// The order sets the priority: environment, credentials file, container endpoint, instance role.
std::shared_ptr<CredentialsProvider> NewDefaultChain(std::shared_ptr<net::HttpClient> http,
                                                     std::shared_ptr<MetadataReader> imds,
                                                     Clock& clock, Getenv getenv) {
  // `getenv` is copied into each provider, because it is still needed for the checks below.
  std::vector<std::shared_ptr<CredentialsProvider>> chain{
      NewEnvProvider(getenv), NewSharedFileProvider("", "", getenv)};
  // Decided once, when the chain is built: setting one of these variables later does not add the
  // provider. A variable set to "" still adds it, and its Retrieve then reports that no endpoint
  // is set.
  if (getenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") || getenv("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    chain.push_back(NewContainerProvider(std::move(http), getenv));
  }
  // Outside AWS the metadata service can be switched off so the chain fails at once.
  const auto disabled = getenv("AWS_EC2_METADATA_DISABLED");
  // The role provider is left out when no metadata reader is given. The switch ignores case, so
  // "TRUE" turns it off, while "1" does not.
  if (imds && !(disabled && ascii::EqualFold(*disabled, "true"))) {
    chain.push_back(NewInstanceRoleProvider(std::move(imds)));
  }
  // The cache wraps the chain, not its members, so a cached result spares the search through all
  // sources. A renewal searches from the front again and may end at a different source than
  // before.
  return NewCachingProvider(NewChainProvider(std::move(chain)), clock);
}

}  // namespace fq::stores::aws
