#include "tools/docs/pages.h"
namespace fq::docs {
std::string WorkflowPage() { return "# Workflow documents\n"; }
}  // namespace fq::docs
