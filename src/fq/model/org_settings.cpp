/*
 * Builds the field tables that tie the settings structs to their codec keys, converts single
 * sign-on settings between a text payload and a structured one, and builds the default
 * organisation settings. Each DescribeRecord overload returns one table built on first use and
 * kept. The two sign-on forms share their sub-records and differ in the payload: ToV2 decodes the
 * text into SAMLSetting and ToLegacy encodes it back, with "NA" standing for no settings. The
 * defaults come from one builder that runs once per flag value, and callers then read the kept
 * result.
 */
#include "fq/model/org_settings.h"

#include "fq/codec/record.h"

namespace fq::model {

// Expands to one chained call, so it must follow a Record expression: FQ_F("id", Conf, ID) becomes
// .Field("id", "ID", &Conf::ID). __VA_OPT__ adds the extra comma only when an option such as
// codec::kAlwaysWrite is given.
#define FQ_F(key, T, name, ...) .Field(key, #name, &T::name __VA_OPT__(, ) __VA_ARGS__)

// The pointer is unnamed and never read; its type alone selects the overload, so a null of the
// right type is enough.
const codec::Record<Conf>& DescribeRecord(const Conf*) {
  // A function-local static is initialised once, even when threads race to the first call, so the
  // returned reference stays valid while the program runs.
  static const auto r = codec::Record<Conf>("Conf")  //
                        FQ_F("id", Conf, ID) FQ_F("orgID", Conf, OrgID) FQ_F("tag", Conf, Tag)
                            FQ_F("content", Conf, Content) FQ_F("description", Conf, Description)
                                FQ_F("creator", Conf, Creator) FQ_F("created", Conf, Created)
                                    FQ_F("updater", Conf, Updater) FQ_F("updated", Conf, Updated)
                                        FQ_F("retrieved", Conf, Retrieved)
                                            FQ_F("version", Conf, Version)
                                                .Done();
  return r;
}

const codec::Record<Template>& DescribeRecord(const Template*) {
  // Keys are literals and follow no single style ("raw_value" beside "configVersion"). Renaming a
  // member changes the name given as the second Field argument but leaves the key as it is.
  static const auto r =
      codec::Record<Template>("Template")  //
      FQ_F("id", Template, ID) FQ_F("name", Template, Name) FQ_F("type", Template, Type)
          FQ_F("value", Template, Value) FQ_F("raw_value", Template, RawValue)
              FQ_F("version", Template, Version) FQ_F("labels", Template, Labels)
                  FQ_F("deploy", Template, Deploy) FQ_F("updated", Template, Updated)
                      FQ_F("configVersion", Template, ConfigVersion)
                          .Done();
  return r;
}

const codec::Record<OrgSetting>& DescribeRecord(const OrgSetting*) {
  static const auto r = codec::Record<OrgSetting>("OrgSetting")  //
                        FQ_F("orgID", OrgSetting, OrgID) FQ_F("type", OrgSetting, Type)
                            FQ_F("source", OrgSetting, Source) FQ_F("payload", OrgSetting, Payload)
                                FQ_F("updated", OrgSetting, Updated)
                                    .Done();
  return r;
}

const codec::Record<AlertCreationPreferences>& DescribeRecord(const AlertCreationPreferences*) {
  // The whole map sits under one key, so a new preference is a new map entry and needs no change
  // here.
  static const auto r = codec::Record<AlertCreationPreferences>("AlertCreationPreferences")
                            FQ_F("preferences", AlertCreationPreferences, Preferences)
                                .Done();
  return r;
}

const codec::Record<SAMLSetting>& DescribeRecord(const SAMLSetting*) {
  // These keys also fix the text held in SSOSetting::Payload, since ToV2 decodes it and ToLegacy
  // encodes it as a SAMLSetting. Changing a key therefore affects payload text that was written
  // earlier. Some keys differ from their members: "issuer" fills IDPIssuer.
  static const auto r =
      codec::Record<SAMLSetting>("SAMLSetting")  //
      FQ_F("domain", SAMLSetting, Domain, codec::kAlwaysWrite)
          FQ_F("metadata_url", SAMLSetting, MetadataURL, codec::kAlwaysWrite)
              FQ_F("metadata", SAMLSetting, Metadata, codec::kAlwaysWrite)
                  FQ_F("issuer", SAMLSetting, IDPIssuer) FQ_F("login_url", SAMLSetting, LoginURL)
                      FQ_F("logout_url", SAMLSetting, LogoutURL)
                          FQ_F("certificate", SAMLSetting, Certificate)
                              FQ_F("service_registry_path", SAMLSetting, ServiceRegistryPath)
                                  FQ_F("skip_ssl_verify", SAMLSetting, SkipSSLVerify)
                                      .Done();
  return r;
}

const codec::Record<SAMLEnforcement>& DescribeRecord(const SAMLEnforcement*) {
  // This record and the two after it hang off both SSOSetting and SSOSettingV2 through shared
  // pointers, so a key changed here changes in both forms.
  static const auto r = codec::Record<SAMLEnforcement>("SAMLEnforcement")
                            FQ_F("enforce_saml", SAMLEnforcement, EnforceSAML)
                                FQ_F("whitelist", SAMLEnforcement, WhiteList)
                                    .Done();
  return r;
}

const codec::Record<OrgTrustPayload>& DescribeRecord(const OrgTrustPayload*) {
  static const auto r = codec::Record<OrgTrustPayload>("OrgTrustPayload")
                            FQ_F("trusted_org_id", OrgTrustPayload, TrustedOrgID)
                                FQ_F("trusting_orgs", OrgTrustPayload, TrustingOrgs)
                                    FQ_F("state", OrgTrustPayload, State)
                                        .Done();
  return r;
}

const codec::Record<JITPayload>& DescribeRecord(const JITPayload*) {
  static const auto r = codec::Record<JITPayload>("JITPayload")  //
                        FQ_F("enable_jit", JITPayload, EnableJIT) FQ_F(
                            "default_jit_provision_group", JITPayload, DefaultJITProvisionGroup)
                            FQ_F("default_group_state", JITPayload, DefaultGroupState)
                                FQ_F("group_attribute_name", JITPayload, GroupAttributeName)
                                    .Done();
  return r;
}

const codec::Record<SSOSetting>& DescribeRecord(const SSOSetting*) {
  using S = SSOSetting;
  // "payload" is bound to a string here. The three sub-records are pointers that may be null, and
  // they are the only fields without kAlwaysWrite.
  static const auto r =
      codec::Record<S>("SSOSetting")  //
      FQ_F("sso_id", S, ID, codec::kAlwaysWrite) FQ_F("orgID", S, OrgID, codec::kAlwaysWrite)
          FQ_F("domain", S, Domain, codec::kAlwaysWrite) FQ_F("type", S, Type, codec::kAlwaysWrite)
              FQ_F("name", S, Name, codec::kAlwaysWrite)
                  FQ_F("payload", S, Payload, codec::kAlwaysWrite)
                      FQ_F("creator", S, Creator, codec::kAlwaysWrite)
                          FQ_F("updater", S, Updater, codec::kAlwaysWrite)
                              FQ_F("created", S, Created, codec::kAlwaysWrite)
                                  FQ_F("updated", S, Updated, codec::kAlwaysWrite)
                                      FQ_F("org_trust", S, OrgTrust)
                                          FQ_F("saml_enforcement", S, SAMLEnforcement)
                                              FQ_F("jit_payload", S, JITPayload)
                                                  .Done();
  return r;
}

const codec::Record<SSOSettingV2>& DescribeRecord(const SSOSettingV2*) {
  using S = SSOSettingV2;
  // Here "payload" is bound to the SAMLSetting pointer instead of the text. The other named keys
  // match the SSOSetting table, so a field added to one form belongs in the other too, and in the
  // positional initialisers of the conversions below.
  static const auto r =
      codec::Record<S>("SSOSettingV2")  //
      FQ_F("sso_id", S, ID, codec::kAlwaysWrite) FQ_F("orgID", S, OrgID, codec::kAlwaysWrite)
          FQ_F("domain", S, Domain, codec::kAlwaysWrite) FQ_F("type", S, Type, codec::kAlwaysWrite)
              FQ_F("name", S, Name, codec::kAlwaysWrite) FQ_F("", S, LegacyPayload)
                  FQ_F("creator", S, Creator, codec::kAlwaysWrite)
                      FQ_F("updater", S, Updater, codec::kAlwaysWrite)
                          FQ_F("created", S, Created, codec::kAlwaysWrite)
                              FQ_F("updated", S, Updated, codec::kAlwaysWrite)
                                  FQ_F("org_trust", S, OrgTrust)
                                      FQ_F("saml_enforcement", S, SAMLEnforcement)
                                          FQ_F("jit_payload", S, JITPayload)
                                              FQ_F("payload", S, Payload, codec::kAlwaysWrite)
                                                  .Done();
  return r;
}

// Three outcomes are possible: text that is not JSON gives a null Payload, JSON that decodes gives
// the settings, and JSON that does not decode as SAMLSetting gives an error.
Result<SSOSettingV2> SSOSetting::ToV2() const {
  // Values are matched by position, in the order SSOSettingV2 declares its members. The first ten
  // are all strings, so swapping two of them would still compile and put the values in the wrong
  // fields. The sub-record pointers are copied, so both forms point at the same objects.
  SSOSettingV2 v2{ID,       OrgID,           Domain,     Type,    Name,
                  Payload,  Creator,         Updater,    Created, Updated,
                  OrgTrust, SAMLEnforcement, JITPayload, nullptr};
  // A payload that is not JSON ("NA") carries no SAML settings and is no error.
  if (codec::ParseJson(Payload)) {
    // Reached only for text that parsed as JSON, so a failure here means the wrong shape and is
    // returned to the caller.
    auto saml = codec::DecodeJson<SAMLSetting>(Payload);
    if (!saml) return saml.error();
    v2.Payload = std::make_shared<SAMLSetting>(std::move(*saml));
  }
  return v2;
}

// Goes back through the text form, so the result's Payload comes from LegacyPayload alone; the
// Payload already held by this object is not consulted.
Result<SSOSettingV2> SSOSettingV2::ToV2() const {
  auto legacy = SSOSetting{ID,        OrgID,   Domain,  Type,    Name,     LegacyPayload,
                           Creator,   Updater, Created, Updated, OrgTrust, SAMLEnforcement,
                           JITPayload};
  return legacy.ToV2();
}

Result<SSOSetting> SSOSettingV2::ToLegacy() const {
  // "NA" is not JSON, so a later ToV2 on the result ends with a null Payload again and the absence
  // of settings survives the round trip. LegacyPayload is not carried over.
  SSOSetting legacy{ID,       OrgID,           Domain,    Type,    Name,
                    "NA",     Creator,         Updater,   Created, Updated,
                    OrgTrust, SAMLEnforcement, JITPayload};
  if (Payload) {
    // An encoding failure is returned as the error, so a caller never receives "NA" for settings
    // that exist.
    auto json = codec::EncodeJson(*Payload);
    if (!json) return json.error();
    legacy.Payload = std::move(*json);
  }
  return legacy;
}

const codec::Record<OrgState>& DescribeRecord(const OrgState*) {
  static const auto r =
      codec::Record<OrgState>("OrgState")  //
      FQ_F("has_activated_agents", OrgState, HasActivatedAgents, codec::kAlwaysWrite)
          FQ_F("is_account_new", OrgState, IsAccountNew, codec::kAlwaysWrite)
              FQ_F("first_agent_activation_date", OrgState, FirstAgentActivationDate,
                   codec::kAlwaysWrite)
                  FQ_F("agent_onboarding_behavior_changes_disabled", OrgState,
                       AgentOnboardingBehaviorChangesDisabled, codec::kAlwaysWrite)
                      .Done();
  return r;
}

const codec::Record<OrgResource>& DescribeRecord(const OrgResource*) {
  using O = OrgResource;
  static const auto r =
      codec::Record<O>("OrgResource")  //
      FQ_F("orgID", O, OrgID, codec::kAlwaysWrite) FQ_F("cloud", O, Cloud, codec::kAlwaysWrite)
          FQ_F("region", O, Region, codec::kAlwaysWrite) FQ_F("type", O, Type, codec::kAlwaysWrite)
              FQ_F("payload", O, Payload, codec::kAlwaysWrite)
                  FQ_F("state", O, State, codec::kAlwaysWrite)
                      FQ_F("created", O, Created, codec::kAlwaysWrite)
                          FQ_F("updated", O, Updated, codec::kAlwaysWrite)
                              .Done();
  return r;
}

const codec::Record<Throttle>& DescribeRecord(const Throttle*) {
  static const auto r = codec::Record<Throttle>("Throttle")  //
                        FQ_F("sample_rate", Throttle, SampleRate, codec::kAlwaysWrite)
                            FQ_F("reason", Throttle, Reason, codec::kAlwaysWrite)
                                .Done();
  return r;
}

const codec::Record<OrgThrottleStatus>& DescribeRecord(const OrgThrottleStatus*) {
  // The map's values are Throttle records, so their shape follows the table above.
  static const auto r = codec::Record<OrgThrottleStatus>("OrgThrottleStatus")
                            FQ_F("throttles", OrgThrottleStatus, Throttles, codec::kAlwaysWrite)
                                .Done();
  return r;
}

#undef FQ_F

// Returns a fresh map on each call, with nine setting kinds: five without a value and four with
// one.
std::map<OrgSettingType, OrgSettingValue> DefaultSettingValues(bool flag) {
  std::map<DataSetType, DataSetToggles> toggles;
  for (auto kind :
       {dataset::kMetric, dataset::kFqac, dataset::kAlert, dataset::kEvent, dataset::kHealth,
        dataset::kClusterPattern, dataset::kClusterSample, dataset::kHeartbeat}) {
    toggles[std::string(kind)] = DataSetToggles{true, true};
  }
  // Both toggles are off for this kind whatever the flag is.
  toggles[std::string(dataset::kLog)] = DataSetToggles{false, false};
  for (auto kind : {dataset::kArchive, dataset::kAgentSelfLog}) {
    // The flag is inverted: false gives {true, true} for these two kinds and true gives {false,
    // false}. Nothing else in the result depends on it.
    toggles[std::string(kind)] = DataSetToggles{!flag, !flag};
  }
  DataPreferences prefs;
  prefs.Toggles = std::move(toggles);

  std::vector<std::shared_ptr<SSOSetting>> sso;
  for (auto provider : {"Okta", "Google", "Github"}) {
    // Only Type, Name and Creator are filled. The remaining strings stay empty and the sub-record
    // pointers null, so these entries belong to no organisation yet.
    auto s = std::make_shared<SSOSetting>();
    s->Type = provider;
    s->Name = provider;
    s->Creator = "system";
    sso.push_back(std::move(s));
  }

  std::map<OrgSettingType, OrgSettingValue> m;
  for (auto kind :
       {"env-variables", "integrations", "rehydration-settings", "email-domain", "agent-version"}) {
    // The key is present but holds monostate, so finding a kind in the map does not mean it has a
    // record; check the variant's alternative before reading it.
    m[kind] = std::monostate{};
  }
  m["data-preferences"] = std::move(prefs);
  // The variant picks its alternative from the assigned type, so the vector must keep exactly this
  // element type. Copies of the map copy the pointers, not the SSOSetting records.
  m["sso-settings"] = std::move(sso);
  m["log-search-settings"] = LogSearchSetting{};
  // The braces nest as struct, map, then one key and value pair.
  m["alert-creation-preferences"] =
      AlertCreationPreferences{{{"automatically_create_monitors", true}}};
  return m;
}

// The const covers the map, not the SSOSetting records behind its shared pointers. A change made
// through one of them would be seen by every later caller, so alter a copy of the record.
const std::map<OrgSettingType, OrgSettingValue>& DefaultSettings() {
  static const auto m = DefaultSettingValues(false);
  return m;
}
const std::map<OrgSettingType, OrgSettingValue>& DefaultSettingsWithFlag() {
  // Built apart from the table above on its own first call, so the two share no SSOSetting
  // records.
  static const auto m = DefaultSettingValues(true);
  return m;
}

}  // namespace fq::model
