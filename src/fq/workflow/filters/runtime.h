// What the workflow filters take from the run: the frame's logger, clock, tag and host, and the
// services some filters call (the event manager and attribute provider of the attribute filter).
//
// The filter rows of the built-in tables read the process's filter runtime at build time;
// the process holder installs its adapter at the start of a run (holders/workflow_views.cpp),
// tests build filters on their own runtime.
#pragma once

#include <memory>
#include <string>

#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/workflow/frame/frame.h"

namespace fq::workflow::filters {

class Runtime : public frame::Runtime {
 public:
  virtual std::shared_ptr<model::EventManager> GetEventManager() const = 0;
  virtual std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const = 0;
};

// A runtime over fixed services; what tests, samples and a run without a holder use.
struct StaticRuntimeConfig {
  std::shared_ptr<runtime::Logger> logger{};  // the process's default logger when absent
  Clock* clock = nullptr;                     // the system clock when absent; not owned
  std::string tag{};
  std::string host{};  // the machine's host name when empty
  std::shared_ptr<model::EventManager> events{};
  std::shared_ptr<model::AttributeProvider> attributes{};
};
std::shared_ptr<const Runtime> NewStaticRuntime(StaticRuntimeConfig conf);

// The runtime the built-in filter rows build on. Never null: a static runtime until one is set.
std::shared_ptr<const Runtime> ProcessRuntime();
void SetProcessRuntime(std::shared_ptr<const Runtime> rt);

}  // namespace fq::workflow::filters
