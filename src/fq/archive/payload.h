// The archived log record in the forms the archive files keep: as a Value (the writer
// contract's record), as the read view the path functions take, as one JSON document, and as
// one Parquet row.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/value.h"
#include "fq/codec/parquet/writer.h"
#include "fq/model/archive_payload.h"
#include "fq/archive/paths.h"
#include "fq/model/contracts.h"

namespace fq::codec {
class JsonWriter;
}  // namespace fq::codec

namespace fq::archive {

inline constexpr std::string_view kArchiveLogPayloadSchema = "ArchiveLogPayload";

// An ArchiveLogPayload carried by a Value; its %T is "types.ArchiveLogPayload".
class ArchiveLogPayloadObject final : public ValueObject {
 public:
  static constexpr std::string_view kTypeName = "types.ArchiveLogPayload";
  explicit ArchiveLogPayloadObject(model::ArchiveLogPayload p) : payload_(std::move(p)) {}
  const model::ArchiveLogPayload& payload() const { return payload_; }
  std::unique_ptr<ValueObject> Clone() const override {
    return std::make_unique<ArchiveLogPayloadObject>(payload_);
  }
  std::string_view TypeName() const override { return kTypeName; }
  int64_t SizeEstimate() const override { return static_cast<int64_t>(payload_.Raw.size()); }

 private:
  model::ArchiveLogPayload payload_;
};

Value MakeRecord(model::ArchiveLogPayload p);
// The payload a Value carries; nullptr for any other value.
const model::ArchiveLogPayload* AsPayload(const Value& v);

// The read view of a payload, without copying it (it must outlive the view).
class PayloadView final : public archive::ArchivePayload {
 public:
  explicit PayloadView(const model::ArchiveLogPayload& p) : p_(p) {}
  std::string GetDockerContainerName() const override { return p_.GetDockerContainerName(); }
  std::string GetDockerImageName() const override { return p_.GetDockerImageName(); }
  std::string GetECSCluster() const override { return p_.GetECSCluster(); }
  std::string GetECSContainerName() const override { return p_.GetECSContainerName(); }
  std::string GetECSTaskFamily() const override { return p_.GetECSTaskFamily(); }
  std::string GetECSTaskVersion() const override { return p_.GetECSTaskVersion(); }
  std::string GetHost() const override { return p_.GetHost(); }
  std::string GetK8sContainerImage() const override { return p_.GetK8sContainerImage(); }
  std::string GetK8sContainerName() const override { return p_.GetK8sContainerName(); }
  std::string GetK8sControllerKind() const override { return p_.GetK8sControllerKind(); }
  std::string GetK8sControllerLogicalName() const override {
    return p_.GetK8sControllerLogicalName();
  }
  std::string GetK8sNamespace() const override { return p_.GetK8sNamespace(); }
  std::string GetK8sPodName() const override { return p_.GetK8sPodName(); }
  std::map<std::string, std::string> GetLogFields() const override { return p_.GetLogFields(); }
  std::map<std::string, std::string> GetOtherTags() const override { return p_.GetOtherTags(); }
  std::string GetRaw() const override { return p_.GetRaw(); }
  std::string GetTag() const override { return p_.GetTag(); }
  int64_t GetTimestamp() const override { return p_.GetTimestamp(); }

 private:
  const model::ArchiveLogPayload& p_;
};

// The archive's JSON document of one record: keys in their fixed order, each left out when
// empty, the source tags at the top level, map keys sorted, "<", ">" and "&" escaped.
void WriteArchiveJson(codec::JsonWriter& w, const model::ArchiveLogPayload& p);
std::string ArchiveJson(const model::ArchiveLogPayload& p);

// Records as WriteArchiveJson writes them, one after another, for a writer of many records of
// few sources: the members that come from the record's source (all but the timestamp, the line
// and the three maps) are kept in their written form and written again as they are while the
// next record's are the same.
class ArchiveJsonLines {
 public:
  // Appends the record's document to `out`.
  void Append(std::string& out, const model::ArchiveLogPayload& p);

 private:
  void Learn(const model::ArchiveLogPayload& p);

  model::ArchiveLogPayload source_;  // the source members the parts were written from
  bool known_ = false;
  std::string head_, middle_, tail_;  // the members before the line, after it, at the end
};

// The 34 leaf columns of an archive Parquet file.
const codec::parquet::Schema& ArchiveParquetSchema();
// One row of that schema; the caller ends it (EndRow).
void WriteArchiveRow(codec::parquet::FileWriter& w, const model::ArchiveLogPayload& p);

}  // namespace fq::archive
