/*
 * Reads and writes text files in a chosen code page, with UTF-8 as the form held in memory.
 * Decoding and encoding both go through Convert, which leaves the work to ConvertCodePage and
 * turns its failure offset into a message about the byte or line at fault. ReadTextFile converts
 * after reading, WriteTextFile before writing, and for kUtf8CodePage both skip the conversion.
 */
#include "platform/code_page.h"

#include <charconv>

#include "base/errors.h"
#include "base/text_utils.h"
#include "base/translate.h"
#include "platform/code_page_convert.h"
#include "platform/file_io.h"

namespace morvex {

namespace {

// The line of `text` around `offset`, without its line break.
std::string LineAt(std::string_view text, size_t offset) {
  // Searches back from the byte before `offset`, so a break at `offset` itself ends the line
  // instead of starting it: in "ab\ncd" offset 4 finds the break at 2 and gives "cd".
  size_t begin = text.find_last_of("\r\n", offset == 0 ? 0 : offset - 1);
  begin = (begin == std::string_view::npos || offset == 0) ? 0 : begin + 1;
  size_t end = text.find_first_of("\r\n", offset);
  if (end == std::string_view::npos) end = text.size();
  return std::string(text.substr(begin, end - begin));
}

std::string Convert(std::string_view text, int from, int to, const std::string& file) {
  if (from == to) return std::string(text);
  // Checked before converting, so that a false from ConvertCodePage can be blamed on the text and
  // `failedAt` is the offset of a byte in it.
  if (!CodePageSupported(from == kUtf8CodePage ? to : from))
    throw Exception(
        Format(Tr("Кодовая страница %d не поддерживается"), from == kUtf8CodePage ? to : from));
  std::string out;
  size_t failedAt = 0;
  if (ConvertCodePage(text, from, to, out, failedAt)) return out;
  if (from == kUtf8CodePage) {
    throw Exception(
        Format(Tr("Имя \"%s\" не может быть записано в кодовой странице %d: файл \"%s\""),
               LineAt(text, failedAt).c_str(), to, file.c_str()));
  }
  throw Exception(Format(Tr("Файл \"%s\" содержит байт 0x%02X, которого нет в кодовой странице %d"),
                         file.c_str(), static_cast<unsigned char>(text[failedAt]), from));
}

}  // namespace

int ParseCodePage(std::string_view value) {
  const std::string_view v = TrimView(value);
  if (v.empty() || SameTextAscii(v, "utf-8") || SameTextAscii(v, "utf8")) return kUtf8CodePage;
  int number = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
  // The number must take up the whole value: "1251x" stops at the x and is refused. "0" is refused
  // too, although 0 stands for UTF-8 inside the program.
  if (ec == std::errc() && end == v.data() + v.size() && number > 0) {
    if (number == 65001) return kUtf8CodePage;
    if (CodePageSupported(number)) return number;
  }
  throw Exception(Format(Tr("Не известная кодовая страница \"%s\""), std::string(value).c_str()));
}

std::string CodePageName(int codePage) {
  return codePage == kUtf8CodePage ? std::string("utf-8") : std::to_string(codePage);
}

std::string DecodeFromCodePage(std::string_view bytes, int codePage, const std::string& file) {
  return Convert(bytes, codePage, kUtf8CodePage, file);
}

std::string EncodeToCodePage(std::string_view text, int codePage, const std::string& file) {
  return Convert(text, kUtf8CodePage, codePage, file);
}

std::string ReadTextFile(const std::string& path, int codePage) {
  if (codePage == kUtf8CodePage) return ReadFileToString(path);
  return DecodeFromCodePage(ReadFileToString(path), codePage, path);
}

void WriteTextFile(const std::string& path, std::string_view text, int codePage) {
  if (codePage == kUtf8CodePage) {
    WriteStringToFile(path, text);
    return;
  }
  // The argument is evaluated first, so an exception from the encoding leaves before
  // WriteStringToFile is entered.
  WriteStringToFile(path, EncodeToCodePage(text, codePage, path));
}

void WriteTextFile(const std::string& path, const StringList& lines, int codePage) {
  if (codePage == kUtf8CodePage) {
    SaveToFile(lines, path);
    return;
  }
  WriteTextFile(path, lines.Text(), codePage);
}

}  // namespace morvex
