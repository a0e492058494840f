/*
 * A single forward pass in which the nesting depth and an in-string flag decide what each byte
 * appends to the output.
 */
#include "fq/codec/json_indent.h"

#include "fq/base/ascii.h"

namespace fq::codec {

std::string IndentJsonText(std::string_view json, std::string_view unit) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    for (int d = 0; d < depth; ++d) out.append(unit);
  };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out.push_back(c);
      // The escaped byte goes out together with its backslash, so the quote in \" cannot end the
      // string early.
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(json[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        out.push_back(c);
        size_t j = i + 1;
        while (j < json.size() && ascii::IsJsonSpace(json[j])) ++j;
        if (j < json.size() && (json[j] == '}' || json[j] == ']')) {
          out.push_back(json[j]);  // empty: stays "{}" or "[]"
          // The closing bracket is consumed here and depth stays untouched; the loop's own
          // increment then steps past it.
          i = j;
          break;
        }
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break, so the bracket lines up with the line that opened it: in
        // [1], depth goes 1 to 0.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace fq::codec
