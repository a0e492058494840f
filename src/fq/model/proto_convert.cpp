#include "fq/model/proto_convert.h"

#include "fq/base/string_ext.h"
#include "fq/codec/record.h"

namespace fq::model {

aggregator::SourceDef ToProto(const SourceDef& s) {
  aggregator::SourceDef m;
  m.set_tag(s.Tag);
  m.set_host(s.Host);
  m.set_type(s.Type);
  m.mutable_labels()->insert(s.Labels.begin(), s.Labels.end());
  m.set_container_image(s.ContainerImage);
  m.set_container_id(s.ContainerID);
  m.set_path(s.Path);
  m.set_glob_path(s.GlobPath);
  m.set_pod_namespace(s.PodNamespace);
  m.set_pod_name(s.PodName);
  m.set_container_name(s.ContainerName);
  m.set_pod_owner(s.PodOwner);
  m.set_port(static_cast<int64_t>(s.Port));
  m.set_protocol(s.Protocol);
  m.set_connection_string(s.ConnectionString);
  m.set_kafka_topic(s.KafkaTopic);
  m.set_kafka_group_id(s.KafkaGroupID);
  m.set_sqs_url(s.SQSURL);
  m.set_aws_region(s.AWSRegion);
  m.set_log_group(s.LogGroup);
  m.set_log_stream(s.LogStream);
  m.set_exec_name(s.ExecName);
  m.set_demo_name(s.DemoName);
  m.set_project_id(s.ProjectID);
  m.set_sub_id(s.SubID);
  m.mutable_metadata_fields()->insert(s.MetadataFields.begin(), s.MetadataFields.end());
  m.set_data_type(s.DataType);
  m.set_nats_input_mode(s.NATSInputMode);
  m.set_cluster_url(s.ClusterURL);
  m.set_stream_name(s.StreamName);
  m.set_subject(s.Subject);
  m.set_subject_prefix(s.SubjectPrefix);
  m.set_nats_total_agent_count(s.NATSTotalAgentCount);
  m.set_nats_total_subject_count(s.NATSTotalSubjectCount);
  m.set_logical_source(s.LogicalSource);
  m.set_parent_source_name(s.ParentSourceName);
  m.set_parent_group_name(s.ParentGroupName);
  m.set_parent_logical_source(s.ParentLogicalSource);
  return m;
}

SourceDef SrcDefFromProto(const aggregator::SourceDef& m) {
  SourceDef s;
  s.Tag = m.tag();
  s.Host = m.host();
  s.Type = m.type();
  s.Labels.insert(m.labels().begin(), m.labels().end());
  s.ContainerImage = m.container_image();
  s.ContainerID = m.container_id();
  s.Path = m.path();
  s.GlobPath = m.glob_path();
  s.PodNamespace = m.pod_namespace();
  s.PodName = m.pod_name();
  s.ContainerName = m.container_name();
  s.PodOwner = m.pod_owner();
  s.Port = static_cast<uint64_t>(m.port());
  s.Protocol = m.protocol();
  s.ConnectionString = m.connection_string();
  s.KafkaTopic = m.kafka_topic();
  s.KafkaGroupID = m.kafka_group_id();
  s.SQSURL = m.sqs_url();
  s.AWSRegion = m.aws_region();
  s.LogGroup = m.log_group();
  s.LogStream = m.log_stream();
  s.ExecName = m.exec_name();
  s.DemoName = m.demo_name();
  s.ProjectID = m.project_id();
  s.SubID = m.sub_id();
  s.MetadataFields.insert(m.metadata_fields().begin(), m.metadata_fields().end());
  s.DataType = m.data_type();
  s.NATSInputMode = m.nats_input_mode();
  s.ClusterURL = m.cluster_url();
  s.StreamName = m.stream_name();
  s.Subject = m.subject();
  s.SubjectPrefix = m.subject_prefix();
  s.NATSTotalAgentCount = m.nats_total_agent_count();
  s.NATSTotalSubjectCount = m.nats_total_subject_count();
  s.LogicalSource = m.logical_source();
  s.ParentSourceName = m.parent_source_name();
  s.ParentGroupName = m.parent_group_name();
  s.ParentLogicalSource = m.parent_logical_source();
  return s;
}

aggregator::CustomSourceTags ToProto(const CustomSourceTags& t) {
  aggregator::CustomSourceTags m;
  m.set_ecs_cluster(t.ECSCluster);
  m.set_ecs_container(t.ECSContainerName);
  m.set_ecs_task_family(t.ECSTaskFamily);
  m.set_ecs_task_version(t.ECSTaskVersion);
  m.set_k8s_namespace(t.K8sNamespace);
  m.set_k8s_controller_kind(t.K8sControllerKind);
  m.set_k8s_controller_logical_name(t.K8sControllerLogicalName);
  m.set_k8s_pod_name(t.K8sPodName);
  m.set_k8s_container_name(t.K8sContainerName);
  m.set_k8s_container_image(t.K8sContainerImage);
  m.set_docker_container_name(t.DockerContainerName);
  m.set_docker_image(t.DockerImageName);
  m.set_file_glob_path(t.FileGlobPath);
  m.set_target(t.Target);
  m.set_integration_name(t.IntegrationName);
  m.set_data_type(t.DataType);
  return m;
}

CustomSourceTags SourceTagsFromProto(const aggregator::CustomSourceTags& m) {
  CustomSourceTags t;
  t.ECSCluster = m.ecs_cluster();
  t.ECSContainerName = m.ecs_container();
  t.ECSTaskFamily = m.ecs_task_family();
  t.ECSTaskVersion = m.ecs_task_version();
  t.K8sNamespace = m.k8s_namespace();
  t.K8sControllerKind = m.k8s_controller_kind();
  t.K8sControllerLogicalName = m.k8s_controller_logical_name();
  t.K8sPodName = m.k8s_pod_name();
  t.K8sContainerName = m.k8s_container_name();
  t.K8sContainerImage = m.k8s_container_image();
  t.DockerContainerName = m.docker_container_name();
  t.DockerImageName = m.docker_image();
  t.FileGlobPath = m.file_glob_path();
  t.Target = m.target();
  t.IntegrationName = m.integration_name();
  t.DataType = m.data_type();
  return t;
}

aggregator::TagsData ToProto(const TagsData& t) {
  aggregator::TagsData m;
  m.mutable_tags()->insert(t.Tags.begin(), t.Tags.end());
  for (const auto& [k, meta] : t.Metadata) {
    (*m.mutable_metadata())[k].set_type(meta.Type);
  }
  return m;
}

TagsData TagsDataFromProto(const aggregator::TagsData& m) {
  TagsData t;
  t.Tags.insert(m.tags().begin(), m.tags().end());
  for (const auto& [k, meta] : m.metadata()) t.Metadata[k] = TagMetadata{meta.type()};
  return t;
}

aggregator::ClusterRule ToProto(const ClusterRule& r) {
  aggregator::ClusterRule m;
  m.set_top_limit(static_cast<int32_t>(r.TopLimit));
  m.set_sample_size(static_cast<int32_t>(r.SampleSize));
  m.set_load_frequency(r.LoadFrequency.count());
  m.set_send_all_patterns(r.EnableSendAllPatternsToDestinations);
  return m;
}

aggregator::Alert ToProto(const AlertRecord& a) {
  aggregator::Alert m;
  m.set_fqac(a.FQAC);
  m.set_metric_name(a.MetricName);
  m.set_stat_type(a.StatType);
  m.set_source_type(a.SourceType);
  m.set_source_name(a.SourceName);
  m.set_timestamp_millisec(a.Timestamp);
  *m.mutable_custom_source_tags() = ToProto(a.CustomSourceTags);
  m.set_logical_source_name(a.LogicalSourceName);
  m.mutable_custom_tags()->insert(a.CustomTags.begin(), a.CustomTags.end());
  return m;
}

AlertRecord AlertRecordFromProto(const aggregator::Alert& m) {
  AlertRecord a;
  a.FQAC = m.fqac();
  a.MetricName = m.metric_name();
  a.StatType = m.stat_type();
  a.SourceType = m.source_type();
  a.SourceName = m.source_name();
  a.Timestamp = m.timestamp_millisec();
  a.CustomSourceTags = SourceTagsFromProto(m.custom_source_tags());
  a.CustomSourceTags.DataType.clear();  // the data type is not taken back
  a.LogicalSourceName = m.logical_source_name();
  a.CustomTags.insert(m.custom_tags().begin(), m.custom_tags().end());
  return a;
}

std::vector<BucketAggregatorCluster> AggregatorClustersFromProto(
    const google::protobuf::RepeatedPtrField<aggregator::BucketLogPatterns>& buckets) {
  std::vector<BucketAggregatorCluster> out;
  out.reserve(static_cast<size_t>(buckets.size()));
  for (const auto& b : buckets) {
    BucketAggregatorCluster bucket;
    bucket.TotalPeriodicCounter = b.total_periodic_counter();
    for (const auto& p : b.clusters()) {
      auto c = std::make_shared<AggregatorCluster>();
      c->Pattern = p.pattern();
      c->PeriodicCounter = p.periodic_counter();
      c->ID = p.id();
      c->Count = p.count();
      c->SentimentScore = p.sentiment_score();
      c->FriendlyName = p.friendly_name();
      for (const auto& sample : p.samples()) {
        auto log = std::make_shared<model::Log>();
        AssignBytes(log->RawData, sample.raw_data());
        log->Timestamp = sample.timestamp();
        c->Samples.push_back(std::move(log));
      }
      bucket.Clusters.push_back(std::move(c));
    }
    out.push_back(std::move(bucket));
  }
  return out;
}

}  // namespace fq::model
