// The notice of a fatal end on standard error. While the default logger writes its lines to a
// log file, a fatal message also goes to standard error as one line,
// "<label>: <message> (full record in <log file>)", so that whoever started the agent sees why
// it ended without opening the file (which keeps the FATAL line and its stack).
#pragma once

#include <string>

namespace fq::runtime {

// The label of the notice, "FATAL" unless set; a configuration test names itself with it.
void SetFatalNoticeLabel(std::string label);

}  // namespace fq::runtime
