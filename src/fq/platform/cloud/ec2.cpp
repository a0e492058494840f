/*
 * Answers questions about the EC2 instance by key from one map that metadata values and instance
 * tags share. Get looks in that map first, then either loads the tags in one go for a key of
 * kTagTable or fetches a single metadata path. Loading the tags starts with a metadata fetch of
 * its own, since the tag request needs the instance ID. mu_ guards the map and the pointer to the
 * once object; LoadTags and Fetch lock it themselves, so neither may be called with it held.
 */
#include "fq/platform/cloud/ec2.h"

#include <mutex>

#include "fq/stores/aws/ec2metadata/client.h"

namespace fq::platform::cloud {
namespace {

// The cluster-membership tag Kubernetes puts on a cluster's nodes: the prefix and the name.
constexpr std::string_view kClusterTagPrefix = "kubernetes.io/cluster/";

struct TagEntry {
  std::string_view name;
  std::string_view key;  // the exact key whose value is taken; empty: the cluster tag
};
constexpr TagEntry kTagTable[] = {
    {"cluster-name", ""},
    {"ec2launchtemplate-id", "aws:ec2launchtemplate:id"},
    {"ec2launchtemplate-version", "aws:ec2launchtemplate:version"},
    {"inspector-enabled", "AwsInspectorEnabled"},
    {"cluster-autoscaler-enabled", "k8s.io/cluster-autoscaler/enabled"},
    {"autoscaling-groupName", "aws:autoscaling:groupName"},
    {"nodegroup-name", "eks:nodegroup-name"},
    {"ec2-fleet-id", "aws:ec2:fleet-id"},
};

// Compares with the short names, not the tags' real keys: "nodegroup-name" is a table tag, while
// "eks:nodegroup-name" is not and, when uncached, goes to the metadata path.
bool IsTableTag(std::string_view key) {
  for (const auto& e : kTagTable) {
    if (e.name == key) return true;
  }
  return false;
}

class EC2Tags final : public TagReader {
 public:
  explicit EC2Tags(std::shared_ptr<stores::aws::ec2::Client> client) : client_(std::move(client)) {}
  Result<std::vector<stores::aws::ec2::TagDescription>> GetTags(
      const Context& ctx, std::string_view instance_id) override {
    return client_->GetTags(ctx, instance_id);
  }

 private:
  std::shared_ptr<stores::aws::ec2::Client> client_;
};

// No tags give "[]"; two give text such as "[{Name web} {env prod}]".
std::string TagsText(const std::vector<stores::aws::ec2::TagDescription>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ' ';
    out += Sprintf("{%s %s}", tags[i].Key, tags[i].Value);
  }
  return out + "]";
}

}  // namespace

EC2Client::EC2Client(std::shared_ptr<stores::aws::MetadataReader> metadata,
                     std::shared_ptr<TagReader> tags, runtime::Logger& logger)
    : metadata_(std::move(metadata)), tags_(std::move(tags)), logger_(logger) {}

Result<std::string> EC2Client::Fetch(const Context& ctx, const std::string& key) {
  // Held across the request: fetches of uncached paths go one at a time.
  std::unique_lock lock(mu_);
  // Looked up again under the exclusive lock: another caller may have stored the value while this
  // one waited, and LoadTags comes here without an earlier lookup.
  if (auto it = metadatas_.find(key); it != metadatas_.end()) return it->second;
  auto value = metadata_->GetMetadata(ctx, key);
  if (!value) return value.error();
  metadatas_[key] = *value;
  return value;
}

Result<void> EC2Client::LoadTags(const Context& ctx) {
  auto id = Fetch(ctx, "instance-id");
  if (!id) return Errorf("failed to get instance-id for ec2 tags: %v", id.error());
  auto tags = tags_->GetTags(ctx, *id);
  if (!tags) return Errorf("failed to get ec2 tags: %v", tags.error());
  std::map<std::string, std::string> transformed;
  for (const auto& t : *tags) {
    bool matched = false;
    for (const auto& e : kTagTable) {
      if (e.key.empty()) {
        // "kubernetes.io/cluster/prod" gives cluster-name "prod", whatever the tag's value. The
        // bare prefix carries no name, so it fails the size check and is kept under its own key.
        // Of several cluster tags the last in the answer wins.
        if (t.Key.starts_with(kClusterTagPrefix) && t.Key.size() > kClusterTagPrefix.size()) {
          transformed[std::string(e.name)] = t.Key.substr(kClusterTagPrefix.size());
          matched = true;
        }
      } else if (t.Key == e.key) {
        transformed[std::string(e.name)] = t.Value;
        matched = true;
        break;
      }
    }
    if (!matched) transformed[t.Key] = t.Value;
  }
  // Logged before the merge below, which moves the values out of transformed.
  logger_.Debug("Tags from ec2 client: %v and tags will be used transformedTags: %v",
                TagsText(*tags), transformed);
  std::unique_lock lock(mu_);
  // Merged rather than swapped in, so metadata paths cached earlier stay, among them the
  // "instance-id" fetched above.
  for (auto& [k, v] : transformed) metadatas_[k] = std::move(v);
  return Ok();
}

Result<std::string> EC2Client::Get(const Context& ctx, std::string_view key) {
  if (expr::IsCredentialMetadataKey(key)) {
    return Errorf("refusing to read the credential metadata path %q", key);
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = metadatas_.find(key); it != metadatas_.end()) return it->second;
  }
  if (IsTableTag(key)) {
    std::shared_ptr<OnceSuccess> once;
    {
      // Copied under the lock so that Stop can install a new once object while this call still
      // uses the old one.
      std::shared_lock lock(mu_);
      once = populate_tags_once_;
    }
    std::optional<Error> failed;
    // Runs with mu_ released, as LoadTags takes it exclusively. The error is carried out through
    // failed, so the caller sees why the load failed rather than the "failed to find tag" text.
    once->Do([&]() -> Result<void> {
      auto loaded = LoadTags(ctx);
      if (!loaded) failed = loaded.error();
      return loaded;
    });
    if (failed) return *failed;
    std::shared_lock lock(mu_);
    if (auto it = metadatas_.find(key); it != metadatas_.end()) return it->second;
    return Errorf("failed to find tag %s", key);
  }
  return Fetch(ctx, std::string(key));
}

void EC2Client::Stop() {
  std::unique_lock lock(mu_);
  metadatas_.clear();
  // Renewed together with clearing the map: a once object that had already succeeded would keep
  // the tags from being loaded again.
  populate_tags_once_ = std::make_shared<OnceSuccess>();
}

Result<std::shared_ptr<EC2Client>> NewEC2Client(runtime::Logger& logger, EC2Settings settings) {
  stores::aws::ec2metadata::Options options;
  options.endpoint = settings.metadata_endpoint;
  options.clock = settings.session.clock;
  options.getenv = settings.session.getenv;
  auto metadata = stores::aws::ec2metadata::Client::New(options);
  if (!metadata) return Errorf("failed to create ec2 metadata client: %v", metadata.error());
  // Read before the EC2 client is made, because that client is bound to a region. The background
  // context means no caller's deadline applies to this request.
  auto region = (*metadata)->GetMetadata(Background(), "placement/region");
  if (!region) return Errorf("failed to get region for ec2 tags: %v", region.error());
  stores::aws::SessionConfig session = settings.session;
  if (!settings.ec2_endpoint.empty()) session.service_endpoints["ec2"] = settings.ec2_endpoint;
  auto ec2 = stores::aws::ec2::Client::New(*region, {stores::aws::ec2::WithSessionConfig(session)});
  if (!ec2) return Errorf("failed to create ec2 client: %v", ec2.error());
  return std::make_shared<EC2Client>(std::move(*metadata), std::make_shared<EC2Tags>(*ec2), logger);
}

}  // namespace fq::platform::cloud
