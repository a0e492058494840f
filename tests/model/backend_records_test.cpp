#include <gtest/gtest.h>

#include "fq/codec/record.h"
#include "fq/model/backend.h"
#include "fq/model/backend_json.h"
#include "fq/model/proto_convert.h"

namespace fq::model {
namespace {

TEST(AlertRecordJson, NoCapturePathNoEmptyTagsNullBytesize) {
  AlertRecord a;
  a.FQAC = "cap";
  a.FqacPath = "/tmp/secret/path";
  a.CustomSourceTags.K8sNamespace = "ns";
  auto json = codec::EncodeJson(a);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("FqacPath"), std::string::npos);
  EXPECT_NE(json->find(R"("CaptureBytesize":null)"), std::string::npos);
  EXPECT_NE(json->find(R"("k8s_namespace":"ns")"), std::string::npos);
  EXPECT_EQ(json->find("k8s_pod_name"), std::string::npos);
  EXPECT_NE(json->find(R"("FQAC":"cap")"), std::string::npos);
  a.CaptureBytesize = 1024;
  EXPECT_NE(codec::EncodeJson(a)->find(R"("CaptureBytesize":1024)"), std::string::npos);

  // A backend alert decodes, ignores unknown keys, and names a value of the wrong kind.
  auto back = codec::DecodeJson<AlertRecord>(
      R"({"FQAC":"x","Timestamp":5,"ecs_cluster":"c","Unknown":1,"CaptureBytesize":null})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->CustomSourceTags.ECSCluster, "c");
  EXPECT_FALSE(back->CaptureBytesize);
  auto wrong = codec::DecodeJson<AlertRecord>(R"({"Timestamp":"soon"})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("Timestamp"), std::string::npos);
}

TEST(AlertRecordProto, TagsComeBackWithoutDataType) {
  AlertRecord a;
  a.FQAC = "f";
  a.MetricName = "m";
  a.Timestamp = 77;
  a.Title = "t";
  a.Host = "h";
  a.ThresholdValue = 3;
  a.CustomSourceTags.DataType = "log";
  a.CustomSourceTags.FileGlobPath = "/g";
  a.CustomTags = {{"k", "v"}};
  auto m = ToProto(a);
  EXPECT_EQ(m.custom_source_tags().data_type(), "log");
  auto back = AlertRecordFromProto(m);
  EXPECT_EQ(back.CustomSourceTags.DataType, "");
  EXPECT_EQ(back.CustomSourceTags.FileGlobPath, "/g");
  EXPECT_EQ(back.Title, "");
  EXPECT_EQ(back.Host, "");
  EXPECT_EQ(back.ThresholdValue, 0);
  EXPECT_EQ(back.Timestamp, 77);
  EXPECT_EQ(back.CustomTags, a.CustomTags);
  EXPECT_EQ(AlertRecordFromProto(aggregator::Alert{}).CustomSourceTags, CustomSourceTags{});
}

TEST(MetricReportConfiguration, FlushKeysAndNulls) {
  MetricReportConfigurationPayload p;
  auto json = codec::EncodeJson(p);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"FlushIntervalMinutes":null,"FlushByteLimitMB":null})");
  auto decoded = codec::DecodeJson<MetricReportConfigurationPayload>(
      R"({"flush_interval_minutes":5,"FlushByteLimitMB":8,"resource_metrics":{"cpu":{"s3":true}},
          "essential_metric_report_interval_conf":{"report_interval":60000000000}})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_FALSE(decoded->FlushIntervalMinutes);
  EXPECT_EQ(decoded->FlushByteLimitMB, 8);
  EXPECT_TRUE(decoded->IsAnyS3IngestionEnabled());
  ASSERT_TRUE(decoded->EssentialMetricReportIntervalConf);
  EXPECT_EQ(decoded->EssentialMetricReportIntervalConf->ReportInterval, std::chrono::minutes(1));
  auto yaml = codec::DecodeYaml<MetricReportConfigurationPayload>("flush_interval_minutes: 5\n");
  ASSERT_TRUE(yaml) << yaml.error().message();
  EXPECT_EQ(yaml->FlushIntervalMinutes, 5);

  // Decoded twice from the same text, the codes agree; a change changes the code.
  auto again = codec::DecodeJson<MetricReportConfigurationPayload>(
      R"({"flush_interval_minutes":5,"FlushByteLimitMB":8,"resource_metrics":{"cpu":{"s3":true}},
          "essential_metric_report_interval_conf":{"report_interval":60000000000}})");
  EXPECT_EQ(decoded->UniqueCode(), again->UniqueCode());
  again->EssentialMetricReportIntervalConf->ReportInterval = std::chrono::minutes(2);
  EXPECT_NE(decoded->UniqueCode(), again->UniqueCode());
}

TEST(SelfConfiguration, DecodesNestedSettingsAndKeepsItsOwnOnError) {
  auto p = codec::DecodeJson<AgentLogIngestResourcePayload>(
      R"({"version":"1","enabled":true,"window":5,"trace_conf":{"files":["a.go"]},
          "archive_conf":{"fq_archive_encoding":"parquet"},"metric_report_conf":{}})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->LogIngestEnabled);
  ASSERT_TRUE(p->ArchiveConf);
  EXPECT_EQ(p->ArchiveConf->FQArchiveEncoding, "parquet");
  EXPECT_EQ(p->TraceConfig.Files, std::vector<std::string>{"a.go"});
  ASSERT_TRUE(p->MetricReportConf);
  auto bad = DecodeBackendJson<AgentLogIngestResourcePayload>(R"({"enabled":"yes"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("AgentLogIngestResourcePayload"), std::string::npos);
  EXPECT_NE(bad.error().message().find("LogIngestEnabled"), std::string::npos);
}

TEST(StorePayloads, UniqueCodesAreHashesOfTheSettings) {
  ArchiveStoreResourcePayload a;
  a.Region = "eu";
  a.AccessKeyID = "AKIA";
  a.AccessKeySecret = "very-secret";
  ArchiveStoreResourcePayload b = a;
  b.BucketPrefix = "other";
  b.ForcePresignedUpload = true;
  EXPECT_EQ(a.UniqueCode(), b.UniqueCode());
  EXPECT_EQ(a.UniqueCode(), HashedCode("eu____AKIA_very-secret"));
  EXPECT_EQ(a.UniqueCode().size(), 64u);
  EXPECT_EQ(a.UniqueCode().find("very-secret"), std::string::npos);
  b.AccessKeySecret = "rotated";
  EXPECT_NE(a.UniqueCode(), b.UniqueCode());

  InfluxResourcePayload i;
  i.Host = "h";
  i.Token = "tok";
  EXPECT_EQ(i.UniqueCode(), HashedCode("h____tok"));
  ElasticResourcePayload e;
  e.Index = "idx";
  e.Addresses = {"a", "b"};
  EXPECT_EQ(e.UniqueCode(), HashedCode("_idx____[a b]"));
  const BackendPayload& base = e;
  EXPECT_EQ(base.UniqueCode(), e.UniqueCode());
  // Printing masks the credentials.
  e.Password = "pw-secret";
  e.Token = "tk-secret";
  const std::string text = Sprintf("%+v", e);
  EXPECT_EQ(text.find("pw-secret"), std::string::npos);
  EXPECT_EQ(text.find("tk-secret"), std::string::npos);
}

TEST(FileSuffix, Table) {
  struct Case {
    std::string_view encoding, compression, want;
  };
  const Case cases[] = {{"json", "gzip", "log.gz"},
                        {"parquet", "snappy", "parquet.snappy"},
                        {"avro", "uncompressed", "avro"},
                        {"json", "", "log"},
                        {"parquet", "zstd", "parquet.zst"}};
  for (const auto& c : cases) EXPECT_EQ(GetFileSuffix(c.encoding, c.compression), c.want);
}

TEST(S3Endpoint, SharedCredentialsAndAssumeRole) {
  S3Endpoint blank;
  blank.RoleARN = "   ";
  EXPECT_TRUE(blank.CanUseSharedCredentials());
  S3Endpoint file;
  file.CredentialFilePath = "/creds";
  EXPECT_FALSE(file.CanUseSharedCredentials());

  std::vector<std::string> asked;
  auto lookup = [&](std::string_view name) -> Result<std::string> {
    asked.emplace_back(name);
    if (name == "missing") return Errorf("not found");
    return std::string("v-") + std::string(name);
  };
  S3Endpoint e;
  e.RoleARN = "arn";
  e.ExternalID = "ext";
  e.AccessKeyID = "old";
  auto used = e.UseAssumeRoleWhenPossible(lookup, "id-secret", "key-secret");
  ASSERT_TRUE(used);
  EXPECT_TRUE(*used);
  EXPECT_EQ(e.AccessKeyID, "v-id-secret");
  EXPECT_EQ(e.SecretAccessKey, "v-key-secret");
  EXPECT_FALSE(*e.UseAssumeRoleWhenPossible(lookup, "id-secret", "key-secret"));  // both set

  S3Endpoint f;
  f.RoleARN = "arn";
  f.ExternalID = "ext";
  auto failed = f.UseAssumeRoleWhenPossible(lookup, "id-secret", "missing");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "missing could not get from kms, err: not found");
  EXPECT_EQ(f.AccessKeyID, "");
  S3Endpoint no_role;
  EXPECT_FALSE(*no_role.UseAssumeRoleWhenPossible(lookup, "a", "b"));
}

TEST(SSOSettings, ToV2AndBack) {
  SSOSetting na;
  na.Name = "Okta";
  na.Payload = "NA";
  auto v2 = na.ToV2();
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Payload, nullptr);
  auto legacy = v2->ToLegacy();
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Payload, "NA");
  EXPECT_EQ(legacy->Name, "Okta");

  SSOSetting saml;
  saml.ID = "id";
  saml.SAMLEnforcement = std::make_shared<SAMLEnforcement>();
  saml.Payload = R"({"domain":"d","metadata_url":"u","issuer":"","unknown":1})";
  auto with = saml.ToV2();
  ASSERT_TRUE(with) << with.error().message();
  ASSERT_NE(with->Payload, nullptr);
  EXPECT_EQ(with->Payload->Domain, "d");
  auto back = with->ToLegacy();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Payload, R"({"domain":"d","metadata_url":"u","metadata":""})");
  EXPECT_EQ(back->SAMLEnforcement, saml.SAMLEnforcement);  // shared, not copied
  EXPECT_EQ(back->ID, "id");

  SSOSetting wrong;
  wrong.Payload = R"({"skip_ssl_verify":"yes"})";
  EXPECT_FALSE(wrong.ToV2());
}

TEST(OrgSettingDefaults, TogglesFollowTheFlag) {
  for (bool flag : {false, true}) {
    const auto m = DefaultSettingValues(flag);
    EXPECT_EQ(m.size(), 9u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(m.at("env-variables")));
    const auto& prefs = std::get<DataPreferences>(m.at("data-preferences"));
    ASSERT_TRUE(prefs.Toggles);
    EXPECT_EQ(prefs.Toggles->at("log"), (DataSetToggles{false, false}));
    EXPECT_EQ(prefs.Toggles->at("archive"), (DataSetToggles{!flag, !flag}));
    EXPECT_EQ(prefs.Toggles->at("agent_self_log"), (DataSetToggles{!flag, !flag}));
    EXPECT_EQ(prefs.Toggles->at("metric"), (DataSetToggles{true, true}));
    EXPECT_EQ(prefs.Toggles->count("topk"), 0u);
    const auto& sso = std::get<std::vector<std::shared_ptr<SSOSetting>>>(m.at("sso-settings"));
    ASSERT_EQ(sso.size(), 3u);
    EXPECT_EQ(sso[2]->Type, "Github");
    EXPECT_EQ(sso[2]->Creator, "system");
    EXPECT_TRUE(std::get<AlertCreationPreferences>(m.at("alert-creation-preferences"))
                    .Preferences.at("automatically_create_monitors"));
  }
  EXPECT_EQ(DefaultSettings().count("data-preferences"), 1u);
}

TEST(BackendJson, PreferencesThrottlesAndRequests) {
  auto prefs = codec::DecodeJson<DataPreferences>(
      R"({"toggles":{"log":{"ingest":true,"frontend":false}},"ClusterReportFrequency":60000000000})");
  ASSERT_TRUE(prefs) << prefs.error().message();
  EXPECT_TRUE(prefs->Toggles->at("log").Ingest);
  EXPECT_EQ(prefs->ClusterReportFrequency, std::chrono::minutes(1));
  EXPECT_EQ(*codec::EncodeJson(DataPreferences{}),
            R"({"toggles":null,"ClusterReportFrequency":0})");
  auto throttle = codec::DecodeJson<OrgThrottleStatus>(
      R"({"throttles":{"elastic":{"sample_rate":0.5,"reason":"quota"}}})");
  ASSERT_TRUE(throttle);
  EXPECT_EQ(throttle->Throttles.at("elastic").SampleRate, 0.5);
  LogIngestRequest req{"h", "t", {'a', 'b'}};
  EXPECT_EQ(*codec::EncodeJson(req), R"({"host":"h","tag":"t","content":"YWI="})");
  OnDemandRequest od;
  od.Name = "n";
  EXPECT_EQ(*codec::EncodeJson(od), R"({"name":"n","future_duration":""})");
  auto state = codec::DecodeJson<OrgState>(R"({"first_agent_activation_date":"2024-01-01"})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->FirstAgentActivationDate, "2024-01-01");
}

}  // namespace
}  // namespace fq::model
