#include "fq/stores/aws/secretsmanager/client.h"

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/codec/json.h"
#include "fq/runtime/logger.h"

namespace fq::stores::aws::secretsmanager {
namespace {

std::string Body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    for (const auto& [k, v] : fields) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(std::string region, std::vector<Option> options) {
  SessionConfig config;
  config.region = std::move(region);
  for (auto& opt : options) opt(config);
  auto session = NewSession(std::move(config));
  if (!session) return Errorf("unable to initialize AWS SecretsManager client, err: %v", session.error());
  auto svc = ServiceClient::New(*session, {.endpoint_id = "secretsmanager", .label = "SecretsManager"});
  if (!svc) return Errorf("unable to initialize AWS SecretsManager client, err: %v", svc.error());
  auto logger = (*session)->shared_logger();
  return std::shared_ptr<Client>(new Client(std::move(*svc), std::move(logger)));
}

Result<ValueMap> Client::GetSecretFields(const Context& ctx, std::string_view secret_id) {
  auto answer = JsonCall(*svc_, ctx, "secretsmanager.GetSecretValue", "GetSecretValue",
                         Body({{"SecretId", secret_id}}));
  if (!answer) return answer.error();
  std::string bytes;
  if (const Value* bin = answer->Find("SecretBinary"); bin != nullptr && bin->AsText()) {
    // The binary payload arrives Base64-encoded, and its bytes are Base64 text themselves.
    auto raw = codec::DecodeStdBase64(*bin->AsText(), true);
    if (!raw) return Errorf("failed to decode secret %s to base64, err: %v", std::string(secret_id), raw.error());
    auto decoded = codec::DecodeStdBase64(*raw, true);
    if (!decoded) {
      return Errorf("failed to decode secret %s to base64, err: %v", std::string(secret_id), decoded.error());
    }
    bytes = std::move(*decoded);
  } else if (const Value* str = answer->Find("SecretString"); str != nullptr && str->AsText()) {
    bytes = std::string(*str->AsText());
  }
  auto doc = codec::ParseJson(bytes, {.keep_integers = true});
  if (!doc) {
    return Errorf("failed to unmarshal secret %s, err: %v", std::string(secret_id), doc.error());
  }
  if (!doc->IsMap()) {
    return Errorf("failed to unmarshal secret %s, err: the secret is not a JSON object", std::string(secret_id));
  }
  return *doc->AsMap();
}

Result<std::string> Client::GetSecretFieldValue(const Context& ctx, std::string_view secret_id,
                                                std::string_view field_name) {
  auto fields = GetSecretFields(ctx, secret_id);
  if (!fields) {
    if (ErrorCode(fields.error()) == "ResourceNotFoundException") {
      return MarkNonRetryable(fields.error());
    }
    return fields.error();
  }
  const Value* v = fields->Find(field_name);
  if (v == nullptr) {
    return Errorf("failed to find field %s in secret %s", std::string(field_name), std::string(secret_id));
  }
  auto text = v->AsText();
  if (!text) return Errorf("failed to convert secret field %s to string", std::string(field_name));
  return std::string(*text);
}

Result<void> Client::UpsertSecret(const Context& ctx, std::string_view secret_id,
                                  std::string_view value) {
  const std::string secret = Body({{"value", value}});
  auto put = JsonCall(*svc_, ctx, "secretsmanager.PutSecretValue", "PutSecretValue",
                      Body({{"SecretId", secret_id}, {"SecretString", secret},
                            {"ClientRequestToken", UUID()}}));
  if (put) return Ok();
  if (ErrorCode(put.error()) != "ResourceNotFoundException") return put.error();
  logger_->Debug("Secret %s not found so will create it", std::string(secret_id));
  auto created = JsonCall(*svc_, ctx, "secretsmanager.CreateSecret", "CreateSecret",
                          Body({{"Name", secret_id}, {"SecretString", secret},
                                {"ClientRequestToken", UUID()}}));
  if (!created) return created.error();
  return Ok();
}

}  // namespace fq::stores::aws::secretsmanager
