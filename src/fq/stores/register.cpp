#include "fq/stores/register.h"

namespace fq::stores {

Result<void> RegisterComponents(ComponentRegistry& /*registry*/) { return Ok(); }

}  // namespace fq::stores
