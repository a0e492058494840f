// The S3 streamer ("s3stream" destinations): every accepted observation becomes one JSON line
// of a gzip stream held in memory; the stream is uploaded as one object under
// "<YYYY/MM/DD/HH>/<tag>/<host>/<uuid>.log.gz" when its compressed size passes the byte cut,
// every flush interval, and at stop.
//
//   auto p = s3stream::NewPusher(rt, features, "logs", {.conf = conf, .flush_byte_size = 1024});
//   p->Start(ctx);       // the streamer and the interval uploads
//   p->BatchPush(batch);
//   p->Stop(deadline);   // uploads what the stream holds, within the deadline
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fq/archive/s3/pusher.h"
#include "fq/base/task.h"
#include "fq/destinations/port/strategy.h"
#include "fq/output/templates.h"

namespace fq::archive::s3stream {

inline constexpr Duration kDefaultFlushInterval = std::chrono::minutes(3);

struct Settings {
  model::S3DestinationConf conf;
  Duration flush_interval = kDefaultFlushInterval;
  std::optional<int64_t> flush_byte_size;  // compressed bytes that cut an object
  std::map<std::string, std::string> custom_tags;
};

class Pusher final : public model::StoppablePusher {
 public:
  ~Pusher() override;
  Result<void> BatchPush(const model::Observations& batch) override;
  model::Features Features() const override { return features_; }
  std::string Name() const override { return name_; }
  Result<void> SaveAlert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return {};
  }
  Result<void> SaveHealth(const Context&, const std::vector<model::HealthEntry>&) override {
    return {};
  }
  // Starts the streamer and the interval uploads under `ctx`, once; a stopped pusher does not
  // start again.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  int64_t TotalBytes() const override;

  // The interval upload: what the stream holds becomes one object.
  Result<void> DrainPusher();

 private:
  friend Result<std::unique_ptr<Pusher>> NewPusher(const output::StreamerView&, model::Features,
                                                   std::string, Settings, stores::aws::Settings,
                                                   s3::UploadRepoFactory);
  Pusher() = default;
  // Writes queued entries into the stream.
  Result<std::optional<model::StreamStats>> Submit(
      const Context& ctx, const destinations::port::FlattenedEntries& entries);
  Result<model::StreamStats> PushData(const Context& ctx, std::string bytes);
  Result<void> NewStream(bool first);
  // Closes the stream and takes its bytes; a new stream starts.
  Result<std::string> CutObject();

  output::StreamerView rt_;
  std::string name_;
  std::string integration_;
  model::Features features_;
  // What the flattening schema asks of the features.
  destinations::port::FeaturesChecker checker_{&features_};
  Settings settings_;
  std::shared_ptr<s3::UploadRepository> repo_;
  std::unique_ptr<destinations::port::Strategy> flatten_;
  output::CustomTemplates templates_;
  // The streamer's send of queued entries.
  output::SendFn send_;
  std::unique_ptr<output::Streamer> streamer_;

  std::mutex mu_;  // the stream
  std::string buffer_;
  std::unique_ptr<codec::ByteSink> sink_;
  std::unique_ptr<codec::compress::Writer> writer_;
  bool written_ = false;

  enum State : int32_t { kMade = 0, kRunning = 1, kStopped = 2 };
  std::atomic<int32_t> is_running_{kMade};
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Ticker> ticker_;
  Task task_;
};

// "S3-Streamer-Pusher:<name>" on the streamer "S3-Stream" (queue 1000, 1 worker). The bucket
// and credentials come from the settings; `session` carries what else the client needs (an
// endpoint for a store of one's own).
Result<std::unique_ptr<Pusher>> NewPusher(const output::StreamerView& rt, model::Features features,
                                          std::string name, Settings settings,
                                          stores::aws::Settings session = {},
                                          s3::UploadRepoFactory create_repo = {});

}  // namespace fq::archive::s3stream
