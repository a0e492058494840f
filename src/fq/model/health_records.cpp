/*
 * Describes the health rows and the health report settings to the codec, one DescribeRecord
 * overload per struct. Each overload ties a key and a field name to a struct member, builds the
 * description on its first call and returns the same object from then on. The pointer parameters
 * are unnamed and serve only to choose the overload.
 */
#include "fq/model/health_records.h"

#include "fq/codec/record.h"

namespace fq::model {

// Health rows and report settings are JSON-only records: their YAML keys are left empty.
const codec::Record<HealthEntry>& DescribeRecord(const HealthEntry*) {
  using E = HealthEntry;
  // Initialisation of a local static is thread-safe, so first calls from several tasks at once
  // still build one description. The keys are the external names of the row: renaming a member
  // leaves the output alone, while changing a key changes the format.
  static const auto r =
      codec::Record<E>("HealthEntry")
          .Field("", "ip", "IP", &E::IP)
          .Field("", "org_id", "OrgID", &E::OrgID)
          .Field("", "conf_id", "ConfID", &E::ConfID)
          .Field("", "tag", "Tag", &E::Tag)
          .Field("", "host", "Host", &E::Host)
          .Field("", "type", "Type", &E::Type)
          .Field("", "name", "Name", &E::Name)
          .Field("", "component", "Component", &E::Component)
          .Field("", "status", "Status", &E::Status)
          .Field("", "running", "Running", &E::Running)
          .Field("", "error_count", "ErrorCount", &E::ErrorCount)
          .Field("", "error_count_ten_minutes", "ErrorCountTenMinutes", &E::ErrorCountTenMinutes)
          .Field("", "success_count", "SuccessCount", &E::SuccessCount)
          .Field("", "success_count_ten_minutes", "SuccessCountTenMinutes",
                 &E::SuccessCountTenMinutes)
          .Field("", "properties", "Properties", &E::Properties)
          .Field("", "timestamp", "Timestamp", &E::Timestamp)
          .Done();
  return r;
}

const codec::Record<HealthReportConfigurationOverrideHost>& DescribeRecord(
    const HealthReportConfigurationOverrideHost*) {
  using H = HealthReportConfigurationOverrideHost;
  // These three keys also appear in the cluster record below, with the same spelling; a rename in
  // one place has to be matched in the other to keep them alike.
  static const auto r =
      codec::Record<H>("HealthReportConfigurationOverrideHost")
          .Field("", "components", "Components", &H::Components)
          .Field("", "report_interval", "ReportInterval", &H::ReportInterval)
          .Field("", "report_all_interval", "ReportAllInterval", &H::ReportAllInterval)
          .Done();
  return r;
}

const codec::Record<HealthReportConfigurationCluster>& DescribeRecord(
    const HealthReportConfigurationCluster*) {
  using C = HealthReportConfigurationCluster;
  // Besides the keys shared with the host record, a cluster has its own enabled_until, sample_rate
  // and allowed_hosts, and carries the host overrides under override_hosts.
  static const auto r =
      codec::Record<C>("HealthReportConfigurationCluster")
          .Field("", "enabled_until", "EnabledUntil", &C::EnabledUntil)
          .Field("", "sample_rate", "SampleRate", &C::SampleRate)
          .Field("", "allowed_hosts", "AllowedHosts", &C::AllowedHosts)
          .Field("", "components", "Components", &C::Components)
          .Field("", "report_interval", "ReportInterval", &C::ReportInterval)
          .Field("", "report_all_interval", "ReportAllInterval", &C::ReportAllInterval)
          .Field("", "override_hosts", "OverrideHosts", &C::OverrideHosts)
          .Done();
  return r;
}

const codec::Record<HealthReportConfiguration>& DescribeRecord(const HealthReportConfiguration*) {
  using R = HealthReportConfiguration;
  // The last key does not follow its member's name as the others do: UseS3Upload is held under
  // "health_s3_upload", so searching for the member's name in a settings text finds nothing. No
  // interval or sample rate is described at this level; those belong to the cluster record.
  static const auto r = codec::Record<R>("HealthReportConfiguration")
                            .Field("", "components", "Components", &R::Components)
                            .Field("", "allowed_hosts", "AllowedHosts", &R::AllowedHosts)
                            .Field("", "enabled_until", "EnabledUntil", &R::EnabledUntil)
                            .Field("", "clusters", "Clusters", &R::Clusters)
                            .Field("", "health_s3_upload", "UseS3Upload", &R::UseS3Upload)
                            .Done();
  return r;
}

}  // namespace fq::model
