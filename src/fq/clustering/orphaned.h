// Recognises one line of a multi-line exception report that arrived on its own: such a line is
// not clustered (see PreprocessV2Ragel).
#pragma once

#include <string_view>

namespace fq::clustering {

// Whether the line is one line of a multi-line exception report standing alone.
bool preprocessV2RagelCheckOrphaned(std::string_view line);
// Fewer than two line feeds and preprocessV2RagelCheckOrphaned.
bool checkOrphanedV2(std::string_view line);

}  // namespace fq::clustering
