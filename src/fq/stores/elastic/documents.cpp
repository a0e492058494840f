#include "fq/stores/elastic/documents.h"

#include "fq/codec/json.h"
#include "fq/codec/record.h"

namespace fq::stores::elastic {
namespace {

constexpr std::string_view kCreateAction = "{\"create\":{}}\n";

// Ends a document line, or takes back what was appended from `start` when it did not encode.
bool Finish(std::string& out, size_t start, const std::optional<Error>& failed,
            std::optional<Error>* error) {
  if (failed) {
    if (error != nullptr) *error = *failed;
    out.resize(start);
    return false;
  }
  out.push_back('\n');
  return true;
}

template <class T>
bool AppendRecord(std::string& out, const T& doc, std::optional<Error>* error) {
  const size_t start = out.size();
  out.append(kCreateAction);
  std::optional<Error> failed;
  {
    codec::JsonWriter w(out);
    codec::DescriptorOf<T>().WriteJson(w, &doc);
    if (!w.ok()) failed = *w.error();
  }
  return Finish(out, start, failed, error);
}

template <class T>
std::string JsonText(const T& doc) {
  auto text = codec::EncodeJson(doc);
  return text ? std::move(*text) : std::string();
}

class ValueCustomEntry final : public CustomEntry {
 public:
  explicit ValueCustomEntry(fq::Value v) : v_(std::move(v)) {}
  void WriteJson(codec::JsonWriter& w) const override { w.Write(v_); }

 private:
  fq::Value v_;
};

class LogCustomEntry final : public CustomEntry {
 public:
  explicit LogCustomEntry(Log doc) : doc_(std::move(doc)) {}
  void WriteJson(codec::JsonWriter& w) const override {
    codec::DescriptorOf<Log>().WriteJson(w, &doc_);
  }

 private:
  Log doc_;
};

}  // namespace

const codec::Record<Log>& DescribeRecord(const Log*) {
  using L = Log;
  static const auto r = codec::Record<L>("Log")
                            .Field("timestamp", "Timestamp", &L::Timestamp)
                            .Field("ip", "IP", &L::IP)
                            .Field("org_id", "OrgID", &L::OrgID)
                            .Field("conf_id", "ConfID", &L::ConfID)
                            .Field("tag", "Tag", &L::Tag)
                            .Field("host", "Host", &L::Host)
                            .Field("src_type", "SourceType", &L::SourceType)
                            .Field("src_name", "SourceName", &L::SourceName)
                            .Field("type", "Type", &L::Type)
                            .Field("name", "Name", &L::Name)
                            .Field("msg", "Message", &L::Message)
                            .Field("value", "Value", &L::Value)
                            .Field("score", "Score", &L::Score)
                            .Field("fqac_id", "FqacID", &L::FqacID)
                            .Field("fqac_path", "FqacPath", &L::FqacPath)
                            .Field("stat_type", "StatType", &L::StatType)
                            .Field("custom_labels_flattened", "CustomLabels", &L::CustomLabels)
                            .Field("sub_type", "SubType", &L::SubType)
                            .Field("title", "Title", &L::Title)
                            .Field("properties", "Properties", &L::Properties)
                            .Field("logical_source", "LogicalSource", &L::LogicalSource)
                            .Inline("CustomSourceTags", &L::CustomSourceTags)
                            .Field("timestamp_end", "TimestampEnd", &L::TimestampEnd)
                            .Field("alert_def_id", "AlertDefID", &L::AlertDefID)
                            .Field("alert_def_name", "AlertDefName", &L::AlertDefName)
                            .Field("group_id", "GroupID", &L::GroupID)
                            .Field("merge_level", "MergeLevel", &L::MergeLevel)
                            .Field("event_id", "EventID", &L::EventID)
                            .Field("baseline_value", "BaselineValue", &L::BaselineValue)
                            .Field("threshold_description", "ThresholdDescription", &L::ThresholdDescription)
                            .Field("threshold_type", "ThresholdType", &L::ThresholdType)
                            .Field("capture_flush_mode", "CaptureFlushMode", &L::CaptureFlushMode)
                            .Field("capture_bytesize", "CaptureBytesize", &L::CaptureBytesize)
                            .Field("capture_size", "CaptureSize", &L::CaptureSize)
                            .Field("capture_duration", "CaptureDuration", &L::CaptureDuration)
                            .Field("environment", "Environment", &L::Environment)
                            .Field("app", "App", &L::App)
                            .Field("region", "Region", &L::Region)
                            .Done();
  return r;
}

const codec::Record<Metric>& DescribeRecord(const Metric*) {
  using M = Metric;
  static const auto r = codec::Record<M>("Metric")
                            .Field("timestamp", "Timestamp", &M::Timestamp)
                            .Field("org_id", "OrgID", &M::OrgID)
                            .Field("conf_id", "ConfID", &M::ConfID)
                            .Field("tag", "Tag", &M::Tag)
                            .Field("host", "Host", &M::Host)
                            .Field("src_type", "SourceType", &M::SourceType)
                            .Field("src_name", "SourceName", &M::SourceName)
                            .Field("parent_src_type", "ParentSourceType", &M::ParentSourceType)
                            .Field("parent_src_name", "ParentSourceName", &M::ParentSourceName)
                            .Field("value", "Value", &M::Value)
                            .Field("stat_type", "StatType", &M::StatType)
                            .Field("metric_name", "MetricName", &M::MetricName)
                            .Field("reason", "Reason", &M::Reason)
                            .Field("build_version", "BuildVersion", &M::BuildVersion)
                            .Field("env_id", "EnvID", &M::EnvID)
                            .Field("properties", "Properties", &M::Properties)
                            .Field("logical_source", "LogicalSource", &M::LogicalSource)
                            .Inline("CustomSourceTags", &M::CustomSourceTags)
                            .Field("custom_labels_flattened", "CustomLabels", &M::CustomLabels)
                            .Field("environment", "Environment", &M::Environment)
                            .Field("app", "App", &M::App)
                            .Field("region", "Region", &M::Region)
                            .Done();
  return r;
}

const codec::Record<LogUpdateDocument>& DescribeRecord(const LogUpdateDocument*) {
  static const auto r = codec::Record<LogUpdateDocument>("LogUpdateDocument")
                            .Field("score", "Score", &LogUpdateDocument::Score)
                            .Field("timestamp_end", "TimestampEnd", &LogUpdateDocument::TimestampEnd)
                            .Done();
  return r;
}

const codec::Record<LogUpdate>& DescribeRecord(const LogUpdate*) {
  static const auto r = codec::Record<LogUpdate>("LogUpdate")
                            .Field("doc", "Doc", &LogUpdate::Doc, codec::kAlwaysWrite)
                            .Done();
  return r;
}

std::string Log::String() const { return JsonText(*this); }

int64_t Log::ByteSize() const {
  const auto& t = CustomSourceTags;
  size_t n = 784;
  for (const std::string* s :
       {&IP, &OrgID, &ConfID, &Tag, &Host, &SourceType, &SourceName, &Type, &Name, &Message,
        &FqacID, &FqacPath, &StatType, &SubType, &Title, &Properties, &LogicalSource,
        &t.ECSCluster, &t.ECSContainerName, &t.ECSTaskFamily, &t.ECSTaskVersion, &t.K8sNamespace,
        &t.K8sControllerKind, &t.K8sControllerLogicalName, &t.K8sPodName, &t.K8sContainerName,
        &t.K8sContainerImage, &t.DockerContainerName}) {
    n += s->size();
  }
  return static_cast<int64_t>(n);
}

model::FindingRecord Log::ToFindingRecord() const {
  model::FindingRecord f;
  f.Type = "finding";
  f.FindingID = Name;
  f.SubType = SubType;
  f.Timestamp = Timestamp;
  f.TimestampEnd = TimestampEnd;
  f.OrgID = OrgID;
  f.Tag = Tag;
  f.Host = Host;
  f.SourceType = SourceType;
  f.SourceName = SourceName;
  f.LogicalSource = LogicalSource;
  f.CustomSourceTags = CustomSourceTags;
  f.Message = Message;
  f.Title = Title;
  f.Score = Score;
  f.AlertDefID = AlertDefID;
  f.AlertDefName = AlertDefName;
  f.GroupID = GroupID;
  f.MergeLevel = MergeLevel;
  return f;
}

void Log::GoFormat(std::string& out, const FormatSpec&) const { out += String(); }
void Metric::GoFormat(std::string& out, const FormatSpec&) const { out += JsonText(*this); }

void LogMetadata::GoFormat(std::string& out, const FormatSpec& spec) const {
  out += spec.plus ? Sprintf("{logID:%s index:%s}", LogID, Index) : Sprintf("{%s %s}", LogID, Index);
}

void BulkResponseItem::GoFormat(std::string& out, const FormatSpec& spec) const {
  if (spec.plus) {
    out += Sprintf(
        "{Index:%s DocumentID:%s Version:%d Result:%s Status:%d SeqNo:%d PrimTerm:%d "
        "Shards:{Total:%d Successful:%d Failed:%d} Error:{Type:%s Reason:%s Cause:{Type:%s Reason:%s}}}",
        Index, DocumentID, Version, Result, Status, SeqNo, PrimTerm, Shards.Total,
        Shards.Successful, Shards.Failed, Error.Type, Error.Reason, Error.Cause.Type,
        Error.Cause.Reason);
  } else {
    out += Sprintf("{%s %s %d %s %d %d %d {%d %d %d} {%s %s {%s %s}}}", Index, DocumentID, Version,
                   Result, Status, SeqNo, PrimTerm, Shards.Total, Shards.Successful, Shards.Failed,
                   Error.Type, Error.Reason, Error.Cause.Type, Error.Cause.Reason);
  }
}

void BulkIndexerStats::GoFormat(std::string& out, const FormatSpec& spec) const {
  if (spec.plus) {
    out += Sprintf(
        "{NumAdded:%d NumFlushed:%d NumFailed:%d NumIndexed:%d NumCreated:%d NumUpdated:%d "
        "NumDeleted:%d NumRequests:%d}",
        NumAdded, NumFlushed, NumFailed, NumIndexed, NumCreated, NumUpdated, NumDeleted, NumRequests);
  } else {
    out += Sprintf("{%d %d %d %d %d %d %d %d}", NumAdded, NumFlushed, NumFailed, NumIndexed,
                   NumCreated, NumUpdated, NumDeleted, NumRequests);
  }
}

CustomEntryRef ValueEntry(fq::Value v) { return std::make_shared<ValueCustomEntry>(std::move(v)); }
CustomEntryRef LogEntry(Log doc) { return std::make_shared<LogCustomEntry>(std::move(doc)); }

bool AppendCreate(std::string& out, const Log& doc, std::optional<Error>* error) {
  return AppendRecord(out, doc, error);
}
bool AppendCreate(std::string& out, const Metric& doc, std::optional<Error>* error) {
  return AppendRecord(out, doc, error);
}
bool AppendCreate(std::string& out, const model::HealthEntry& doc, std::optional<Error>* error) {
  return AppendRecord(out, doc, error);
}
bool AppendCreate(std::string& out, const CustomEntry& doc, std::optional<Error>* error) {
  const size_t start = out.size();
  out.append(kCreateAction);
  std::optional<Error> failed;
  {
    codec::JsonWriter w(out);
    doc.WriteJson(w);
    if (!w.ok()) failed = *w.error();
  }
  return Finish(out, start, failed, error);
}

}  // namespace fq::stores::elastic
