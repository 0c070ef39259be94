#include "hashlist/list_builder.h"

#include <memory>

#include "hashlist/crc32.h"
#include "hashlist/hash_list.h"
#include "hashlist/md5.h"
#include "hashlist/path_utils.h"

namespace morvex {

namespace {

// One read buffer per thread, kept between files: a tree of small files
// would otherwise allocate and free 1 MiB per file.
uint8_t* ReadBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kHashReadSize]);
  return buffer.get();
}

// The common loop: for each name, report progress, then ask `make` for its
// line; std::nullopt drops the item. Kept items close up in place, so the
// order stays and the index passed to Progress is the item's index in the
// list as it stands, with the maximum shrinking after each removal. When the
// front or `make` raises, the list is left consistent: the lines made so far,
// then the names not reached.
template <typename Make>
void RewriteNames(const std::string& dir, TStringList& names, IAppFront* front, Make make) {
  auto& items = names.Lines();
  const size_t total = items.size();
  size_t w = 0;
  size_t r = 0;
  try {
    for (; r < total; ++r) {
      const std::string full = NativePathOf(dir, items[r]);
      if (front) {
        front->Notify(full, nfFileProgress);
        front->Progress(static_cast<int32_t>(w), static_cast<int32_t>(total - (r - w)) - 1);
      }
      std::optional<std::string> line = make(full, items[r]);
      if (!line) continue;
      items[w++] = std::move(*line);
    }
  } catch (...) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(w),
                items.begin() + static_cast<std::ptrdiff_t>(r));
    throw;
  }
  items.resize(w);
}

}  // namespace

std::string MD5OfFile(ByteReader& file) {
  uint8_t* buffer = ReadBuffer();
  MD5Context ctx;
  for (;;) {
    const ptrdiff_t n = file.Read(buffer, kHashReadSize);
    if (n > 0) ctx.Update(buffer, static_cast<size_t>(n));
    if (n < static_cast<ptrdiff_t>(kHashReadSize)) break;
  }
  return MD5DigestText(ctx.Final());
}

uint32_t CRC32OfFile(uint32_t crc, ByteReader& file) {
  uint8_t* buffer = ReadBuffer();
  for (;;) {
    const ptrdiff_t n = file.Read(buffer, kHashReadSize);
    if (n > 0) crc = UpdateCRC32(crc, buffer, static_cast<size_t>(n));
    if (n < static_cast<ptrdiff_t>(kHashReadSize)) break;
  }
  return crc;
}

void BuildMD5Lines(const std::string& dir, TStringList& names, IAppFront* front) {
  RewriteNames(dir, names, front,
               [](const std::string& full, const std::string& name) -> std::optional<std::string> {
                 auto file = FileReader::Open(full);
                 if (!file) return std::nullopt;
                 std::string line = MD5OfFile(*file);
                 line.reserve(32 + 2 + name.size());
                 line += " *";
                 line += name;
                 return line;
               });
}

void BuildSFVLines(const std::string& dir, TStringList& names, IAppFront* front) {
  RewriteNames(dir, names, front,
               [](const std::string& full, const std::string& name) -> std::optional<std::string> {
                 auto file = FileReader::Open(full);
                 if (!file) return std::nullopt;
                 const uint32_t crc = ~CRC32OfFile(0xFFFFFFFFu, *file);
                 std::string line = name;
                 line += ' ';
                 line += CRCText(crc);
                 return line;
               });
  names.Insert(0, std::string(kSFVUnitHeader));
}

void BuildCSVLines(const std::string& dir, TStringList& names, IAppFront* front) {
  RewriteNames(dir, names, front,
               [](const std::string& full, const std::string& name) -> std::optional<std::string> {
                 const auto info = LookupFile(full);
                 // Only what a walk would list as a file gets a row.
                 if (!info || !info->isRegular) return std::nullopt;
                 std::string row;
                 AppendCSVField(row, name, ';');
                 row += ';';
                 row += std::to_string(info->fileTime);
                 row += ';';
                 row += std::to_string(info->size);
                 return row;
               });
}

}  // namespace morvex
