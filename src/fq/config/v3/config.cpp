/*
 * Defines how a v3 document, a graph of nodes and links plus settings, is read, written and
 * queried. The DescribeRecord overloads list the document keys of the records, and the codec reads
 * and writes through them. Unmarshal parses the text into a tree and UnmarshalNode decodes that
 * tree into a Config, then goes back to the tree for line numbers, which LineOf later turns into
 * positions for messages. The rest works on a decoded Config: rendering it, comparing node
 * references, and turning an output node's fields into archive credentials or S3 session settings.
 */
#include "fq/config/v3/config.h"

#include <map>

#include "fq/base/format.h"
#include "fq/base/problems.h"
#include "fq/codec/record.h"
#include "fq/codec/yaml.h"

namespace fq::config::v3 {

using codec::kAlwaysWrite;
using codec::kNeverWrite;
using codec::kSecret;
using codec::Record;

// ---- descriptors ----------------------------------------------------------------------------

const Record<AnomalySettings>& DescribeRecord(const AnomalySettings*) {
  using A = AnomalySettings;
  // Built on the first call and shared from then on, as in the overloads below; a function-local
  // static is initialised once even when threads race. The pointer parameter is never read and
  // only selects the overload.
  static const auto r =
      Record<A>("AnomalySettings")
          .Field("anomaly_confidence_period", "AnomalyConfidencePeriod",
                 &A::AnomalyConfidencePeriod)
          .Field("anomaly_tolerance", "AnomalyTolerance", &A::AnomalyTolerance)
          .Field("anomaly_coefficient", "AnomalyCoefficient", &A::AnomalyCoefficient)
          .Field("skip_empty_intervals", "SkipEmptyIntervals", &A::SkipEmptyIntervals)
          .Field("only_report_nonzeros", "OnlyReportNonZero", &A::OnlyReportNonZero)
          .Done();
  return r;
}

// The keys given here are the document format, while the second name and the member can differ
// from them. Changing a key stops existing documents from setting the field.
const Record<DroppedColumn>& DescribeRecord(const DroppedColumn*) {
  static const auto r =
      Record<DroppedColumn>("DroppedColumn")
          .Field("name", "Name", &DroppedColumn::Name)
          .Field("exceptions", "Exceptions", &DroppedColumn::Exceptions)
          .Field("metric_categories", "MetricCategories", &DroppedColumn::MetricCategories)
          .Done();
  return r;
}

// The key is drop_columns although the member is DroppedColumns. ToDef below turns the decoded
// list into the model's form.
const Record<MetricColumnOptions>& DescribeRecord(const MetricColumnOptions*) {
  static const auto r =
      Record<MetricColumnOptions>("MetricColumnOptions")
          .Field("drop_columns", "DroppedColumns", &MetricColumnOptions::DroppedColumns)
          .Done();
  return r;
}

// The anomaly settings are inlined, so their keys stand directly under settings beside tag and
// log, with no level of their own. A key added here must not clash with one of theirs. Some keys
// differ from their members: log fills Logs, and metric_column_opts fills MetricColumnOptions.
const Record<FQSetting>& DescribeRecord(const FQSetting*) {
  using S = FQSetting;
  static const auto r =
      Record<S>("FQSetting")
          .Field("tag", "Tag", &S::Tag)
          .Field("log", "Logs", &S::Logs)
          .Field("internal_prom_stats_enabled", "InternalPromStatsEnabled",
                 &S::InternalPromStatsEnabled)
          .Field("rule_metrics_prom_stats_enabled", "RuleMetricsPromStatsEnabled",
                 &S::RuleMetricsPromStatsEnabled)
          .Field("source_discovery_interval", "SourceDiscoveryInterval",
                 &S::SourceDiscoveryInterval)
          .Field("archive_flush_interval", "ArchiveFlushInterval", &S::ArchiveFlushInterval)
          .Field("archive_max_byte_limit", "ArchiveMaxByteLimit", &S::ArchiveMaxByteLimit)
          .Field("item_buffer_flush_interval", "ItemBufferFlushInterval",
                 &S::ItemBufferFlushInterval)
          .Field("item_buffer_max_byte_limit", "ItemBufferMaxByteLimit", &S::ItemBufferMaxByteLimit)
          .Inline("AnomalySettings", &S::AnomalySettings)
          .Field("metric_column_opts", "MetricColumnOptions", &S::MetricColumnOptions)
          .Field("multiline_max_size", "", "MultilineMaxSize", &S::MultilineMaxSize)
          .Field("multiline_max_byte_size", "", "MultilineMaxByteSize", &S::MultilineMaxByteSize)
          .Field("max_incomplete_line_buffer_size", "", "MaxIncompleteLineBufferSize",
                 &S::MaxIncompleteLineBufferSize)
          .Field("persisting_cursor_settings", "PersistingCursorSettings",
                 &S::PersistingCursorSettings)
          .Field("item_schema", "ItemSchema", &S::ItemSchema)
          .Done();
  return r;
}

// The fields carry kAlwaysWrite, except the two version bounds. The key password combines it with
// kSecret, so both marks have to survive a change. OutputS3SessionSettings copies these fields by
// position, so a field added here has to be added there by hand.
const Record<TLS>& DescribeRecord(const TLS*) {
  static const auto r =
      Record<TLS>("TLS")
          .Field("ignore_certificate_check", "", "IgnoreCertificateCheck",
                 &TLS::IgnoreCertificateCheck, kAlwaysWrite)
          .Field("ca_file", "", "CAFile", &TLS::CAFile, kAlwaysWrite)
          .Field("ca_path", "", "CAPath", &TLS::CAPath, kAlwaysWrite)
          .Field("crt_file", "", "CRTFile", &TLS::CRTFile, kAlwaysWrite)
          .Field("key_file", "", "KeyFile", &TLS::KeyFile, kAlwaysWrite)
          .Field("key_password", "", "KeyPassword", &TLS::KeyPassword, kAlwaysWrite | kSecret)
          .Field("client_auth_type", "", "ClientAuthType", &TLS::ClientAuthType, kAlwaysWrite)
          .Field("min_version", "", "MinVersion", &TLS::MinVersion)
          .Field("max_version", "", "MaxVersion", &TLS::MaxVersion)
          .Done();
  return r;
}

// Inlined by both Node and DimGroup, so interval and retention can be given for a node as a whole
// and again inside a dimension group.
const Record<RuleCommons>& DescribeRecord(const RuleCommons*) {
  static const auto r = Record<RuleCommons>("RuleCommons")
                            .Field("interval", "Interval", &RuleCommons::Interval)
                            .Field("retention", "Retention", &RuleCommons::Retention)
                            .Done();
  return r;
}

const Record<CaptureGroupMask>& DescribeRecord(const CaptureGroupMask*) {
  static const auto r = Record<CaptureGroupMask>("CaptureGroupMask")
                            .Field("capture_group", "CaptureGroup", &CaptureGroupMask::CaptureGroup)
                            .Field("mask", "Mask", &CaptureGroupMask::Mask)
                            .Done();
  return r;
}

const Record<FieldMappings>& DescribeRecord(const FieldMappings*) {
  using F = FieldMappings;
  static const auto r = Record<F>("FieldMappings")
                            .Field("field_name", "FieldName", &F::FieldName)
                            .Field("value", "Value", &F::Value)
                            .Field("override_if_exists", "OverrideIfExists", &F::OverrideIfExists)
                            .Field("value_hint", "ValueHint", &F::ValueHint)
                            .Done();
  return r;
}

// Used in two shapes: a dimension group has a single value_adjustment_rule, while LogToMetric has
// a list under value_adjustment_rules.
const Record<ValueAdjustmentRule>& DescribeRecord(const ValueAdjustmentRule*) {
  using V = ValueAdjustmentRule;
  static const auto r = Record<V>("ValueAdjustmentRule")
                            .Field("numeric_dimension", "NumericDimension", &V::NumericDimension)
                            .Field("expression", "Expression", &V::Expression)
                            .Done();
  return r;
}

// Inlines the same two records as Node, so interval, retention and the anomaly keys sit right
// beside dimensions. A key added to either record therefore appears in both places and must be
// free in both.
const Record<DimGroup>& DescribeRecord(const DimGroup*) {
  using D = DimGroup;
  static const auto r =
      Record<D>("DimGroup")
          .Field("dimensions", "Dimensions", &D::Dimensions)
          .Field("numeric_dimension", "NumericDimension", &D::NumericDimension)
          .Inline("RuleCommons", &D::RuleCommons)
          .Inline("AnomalySettings", &D::AnomalySettings)
          .Field("custom_suffix", "CustomSuffix", &D::CustomSuffix)
          .Field("dimensions_as_attributes", "DimensionsAsAttributes", &D::DimensionsAsAttributes)
          .Field("enable_reporting_in_prometheus", "EnableReportingInPrometheus",
                 &D::EnableReportingInPrometheus)
          .Field("enabled_stats", "EnabledStats", &D::EnabledStats)
          .Field("value_adjustment_rule", "ValueAdjustmentRule", &D::ValueAdjustmentRule)
          .Done();
  return r;
}

// This path belongs to an entry of a route's paths. The path written directly on a node is a
// different field, InputFile's.
const Record<RoutePath>& DescribeRecord(const RoutePath*) {
  static const auto r = Record<RoutePath>("RoutePath")
                            .Field("path", "Path", &RoutePath::Path)
                            .Field("condition", "Condition", &RoutePath::Condition)
                            .Field("exit_if_matched", "ExitIfMatched", &RoutePath::ExitIfMatched)
                            .Done();
  return r;
}

const Record<SourceFieldOverride>& DescribeRecord(const SourceFieldOverride*) {
  static const auto r = Record<SourceFieldOverride>("SourceFieldOverride")
                            .Field("field", "Field", &SourceFieldOverride::Field)
                            .Field("expression", "Expression", &SourceFieldOverride::Expression)
                            .Done();
  return r;
}

const Record<TransformField>& DescribeRecord(const TransformField*) {
  static const auto r = Record<TransformField>("TransformField")
                            .Field("field_path", "FieldPath", &TransformField::FieldPath)
                            .Field("operation", "Operation", &TransformField::Operation)
                            .Field("value", "Value", &TransformField::Value)
                            .Done();
  return r;
}

// Reaches the node through two levels of inlining, Node to Input to this record, so
// add_ingestion_time is written directly on the node.
const Record<LogInputCommons>& DescribeRecord(const LogInputCommons*) {
  using L = LogInputCommons;
  static const auto r = Record<L>("LogInputCommons")
                            .Field("add_ingestion_time", "AddIngestionTime", &L::AddIngestionTime)
                            .Field("skip_ingestion_time_on_failure", "SkipIngestionTimeOnFailure",
                                   &L::SkipIngestionTimeOnFailure)
                            .Done();
  return r;
}

// Its path key ends up on the node itself, which is why no other record inlined there may use the
// name path.
const Record<InputFile>& DescribeRecord(const InputFile*) {
  static const auto r = Record<InputFile>("InputFile")
                            .Field("path", "Path", &InputFile::Path)
                            .Field("separate_source", "SeparateSource", &InputFile::SeparateSource)
                            .Field("docker_mode", "DockerMode", &InputFile::DockerMode)
                            .Done();
  return r;
}

const Record<KubernetesPod>& DescribeRecord(const KubernetesPod*) {
  static const auto r = Record<KubernetesPod>("KubernetesPod")
                            .Field("preserve_original_timestamp", "PreserveOriginalTimestamp",
                                   &KubernetesPod::PreserveOriginalTimestamp)
                            .Done();
  return r;
}

const Record<InputDemo>& DescribeRecord(const InputDemo*) {
  static const auto r = Record<InputDemo>("InputDemo")
                            .Field("speed", "Speed", &InputDemo::Speed)
                            .Field("error_interval", "ErrorInterval", &InputDemo::ErrorInterval)
                            .Field("error_count", "ErrorCount", &InputDemo::ErrorCount)
                            .Done();
  return r;
}

const Record<InputExec>& DescribeRecord(const InputExec*) {
  static const auto r = Record<InputExec>("InputExec")
                            .Field("command", "Command", &InputExec::Command)
                            .Field("run_interval", "RunInterval", &InputExec::RunInterval)
                            .Done();
  return r;
}

// Has no port key: the port is a field of Node, next to the type and the TLS section.
const Record<InputPort>& DescribeRecord(const InputPort*) {
  static const auto r = Record<InputPort>("InputPort")
                            .Field("listen", "Listen", &InputPort::Listen)
                            .Field("read_timeout", "ReadTimeout", &InputPort::ReadTimeout)
                            .Field("read_size", "ReadSize", &InputPort::ReadSize)
                            .Done();
  return r;
}

// The shared key is a credential and carries kSecret, like the passwords and keys of Output.
const Record<InputFluentD>& DescribeRecord(const InputFluentD*) {
  static const auto r = Record<InputFluentD>("InputFluentD")
                            .Field("shared_key", "SharedKey", &InputFluentD::SharedKey, kSecret)
                            .Done();
  return r;
}

const Record<InputStats>& DescribeRecord(const InputStats*) {
  static const auto r = Record<InputStats>("InputStats")
                            .Field("report_interval", "ReportInterval", &InputStats::ReportInterval)
                            .Done();
  return r;
}

// Gathers the input records into one flat set of keys, whatever kind of input the node is; nothing
// here ties a key to a type. Most visible names match their members, but
// boost_stacktrace_detection fills EnableStackTrace.
const Record<Input>& DescribeRecord(const Input*) {
  static const auto r =
      Record<Input>("Input")
          .Inline("LogInputCommons", &Input::LogInputCommons)
          .Inline("InputFile", &Input::InputFile)
          .Inline("KubernetesPod", &Input::KubernetesPod)
          .Inline("InputDemo", &Input::InputDemo)
          .Inline("InputExec", &Input::InputExec)
          .Inline("InputPort", &Input::InputPort)
          .Inline("InputFluentD", &Input::InputFluentD)
          .Inline("InputStats", &Input::InputStats)
          .Field("line_pattern", "LinePattern", &Input::LinePattern)
          .Field("include", "Include", &Input::Include)
          .Field("exclude", "Exclude", &Input::Exclude)
          .Field("auto_detect_line_pattern", "AutoDetectLinePattern", &Input::AutoDetectLinePattern)
          .Field("boost_stacktrace_detection", "EnableStackTrace", &Input::EnableStackTrace)
          .Field("enable_persisting_cursor", "EnablePersistingCursor",
                 &Input::EnablePersistingCursor)
          .Done();
  return r;
}

// Inlined by Filter, which Node inlines in turn, so field_mappings is written directly on the
// node.
const Record<Enrichment>& DescribeRecord(const Enrichment*) {
  static const auto r = Record<Enrichment>("Enrichment")
                            .Field("field_mappings", "FieldMappings", &Enrichment::FieldMappings)
                            .Done();
  return r;
}

// One record for the different kinds of filter node, so many of its fields have no meaning for a
// given kind. Its keys land on the node, where mask and field_path must stay unique; the mask
// inside a capture_group_masks entry is a separate field.
const Record<Filter>& DescribeRecord(const Filter*) {
  static const auto r =
      Record<Filter>("Filter")
          .Field("negate", "Negate", &Filter::Negate)
          .Field("predefined_pattern", "PredefinedPattern", &Filter::PredefinedPattern)
          .Field("mask", "Mask", &Filter::Mask)
          .Field("mask_captured", "MaskCaptured", &Filter::MaskCaptured)
          .Field("capture_group_masks", "CaptureGroupMasks", &Filter::CaptureGroupMasks)
          .Field("field_path", "FieldPath", &Filter::FieldPath)
          .Field("delimiter", "Delimiter", &Filter::Delimiter)
          .Inline("Enrichment", &Filter::Enrichment)
          .Field("field_name", "FieldName", &Filter::FieldName)
          .Field("fallback_value", "FallbackValue", &Filter::FallbackValue)
          .Field("keep_log_if_failed", "KeepLogIfFailed", &Filter::KeepLogIfFailed)
          .Field("format", "Format", &Filter::Format)
          .Field("max_decompressed_size", "MaxDecompressedSize", &Filter::MaxDecompressedSize)
          .Done();
  return r;
}

// Its dimensions_as_attributes and enabled_stats also exist in DimGroup. The two do not clash,
// because those of a group are nested in its dimension_groups entry while these lie on the node.
const Record<LogToMetric>& DescribeRecord(const LogToMetric*) {
  using L = LogToMetric;
  static const auto r =
      Record<L>("LogToMetric")
          .Field("dimensions_as_attributes", "DimensionsAsAttributes", &L::DimensionsAsAttributes)
          .Field("enabled_stats", "EnabledStats", &L::EnabledStats)
          .Field("value_adjustment_rules", "ValueAdjustmentRules", &L::ValueAdjustmentRules)
          .Field("dimension_groups", "DimensionGroups", &L::DimensionGroups)
          .Done();
  return r;
}

// Two keys are shorter than their members: num_of_clusters fills NumberOfClusters and
// throttle_limit_per_sec fills ThrottleLimitPerSecond.
const Record<LogToPattern>& DescribeRecord(const LogToPattern*) {
  using L = LogToPattern;
  static const auto r =
      Record<L>("LogToPattern")
          .Field("num_of_clusters", "NumberOfClusters", &L::NumberOfClusters)
          .Field("samples_per_cluster", "SamplesPerCluster", &L::SamplesPerCluster)
          .Field("reporting_frequency", "ReportingFrequency", &L::ReportingFrequency)
          .Field("retire_period", "RetirePeriod", &L::RetirePeriod)
          .Field("throttle_limit_per_sec", "ThrottleLimitPerSecond", &L::ThrottleLimitPerSecond)
          .Done();
  return r;
}

const Record<TopK>& DescribeRecord(const TopK*) {
  static const auto r =
      Record<TopK>("TopK")
          .Field("k", "K", &TopK::K)
          .Field("lower_limit", "LowerLimit", &TopK::LowerLimit)
          .Field("separator", "Separator", &TopK::Separator)
          .Field("exclude_capture_names", "ExcludeCaptureNames", &TopK::ExcludeCaptureNames)
          .Done();
  return r;
}

const Record<Route>& DescribeRecord(const Route*) {
  static const auto r = Record<Route>("Route").Field("paths", "Paths", &Route::Paths).Done();
  return r;
}

// The condition here is the node's own; a route's conditions are nested in its paths entries, so
// the equal names do not meet.
const Record<Threshold>& DescribeRecord(const Threshold*) {
  static const auto r = Record<Threshold>("Threshold")
                            .Field("filter", "Filter", &Threshold::Filter)
                            .Field("condition", "Condition", &Threshold::Condition)
                            .Field("consecutive", "Consecutive", &Threshold::Consecutive)
                            .Done();
  return r;
}

const Record<SourceManipulate>& DescribeRecord(const SourceManipulate*) {
  using S = SourceManipulate;
  static const auto r =
      Record<S>("SourceManipulate")
          .Field("target_source_type", "TargetSourceType", &S::TargetSourceType)
          .Field("source_field_overrides", "SourceFieldOverrides", &S::SourceFieldOverrides)
          .Done();
  return r;
}

const Record<Observer>& DescribeRecord(const Observer*) {
  static const auto r =
      Record<Observer>("Observer")
          .Field("observation_path", "ObservationPath", &Observer::ObservationPath)
          .Done();
  return r;
}

// Holds only the success half of a ratio. The key failure_pattern is declared by Node itself, so
// code that needs both patterns has to read two records.
const Record<Ratio>& DescribeRecord(const Ratio*) {
  static const auto r = Record<Ratio>("Ratio")
                            .Field("success_pattern", "SuccessPattern", &Ratio::SuccessPattern)
                            .Done();
  return r;
}

const Record<Transformation>& DescribeRecord(const Transformation*) {
  static const auto r =
      Record<Transformation>("Transformation")
          .Field("transformations", "Transformations", &Transformation::Transformations)
          .Done();
  return r;
}

// Nested under notify_content rather than inlined, so title and custom_fields take up no names on
// the node.
const Record<NotifyContentConfig>& DescribeRecord(const NotifyContentConfig*) {
  using N = NotifyContentConfig;
  static const auto r =
      Record<N>("NotifyContentConfig")
          .Field("title", "Title", &N::Title)
          .Field("custom_fields", "CustomFields", &N::CustomFields)
          .Field("disable_default_fields", "DisableDefaultFields", &N::DisableDefaultFields)
          .Field("advanced_content", "AdvancedContent", &N::AdvancedContent)
          .Done();
  return r;
}

// One flat record for the different kinds of output, inlined into the node. Fields that hold
// credentials carry kSecret, and a new one needs the mark too; identifiers such as user,
// account_name and role_arn go without. The updated field stands apart: its first name is empty
// and only the second is given. Note also address for Addresses, user for Username and aws_sec_key
// for AWSSecretKey.
const Record<Output>& DescribeRecord(const Output*) {
  using O = Output;
  static const auto r =
      Record<O>("Output")
          .Field("node_reference", "NodeReference", &O::NodeReference)
          .Field("", "updated", "Updated", &O::Updated)
          .Field("features", "Features", &O::Features)
          .Field("endpoint", "Endpoint", &O::Endpoint)
          .Field("token", "Token", &O::Token, kSecret)
          .Field("api_key", "APIKey", &O::APIKey, kSecret)
          .Field("region", "Region", &O::Region)
          .Field("aws_key_id", "AWSKeyID", &O::AWSKeyID, kSecret)
          .Field("aws_sec_key", "AWSSecretKey", &O::AWSSecretKey, kSecret)
          .Field("role_arn", "RoleARN", &O::RoleARN)
          .Field("external_id", "ExternalID", &O::ExternalID)
          .Field("bucket", "Bucket", &O::Bucket)
          .Field("access_key", "AccessKey", &O::AccessKey, kSecret)
          .Field("secret_key", "SecretKey", &O::SecretKey, kSecret)
          .Field("compression", "Compression", &O::Compression)
          .Field("encoding", "Encoding", &O::Encoding)
          .Field("use_native_compression", "UseNativeCompression", &O::UseNativeCompression)
          .Field("disable_ssl", "DisableSSL", &O::DisableSSL)
          .Field("s3_force_path_style", "S3ForcePathStyle", &O::S3ForcePathStyle)
          .Field("disable_metadata_ingestion", "DisableMetadataIngestion",
                 &O::DisableMetadataIngestion)
          .Field("flush_interval", "FlushInterval", &O::FlushInterval)
          .Field("max_byte_limit", "MaxByteLimit", &O::MaxByteLimit)
          .Field("path_prefix", "PathPrefix", &O::PathPrefix)
          .Field("disable_compaction", "DisableCompaction", &O::DisableCompaction)
          .Field("hmac_access_key", "HMACAccessKey", &O::HMACAccessKey, kSecret)
          .Field("hmac_secret", "HMACSecret", &O::HMACSecret, kSecret)
          .Field("account_name", "AccountName", &O::AccountName)
          .Field("account_key", "AccountKey", &O::AccountKey, kSecret)
          .Field("container", "Container", &O::Container)
          .Field("auto_create_container", "AutoCreateContainer", &O::AutoCreateContainer)
          .Field("mounted_path", "MountedPath", &O::MountedPath)
          .Field("index", "Index", &O::Index)
          .Field("cloud_id", "CloudID", &O::CloudID)
          .Field("address", "Addresses", &O::Addresses)
          .Field("user", "Username", &O::Username)
          .Field("password", "Password", &O::Password, kSecret)
          .Field("buffer_path", "BufferPath", &O::BufferPath)
          .Field("buffer_ttl", "BufferTTL", &O::BufferTTL)
          .Field("buffer_max_bytesize", "BufferMaxByteSize", &O::BufferMaxByteSize)
          .Field("log_host", "LogIngestionHost", &O::LogIngestionHost)
          .Field("metric_host", "MetricIngestionHost", &O::MetricIngestionHost)
          .Field("event_host", "EventIngestionHost", &O::EventIngestionHost)
          .Field("pool_size", "PoolSize", &O::PoolSize)
          .Field("alert_as_log", "AlertAsLog", &O::AlertAsLog)
          .Field("use_legacy_formatting", "UseLegacyFormatting", &O::UseLegacyFormatting)
          .Field("custom_tags", "CustomTags", &O::CustomTags)
          .Field("send_as_json", "SendAsJSON", &O::SendAsJSON)
          .Field("host", "Host", &O::Host)
          .Field("encoder", "Encoder", &O::Encoder)
          .Field("suppression_window", "SuppressionWindow", &O::SuppressionWindow)
          .Field("notify_content", "NotifyContent", &O::NotifyContent)
          // Custom headers carry tokens.
          .Field("headers", "Headers", &O::Headers, kSecret)
          .Field("payload", "Payload", &O::Payload)
          .Field("tag_prefix", "TagPrefix", &O::TagPrefix)
          .Done();
  return r;
}

// A node is written as one flat mapping: the inlined records add their keys to the same level as
// name and type. Before adding a key to any of them, check it against all the others, including
// records inlined at second hand such as InputFile through Input. Only tls and notify_content
// style sections, which are plain fields, open a level of their own.
const Record<Node>& DescribeRecord(const Node*) {
  static const auto r = Record<Node>("Node")
                            .Field("name", "Name", &Node::Name)
                            .Field("type", "Type", &Node::Type)
                            .Field("user_description", "UserDescription", &Node::UserDescription)
                            .Field("pattern", "Pattern", &Node::Pattern)
                            .Field("script", "Script", &Node::Script)
                            .Field("tls", "TLS", &Node::TLS)
                            .Field("schema", "Schema", &Node::Schema)
                            .Field("port", "Port", &Node::Port)
                            .Inline("RuleCommons", &Node::RuleCommons)
                            .Inline("AnomalySettings", &Node::AnomalySettings)
                            .Field("metric_name", "MetricName", &Node::MetricName)
                            .Field("enable_reporting_in_prometheus", "EnableReportingInPrometheus",
                                   &Node::EnableReportingInPrometheus)
                            .Field("group_by", "GroupBy", &Node::GroupBy)
                            .Field("histogram_limit", "HistogramLimit", &Node::HistogramLimit)
                            .Field("failure_pattern", "FailurePattern", &Node::FailurePattern)
                            .Inline("Input", &Node::Input)
                            .Inline("Filter", &Node::Filter)
                            .Inline("LogToMetric", &Node::LogToMetric)
                            .Inline("LogToPattern", &Node::LogToPattern)
                            .Inline("TopK", &Node::TopK)
                            .Inline("Route", &Node::Route)
                            .Inline("Threshold", &Node::Threshold)
                            .Inline("SourceManipulate", &Node::SourceManipulate)
                            .Inline("Observer", &Node::Observer)
                            .Inline("Ratio", &Node::Ratio)
                            .Inline("Output", &Node::Output)
                            .Inline("Transformation", &Node::Transformation)
                            .Done();
  return r;
}

// The order here is from, path, to, whereas GetLinkName takes the path last; the two are easy to
// mix up, since all three are text.
const Record<Link>& DescribeRecord(const Link*) {
  static const auto r = Record<Link>("Link")
                            .Field("from", "", "From", &Link::From)
                            .Field("path", "", "Path", &Link::Path)
                            .Field("to", "", "To", &Link::To)
                            .Done();
  return r;
}

// UnmarshalNode looks up nodes, links and settings in the raw tree by these same keys, so renaming
// one here must be matched there. The update time and the organisation carry kNeverWrite and are
// missing from the section order in GetConfigYmlContent as well.
const Record<Config>& DescribeRecord(const Config*) {
  static const auto r =
      Record<Config>("Config")
          .Field("links", "", "Links", &Config::Links)
          .Field("nodes", "", "Nodes", &Config::Nodes)
          .Field("version", "", "Version", &Config::Version)
          .Field("settings", "", "FQSettings", &Config::FQSettings)
          .Field("last_updated", "", "LastUpdated", &Config::LastUpdated, kNeverWrite)
          .Field("org_id", "", "OrgID", &Config::OrgID, kNeverWrite)
          .Done();
  return r;
}

// ---- document operations --------------------------------------------------------------------

std::string GetLinkName(std::string_view from, std::string_view to, std::string_view path) {
  // The path is joined to the source with a dot: from a to b gives "|from=a,to=b|", and with path
  // x it gives "|from=a.x,to=b|".
  if (path.empty()) return Sprintf("|from=%s,to=%s|", from, to);
  return Sprintf("|from=%s.%s,to=%s|", from, path, to);
}

std::string Link::Name() const { return GetLinkName(From, To, Path); }

model::MetricColumnOptions MetricColumnOptions::ToDef() const {
  model::MetricColumnOptions out;
  out.DroppedColumns.reserve(DroppedColumns.size());
  // Filled by position, so the order must stay name, exceptions, metric categories.
  for (const auto& c : DroppedColumns) {
    out.DroppedColumns.push_back({c.Name, c.Exceptions, c.MetricCategories});
  }
  return out;
}

int DocumentPosition::LineOf(std::string_view key) const {
  for (std::string_view k = key; !k.empty();) {
    if (auto it = Keys.find(k); it != Keys.end()) return it->second;
    size_t cut = k.find_last_of(".[");
    if (cut == std::string_view::npos) break;
    k = k.substr(0, cut);
  }
  return Line;
}

namespace {

// Records only the entry's direct keys, not those nested deeper; LineOf makes up for that by
// shortening the path. If a key occurs twice, the first line is kept.
DocumentPosition PositionOf(const codec::Node& entry) {
  DocumentPosition p;
  p.Line = entry.line;
  for (const auto& e : entry.entries) p.Keys.emplace(e.key, e.line);
  return p;
}

}  // namespace

// Decodes a parsed document in three steps: refuse an oversized graph, decode, then copy line
// numbers from the tree. The positions come last because the records they are stored in exist only
// after decoding. The lookups are guarded by IsMapping, so a document of another shape goes on to
// the decoder, which is left to judge it.
Result<Config> UnmarshalNode(const codec::Node& document) {
  const codec::Node* nodes = document.IsMapping() ? document.Find("nodes") : nullptr;
  // Tested on the raw tree, before any node is decoded. The line reported is that of the first
  // node over the limit: indexes start at zero, so item kMaxNodes is the one after the last
  // permitted, and the size test guarantees that it exists.
  if (nodes != nullptr && nodes->IsSequence() && nodes->items.size() > kMaxNodes) {
    return Errorf("failed to unmarshal config content, err: %v",
                  Errorf("yaml: line %d: the graph has %d nodes, at most %d are supported",
                         nodes->items[kMaxNodes].line, nodes->items.size(), kMaxNodes));
  }
  Config cfg;
  if (auto r = codec::DecodeYamlNodeInto(document, cfg); !r) {
    // The text is wrapped, but the individual problems of the decoder's error are carried over to
    // the new one.
    return WithProblemsOf(Errorf("failed to unmarshal config content, err: %v", r.error()),
                          r.error(), "");
  }
  // Tree and records are matched by index, which is valid only if decoding gave one record per
  // item. If the counts differ, the positions stay at their defaults rather than point to the
  // wrong node.
  if (nodes != nullptr && nodes->IsSequence() && nodes->items.size() == cfg.Nodes.size()) {
    for (size_t i = 0; i < cfg.Nodes.size(); ++i)
      cfg.Nodes[i].Position = PositionOf(nodes->items[i]);
  }
  const codec::Node* links = document.IsMapping() ? document.Find("links") : nullptr;
  // The same pairing by index for links, which need only the line and no keys.
  if (links != nullptr && links->IsSequence() && links->items.size() == cfg.Links.size()) {
    for (size_t i = 0; i < cfg.Links.size(); ++i) cfg.Links[i].Line = links->items[i].line;
  }
  if (const codec::Node* settings = document.IsMapping() ? document.Find("settings") : nullptr) {
    // The line taken from the value is replaced below by that of the settings entry, so a message
    // about the section as a whole points to its key.
    cfg.SettingsPosition = PositionOf(*settings);
    for (const auto& e : document.entries) {
      if (e.key == "settings") cfg.SettingsPosition.Line = e.line;
    }
  }
  return cfg;
}

// Syntax errors get the same prefix as the decoding errors of UnmarshalNode, so callers see one
// form of message for both.
Result<Config> Unmarshal(std::string_view text) {
  auto document = codec::ParseYamlNode(text);
  if (!document) return Errorf("failed to unmarshal config content, err: %v", document.error());
  return UnmarshalNode(*document);
}

Result<std::string> Config::GetConfigYmlContent() const {
  // The order of the sections in the text, which differs from that of the descriptor.
  static constexpr std::string_view kOrder[] = {"version", "settings", "links", "nodes"};
  return config::RenderSections(codec::DescriptorOf<Config>(), this, kOrder);
}

Result<model::Features> Output::GetFeatures() const { return model::NewFeaturesV3(Features); }

bool Config::HasNodeReference() const {
  for (const auto& n : Nodes) {
    // An empty reference counts as none, here and in References.
    if (!n.Output.NodeReference.empty()) return true;
  }
  return false;
}

namespace {
// Several nodes may name the same reference; the set keeps it once, so the comparison below
// ignores how often it is used.
std::set<std::string> References(const Config& c) {
  std::set<std::string> out;
  for (const auto& n : c.Nodes) {
    if (!n.Output.NodeReference.empty()) out.insert(n.Output.NodeReference);
  }
  return out;
}

}  // namespace

// The first set holds the references found only in this config, the second those found only in the
// other. With a and b here and b and c there, the result is {a} and {c}.
std::pair<std::set<std::string>, std::set<std::string>> Config::GetNodeReferencesDiff(
    const Config* other) const {
  std::set<std::string> mine = References(*this);
  // With nothing to compare against, all references of this config count as its own and the second
  // set is empty.
  if (other == nullptr) return {std::move(mine), {}};
  std::set<std::string> theirs = References(*other);
  std::set<std::string> only_mine;
  std::set<std::string> only_theirs;
  for (const auto& r : mine) {
    if (!theirs.contains(r)) only_mine.insert(r);
  }
  for (const auto& r : theirs) {
    if (!mine.contains(r)) only_theirs.insert(r);
  }
  return {std::move(only_mine), std::move(only_theirs)};
}

// The pointer refers to the caller's object and is valid only as long as that object is. A
// successful result is never null; another config type gives an error that names it.
Result<const Config*> CastConfigToV3(const model::IConfig& config) {
  if (const auto* c = dynamic_cast<const Config*>(&config)) return c;
  return Errorf("this is not a v3 config type, config type is %s", config::ConfigTypeName(config));
}

// ---- archive output access ------------------------------------------------------------------

namespace {

// How an archive output type reaches its object store: the provider it names, the region it
// uses (the node's own when empty), the keys it signs with and the endpoint it talks to.
struct ArchiveAccess {
  // Chooses which pair of the node's fields supplies the keys: the AWS ones, access_key with
  // secret_key, or the HMAC ones.
  enum class Keys { kAWS, kStore, kHMAC };
  // Nothing at all, the node's own endpoint field, or the fixed kGCSEndpoint.
  enum class Endpoint { kNone, kNode, kGCS };
  std::string_view provider;
  // Empty means that the node's region field is used.
  std::string_view region;
  Keys keys = Keys::kAWS;
  Endpoint endpoint = Endpoint::kNone;
};

// Keyed by the node's type as written in the document. The transparent comparison allows lookups
// by string view, and the views stored in the entries refer to literals, so they never dangle.
const std::map<std::string, ArchiveAccess, std::less<>>& ArchiveAccessByType() {
  using K = ArchiveAccess::Keys;
  using E = ArchiveAccess::Endpoint;
  // A new archive type needs an entry here; without one it is silently treated as AWS, with no
  // endpoint, by the fallback in OutputArchiveAccessCredentials.
  static const std::map<std::string, ArchiveAccess, std::less<>> table{
      {"gcs_output", {"gcp", "auto", K::kHMAC, E::kGCS}},
      {"minio_output", {"minio", "us-east-1", K::kStore, E::kNode}},
      {"zenko_output", {"zenko", "auto", K::kStore, E::kNode}},
      {"ibm_object_storage_output", {"ibmos", "auto", K::kStore, E::kNode}},
      {"digitalocean_spaces_output", {"dos", "auto", K::kStore, E::kNode}},
      // An S3 output talks to AWS's own endpoint unless `endpoint` names another S3-compatible
      // one.
      {"s3_output", {"aws", "", K::kAWS, E::kNode}},
  };
  return table;
}

}  // namespace

// Starts from the AWS defaults, replaces them with the table's row for the node's type, and then
// fills the result from the fields that the row selects. No check is made that those fields are
// set, so empty ones come out empty.
ArchiveAccessCredentials OutputArchiveAccessCredentials(const Node& node) {
  const Output& o = node.Output;
  // Any other type is read as AWS's own store.
  ArchiveAccess access{"aws", "", ArchiveAccess::Keys::kAWS, ArchiveAccess::Endpoint::kNone};
  if (auto it = ArchiveAccessByType().find(node.Type); it != ArchiveAccessByType().end()) {
    access = it->second;
  }
  ArchiveAccessCredentials out;
  out.Provider = std::string(access.provider);
  // A region in the table wins over the node's: a minio_output always gets us-east-1, whatever its
  // region field says, while an s3_output takes the field.
  out.Region = access.region.empty() ? o.Region : std::string(access.region);
  switch (access.keys) {
    case ArchiveAccess::Keys::kAWS:
      out.AccessKey = o.AWSKeyID;
      out.SecretKey = o.AWSSecretKey;
      // Only AWS's own store assumes roles.
      out.RoleARN = o.RoleARN;
      out.ExternalID = o.ExternalID;
      break;
    // The role and the external ID are not copied in this case or the next, even if the node sets
    // them.
    case ArchiveAccess::Keys::kStore:
      out.AccessKey = o.AccessKey;
      out.SecretKey = o.SecretKey;
      break;
    case ArchiveAccess::Keys::kHMAC:
      out.AccessKey = o.HMACAccessKey;
      out.SecretKey = o.HMACSecret;
      break;
  }
  switch (access.endpoint) {
    case ArchiveAccess::Endpoint::kNone:
      break;
    case ArchiveAccess::Endpoint::kNode:
      // Copied as it is; an empty endpoint field stays empty.
      out.Endpoint = o.Endpoint;
      break;
    case ArchiveAccess::Endpoint::kGCS:
      // The node's own endpoint field is ignored for this type.
      out.Endpoint = std::string(kGCSEndpoint);
      break;
  }
  return out;
}

// Copies the connection switches and, if the node has a tls section, its settings. Without that
// section TLSConfig is left as it was constructed. Nothing in here fails, but callers still have
// to unwrap the Result.
Result<S3SessionSettings> OutputS3SessionSettings(const Node& node) {
  S3SessionSettings out;
  out.DisableSSL = node.Output.DisableSSL;
  out.ForcePathStyle = node.Output.S3ForcePathStyle;
  if (node.TLS) {
    const TLS& t = *node.TLS;
    // Filled by position, so the order has to follow the members of model::TLS. Several neighbours
    // are of the same kind, and a swapped pair, such as the certificate and key files, could
    // compile without a warning.
    out.TLSConfig = model::TLS{
        t.IgnoreCertificateCheck, t.CAFile,     t.CAPath,    t.CRTFile, t.KeyFile, t.KeyPassword,
        t.ClientAuthType,         t.MinVersion, t.MaxVersion};
  }
  return out;
}

}  // namespace fq::config::v3
