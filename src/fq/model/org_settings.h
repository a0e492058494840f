// The backend's configuration envelope, template catalogue entries, organisation settings with
// their defaults, single sign-on settings, onboarding state and throttle status.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fq/base/error.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/records.h"

namespace fq::model {

using OrgSettingType = std::string;
using OrgSettingSource = std::string;
using AlertCreationSettingsType = std::string;
using ArchivePayloadSchema = std::string;
using SnowflakeTableSchema = std::string;
inline constexpr std::string_view kArchiveLogPayloadSchema = "ArchiveLogPayload";

struct Conf {
  std::string ID;
  std::string OrgID;
  std::string Tag;
  std::string Content;
  std::string Description;
  std::string Creator;
  std::string Created;
  std::string Updater;
  std::string Updated;
  std::string Retrieved;
  ConfigVersion Version;
};
const codec::Record<Conf>& DescribeRecord(const Conf*);

struct Template {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Value;
  std::vector<uint8_t> RawValue;
  std::string Version;
  std::string Labels;
  std::string Deploy;
  std::string Updated;
  model::ConfigVersion ConfigVersion;
};
const codec::Record<Template>& DescribeRecord(const Template*);

struct OrgSetting {
  std::string OrgID;
  OrgSettingType Type;
  OrgSettingSource Source;
  std::string Payload;
  std::string Updated;
};
const codec::Record<OrgSetting>& DescribeRecord(const OrgSetting*);

struct AlertCreationPreferences {
  std::map<AlertCreationSettingsType, bool> Preferences;
};
const codec::Record<AlertCreationPreferences>& DescribeRecord(const AlertCreationPreferences*);

struct SAMLSetting {
  std::string Domain;
  std::string MetadataURL;
  std::string Metadata;
  std::string IDPIssuer;
  std::string LoginURL;
  std::string LogoutURL;
  std::string Certificate;
  std::string ServiceRegistryPath;
  bool SkipSSLVerify = false;
};
const codec::Record<SAMLSetting>& DescribeRecord(const SAMLSetting*);

struct SAMLEnforcement {
  bool EnforceSAML = false;
  std::vector<std::string> WhiteList;
};
const codec::Record<SAMLEnforcement>& DescribeRecord(const SAMLEnforcement*);

struct OrgTrustPayload {
  std::string TrustedOrgID;
  std::map<std::string, bool> TrustingOrgs;
  std::string State;
};
const codec::Record<OrgTrustPayload>& DescribeRecord(const OrgTrustPayload*);

struct JITPayload {
  bool EnableJIT = false;
  std::string DefaultJITProvisionGroup;
  std::string DefaultGroupState;
  std::string GroupAttributeName;
};
const codec::Record<JITPayload>& DescribeRecord(const JITPayload*);

struct SSOSettingV2;

struct SSOSetting {
  std::string ID;
  std::string OrgID;
  std::string Domain;
  std::string Type;
  std::string Name;
  std::string Payload;
  std::string Creator;
  std::string Updater;
  std::string Created;
  std::string Updated;
  std::shared_ptr<OrgTrustPayload> OrgTrust;
  std::shared_ptr<model::SAMLEnforcement> SAMLEnforcement;
  std::shared_ptr<model::JITPayload> JITPayload;

  // Decodes a JSON payload into SAML settings; a payload that is not JSON gives none.
  Result<SSOSettingV2> ToV2() const;
};
const codec::Record<SSOSetting>& DescribeRecord(const SSOSetting*);

// The setting's fields at the top level, with "payload" carrying the SAML settings object;
// the legacy text payload is kept (not written) so that ToV2 works on it too.
struct SSOSettingV2 {
  std::string ID;
  std::string OrgID;
  std::string Domain;
  std::string Type;
  std::string Name;
  std::string LegacyPayload;
  std::string Creator;
  std::string Updater;
  std::string Created;
  std::string Updated;
  std::shared_ptr<OrgTrustPayload> OrgTrust;
  std::shared_ptr<model::SAMLEnforcement> SAMLEnforcement;
  std::shared_ptr<model::JITPayload> JITPayload;
  std::shared_ptr<SAMLSetting> Payload;

  Result<SSOSettingV2> ToV2() const;
  // The payload becomes the SAML settings' JSON, or "NA" without them; the sub-records are
  // shared.
  Result<SSOSetting> ToLegacy() const;
};
const codec::Record<SSOSettingV2>& DescribeRecord(const SSOSettingV2*);

struct OrgState {
  bool HasActivatedAgents = false;
  bool IsAccountNew = false;
  std::string FirstAgentActivationDate;
  bool AgentOnboardingBehaviorChangesDisabled = false;
};
const codec::Record<OrgState>& DescribeRecord(const OrgState*);

struct OrgResource {
  std::string OrgID;
  std::string Cloud;
  std::string Region;
  std::string Type;
  std::string Payload;
  std::string State;
  std::string Created;
  std::string Updated;
};
const codec::Record<OrgResource>& DescribeRecord(const OrgResource*);

struct Throttle {
  double SampleRate = 0;
  std::string Reason;
};
const codec::Record<Throttle>& DescribeRecord(const Throttle*);

struct OrgThrottleStatus {
  std::map<std::string, Throttle> Throttles;
};
const codec::Record<OrgThrottleStatus>& DescribeRecord(const OrgThrottleStatus*);

// A default organisation-setting value: none (the kind is present with no value) or one record.
using OrgSettingValue =
    std::variant<std::monostate, DataPreferences, std::vector<std::shared_ptr<SSOSetting>>,
                 LogSearchSetting, AlertCreationPreferences>;

// The defaults of every setting kind; "archive" and "agent_self_log" are on unless `flag`.
std::map<OrgSettingType, OrgSettingValue> DefaultSettingValues(bool flag);
// Both tables, built once.
const std::map<OrgSettingType, OrgSettingValue>& DefaultSettings();
const std::map<OrgSettingType, OrgSettingValue>& DefaultSettingsWithFlag();

}  // namespace fq::model
