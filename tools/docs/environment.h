// What the environment page documents, for the pages test.
#pragma once

#include <string>
#include <vector>

namespace fq::docs {

// Names of the settings table without an entry on the page.
std::vector<std::string> UndocumentedTableVariables();
// Every variable the page documents.
std::vector<std::string> DocumentedVariables();

}  // namespace fq::docs
