// The component types of the stats module, for the component registry and its contract test.
#pragma once

#include <functional>
#include <memory>

#include "fq/base/component.h"
#include "fq/base/error.h"
#include "fq/base/registry.h"
#include "fq/stats/health/manager.h"

namespace fq::stats {

using HealthManagerFactory = std::function<Result<std::shared_ptr<health::Manager>>(
    const health::ManagerRuntime&, std::shared_ptr<model::HealthForwarder>, health::ManagerSettings,
    const std::vector<health::ManagerOption>&)>;

// Registers "HealthManager" in both tables.
Result<void> RegisterComponents(Registry<HealthManagerFactory>& factories,
                                Registry<ComponentSample>& samples);

}  // namespace fq::stats
