// The defaults that several node types share (KeyDefault, registry.h): the TLS section, the
// output buffer, the archive outputs' keys and the anomaly settings a metric node takes from the
// document's settings.
#pragma once

#include <string>
#include <vector>

#include "fq/base/duration.h"
#include "fq/graph/registry.h"

namespace fq::graph {

// A duration as a document writes it: "90s", "5m", "3h".
std::string DurationValue(Duration d);
// A size as a document writes it: "16MiB", "10KiB", "10000B".
std::string SizeValue(int64_t bytes);

// The `tls` section's keys, where a node has the section.
std::vector<KeyDefault> TlsDefaults();
// An output's buffer keys (`buffer_ttl`, `buffer_max_bytesize`).
std::vector<KeyDefault> BufferDefaults();
// An archive output's keys: encoding, compression, flushing, path prefix.
std::vector<KeyDefault> ArchiveDefaults();
// The five anomaly keys of a metric node, `prefix` before each ("dimension_groups[]." for a
// group's): the document's settings, or for a group, the node's own.
std::vector<KeyDefault> AnomalyDefaults(const std::string& prefix = {});
// `features` of an output that takes every kind it can.
KeyDefault AllFeatures();
// `listen` of a listening input: an empty address binds 0.0.0.0.
KeyDefault ListenDefault();

}  // namespace fq::graph
