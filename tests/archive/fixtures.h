// What the archive tests share: a run of fakes as the archive module's view, a pusher that
// records what it receives, and sample records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fq/archive/runtime.h"
#include "fq/base/format.h"
#include "fq/codec/compress/stream.h"
#include "fq/codec/gzip.h"
#include "fq/model/archive_payload.h"
#include "fq/model/pusher.h"
#include "model/fake_run.h"
#include "support/observation_pusher.h"

namespace fq::archive::testing {

// Keeps a copy of every accepted batch; fails while told to.
using RecordingPusher = fq::test::ObservationPusher;

// A run of fakes and the archive view over it.
struct ArchiveRun {
  model::testing::FakeRun run;
  runtime::Vars vars;

  WriterView View(int64_t max_bytes = 0, Duration interval = Duration(0)) {
    run.settings.Tag = "prod";
    run.settings.ArchiveMaxByteLimit = max_bytes;
    run.settings.ArchiveFlushInterval = interval;
    return WriterView::From(run.Services(), vars, "host-1");
  }
};

// A record with every field set, the maps holding `entries` entries each.
inline model::ArchiveLogPayload FullRecord(int i, int entries = 2) {
  model::ArchiveLogPayload p;
  p.Timestamp = 1700000000000 + i;
  p.Tag = "prod";
  p.Host = "host-1";
  p.SourceType = "File";
  p.Source = Sprintf("/var/log/app-%d.log", i % 3);
  p.Raw = Sprintf("line %d <b> & more", i);
  p.Length = 100 + i;
  p.Level = "info";
  p.AgentBuildVersion = "v1.2.3";
  p.LogicalSource = "app";
  auto& t = p.CustomSourceTags;
  int n = 0;
  for (std::string* v :
       {&t.ECSCluster, &t.ECSContainerName, &t.ECSTaskFamily, &t.ECSTaskVersion, &t.K8sNamespace,
        &t.K8sControllerKind, &t.K8sControllerLogicalName, &t.K8sPodName, &t.K8sContainerName,
        &t.K8sContainerImage, &t.DockerContainerName, &t.DockerImageName, &t.FileGlobPath,
        &t.Target, &t.IntegrationName, &t.DataType}) {
    *v = Sprintf("t%d-%d", n++, i);
  }
  for (int k = 0; k < entries; ++k) {
    p.OtherTags[Sprintf("o%d", k)] = Sprintf("ov%d-%d", k, i);
    p.TagsMetadata[Sprintf("m%d", k)] = model::TagMetadata{Sprintf("kind%d", k)};
    p.LogFields[Sprintf("f%d", k)] = Sprintf("fv%d-%d", k, i);
  }
  p.FullSourceName = Sprintf("prod|log|host-1|File|app-%d", i % 3);
  p.OrgID = "org-1";
  return p;
}

inline std::string BytesOf(const model::Observations& b) {
  const auto& o = *b.Groups.at(0)->Observations.at(0);
  return std::string(o.Bytes.begin(), o.Bytes.end());
}
inline std::string MetadataOf(const model::Observations& b) {
  const auto& o = *b.Groups.at(0)->Observations.at(0);
  return std::string(o.Metadata.begin(), o.Metadata.end());
}

// An archive file's content without its outer compression.
inline std::string Inner(const std::string& file, const std::string& compression) {
  if (compression == "gzip") {
    auto r = codec::GzipReader::Open(file);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ReadAll(1 << 26).value_or("") : "";
  }
  if (compression == "zstd") return codec::compress::ZstdDecompress(file, 1 << 26).value_or("?");
  if (compression == "snappy") {
    return file.empty() ? "" : codec::compress::SnappyFramedDecompress(file, 1 << 26).value_or("?");
  }
  return file;
}

}  // namespace fq::archive::testing
