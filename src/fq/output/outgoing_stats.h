// Outgoing statistics: a streamer's accumulated send figures become a payload on each report
// tick, and the manager turns the payload into metric observations for the destination itself
// and for the backend pusher.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/model/contracts.h"
#include "fq/model/observation.h"
#include "fq/model/store_records.h"
#include "fq/runtime/logger.h"

namespace fq::output {

// The accumulator's figures as a payload; the accumulator is reset. The caller holds the lock
// that guards the accumulator.
model::OutgoingStatsPayload ResetStatsAndGeneratePayload(model::StreamStats& acc);

class OutgoingStatsManager final : public model::StreamerOutgoingStatsManager {
 public:
  // `streamer_full_name` is the streamer's name ("DataDog-Streamer-dd"); `streamer_name` the
  // destination kind ("DataDog"). `batch_push` may be empty; `fq_pusher` may be null.
  OutgoingStatsManager(std::shared_ptr<runtime::Logger> logger, std::string_view tag,
                       std::string_view host, std::string streamer_full_name,
                       std::string_view integration_name, std::string_view streamer_name,
                       model::BatchPushFn batch_push, std::shared_ptr<model::Pusher> fq_pusher,
                       Clock& clock);
  void PushOutgoingMetrics(const model::OutgoingStatsPayload& payload, bool final,
                           bool backend) override;

 private:
  std::shared_ptr<runtime::Logger> logger_;
  std::string streamer_name_;
  model::BatchPushFn batch_push_;
  std::shared_ptr<model::Pusher> fq_pusher_;
  Clock& clock_;
  model::ObservationAttributes bytes_attr_;
  model::ObservationAttributes raw_bytes_attr_;
  model::ObservationAttributes lines_attr_;
};

}  // namespace fq::output
