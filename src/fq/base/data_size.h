// Byte counts written as unit text in configurations ("256 KB", "16MiB").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq {

// "invalid data size found. Expected format is: '{number: integer} {unit: string}'. e.g. '256 KB'"
const Error& ErrInvalidDataSize();
// "used bits as unit": a unit such as "Mb" that reads as bits.
const Error& ErrDataSizeBits();
// "int64 overflow"
const Error& ErrDataSizeOverflow();

class Size;

// "256 KB" (one space), "10MiB", "-5 MB" (a sign only with the space), units b, k/kb ... e/eb
// (powers of 1000) and kib ... eib (powers of 1024) in any letter case.
Result<Size> ParseDataSize(std::string_view text);

// A signed count of bytes.
class Size {
 public:
  constexpr Size() = default;
  constexpr explicit Size(int64_t bytes) : bytes_(bytes) {}

  constexpr int64_t Bytes() const { return bytes_; }

  // The compact form with decimal units only: "256KB", "1048576B", "0B".
  std::string String() const;
  // Two decimals in the largest decimal unit the size exceeds: "1.54 KB", "999 B".
  std::string HumanReadable() const;

  double KiloBytes() const;
  double MegaBytes() const;
  double GigaBytes() const;
  double TeraBytes() const;
  double PetaBytes() const;
  double ExaBytes() const;
  double KibiBytes() const;
  double MebiBytes() const;
  double GigiBytes() const;
  double TebiBytes() const;
  double PebiBytes() const;
  double ExbiBytes() const;

  // Text codec (the YAML codec decodes the scalar as text and calls ParseDataSize).
  std::string MarshalText() const { return String(); }
  static Result<Size> UnmarshalText(std::string_view text) { return ParseDataSize(text); }

  friend constexpr bool operator==(Size, Size) = default;
  friend constexpr auto operator<=>(Size, Size) = default;

 private:
  int64_t bytes_ = 0;
};

}  // namespace fq
