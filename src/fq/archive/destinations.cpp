/*
 * Turns the settings of each archive destination type into a running pusher. RegisterDestinations
 * ties type names to factories; a factory calls Decode, which reads the archiver section by hand
 * and the other settings through the descriptor from DescribeRecord, then maps the result to the
 * configuration of its own pusher. The S3-like types share one factory and differ only in what
 * S3ConfOf gives them. Errors are returned to the caller, with type and name added to those found
 * in the settings here.
 */
#include "fq/archive/destinations.h"

#include "fq/archive/archiver/config.h"
#include "fq/archive/azblob/pusher.h"
#include "fq/archive/local/pusher.h"
#include "fq/archive/s3/pusher.h"
#include "fq/archive/s3stream/pusher.h"
#include "fq/base/format.h"
#include "fq/codec/yaml.h"
#include "fq/model/noop.h"
#include "fq/runtime/env.h"
#include "fq/config/shared_records.h"

namespace fq::archive {
namespace {

// What a factory needs from its settings; archiver stays empty when the section is absent or null.
struct Decoded {
  DestinationSettings settings;
  std::optional<ArchiverSetup> archiver;
};

// The `archiver` section: a sender posts its archives to the archiver at `endpoint` with
// `token`; an archiver-mode agent serves the destination's upload endpoint on the run's
// archiver server instead.
Result<std::optional<ArchiverSetup>> ArchiverOf(std::string_view type, std::string_view name,
                                                const output::StreamerView& rt,
                                                const Value& section) {
  if (section.IsNull()) return std::nullopt;
  const ValueMap* m = section.AsMap();
  if (m == nullptr) return Errorf("%s destination %s: its archiver section is not a map", type, name);
  // The agent's mode picks the role: in "archiver" mode the section makes this agent the receiving
  // side, which needs a server to attach to; in other modes it is a sender and needs an endpoint.
  const bool serving = rt.agent_mode == "archiver";
  if (serving && rt.archiver_server == nullptr) {
    return Errorf("%s destination %s: its archiver section makes this agent the archiver, but "
                  "the run serves no archiver port",
                  type, name);
  }
  // A missing key and an explicit null both read as an empty string; another non-text value, such
  // as a map, is an error naming the key. Whether empty is acceptable is left to the code below.
  auto text = [&](std::string_view key) -> Result<std::string> {
    const Value* v = m->Find(key);
    if (v == nullptr || v->IsNull()) return std::string();
    if (auto t = v->AsText()) return std::string(*t);
    return Errorf("%s destination %s: archiver.%s is not text", type, name, key);
  };
  auto endpoint = text("endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto token = text("token");
  if (!token) return std::unexpected(token.error());
  // Only a sender needs the endpoint. An empty token is accepted in both roles.
  if (endpoint->empty() && !serving)
    return Errorf("%s destination %s: archiver.endpoint is empty", type, name);
  ArchiverSetup a;
  a.conf = std::make_shared<archiver::Configuration>();
  // Router is set only when serving.
  if (serving) a.conf->Router = rt.archiver_server;
  a.conf->Endpoint = std::move(*endpoint);
  a.conf->Token = std::move(*token);
  a.rt.logger = rt.logger;
  // Falls back to a do-nothing manager, so the pointer is set even when the run has none.
  a.rt.health_manager = rt.health_manager ? rt.health_manager
                                          : std::make_shared<model::NoOpHealthManagerImpl>();
  a.rt.event_manager = std::make_shared<model::NoOpEventMgr>();
  a.rt.tag = rt.tag;
  a.rt.host = rt.HostName();
  a.rt.clock = rt.clock;
  // Zero or less means "not configured" for both limits, and the setup then keeps its own
  // defaults.
  if (rt.archive_flush_interval > Duration::zero()) a.rt.flush_interval = rt.archive_flush_interval;
  if (rt.archive_max_byte_limit > 0) a.rt.max_byte_limit = rt.archive_max_byte_limit;
  // Kept as a plain pointer, so the run's variables have to outlive the setup; the fallback is the
  // process-wide set.
  a.vars = rt.vars ? rt.vars : &runtime::env::ProcessVars();
  return std::optional<ArchiverSetup>(std::move(a));
}

// Shared first step of the factories. Null settings are valid and give the defaults with no
// archiver, which leaves any complaint about missing values to the pusher.
Result<Decoded> Decode(std::string_view type, std::string_view name, const output::StreamerView& rt,
                       const Value& settings) {
  Decoded out{};
  if (settings.IsNull()) return out;
  if (const ValueMap* m = settings.AsMap()) {
    // The section needs the run's state to be checked, so it is read from the raw value rather
    // than through the descriptor.
    if (const Value* a = m->Find("archiver"); a != nullptr) {
      auto archiver = ArchiverOf(type, name, rt, *a);
      if (!archiver) return std::unexpected(archiver.error());
      out.archiver = std::move(*archiver);
    }
  }
  auto node = codec::ValueToNode(settings, /*json=*/true);
  if (!node) return std::unexpected(node.error());
  codec::DecodeContext ctx(codec::Format::kJson);
  // Problems are collected in ctx rather than returned, hence the check right after. Settings that
  // were partly filled by then are dropped with the error.
  codec::DescriptorOf<DestinationSettings>().Decode(*node, &out.settings, ctx);
  if (!ctx.ok()) {
    return Errorf("invalid settings of %s destination %s, err: %v", type, name, ctx.ToError());
  }
  return out;
}

// The path is the switch: without it there is no output buffer, and a TTL or size given alone is
// ignored. With a path, an unset TTL or size is passed on as zero.
std::optional<output::outputbuffer::Config> OutputBufferOf(const DestinationSettings& s) {
  if (s.BufferPath.empty()) return std::nullopt;
  return output::outputbuffer::Config{s.BufferPath, s.BufferTTL.value_or(Duration::zero()),
                                      s.BufferMaxByteSize ? s.BufferMaxByteSize->Bytes() : 0};
}

// Only connection options go here; region, endpoint and credentials travel in the configuration
// from S3ConfOf.
stores::aws::Settings SessionOf(const DestinationSettings& s) {
  stores::aws::Settings out;
  out.DisableSSL = s.DisableSSL;
  out.ForcePathStyle = s.S3ForcePathStyle;
  out.TLSConfig = s.TLS;
  return out;
}

// An empty string counts as unset, so writing an empty compression or encoding selects the default
// as well.
std::string OrDefault(const std::string& v, std::string_view d) {
  return v.empty() ? std::string(d) : v;
}

// Returns one factory per type name. The name is captured by value because the factory is kept in
// the registry after this call; it later selects the branch in S3ConfOf and appears in error
// messages.
output::DestinationFactory S3Compatible(std::string type) {
  return [type](const output::StreamerView& rt, const model::Features& features, std::string_view name,
                const Value& settings) -> Result<std::shared_ptr<model::StoppablePusher>> {
    auto d = Decode(type, name, rt, settings);
    if (!d) return std::unexpected(d.error());
    // Points into `d`, which lives until the end of the call. Moving the archiver out of `d` below
    // leaves the settings intact.
    const DestinationSettings* s = &d->settings;
    s3::PusherOptions options;
    options.output_buffer = OutputBufferOf(*s);
    options.archiver = std::move(d->archiver);
    auto p = s3::NewPusher(rt, features, std::string(name), rt.tag, S3ConfOf(type, *s),
                           SessionOf(*s), std::move(options));
    if (!p) return std::unexpected(p.error());
    return std::shared_ptr<model::StoppablePusher>(std::move(*p));
  };
}

Result<std::shared_ptr<model::StoppablePusher>> Blob(const output::StreamerView& rt,
                                                     const model::Features& features,
                                                     std::string_view name, const Value& settings) {
  auto d = Decode("blob", name, rt, settings);
  if (!d) return std::unexpected(d.error());
  const DestinationSettings* s = &d->settings;
  // Positional initialisation: the order must follow the fields of azblob::DestinationConf.
  // Several neighbours share a type, so swapping two of them would still compile.
  azblob::DestinationConf conf{s->AccountName,
                               s->AccountKey,
                               s->Container,
                               s->AutoCreateContainer,
                               OrDefault(s->Compression, "gzip"),
                               OrDefault(s->Encoding, "json"),
                               s->UseNativeCompression,
                               s->DisableMetadataIngestion};
  // The empty braces pass no client factory, which makes NewPusher use the real Blob client.
  auto p = azblob::NewPusher(rt, features, std::string(name), std::move(conf), {},
                             std::move(d->archiver));
  if (!p) return std::unexpected(p.error());
  return std::shared_ptr<model::StoppablePusher>(std::move(*p));
}

Result<std::shared_ptr<model::StoppablePusher>> Local(const output::StreamerView& rt,
                                                      const model::Features& features,
                                                      std::string_view name,
                                                      const Value& settings) {
  auto d = Decode("localstorage", name, rt, settings);
  if (!d) return std::unexpected(d.error());
  const DestinationSettings* s = &d->settings;
  local::PusherConf conf{.Compression = OrDefault(s->Compression, "gzip"),
                         .Encoding = OrDefault(s->Encoding, "json"),
                         .UseNativeCompression = s->UseNativeCompression,
                         .DisableMetadataIngestion = s->DisableMetadataIngestion};
  auto p = local::NewPusher(rt, features, std::string(name), rt.tag, s->MountedPath, conf,
                            std::move(d->archiver));
  if (!p) return std::unexpected(p.error());
  return std::shared_ptr<model::StoppablePusher>(std::move(*p));
}

Result<std::shared_ptr<model::StoppablePusher>> Stream(const output::StreamerView& rt,
                                                       const model::Features& features,
                                                       std::string_view name,
                                                       const Value& settings) {
  auto d = Decode("s3stream", name, rt, settings);
  if (!d) return std::unexpected(d.error());
  // Refused rather than ignored, so that a section without effect does not go unnoticed. The
  // section is decoded first, which means a malformed one reports its own error instead.
  if (d->archiver) return Errorf("s3stream destination %s: an archiver section has no use here", name);
  const DestinationSettings* s = &d->settings;
  s3stream::Settings st;
  st.conf = S3ConfOf("s3stream", *s);
  // Unset, zero and negative values leave the default of s3stream::Settings in place; the byte
  // size below follows the same rule.
  if (s->FlushInterval && *s->FlushInterval > Duration::zero()) st.flush_interval = *s->FlushInterval;
  if (s->FlushByteSize && s->FlushByteSize->Bytes() > 0) st.flush_byte_size = s->FlushByteSize->Bytes();
  st.custom_tags = s->CustomTags;
  auto p = s3stream::NewPusher(rt, features, std::string(name), std::move(st), SessionOf(*s));
  if (!p) return std::unexpected(p.error());
  return std::shared_ptr<model::StoppablePusher>(std::move(*p));
}

}  // namespace

// Maps setting names to members for Decode. The pointer argument is unnamed and never read: its
// type alone selects this overload.
const codec::Record<DestinationSettings>& DescribeRecord(const DestinationSettings*) {
  using S = DestinationSettings;
  // Built on first use and kept for the life of the process, so returning a reference is fine.
  // Credentials carry kSecret; a new field that holds one needs the mark too. A member left out of
  // this list is not filled by the descriptor.
  static const auto r =
      codec::Record<S>("ArchiveDestinationSettings")
          .Field("region", "Region", &S::Region)
          .Field("aws_key_id", "AWSKeyID", &S::AWSKeyID, codec::kSecret)
          .Field("aws_sec_key", "AWSSecretKey", &S::AWSSecretKey, codec::kSecret)
          .Field("role_arn", "RoleARN", &S::RoleARN)
          .Field("external_id", "ExternalID", &S::ExternalID)
          .Field("access_key", "AccessKey", &S::AccessKey, codec::kSecret)
          .Field("secret_key", "SecretKey", &S::SecretKey, codec::kSecret)
          .Field("hmac_access_key", "HMACAccessKey", &S::HMACAccessKey, codec::kSecret)
          .Field("hmac_secret", "HMACSecret", &S::HMACSecret, codec::kSecret)
          .Field("endpoint", "Endpoint", &S::Endpoint)
          .Field("bucket", "Bucket", &S::Bucket)
          .Field("disable_ssl", "DisableSSL", &S::DisableSSL)
          .Field("s3_force_path_style", "S3ForcePathStyle", &S::S3ForcePathStyle)
          .Field("tls", "TLS", &S::TLS)
          .Field("account_name", "AccountName", &S::AccountName, codec::kSecret)
          .Field("account_key", "AccountKey", &S::AccountKey, codec::kSecret)
          .Field("container", "Container", &S::Container)
          .Field("auto_create_container", "AutoCreateContainer", &S::AutoCreateContainer)
          .Field("mounted_path", "MountedPath", &S::MountedPath)
          .Field("compression", "Compression", &S::Compression)
          .Field("encoding", "Encoding", &S::Encoding)
          .Field("use_native_compression", "UseNativeCompression", &S::UseNativeCompression)
          .Field("disable_metadata_ingestion", "DisableMetadataIngestion",
                 &S::DisableMetadataIngestion)
          .Field("flush_interval", "FlushInterval", &S::FlushInterval)
          .Field("flush_bytesize", "FlushByteSize", &S::FlushByteSize)
          .Field("custom_tags", "CustomTags", &S::CustomTags)
          .Field("buffer_path", "BufferPath", &S::BufferPath)
          .Field("buffer_ttl", "BufferTTL", &S::BufferTTL)
          .Field("buffer_max_bytesize", "BufferMaxByteSize", &S::BufferMaxByteSize)
          .Done();
  return r;
}

// Builds the S3 configuration for a type name. The stores differ in which pair of keys they read:
// HMAC keys for "gcs", access_key and secret_key for the compatible stores, AWS keys for the rest.
// The chosen pair lands in AWSKeyID and AWSSecretKey, so code after this point need not know the
// provider.
model::S3DestinationConf S3ConfOf(std::string_view type, const DestinationSettings& s) {
  model::S3DestinationConf c;
  c.Bucket = s.Bucket;
  c.Compression = OrDefault(s.Compression, "gzip");
  c.Encoding = OrDefault(s.Encoding, "json");
  c.UseNativeCompression = s.UseNativeCompression;
  c.DisableMetadataIngestion = s.DisableMetadataIngestion;
  // Common to the compatible stores: the region is fixed by the type and a configured one is not
  // used, while the endpoint comes from the settings.
  auto compatible = [&](std::string_view provider, std::string_view region) {
    c.Cloud = std::string(provider);
    c.Region = std::string(region);
    c.AWSKeyID = s.AccessKey;
    c.AWSSecretKey = s.SecretKey;
    c.Endpoint = s.Endpoint;
  };
  // The endpoint is a constant here, so one given in the settings has no effect, and neither has a
  // region.
  if (type == "gcs") {
    c.Cloud = "gcp";
    c.Region = "auto";
    c.AWSKeyID = s.HMACAccessKey;
    c.AWSSecretKey = s.HMACSecret;
    c.Endpoint = std::string(config::kGCSEndpoint);
  } else if (type == "dos") {
    compatible("dos", "auto");
  } else if (type == "ibmos") {
    compatible("ibmos", "auto");
  } else if (type == "minio") {
    compatible("minio", "us-east-1");
  } else if (type == "zenko") {
    compatible("zenko", "auto");
  } else {
    // Taken by "s3" and "s3stream", and by a name that matches no branch above; a new compatible
    // type therefore needs its own branch. Only here are the role and external id passed on.
    c.Cloud = "aws";
    c.Region = s.Region;
    c.AWSKeyID = s.AWSKeyID;
    c.AWSSecretKey = s.AWSSecretKey;
    c.Endpoint = s.Endpoint;
    c.RoleARN = s.RoleARN;
    c.ExternalID = s.ExternalID;
  }
  return c;
}

// Stops at the first type the registry refuses and returns its error; types registered before it
// are not taken back.
Result<void> RegisterDestinations(output::WorkflowDestinationRegistry& types) {
  // A name added to this list also has to be known to S3ConfOf, or it is treated as plain AWS.
  for (const char* type : {"s3", "gcs", "dos", "ibmos", "minio", "zenko"}) {
    if (auto r = types.Register(type, S3Compatible(type)); !r) return r;
  }
  if (auto r = types.Register("blob", Blob); !r) return r;
  if (auto r = types.Register("localstorage", Local); !r) return r;
  return types.Register("s3stream", Stream);
}

}  // namespace fq::archive
