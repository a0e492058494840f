#include "fq/stores/aws/s3/eventstream.h"

#include <zlib.h>

#include <cstring>

#include "fq/base/format.h"

namespace fq::stores::aws::s3 {
namespace {

uint32_t Be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}
void PutBe32(std::string& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
uint32_t Crc(std::string_view data, uint32_t seed = 0) {
  return static_cast<uint32_t>(
      crc32(seed, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

Result<std::map<std::string, std::string>> DecodeHeaders(std::string_view h) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto need = [&](size_t n) { return i + n <= h.size(); };
  while (i < h.size()) {
    const size_t name_len = static_cast<unsigned char>(h[i++]);
    if (!need(name_len + 1)) return Errorf("event stream: header name runs past the headers");
    std::string name(h.substr(i, name_len));
    i += name_len;
    const int type = static_cast<unsigned char>(h[i++]);
    std::string value;
    auto fixed = [&](size_t n) -> Result<void> {
      if (!need(n)) return Errorf("event stream: header %q value runs past the headers", name);
      int64_t v = 0;
      for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(h[i + k]);
      if (n < 8 && (v & (int64_t{1} << (n * 8 - 1)))) v -= int64_t{1} << (n * 8);  // sign
      value = std::to_string(v);
      i += n;
      return Ok();
    };
    switch (type) {
      case 0: value = "true"; break;
      case 1: value = "false"; break;
      case 2:
        if (auto r = fixed(1); !r) return r.error();
        break;
      case 3:
        if (auto r = fixed(2); !r) return r.error();
        break;
      case 4:
        if (auto r = fixed(4); !r) return r.error();
        break;
      case 5:
      case 8:
        if (auto r = fixed(8); !r) return r.error();
        break;
      case 6:
      case 7: {
        if (!need(2)) return Errorf("event stream: header %q length runs past the headers", name);
        const size_t len = (size_t{static_cast<unsigned char>(h[i])} << 8) | static_cast<unsigned char>(h[i + 1]);
        i += 2;
        if (!need(len)) return Errorf("event stream: header %q value runs past the headers", name);
        value = std::string(h.substr(i, len));
        i += len;
        break;
      }
      case 9:
        if (!need(16)) return Errorf("event stream: header %q value runs past the headers", name);
        value = std::string(h.substr(i, 16));
        i += 16;
        break;
      default:
        return Errorf("event stream: header %q has unknown value type %d", name, type);
    }
    out[std::move(name)] = std::move(value);
  }
  return out;
}

}  // namespace

std::string EncodeEventMessage(const EventMessage& message) {
  std::string headers;
  for (const auto& [name, value] : message.headers) {
    headers.push_back(static_cast<char>(name.size()));
    headers += name;
    headers.push_back(7);
    headers.push_back(static_cast<char>((value.size() >> 8) & 0xff));
    headers.push_back(static_cast<char>(value.size() & 0xff));
    headers += value;
  }
  std::string out;
  PutBe32(out, static_cast<uint32_t>(12 + headers.size() + message.payload.size() + 4));
  PutBe32(out, static_cast<uint32_t>(headers.size()));
  PutBe32(out, Crc(out));
  out += headers;
  out += message.payload;
  PutBe32(out, Crc(out));
  return out;
}

Result<bool> EventStreamReader::ReadFull(char* out, size_t n, bool allow_eof) {
  size_t got = 0;
  while (got < n) {
    auto r = body_.Read(std::span<char>(out + got, n - got));
    if (!r) return Errorf("event stream: reading failed, err: %v", r.error());
    if (*r == 0) {
      if (got == 0 && allow_eof) return false;
      return Errorf("event stream: the stream ends inside a frame");
    }
    got += *r;
  }
  return true;
}

Result<std::optional<EventMessage>> EventStreamReader::Next() {
  char prelude[12];
  auto first = ReadFull(prelude, sizeof(prelude), true);
  if (!first) return first.error();
  if (!*first) return std::optional<EventMessage>();
  if (Crc(std::string_view(prelude, 8)) != Be32(prelude + 8)) {
    return Errorf("event stream: prelude checksum mismatch");
  }
  const uint32_t total = Be32(prelude);
  const uint32_t headers_len = Be32(prelude + 4);
  if (total < 16 || headers_len > total - 16) return Errorf("event stream: invalid frame lengths");
  if (total > max_) return Errorf("event stream: frame of %d bytes exceeds %d bytes", total, max_);
  std::string frame(total, '\0');
  std::memcpy(frame.data(), prelude, sizeof(prelude));
  if (auto rest = ReadFull(frame.data() + 12, total - 12, false); !rest) return rest.error();
  if (Crc(std::string_view(frame).substr(0, total - 4)) != Be32(frame.data() + total - 4)) {
    return Errorf("event stream: message checksum mismatch");
  }
  auto headers = DecodeHeaders(std::string_view(frame).substr(12, headers_len));
  if (!headers) return headers.error();
  EventMessage msg;
  msg.headers = std::move(*headers);
  msg.payload = frame.substr(12 + headers_len, total - 16 - headers_len);
  return std::optional<EventMessage>(std::move(msg));
}

}  // namespace fq::stores::aws::s3
