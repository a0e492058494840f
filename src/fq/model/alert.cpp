#include "fq/model/alert.h"

#include "fq/codec/record.h"

namespace fq::model {

#define FQ_N(T, name, ...) .Field(#name, #name, &T::name __VA_OPT__(, ) __VA_ARGS__)

const codec::Record<AlertRecord>& DescribeRecord(const AlertRecord*) {
  using A = AlertRecord;
  static const auto r =
      codec::Record<A>("AlertRecord")  //
      FQ_N(A, Type, codec::kAlwaysWrite) FQ_N(A, FQAC, codec::kAlwaysWrite) FQ_N(
          A, FqacPath, codec::kNeverWrite) FQ_N(A, MetricName, codec::kAlwaysWrite)
          FQ_N(A, StatType, codec::kAlwaysWrite) FQ_N(A, SourceType, codec::kAlwaysWrite) FQ_N(
              A, SourceName, codec::kAlwaysWrite) FQ_N(A, LogicalSourceName, codec::kAlwaysWrite)
              FQ_N(A, Title, codec::kAlwaysWrite) FQ_N(A, Timestamp, codec::kAlwaysWrite)
                  FQ_N(A, ConfigID, codec::kAlwaysWrite) FQ_N(A, Host, codec::kAlwaysWrite)
                      FQ_N(A, OrgID, codec::kAlwaysWrite) FQ_N(A, Tag, codec::kAlwaysWrite)
                          .Inline("CustomSourceTags", &A::CustomSourceTags)
                              FQ_N(A, ThresholdDescription, codec::kAlwaysWrite)
                                  FQ_N(A, ThresholdType, codec::kAlwaysWrite)
                                      FQ_N(A, ThresholdValue, codec::kAlwaysWrite) FQ_N(
                                          A, CurrentValue, codec::kAlwaysWrite)
                                          FQ_N(A, CaptureFlushMode, codec::kAlwaysWrite) FQ_N(
                                              A, CaptureBytesize,
                                              codec::kAlwaysWrite | codec::kNullWhenEmpty)
                                              FQ_N(A, CaptureSize, codec::kAlwaysWrite) FQ_N(
                                                  A, CaptureDuration, codec::kAlwaysWrite)
                                                  FQ_N(A, CustomTags,
                                                       codec::kAlwaysWrite | codec::kNullWhenEmpty)
                                                      FQ_N(A, App, codec::kAlwaysWrite)
                                                          FQ_N(A, Environment, codec::kAlwaysWrite)
                                                              FQ_N(A, Region, codec::kAlwaysWrite)
                          .Done();
  return r;
}

const codec::Record<FindingRecord>& DescribeRecord(const FindingRecord*) {
  using F = FindingRecord;
  static const auto r =
      codec::Record<F>("FindingRecord")  //
      FQ_N(F, Type, codec::kAlwaysWrite) FQ_N(F, FindingID, codec::kAlwaysWrite)
          FQ_N(F, SubType, codec::kAlwaysWrite) FQ_N(F, Timestamp, codec::kAlwaysWrite)
              FQ_N(F, TimestampEnd, codec::kAlwaysWrite) FQ_N(F, OrgID, codec::kAlwaysWrite)
                  FQ_N(F, Tag, codec::kAlwaysWrite) FQ_N(F, Host, codec::kAlwaysWrite) FQ_N(
                      F, SourceType, codec::kAlwaysWrite) FQ_N(F, SourceName, codec::kAlwaysWrite)
                      FQ_N(F, LogicalSource, codec::kAlwaysWrite)
                          .Inline("CustomSourceTags", &F::CustomSourceTags)
                              FQ_N(F, Message, codec::kAlwaysWrite)
                                  FQ_N(F, Title, codec::kAlwaysWrite)
                                      FQ_N(F, Score, codec::kAlwaysWrite | codec::kNullWhenEmpty)
                                          FQ_N(F, AlertDefID, codec::kAlwaysWrite)
                                              FQ_N(F, AlertDefName, codec::kAlwaysWrite)
                                                  FQ_N(F, GroupID, codec::kAlwaysWrite)
                                                      FQ_N(F, MergeLevel, codec::kAlwaysWrite)
                          .Done();
  return r;
}

#undef FQ_N
#define FQ_K(key, T, name) .Field(key, #name, &T::name)

const codec::Record<AlertDefinition>& DescribeRecord(const AlertDefinition*) {
  using D = AlertDefinition;
  static const auto r = codec::Record<D>("AlertDefinition")  //
                        FQ_K("orgID", D, OrgID) FQ_K("id", D, ID) FQ_K("name", D, Name)
                            FQ_K("creator", D, Creator) FQ_K("created", D, Created)
                                FQ_K("updated", D, Updated) FQ_K("enabled", D, Enabled)
                                    FQ_K("type", D, Type) FQ_K("payload", D, Payload)
                                        .Done();
  return r;
}

const codec::Record<DiagnosticReportConfigurationCluster>& DescribeRecord(
    const DiagnosticReportConfigurationCluster*) {
  using C = DiagnosticReportConfigurationCluster;
  static const auto r = codec::Record<C>("DiagnosticReportConfigurationCluster")
                            FQ_K("enabled_until", C, EnabledUntil)
                                FQ_K("report_interval", C, ReportInterval)
                                    .Done();
  return r;
}

const codec::Record<DiagnosticReportConfiguration>& DescribeRecord(
    const DiagnosticReportConfiguration*) {
  using C = DiagnosticReportConfiguration;
  static const auto r =
      codec::Record<C>("DiagnosticReportConfiguration") FQ_K("enabled_until", C, EnabledUntil)
          FQ_K("report_interval", C, ReportInterval) FQ_K("clusters", C, Clusters)
              .Done();
  return r;
}

const codec::Record<S3HealthIndex>& DescribeRecord(const S3HealthIndex*) {
  static const auto r =
      codec::Record<S3HealthIndex>("S3HealthIndex") FQ_K("path", S3HealthIndex, Path).Done();
  return r;
}

const codec::Record<S3DiagnosticIndex>& DescribeRecord(const S3DiagnosticIndex*) {
  static const auto r = codec::Record<S3DiagnosticIndex>("S3DiagnosticIndex")
                            FQ_K("path", S3DiagnosticIndex, Path)
                                FQ_K("measured_at", S3DiagnosticIndex, MeasuredAt)
                                    .Done();
  return r;
}

#undef FQ_K

}  // namespace fq::model
