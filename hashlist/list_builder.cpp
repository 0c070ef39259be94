#include "hashlist/list_builder.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/path_utils.h"
#include "hashlist/crc32.h"
#include "hashlist/csv_field.h"
#include "hashlist/list_formats.h"
#include "hashlist/md5.h"

namespace morvex {

namespace {

// The common loop: for each name, report progress, then ask `make` for its
// line; std::nullopt drops the item. Kept items close up in place, so the
// order stays and the index passed to Progress is the item's index in the
// list as it stands, with the maximum shrinking after each removal. When the
// front or `make` raises, the list is left consistent: the lines made so far,
// then the names not reached.
//
// `make(index, full, name)` is called once per item, in order, on this
// thread; `start()` runs inside the guarded block first, so that whatever it
// returns (a hashing pipeline) is destroyed, and its threads joined, before
// the list is closed up on the way out.
template <typename Start, typename Make>
void RewriteNames(const std::string& dir, StringList& names, IAppFront* front, Start start,
                  Make make) {
  auto& items = names.Lines();
  const size_t total = items.size();
  size_t w = 0;
  size_t r = 0;
  try {
    auto state = start(items);
    for (; r < total; ++r) {
      const std::string full = NativePathOf(dir, items[r]);
      if (front) {
        front->Notify(full, nfFileProgress);
        front->Progress(static_cast<int32_t>(w), static_cast<int32_t>(total - (r - w)) - 1);
      }
      std::optional<std::string> line = make(state, r, full, items[r]);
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

// For the CSV rows, which need no pipeline.
struct NoState {};

}  // namespace

std::string MD5OfFile(ByteReader& file) {
  MD5Context ctx;
  ReadBlocks(file, ThreadReadBuffer(),
             [&ctx](const uint8_t* data, size_t n) { ctx.Update(data, n); });
  return MD5DigestText(ctx.Final());
}

uint32_t CRC32OfFile(uint32_t crc, ByteReader& file) {
  ReadBlocks(file, ThreadReadBuffer(),
             [&crc](const uint8_t* data, size_t n) { crc = UpdateCRC32(crc, data, n); });
  return crc;
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

// One allocation a line: the digits are written into the line itself, not
// into a text of their own first.
void MakeMD5Line(const MD5Digest& digest, std::string& name) {
  char head[kMD5LineExtra];
  char* out = head;
  for (const uint8_t byte : digest) {
    *out++ = kUpperHex[byte >> 4];
    *out++ = kUpperHex[byte & 0xF];
  }
  *out++ = ' ';
  *out = '*';
  name.insert(0, head, kMD5LineExtra);
}

void MakeSFVLine(uint32_t crc, std::string& name) {
  char tail[kSFVLineExtra];
  tail[0] = ' ';
  crc = ~crc;
  for (size_t k = kSFVLineExtra - 1; k >= 1; --k) {
    tail[k] = kUpperHex[crc & 0xF];
    crc >>= 4;
  }
  name.append(tail, kSFVLineExtra);
}

std::string MD5Line(const MD5Digest& digest, const std::string& name) {
  std::string line;
  line.reserve(kMD5LineExtra + name.size());
  line.assign(name);
  MakeMD5Line(digest, line);
  return line;
}

std::string SFVLine(uint32_t crc, const std::string& name) {
  std::string line;
  line.reserve(name.size() + kSFVLineExtra);
  line.assign(name);
  MakeSFVLine(crc, line);
  return line;
}

void BuildMD5Lines(const std::string& dir, StringList& names, IAppFront* front) {
  BuildMD5Lines(dir, names, front, HashOptions());
}

void BuildMD5Lines(const std::string& dir, StringList& names, IAppFront* front,
                   const HashOptions& options) {
  RewriteNames(
      dir, names, front,
      [&](const std::vector<std::string>& items) {
        return HashPipeline(dir, items, DigestKind::kMD5, options);
      },
      [](HashPipeline& pipeline, size_t index, const std::string&,
         const std::string& name) -> std::optional<std::string> {
        const FileHash hash = pipeline.Take(index);
        if (!hash.readable) return std::nullopt;
        return MD5Line(hash.md5, name);
      });
}

void BuildSFVLines(const std::string& dir, StringList& names, IAppFront* front) {
  BuildSFVLines(dir, names, front, HashOptions());
}

void BuildSFVLines(const std::string& dir, StringList& names, IAppFront* front,
                   const HashOptions& options) {
  RewriteNames(
      dir, names, front,
      [&](const std::vector<std::string>& items) {
        return HashPipeline(dir, items, DigestKind::kCRC32, options);
      },
      [](HashPipeline& pipeline, size_t index, const std::string&,
         const std::string& name) -> std::optional<std::string> {
        const FileHash hash = pipeline.Take(index);
        if (!hash.readable) return std::nullopt;
        return SFVLine(hash.crc, name);
      });
  names.Insert(0, std::string(kSFVUnitHeader));
}

void BuildCSVLines(const std::string& dir, StringList& names, IAppFront* front) {
  RewriteNames(
      dir, names, front, [](const std::vector<std::string>&) { return NoState(); },
      [](NoState&, size_t, const std::string& full,
         const std::string& name) -> std::optional<std::string> {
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
