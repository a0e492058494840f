#include "fq/stores/aws/session.h"

#include <pugixml.hpp>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/runtime/logger.h"
#include "fq/stores/aws/ec2metadata/client.h"
#include "fq/stores/aws/sigv4.h"
#include "fq/stores/internal/io.h"

namespace fq::stores::aws {
namespace {

std::string UpperId(std::string_view id) {
  std::string out;
  for (char c : id) out.push_back(ascii::IsAlnum(c) ? ascii::ToUpper(c) : '_');
  return out;
}

}  // namespace

Result<std::shared_ptr<Session>> NewSession(SessionConfig config) {
  if (!config.clock) config.clock = &SystemClock();
  if (!config.logger) {
    config.logger = std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(),
                                                     [](runtime::Logger*) {});
  }
  if (!config.getenv) config.getenv = ProcessGetenv();
  // Signing needs a region; one that is not set signs for the SDKs' global default.
  if (config.region.empty()) config.region = "us-east-1";
  auto session = std::shared_ptr<Session>(new Session(std::move(config)));
  if (session->config_.credentials) {
    session->credentials_ = session->config_.credentials;
  } else {
    ec2metadata::Options imds_options;
    imds_options.clock = session->config_.clock;
    imds_options.getenv = session->config_.getenv;
    auto imds = ec2metadata::Client::New(imds_options);
    session->credentials_ =
        NewDefaultChain(session->NewHttpBase(std::chrono::seconds(5)),
                        imds ? std::shared_ptr<MetadataReader>(*imds) : nullptr,
                        *session->config_.clock, session->config_.getenv);
  }
  return session;
}

Result<stores::URL> Session::ServiceURL(std::string_view endpoint_id) const {
  const std::string scheme = config_.disable_ssl ? "http" : "https";
  std::string address;
  if (auto it = config_.service_endpoints.find(std::string(endpoint_id));
      it != config_.service_endpoints.end()) {
    address = it->second;
  } else if (auto env = config_.getenv(("AWS_ENDPOINT_URL_" + UpperId(endpoint_id)).c_str());
             env && !env->empty()) {
    address = *env;
  } else if (!config_.endpoint.empty()) {
    address = config_.endpoint;
  } else {
    address = Sprintf("%s://%s.%s.amazonaws.com", scheme, endpoint_id, config_.region);
  }
  auto u = stores::ParseURL(address, scheme);
  if (!u) return u.error();
  return u;
}

std::shared_ptr<net::HttpClient> Session::NewHttpBase(Duration timeout) const {
  if (config_.tls) return net::CustomTLSClient(config_.tls, timeout);
  return net::DefaultClient(timeout);
}

const ApiError* FindApiError(const Error& err) { return err.Find<ApiError>(); }

std::string ErrorCode(const Error& err) {
  const ApiError* e = FindApiError(err);
  return e != nullptr ? e->code : std::string();
}

Error MakeApiError(ApiError detail) {
  std::string text = Sprintf("%s %s: ", detail.service, detail.operation);
  if (!detail.code.empty()) text += detail.code + ": ";
  text += detail.message.empty() ? std::string(net::StatusText(detail.status)) : detail.message;
  text += Sprintf(", status code: %d", detail.status);
  if (!detail.request_id.empty()) text += ", request id: " + detail.request_id;
  return Error(std::move(text)).WithDetail(std::make_shared<const ApiError>(std::move(detail)));
}

Result<std::shared_ptr<ServiceClient>> ServiceClient::New(
    const std::shared_ptr<const Session>& session, ServiceSpec spec) {
  if (spec.signing_name.empty()) spec.signing_name = spec.endpoint_id;
  if (spec.label.empty()) spec.label = spec.endpoint_id;
  auto base_url = session->ServiceURL(spec.endpoint_id);
  if (!base_url) return Errorf("%s: invalid endpoint, err: %v", spec.label, base_url.error());
  if (base_url->scheme == "http" && !session->Anonymous() &&
      !stores::IsLoopbackHost(base_url->host)) {
    session->logger().Warn(
        "%s endpoint %s is plain HTTP: signed requests and their data travel unencrypted",
        spec.label, base_url->Origin());
  }
  auto base = session->NewHttpBase(spec.http_timeout);
  base->set_transport(NewSigningTransport(base->transport(),
                                          session->Anonymous() ? nullptr : session->Credentials(),
                                          spec.signing_name, session->Region(), session->clock()));
  std::vector<net::Option> options{
      net::WithLogger(session->logger()),
      net::WithMaxRetry(spec.total_timeout, Duration::zero(), spec.initial_backoff,
                        spec.max_attempts, net::DefaultRetryIf)};
  auto client = net::Client::NewClient({"aws", spec.endpoint_id}, std::move(base), std::move(options));
  return std::shared_ptr<ServiceClient>(
      new ServiceClient(session, std::move(spec), std::move(*base_url), std::move(client)));
}

ServiceClient::~ServiceClient() { Stop(); }

void ServiceClient::Stop() {
  if (client_) client_->Stop();
}

Result<net::Response> ServiceClient::Do(net::Request request, std::string_view operation) const {
  const std::string url = request.RedactedURL();
  auto resp = client_->Do(std::move(request));
  if (!resp) {
    return Errorf("%s %s: request to %s failed, err: %v", spec_.label, operation, url, resp.error());
  }
  return resp;
}

Result<std::string> ServiceClient::ReadBody(net::Response& response,
                                            std::string_view operation) const {
  return internal::ReadCapped(*response.body, spec_.max_answer_bytes,
                              Sprintf("%s %s", spec_.label, operation));
}

XmlErrorFields ParseXmlError(std::string_view body) {
  XmlErrorFields out;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return out;
  // <Error> (S3), <ErrorResponse><Error> (query services), <Response><Errors><Error> (EC2).
  pugi::xml_node err = doc.child("Error");
  pugi::xml_node root = doc.document_element();
  if (!err) err = root.child("Error");
  if (!err) err = root.child("Errors").child("Error");
  if (!err) return out;
  out.code = err.child_value("Code");
  out.message = err.child_value("Message");
  out.request_id = root.child_value("RequestId");
  if (out.request_id.empty()) out.request_id = root.child_value("RequestID");
  if (out.request_id.empty()) out.request_id = err.child_value("RequestId");
  return out;
}

Result<Value> JsonCall(const ServiceClient& client, const Context& ctx, std::string_view target,
                       std::string_view operation, std::string body) {
  net::Request req = net::NewRequest("POST", client.BaseURL().Origin() + "/", std::move(body));
  req.ctx = ctx;
  req.header.Set("Content-Type", "application/x-amz-json-1.1");
  req.header.Set("X-Amz-Target", target);
  auto resp = client.Do(std::move(req), operation);
  if (!resp) return resp.error();
  auto text = client.ReadBody(*resp, operation);
  if (!text) return text.error();
  const auto& spec = client.spec();
  if (resp->status_code < 200 || resp->status_code > 299) {
    ApiError e;
    e.service = spec.label;
    e.operation = std::string(operation);
    e.status = resp->status_code;
    e.request_id = resp->header.Get("X-Amzn-RequestId");
    if (auto doc = codec::ParseJson(*text); doc && doc->IsMap()) {
      for (std::string_view key : {"__type", "code"}) {
        if (const Value* v = doc->Find(key); v && v->AsText() && e.code.empty()) e.code = *v->AsText();
      }
      for (std::string_view key : {"message", "Message"}) {
        if (const Value* v = doc->Find(key); v && v->AsText() && e.message.empty()) e.message = *v->AsText();
      }
      e.body = std::move(*doc);
    }
    if (e.code.empty()) e.code = resp->header.Get("X-Amzn-ErrorType");
    // "aws.protocol#Code" and "Code:http://..." forms carry the code in one part.
    if (auto hash = e.code.rfind('#'); hash != std::string::npos) e.code = e.code.substr(hash + 1);
    if (auto colon = e.code.find(':'); colon != std::string::npos) e.code = e.code.substr(0, colon);
    return MakeApiError(std::move(e));
  }
  if (ascii::TrimSpace(*text).empty()) return Value(ValueMap{});
  auto doc = codec::ParseJson(*text);
  if (!doc || !doc->IsMap()) {
    return Errorf("%s %s: the answer is not a JSON object%s", spec.label, operation,
                  doc ? std::string() : ", err: " + doc.error().message());
  }
  return doc;
}

Result<std::string> QueryCall(const ServiceClient& client, const Context& ctx,
                              std::string_view action, std::string_view version,
                              const stores::QueryParams& params) {
  stores::QueryParams form{{"Action", std::string(action)}, {"Version", std::string(version)}};
  form.insert(form.end(), params.begin(), params.end());
  net::Request req =
      net::NewRequest("POST", client.BaseURL().Origin() + "/", stores::EncodeQuery(form));
  req.ctx = ctx;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  auto resp = client.Do(std::move(req), action);
  if (!resp) return resp.error();
  auto text = client.ReadBody(*resp, action);
  if (!text) return text.error();
  if (resp->status_code < 200 || resp->status_code > 299) {
    XmlErrorFields f = ParseXmlError(*text);
    ApiError e;
    e.service = client.spec().label;
    e.operation = std::string(action);
    e.status = resp->status_code;
    e.code = std::move(f.code);
    e.message = std::move(f.message);
    e.request_id = std::move(f.request_id);
    return MakeApiError(std::move(e));
  }
  return text;
}

}  // namespace fq::stores::aws
