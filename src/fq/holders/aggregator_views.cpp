#include "fq/holders/aggregator_views.h"

#include "aggregator.pb.h"
#include "fq/model/proto_convert.h"

namespace fq::holders {
namespace {

class DetectionAnnouncer final : public ingest::detection::Announcer {
 public:
  explicit DetectionAnnouncer(std::shared_ptr<rpc::v1::Aggregator> client)
      : client_(std::move(client)) {}

  Result<void> AddPipelineDef(const Context& ctx,
                              const ingest::detection::Announcement& a) override {
    rpc::v1::AddPipelineDefRequest req;
    req.set_host(a.Host);
    req.set_workflow(a.Workflow);
    *req.mutable_source() = model::ToProto(a.Source);
    for (const auto& [k, v] : a.LogicalSourceTags.Tags) (*req.mutable_logical_source_tags())[k] = v;
    if (a.ParentSource) *req.mutable_parent_source() = model::ToProto(*a.ParentSource);
    *req.mutable_custom_tags() = model::ToProto(a.CustomTags);
    auto sent = client_->AddPipelineDef(ctx, req);
    if (!sent) return std::unexpected(sent.error());
    return Ok();
  }
  Result<void> RemovePipelineDef(const Context& ctx,
                                 const ingest::detection::Announcement& a) override {
    rpc::v1::RemovePipelineDefRequest req;
    req.set_host(a.Host);
    req.set_workflow(a.Workflow);
    *req.mutable_source() = model::ToProto(a.Source);
    if (a.ParentSource) *req.mutable_parent_source() = model::ToProto(*a.ParentSource);
    *req.mutable_custom_tags() = model::ToProto(a.CustomTags);
    auto sent = client_->RemovePipelineDef(ctx, req);
    if (!sent) return std::unexpected(sent.error());
    return Ok();
  }

 private:
  std::shared_ptr<rpc::v1::Aggregator> client_;
};

class WatcherAnnouncer final : public workflow::discovery::PipelineAnnouncer {
 public:
  explicit WatcherAnnouncer(std::shared_ptr<rpc::v1::Aggregator> client)
      : client_(std::move(client)) {}

  Result<void> AddPipelineDef(const Context& ctx,
                              const workflow::discovery::Announcement& a) override {
    rpc::v1::AddPipelineDefRequest req;
    req.set_host(a.host);
    req.set_workflow(a.workflow);
    *req.mutable_source() = model::ToProto(a.source);
    for (const auto& [k, v] : a.logical_source_tags) (*req.mutable_logical_source_tags())[k] = v;
    *req.mutable_custom_tags() = model::ToProto(a.custom_tags);
    auto sent = client_->AddPipelineDef(ctx, req);
    if (!sent) return std::unexpected(sent.error());
    return Ok();
  }
  Result<void> RemovePipelineDef(const Context& ctx,
                                 const workflow::discovery::Announcement& a) override {
    rpc::v1::RemovePipelineDefRequest req;
    req.set_host(a.host);
    req.set_workflow(a.workflow);
    *req.mutable_source() = model::ToProto(a.source);
    *req.mutable_custom_tags() = model::ToProto(a.custom_tags);
    auto sent = client_->RemovePipelineDef(ctx, req);
    if (!sent) return std::unexpected(sent.error());
    return Ok();
  }

 private:
  std::shared_ptr<rpc::v1::Aggregator> client_;
};

}  // namespace

std::shared_ptr<ingest::detection::Announcer> NewDetectionAnnouncer(
    std::shared_ptr<rpc::v1::Aggregator> client) {
  return std::make_shared<DetectionAnnouncer>(std::move(client));
}

std::shared_ptr<workflow::discovery::PipelineAnnouncer> NewWatcherAnnouncer(
    std::shared_ptr<rpc::v1::Aggregator> client) {
  return std::make_shared<WatcherAnnouncer>(std::move(client));
}

}  // namespace fq::holders
