#include "fq/graph/registry.h"

namespace fq::graph {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kInput:
      return "input";
    case Kind::kProcessor:
      return "processor";
    case Kind::kBuffer:
      return "buffer";
    case Kind::kDestination:
      return "destination";
    case Kind::kNotifier:
      return "notifier";
    case Kind::kBackendOutput:
      return "backend output";
  }
  return "";
}

Result<void> RegisterNodeType(NodeRegistry& registry, nodespec::Manager& catalogue,
                              Registration registration) {
  const std::string type = registration.type;
  if (!catalogue.MustGetNodeSpecOfType(type)) {
    return Errorf("node type %q is not in the node catalogue", type);
  }
  bool has_ctor = false;
  switch (registration.kind) {
    case Kind::kInput:
      has_ctor = static_cast<bool>(registration.source_def);
      break;
    case Kind::kProcessor:
      has_ctor = static_cast<bool>(registration.processor);
      break;
    case Kind::kBuffer:
      has_ctor = static_cast<bool>(registration.buffer);
      break;
    case Kind::kDestination:
    case Kind::kBackendOutput:
      has_ctor = static_cast<bool>(registration.pusher);
      break;
    case Kind::kNotifier:
      has_ctor = static_cast<bool>(registration.notifier);
      break;
  }
  if (!has_ctor) {
    return Errorf("node type %q is registered as %s without its constructor", type,
                  KindName(registration.kind));
  }
  return registry.Register(type, std::move(registration));
}

}  // namespace fq::graph
