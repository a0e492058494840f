// Re-indenting JSON text for people to read (debug pages, logged search bodies).
#pragma once

#include <string>
#include <string_view>

namespace fq::codec {

// Re-indents JSON text token by token: `unit` once per level, a blank after each colon, white
// space outside strings dropped, numbers and strings kept exactly as written, empty objects and
// lists left as "{}" and "[]". The text is assumed valid; check it first when it comes from
// outside.
std::string IndentJsonText(std::string_view json, std::string_view unit);

}  // namespace fq::codec
