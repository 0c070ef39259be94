// Guid: the 128-bit identifier that names an interface or a class. Interfaces
// keep their fixed identifiers as named constants (parsed at compile time from
// the usual "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" text), so that peers and
// plug-ins that know an interface by its identifier find the same one here.
// A plain value type; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvex {

struct Guid {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
};

namespace detail {

constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `count` hex digits at `pos`; false when one is not a hex digit.
constexpr bool ReadHex(std::string_view text, size_t pos, size_t count, uint32_t& value) {
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const int digit = HexDigit(text[pos + i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

}  // namespace detail

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces required, either
// letter case); nullopt for anything else.
constexpr std::optional<Guid> StringToGUID(std::string_view text) {
  using detail::ReadHex;
  if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-') {
    return std::nullopt;
  }
  Guid guid;
  uint32_t value = 0;
  if (!ReadHex(text, 1, 8, value)) return std::nullopt;
  guid.D1 = value;
  if (!ReadHex(text, 10, 4, value)) return std::nullopt;
  guid.D2 = static_cast<uint16_t>(value);
  if (!ReadHex(text, 15, 4, value)) return std::nullopt;
  guid.D3 = static_cast<uint16_t>(value);
  constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!ReadHex(text, kBytePos[i], 2, value)) return std::nullopt;
    guid.D4[i] = static_cast<uint8_t>(value);
  }
  return guid;
}

// For identifier constants: a malformed literal fails the build.
consteval Guid GUIDLiteral(std::string_view text) {
  const std::optional<Guid> guid = StringToGUID(text);
  if (!guid) throw "malformed GUID literal";
  return *guid;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
[[nodiscard]] std::string GUIDToString(const Guid& guid);

// The identifier of the base interface every interface extends.
inline constexpr Guid IID_IUnknown = GUIDLiteral("{00000000-0000-0000-C000-000000000046}");

}  // namespace morvex
