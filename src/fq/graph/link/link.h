// Links carry items from an output path of one node to another node by a direct call; an
// outgoing data handler is a node's fan-out over the links that leave it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fq/graph/types.h"
#include "fq/runtime/logger.h"

namespace fq::graph::link {

struct LinkSettings {
  std::string from_path;  // empty for the default path
};
using LinkOption = std::function<void(LinkSettings&)>;
LinkOption WithFromPath(std::string path);

// A link named "|from=<from>[.<path>],to=<to>|". With `copy`, a shared item is replaced by a
// deep copy that is no longer marked shared; the item received stays as it was. With `async`,
// deliveries run on a pool of at most 100 at a time, each on its own copy of the item.
Result<std::shared_ptr<Link>> NewLink(Node* from, Node* to, bool async, bool copy,
                                      std::shared_ptr<runtime::Logger> logger,
                                      std::vector<LinkOption> options = {});

struct HandlerSettings {
  std::vector<std::shared_ptr<Link>> links;
};
using HandlerOption = std::function<void(HandlerSettings&)>;
HandlerOption WithLinks(std::vector<std::shared_ptr<Link>> links);

// The fan-out of `from`, named "|from=<name>|".
Result<std::shared_ptr<OutgoingDataHandler>> NewOutgoingDataHandler(
    Node* from, std::shared_ptr<runtime::Logger> logger, std::vector<HandlerOption> options = {});

}  // namespace fq::graph::link
