// The three list formats: MD5 (md5sum layout), SFV (name and CRC-32) and CSV
// (name, last-write time and size), and the factory that picks one by its
// list type code. Each is a THashList (hash_list.h) with its own line syntax
// and its own rule for equal hashes; values owned by their creator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hashlist/hash_list.h"

namespace morvex {

// The comment line every built SFV list starts with.
inline constexpr std::string_view kSFVUnitHeader = "; Orvane HashList unit 2014";

// MD5 lines: "<hash> *<name>". Parsing turns every "/" of a name into "\".
// SameHash: the first 32 characters agree ignoring the case of a-z (shorter
// texts must agree in full).
class TMD5List : public THashList {
 public:
  TMD5List() = default;
  [[nodiscard]] TListType Type() const override { return ltMD5; }
  [[nodiscard]] bool SameHash(int i, const THashList& other, int j) const override;
  void ParseText(std::string_view text) override;
  void WriteLines(StringList& lines) const override;
  [[nodiscard]] std::string GetListText() const override;
  [[nodiscard]] std::string_view Hash(int i) const { return HashView(i); }
  [[nodiscard]] static bool SameMD5(std::string_view a, std::string_view b) noexcept;

 protected:
  void ParseRange(std::string_view text, size_t from, ParsedPart& part) const override;
};

// SFV lines: "<name> <8 hex digits>"; lines that are empty or start with ";"
// are comments. SameHash: equal CRC values.
class TSFVList : public THashList {
 public:
  TSFVList() = default;
  [[nodiscard]] TListType Type() const override { return ltSFV; }
  [[nodiscard]] std::string HashText(int i) const override;
  [[nodiscard]] bool SameHash(int i, const THashList& other, int j) const override;
  void ParseText(std::string_view text) override;
  void WriteLines(StringList& lines) const override;
  [[nodiscard]] std::string GetListText() const override;
  void Add(std::string_view name, std::string_view hashText) override;
  void AddCrc(std::string_view name, uint32_t crc) { AddCrcEntry(name, crc); }
  [[nodiscard]] uint32_t Crc(int i) const { return entries_[static_cast<size_t>(i)].hash; }
  // The CRC of the last 8 characters of a line, 0 when they are not all
  // hexadecimal digits (or fewer than 8: the whole text).
  [[nodiscard]] static uint32_t ParseCrc(std::string_view hex) noexcept;

 protected:
  void ParseRange(std::string_view text, size_t from, ParsedPart& part) const override;
};

// CSV rows: "<name as CSV field>;<time>;<size>". The hash is the text after
// the name field (time, ";", size). SameHash: byte-for-byte equal texts.
class TCSVList : public THashList {
 public:
  TCSVList() = default;
  [[nodiscard]] TListType Type() const override { return ltCSV; }
  [[nodiscard]] bool SameHash(int i, const THashList& other, int j) const override;
  void ParseText(std::string_view text) override;
  void WriteLines(StringList& lines) const override;
  [[nodiscard]] std::string GetListText() const override;
  [[nodiscard]] std::string_view Hash(int i) const { return HashView(i); }

 protected:
  void ParseRange(std::string_view text, size_t from, ParsedPart& part) const override;
  // A quoted name may hold line breaks.
  [[nodiscard]] bool LinesStandAlone() const override { return false; }
};

// A new, empty list of the type: ltMD5, ltSFV or ltCSV. Any other code raises
// Exception("Не известный тип списка").
[[nodiscard]] std::unique_ptr<THashList> CreateHashList(TListType listType);

}  // namespace morvex
