// Destinations as their users see them: a pusher takes observation batches, alerts and health
// entries; the backend pusher also reports its archive settings; a send queue reports what it
// sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/backend.h"
#include "fq/model/features.h"
#include "fq/model/observation.h"
#include "fq/model/records.h"

namespace fq::model {

class Pusher {
 public:
  virtual ~Pusher() = default;
  virtual Result<void> BatchPush(const Observations& batch) = 0;
  virtual model::Features Features() const = 0;
  virtual Result<void> SaveAlert(const AlertRecord& alert,
                                 const ObservationAttributes& attributes) = 0;
  virtual Result<void> SaveHealth(const Context& ctx, const std::vector<HealthEntry>& entries) = 0;
  virtual int64_t TotalBytes() const = 0;
};

// A destination with a name, a start and a stop; every first-generation destination is one.
// Its constructor only builds it: the run that owns it starts it with the run's context and
// stops it. Before Start a destination refuses what it is handed rather than holding it.
class StoppablePusher : public Pusher {
 public:
  virtual std::string Name() const = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
};

// The backend pusher.
class InternalPusher : public StoppablePusher {
 public:
  // The archive settings the backend assigned; nothing when there are none.
  virtual std::optional<ArchiveStoreConf> GetArchiveStoreConf() const = 0;
};

// A send queue reports what it sent: `final` for the last report before it stops, `to_backend`
// when the queue sends to the backend's own stores.
class StreamerOutgoingStatsManager {
 public:
  virtual ~StreamerOutgoingStatsManager() = default;
  virtual void PushOutgoingMetrics(const OutgoingStatsPayload& payload, bool final,
                                   bool to_backend) = 0;
};

}  // namespace fq::model
