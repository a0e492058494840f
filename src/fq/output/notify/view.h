// What the alert notifiers take from the run: the agent's identity, the services that alerts
// are saved, announced and suppressed through, and the settings of the saved alert record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/pusher.h"
#include "fq/runtime/logger.h"

namespace fq::output::notify {

struct IntegrationView {
  std::string tag;
  std::string config_id;  // the API key: templates see only PublicConfigID of it
  std::string org_id;
  std::string host;  // runtime::Hostname() when empty
  std::shared_ptr<model::HealthManager> health_manager;  // the do-nothing one when null
  std::shared_ptr<model::AdminClient> admin_client;      // asked in the global suppression mode
  std::shared_ptr<model::EventManager> event_manager;    // hears "alert-triggered"
  std::shared_ptr<model::Pusher> alert_pusher;           // saves alerts
  std::shared_ptr<runtime::Logger> logger;               // the default logger when null
  Clock* clock = &SystemClock();
  // Copied into every saved alert.
  std::string capture_flush_mode;
  int64_t capture_size = 0;
  std::optional<int64_t> capture_byte_size;
  std::optional<Duration> capture_duration;
  // FQ_SUPPRESSION_MODE and FQ_DEFAULT_SUPPRESSION_WINDOW, as the run read them.
  std::string suppression_mode;
  std::string default_suppression_window;

  const std::string& Host() const;
  runtime::Logger& Logger() const;
  std::shared_ptr<runtime::Logger> SharedLogger() const;
  std::shared_ptr<model::HealthManager> HealthManager() const;
  Clock& GetClock() const { return clock != nullptr ? *clock : SystemClock(); }
};

}  // namespace fq::output::notify
