// The notice of a fatal end on standard error. While the default logger writes its lines to a
// log file, a fatal message also goes to standard error as one line,
// "<label>: <message> (full record in <log file>)", so that whoever started the agent sees why
// it ended without opening the file (which keeps the FATAL line and its stack).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fq::runtime {

// The label of the notice, "FATAL" unless set; a configuration test names itself with it.
void SetFatalNoticeLabel(std::string label);

// What the notice of the next fatal end says in place of the fatal message, as a person reads
// it: its first line, then the others as they are ("Invalid config of version v3: 2 problems",
// "  line 4: ..."); written also when the log goes to the console. Empty: the message.
void SetFatalNoticeLines(std::vector<std::string> lines);

// While the default logger writes to a log file, `lines` on standard error as a notice
// ("<label>: <first line> (full record in <log file>)", then the others); nothing otherwise.
void ConsoleNotice(std::string_view label, const std::vector<std::string>& lines);

}  // namespace fq::runtime
