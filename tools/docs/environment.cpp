#include "tools/docs/pages.h"
namespace fq::docs {
std::string EnvironmentPage() { return "# Environment variables\n"; }
}  // namespace fq::docs
