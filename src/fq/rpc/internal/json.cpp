/*
 * Reads one JSON value from the front of a text, and writes strings and parsed trees back out as
 * JSON. Reading hands the bytes to Boost's incremental parser and reports how many it used.
 * Writing is a recursive walk that appends to one output string and passes string values and
 * object keys alike through QuoteJSON, so both are escaped the same way. No state is kept between
 * calls.
 */
#include "fq/rpc/internal/json.h"

#include <fmt/format.h>

#include <boost/json/stream_parser.hpp>
#include <cmath>

#include "fq/base/format.h"

namespace fq::rpc::internal {

Result<FirstValue> ParseFirstValue(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // Unlike write, write_some does not fail on text after a complete value: `{}x` parses with 2
  // bytes used.
  size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done()) {
    // A number (or nothing at all) ends only with the input.
    parser.finish(ec);
    // Getting here means the parser took all the input without completing a value, so the value,
    // if finish accepts it, spans the whole text.
    used = text.size();
  }
  if (ec) return Errorf("%s", ec.message());
  if (!parser.done()) return Errorf("unexpected end of JSON input");
  return FirstValue{parser.release(), used};
}

std::string QuoteJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned, so UTF-8 bytes from 0x80 up do not turn negative and fall under the 0x20 test; they
  // are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += Sprintf("\\u00%02x", static_cast<unsigned>(c));
        break;
      default:
        if (c < 0x20) {
          out += Sprintf("\\u%04x", static_cast<unsigned>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Nested values append to the same string, and the recursion goes as deep as the tree is nested.
void Write(const boost::json::value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += fmt::format("{}", v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += fmt::format("{}", v.get_uint64());
      break;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      // JSON has no spelling for NaN or infinity, so both become null.
      out += std::isfinite(d) ? fmt::format("{}", d) : "null";
      break;
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      out += QuoteJSON(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        Write(e, out);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        out += QuoteJSON(std::string_view(kv.key().data(), kv.key().size()));
        out.push_back(':');
        Write(kv.value(), out);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string WriteJSON(const boost::json::value& value) {
  std::string out;
  Write(value, out);
  return out;
}

}  // namespace fq::rpc::internal
