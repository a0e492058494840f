/*
 * Builds the configuration forms of the archive outputs, one function per node type, by chaining
 * rows and shared blocks onto an Output builder and closing it with Done. The forms share the
 * encoding, compression, path prefix, buffer and flush parts, so they differ mainly in how a store
 * is addressed and authenticated. The numbers passed to the blocks are order positions and have to
 * be moved together when a row is inserted.
 */
#include "fq/graph/outputs/archive/forms.h"

#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::outputs::archive_forms {
namespace {

using nodespec::Component;
using nodespec::forms::ArchiveFlushBlock;
using nodespec::forms::BufferBlock;
using nodespec::forms::CompressionRow;
using nodespec::forms::EncodingRow;
using nodespec::forms::GetStreamFeatures;
using nodespec::forms::GetTLSConfigTemplate;
using nodespec::forms::kHidden;
using nodespec::forms::kNativeCompression;
using nodespec::forms::kRequired;
using nodespec::forms::Output;
using nodespec::forms::PathPrefixBlock;
using nodespec::forms::Plain;
using nodespec::forms::Static;

// The S3-style archive stores: endpoint, bucket and keys, then the archive fields.
Component ObjectStore(std::string title, std::string_view type, std::string endpoint_example,
                      std::string bucket_example, bool ssl_fields) {
  // The builder is kept in a variable because the rest of the chain depends on ssl_fields. Plain
  // takes the marks third and the example fourth, whereas Static takes the example third and the
  // marks fourth.
  auto b = Output(std::move(title), type);
  b.Field(Plain("endpoint", "text", kRequired, std::move(endpoint_example)))
      .Field(Plain("bucket", "text", kRequired, std::move(bucket_example)))
      .Field(Plain("access_key", "password", kRequired))
      .Field(Plain("secret_key", "password", kRequired))
      .Field(EncodingRow())
      .Field(CompressionRow())
      .Field(kNativeCompression)
      .Add(PathPrefixBlock(9));
  // The two extra rows take positions 11 and 12, so the blocks after them start two later than in
  // the other branch: TLS at 13 instead of 11, buffer at 22 instead of 20, flush at 25 instead of
  // 23. The steps of 9 and 3 between these blocks stay the same.
  if (ssl_fields) {
    b.Field({.name = "disable_ssl",
             .type = "bool",
             .help = "Talks to the store without TLS.",
             .order = 11})
        .Field({.name = "s3_force_path_style",
                .type = "bool",
                .help = "Puts the bucket in the path instead of the host name.",
                .order = 12})
        .Add(GetTLSConfigTemplate(13))
        .Add(BufferBlock(22))
        .Add(ArchiveFlushBlock(25));
  } else {
    b.Add(GetTLSConfigTemplate(11)).Add(BufferBlock(20)).Add(ArchiveFlushBlock(23));
  }
  return b.Done();
}

}  // namespace

// Only bucket and region are marked required. The key pair, the role and the external id are
// optional rows, and "endpoint" is in the form but marked hidden.
Component S3() {
  return Output("S3 Output", "s3_output")
      .Field(Plain("bucket", "text", kRequired, "my-s3-bucket-name"))
      .Field(Plain("region", "text", kRequired, "us-west-2"))
      .Field(Static("aws_key_id", "password", ""))
      .Field(Static("aws_sec_key", "password", ""))
      .Field(Static("role_arn", "text", "arn:aws:iam::<ACCOUNT_ID>:role/<ROLE_NAME>"))
      .Field(Static("external_id", "text", "external id"))
      .Field(CompressionRow())
      .Field(EncodingRow())
      .Field(kNativeCompression)
      .Field(Plain("disable_metadata_ingestion", "bool"))
      .Field(Plain("endpoint", "text", kHidden))
      .Add(PathPrefixBlock(13))
      .Add(GetTLSConfigTemplate(14))
      .Add(BufferBlock(23))
      .Add(ArchiveFlushBlock(26))
      .Add(GetStreamFeatures("s3stream"))
      .Done();
}

// Authenticates with an HMAC key pair, and both halves are required, unlike the optional key pair
// of the S3 form.
Component GCS() {
  return Output("GCS Output", "gcs_output")
      .Field(Plain("bucket", "text", kRequired, "my-s3-bucket-name"))
      .Field(Static("hmac_access_key", "password", "", kRequired))
      .Field(Static("hmac_secret", "password", "", kRequired))
      .Field(EncodingRow())
      .Field(CompressionRow())
      .Field(kNativeCompression)
      .Add(PathPrefixBlock(9))
      .Add(GetTLSConfigTemplate(13))
      .Add(BufferBlock(22))
      .Add(ArchiveFlushBlock(25))
      .Done();
}

// Addresses a container through an account name and key instead of a bucket. The container row is
// required even though auto_create_container is offered.
Component Blob() {
  return Output("Azure Blob Output", "blob_output")
      .Field(Static("account_name", "text", "account name", kRequired))
      .Field(Static("account_key", "password", "account key", kRequired))
      .Field(Plain("container", "text", kRequired))
      .Field(Static("auto_create_container", "bool", ""))
      .Field(EncodingRow())
      .Field(CompressionRow())
      .Field(kNativeCompression)
      .Add(PathPrefixBlock(9))
      .Add(GetTLSConfigTemplate(11))
      .Add(BufferBlock(20))
      .Add(ArchiveFlushBlock(23))
      .Done();
}

// Writes to a mounted directory, so the form has no credentials and no TLS block; the buffer block
// follows the path prefix directly, at 8.
Component LocalStorage() {
  return Output("Local Storage Output", "localstorage_output")
      .Field(Plain("mounted_path", "text", 0, "absolute path to a mounted/local directory"))
      .Field(EncodingRow())
      .Field(CompressionRow())
      .Field(kNativeCompression)
      .Add(PathPrefixBlock(7))
      .Add(BufferBlock(8))
      .Add(ArchiveFlushBlock(11))
      .Done();
}

Component DigitalOceanSpaces() {
  // Repeats the rows of ObjectStore and its 11, 20 and 23 positions, then adds the hidden
  // send_as_json row at 26. A change to the shared rows of ObjectStore therefore has to be made
  // here as well.
  auto b = Output("DigitalOcean Spaces Output", "digitalocean_spaces_output");
  b.Field(Plain("endpoint", "text", kRequired, "https://region.spaces.example.com"))
      .Field(Plain("bucket", "text", kRequired, "my-digitalocean-spaces-bucket-name"))
      .Field(Plain("access_key", "password", kRequired))
      .Field(Plain("secret_key", "password", kRequired))
      .Field(EncodingRow())
      .Field(CompressionRow())
      .Field(kNativeCompression)
      .Add(PathPrefixBlock(9))
      .Field({.name = "send_as_json",
              .type = "bool",
              .marks = kHidden,
              .help = "Sends the records as JSON lines.",
              .order = 26})
      .Add(GetTLSConfigTemplate(11))
      .Add(BufferBlock(20))
      .Add(ArchiveFlushBlock(23));
  return b.Done();
}

// Passes no examples and leaves out the TLS switch and path-style rows.
Component IBMObjectStorage() {
  return ObjectStore("IBM Object Storage Output", "ibm_object_storage_output", "", "", false);
}
Component Minio() {
  return ObjectStore("Minio Output", "minio_output", "http://localhost:9000", "", true);
}
Component Zenko() {
  return ObjectStore("Zenko Output", "zenko_output", "http://localhost:8000", "", true);
}

}  // namespace fq::graph::outputs::archive_forms
