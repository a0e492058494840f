/*
 * Defines the archive output node types and turns a configured node into a running pusher. For
 * each type ArchiveOutputNodeType registers ParseArchiveOutput, which reads the node into
 * ArchiveOutputSettings, and MakeArchiveOutput, which builds the destination from those settings
 * and wraps it in a pusher. MakeDestination chooses among a local, an Azure Blob and an S3
 * destination by the type string. The same registration attaches the form, the defaults and the
 * configuration checks, so the type names and key tables here have to agree with the forms.
 */
#include "fq/graph/outputs/archive/node_types.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "fq/archive/graph/destination.h"
#include "fq/base/format.h"
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/outputs/archive/forms.h"
#include "fq/graph/outputs/create.h"
#include "fq/graph/outputs/pusher.h"

namespace fq::graph::outputs {
namespace {

namespace ag = fq::archive::graph;

// What an archive output's create takes of the run.
struct ArchiveOutputView {
  output::DestinationView destination;
  std::string agent_mode;

  // Picks out of the run's services the two things the create step needs, so MakeArchiveOutput
  // depends on this small view and not on FlowServices.
  static ArchiveOutputView From(const FlowServices& rt) {
    return {DestinationViewOf(rt), rt.agent_mode};
  }
};

// What the parse step hands to the create step. The whole node is kept, because MakeDestination
// still reads its store fields and credentials.
struct ArchiveOutputSettings {
  config::v3::Node node;
  // Unset when the node names no buffer path, which is different from a buffer with zero limits.
  std::optional<output::outputbuffer::Config> output_buffer;
  stores::aws::Settings s3_session;  // the S3-compatible types'
};

// Treats an unset text and an explicitly empty one alike: an empty compression becomes "gzip",
// while any other text is returned unchanged, without a check that it is a known name.
std::string OrDefault(const std::string& v, std::string_view d) {
  return v.empty() ? std::string(d) : v;
}

// Reads the node without opening any store, so its errors are purely about configuration.
Result<ArchiveOutputSettings> ParseArchiveOutput(const config::v3::Node& node) {
  const model::FeaturesOption v3[] = {model::WithConfigVersion("v3")};
  // The parsed features are dropped; the call only rejects a node whose list is invalid under v3.
  // MakeArchiveOutput builds the feature set that the destination really gets.
  if (auto f = model::NewFeaturesV3(node.Output.Features, v3); !f) return f.error();
  ArchiveOutputSettings s;
  s.node = node;
  const auto& o = node.Output;
  // The path alone switches the buffer on. With a path but no TTL or size the limits are zero;
  // with a TTL or size but no path both are ignored.
  if (!o.BufferPath.empty()) {
    s.output_buffer =
        output::outputbuffer::Config{o.BufferPath, o.BufferTTL.value_or(Duration::zero()),
                                     o.BufferMaxByteSize ? o.BufferMaxByteSize->Bytes() : 0};
  }
  // The blob and local types use no S3 session, so any S3 session settings on such a node are
  // neither read nor able to fail it. The other types all end in the S3 branch of MakeDestination,
  // which needs them.
  if (node.Type != "blob_output" && node.Type != "localstorage_output") {
    auto session = config::v3::OutputS3SessionSettings(node);
    if (!session) return session.error();
    s.s3_session.DisableSSL = session->DisableSSL;
    s.s3_session.ForcePathStyle = session->ForcePathStyle;
    s.s3_session.TLSConfig = session->TLSConfig;
  }
  return s;
}

// Returns the three concrete destination types as one base pointer. A failure carries the node's
// name, so that several archive outputs in one configuration can be told apart.
Result<std::shared_ptr<output::StreamingDestination>> MakeDestination(
    const ArchiveOutputView& view, const model::Features& features,
    const ArchiveOutputSettings& s) {
  const auto& node = s.node;
  const auto& o = node.Output;
  // These four values are settled once, ahead of the branches, so every store type gets the same
  // fallbacks: gzip, json, and false for both switches.
  const std::string compression = OrDefault(o.Compression, "gzip");
  const std::string encoding = OrDefault(o.Encoding, "json");
  const bool native = o.UseNativeCompression.value_or(false);
  const bool no_metadata = o.DisableMetadataIngestion.value_or(false);
  if (node.Type == "localstorage_output") {
    auto d = ag::NewLocalDestination(view.destination, features, node.Name, o.MountedPath,
                                     {compression, encoding, native, no_metadata}, s.output_buffer);
    if (!d) {
      return Errorf("failed to create localstorage push strategy for: %s, err: %v", node.Name,
                    d.error());
    }
    return std::shared_ptr<output::StreamingDestination>(std::move(*d));
  }
  if (node.Type == "blob_output") {
    // The values are matched by position. Compression and encoding are both strings and the last
    // two are both flags, so a swapped pair would still compile.
    fq::archive::azblob::DestinationConf conf{
        o.AccountName, o.AccountKey, o.Container, o.AutoCreateContainer,
        compression,   encoding,     native,      no_metadata};
    auto d = ag::NewAzBlobDestination(view.destination, features, node.Name, std::move(conf),
                                      s.output_buffer);
    if (!d) {
      return Errorf("failed to create azblob push strategy for: %s, err: %v", node.Name, d.error());
    }
    return std::shared_ptr<output::StreamingDestination>(std::move(*d));
  }
  // Everything that is neither local nor blob comes here, including GCS and the S3-compatible
  // stores. A new type name therefore gets an S3 destination unless it has a branch above.
  const config::v3::ArchiveAccessCredentials creds =
      config::v3::OutputArchiveAccessCredentials(node);
  model::S3DestinationConf conf;
  // The provider also names the store in the error text below, so one message serves all the types
  // of this branch.
  conf.Cloud = creds.Provider;
  conf.AWSKeyID = creds.AccessKey;
  conf.AWSSecretKey = creds.SecretKey;
  conf.Region = creds.Region;
  conf.Endpoint = creds.Endpoint;
  conf.RoleARN = creds.RoleARN;
  conf.ExternalID = creds.ExternalID;
  conf.Bucket = o.Bucket;
  conf.Compression = compression;
  conf.Encoding = encoding;
  conf.UseNativeCompression = native;
  conf.DisableMetadataIngestion = no_metadata;
  auto d = ag::NewS3Destination(view.destination, features, node.Name, conf, s.s3_session,
                                s.output_buffer);
  if (!d) {
    return Errorf("failed to create %s push strategy for: %s, err: %v", conf.Cloud, node.Name,
                  d.error());
  }
  return std::shared_ptr<output::StreamingDestination>(std::move(*d));
}

// Stops at the first failing step and returns its error; the pusher is made last, since it takes
// ownership of the destination.
Result<PusherAndArchive> MakeArchiveOutput(const ArchiveOutputView& view,
                                           const ArchiveOutputSettings& s) {
  // The node's own features must parse in the run's mode; the destination takes archives only.
  if (auto f = NodeFeatures(view.agent_mode, s.node); !f) return f.error();
  // The destination gets a fixed "archive" feature set, whatever data sets the node itself lists.
  const model::FeaturesOption mode[] = {model::WithAgentMode(view.agent_mode)};
  auto features = model::NewFeatures("archive", mode);
  if (!features) return features.error();
  auto destination = MakeDestination(view, *features, s);
  if (!destination) return destination.error();
  auto pusher = NewPusher(view.destination, std::move(*destination));
  if (!pusher) {
    return Errorf("failed to create pusher for: %s, err: %v", s.node.Name, pusher.error());
  }
  return PusherAndArchive{.pusher = *pusher, .archive_def = true};
}

using config::v3::Output;
using config::v3::rules::RequiredKey;

// An archive output type, with the keys it requires besides what every archive output checks.
template <size_t N>
NodeType ArchiveOutputNodeType(std::string type, nodespec::Component (*form)(),
                               const RequiredKey (&required)[N]) {
  // The check below captures this span, which points at the caller's array and does not own it.
  // Pass only arrays that live as long as the program, as the namespace-scope tables here do; a
  // local array would leave the check with a dangling span.
  std::span<const RequiredKey> keys(required);
  return MakeNodeType(std::move(type), Kind::kDestination, ParseArchiveOutput, MakeArchiveOutput)
      .Listed({.subcategories = {"archive"},
               .in = {"log"},
               .release = "beta",
               .internal_in = {"archive"}})
      .WithForm(form)
      .Defaulted(ArchiveDefaults())
      .Defaulted(TlsDefaults())
      .Defaulted(BufferDefaults())
      .Checked([keys](const config::v3::Node& n, config::v3::ValidationError& r,
                      const config::v3::FQSetting&) {
        // Both checks run and write to the same report, so a user sees the general archive
        // problems and the missing keys together.
        config::v3::rules::ValidateArchiveOutputNode(n, r);
        config::v3::rules::ValidateRequired(n, r, keys);
      });
}

// The S3-compatible stores' keys.
constexpr RequiredKey kObjectStoreKeys[] = {{"bucket", &Output::Bucket},
                                            {"endpoint", &Output::Endpoint},
                                            {"access_key", &Output::AccessKey},
                                            {"secret_key", &Output::SecretKey}};
// No credentials are demanded here, in line with the S3 form, where the key pair and the role are
// optional.
constexpr RequiredKey kS3Keys[] = {{"bucket", &Output::Bucket}, {"region", &Output::Region}};
constexpr RequiredKey kGCSKeys[] = {{"bucket", &Output::Bucket},
                                    {"hmac_access_key", &Output::HMACAccessKey},
                                    {"hmac_secret", &Output::HMACSecret}};
constexpr RequiredKey kBlobKeys[] = {{"account_name", &Output::AccountName},
                                     {"account_key", &Output::AccountKey},
                                     {"container", &Output::Container}};
constexpr RequiredKey kLocalStorageKeys[] = {{"mounted_path", &Output::MountedPath}};

}  // namespace

// A type name has to be spelled exactly as in ParseArchiveOutput and MakeDestination, which
// compare it as text; a mistyped "blob_output" would quietly take the S3 path.
std::vector<NodeType> ArchiveOutputNodeTypes() {
  std::vector<NodeType> out;
  out.push_back(ArchiveOutputNodeType("s3_output", archive_forms::S3, kS3Keys));
  out.push_back(ArchiveOutputNodeType("gcs_output", archive_forms::GCS, kGCSKeys));
  out.push_back(ArchiveOutputNodeType("blob_output", archive_forms::Blob, kBlobKeys));
  out.push_back(
      ArchiveOutputNodeType("localstorage_output", archive_forms::LocalStorage, kLocalStorageKeys));
  // The four S3-compatible stores share one key table, so a key added to it becomes required for
  // all of them.
  out.push_back(ArchiveOutputNodeType("minio_output", archive_forms::Minio, kObjectStoreKeys));
  out.push_back(ArchiveOutputNodeType("digitalocean_spaces_output",
                                      archive_forms::DigitalOceanSpaces, kObjectStoreKeys));
  out.push_back(ArchiveOutputNodeType("ibm_object_storage_output", archive_forms::IBMObjectStorage,
                                      kObjectStoreKeys));
  out.push_back(ArchiveOutputNodeType("zenko_output", archive_forms::Zenko, kObjectStoreKeys));
  return out;
}

}  // namespace fq::graph::outputs
