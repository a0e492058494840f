/*
 * Builds a client from options, then asks the EC2 query API two read-only questions and turns the
 * XML answers into plain structs. New runs the options over a Config, opens a session from it and
 * puts a ServiceClient on top. Both calls go through QueryCall on that service client, load the
 * answer into a local document and walk its item elements. A failure on the way is wrapped in a
 * fixed text for the operation.
 */
#include "fq/stores/aws/ec2/client.h"

#include <pugixml.hpp>

#include "fq/base/format.h"

namespace fq::stores::aws::ec2 {
namespace {
constexpr std::string_view kVersion = "2016-11-15";

// The returned node points into doc, so doc must outlive it. Well-formed XML with another root
// element fails here too.
Result<pugi::xml_node> Root(pugi::xml_document& doc, std::string_view body, const char* name,
                            std::string_view op) {
  if (!doc.load_buffer(body.data(), body.size())) return Errorf("EC2 %s: the answer is not XML", op);
  pugi::xml_node root = doc.child(name);
  if (!root) return Errorf("EC2 %s: the answer has no %s", op, name);
  return root;
}
}  // namespace

Option WithAWSCredentials(std::string access_key_id, std::string secret_key) {
  return [id = std::move(access_key_id), key = std::move(secret_key)](Config& c) {
    c.awsKeyID = id;
    c.awsSecKey = key;
  };
}
Option WithSessionConfig(SessionConfig base) {
  return [b = std::move(base)](Config& c) { c.base = b; };
}

Result<std::shared_ptr<Client>> Client::New(std::string region, std::vector<Option> options) {
  Config config;
  for (auto& opt : options) opt(config);
  SessionConfig session_config = config.base;
  session_config.region = std::move(region);
  // Credentials carried by base are dropped, so they cannot slip in when just one of the two keys
  // is given.
  session_config.credentials.reset();
  if (!config.awsKeyID.empty() && !config.awsSecKey.empty()) {
    session_config.credentials = NewStaticProvider(config.awsKeyID, config.awsSecKey);
  }
  auto session = NewSession(std::move(session_config));
  if (!session) return Errorf("unable to initialize aws ec2 client, err: %v", session.error());
  auto svc = ServiceClient::New(*session, {.endpoint_id = "ec2", .label = "EC2"});
  if (!svc) return Errorf("unable to initialize aws ec2 client, err: %v", svc.error());
  // The constructor is private, so std::make_shared could not reach it.
  auto client = std::shared_ptr<Client>(new Client());
  client->session_ = std::move(*session);
  client->svc_ = std::move(*svc);
  return client;
}

Result<std::vector<Region>> Client::GetEnabledRegions() {
  // Both values belong to one filter, so a region matches with either state; regions that are not
  // opted in are left out.
  auto body = QueryCall(*svc_, Background(session_->clock()), "DescribeRegions", kVersion,
                        {{"Filter.1.Name", "opt-in-status"},
                         {"Filter.1.Value.1", std::string(kOptInNotRequired)},
                         {"Filter.1.Value.2", std::string(kOptedIn)}});
  if (!body) return Errorf("failed to get regions err: %v", body.error());
  pugi::xml_document doc;
  auto root = Root(doc, *body, "DescribeRegionsResponse", "DescribeRegions");
  if (!root) return Errorf("failed to get regions err: %v", root.error());
  std::vector<Region> out;
  // A missing regionInfo gives a null node without children, so the result is an empty list and
  // not an error.
  for (pugi::xml_node item : root->child("regionInfo").children("item")) {
    out.push_back({item.child_value("regionName"), item.child_value("regionEndpoint"),
                   item.child_value("optInStatus")});
  }
  return out;
}

Result<std::vector<TagDescription>> Client::GetTags(const Context& ctx, std::string_view resource_id) {
  auto body = QueryCall(*svc_, ctx, "DescribeTags", kVersion,
                        {{"Filter.1.Name", "resource-id"}, {"Filter.1.Value.1", std::string(resource_id)}});
  if (!body) return Errorf("failed to get tags, err: %v", body.error());
  pugi::xml_document doc;
  auto root = Root(doc, *body, "DescribeTagsResponse", "DescribeTags");
  if (!root) return Errorf("failed to get tags, err: %v", root.error());
  std::vector<TagDescription> out;
  for (pugi::xml_node item : root->child("tagSet").children("item")) {
    out.push_back({item.child_value("key"), item.child_value("value"), item.child_value("resourceId"),
                   item.child_value("resourceType")});
  }
  return out;
}

}  // namespace fq::stores::aws::ec2
