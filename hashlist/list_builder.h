// Turning a list of relative file names into hash-list lines: MD5 lines,
// SFV lines (with the unit header first) or CSV rows. Each builder rewrites
// the names list in place, item by item, and removes the items whose file
// cannot be read (vanished, not a regular file, cannot be opened) without a
// report, keeping the order and the pairing of names and digests. Per-file
// progress goes to the front: Notify(full path, nfFileProgress), then
// Progress(index, current count - 1). Errors raised by the front (EAbort on
// cancellation) propagate at once; names is then left partly rewritten.
//
// dir is a native directory, with or without a trailing "/"; names are list
// names ("\"-separated). Files are read in 1 MiB blocks. Any thread, one
// names list per call.
//
// The MD5 and SFV builders read and hash on HashThreadCount() worker threads
// (parallel_hash.h) while the calling thread walks the items in order: the
// front is only ever called on the calling thread, in the same sequence as a
// plain loop would call it, and the workers are joined before the builder
// returns or raises.
#pragma once

#include <cstdint>
#include <string>

#include "base/string_list.h"
#include "front/app_front.h"
#include "hashlist/md5.h"
#include "hashlist/parallel_hash.h"
#include "platform/file_io.h"

namespace morvex {

// The size of one read while hashing.
inline constexpr size_t kHashReadSize = 1 << 20;

void BuildMD5Lines(const std::string& dir, StringList& names, IAppFront* front);
void BuildSFVLines(const std::string& dir, StringList& names, IAppFront* front);
void BuildCSVLines(const std::string& dir, StringList& names, IAppFront* front);

// The same with the thread count, the window or the file opener chosen by the
// caller; the results and the front calls do not depend on them.
void BuildMD5Lines(const std::string& dir, StringList& names, IAppFront* front,
                   const HashOptions& options);
void BuildSFVLines(const std::string& dir, StringList& names, IAppFront* front,
                   const HashOptions& options);

// The list line of a file named name (a list name) with that digest: an MD5
// line, or an SFV line from the CRC register (inverted here).
[[nodiscard]] std::string MD5Line(const MD5Digest& digest, const std::string& name);
[[nodiscard]] std::string SFVLine(uint32_t crc, const std::string& name);
// The same made of the name itself: what a line adds to its name is put
// around it, with no new allocation when the name has that much room.
inline constexpr size_t kMD5LineExtra = 32 + 2;
inline constexpr size_t kSFVLineExtra = 1 + 8;
void MakeMD5Line(const MD5Digest& digest, std::string& name);
void MakeSFVLine(uint32_t crc, std::string& name);

// The MD5 digest text of everything readable from the reader's position,
// read in 1 MiB blocks until a read returns less; a read error ends the data
// there.
[[nodiscard]] std::string MD5OfFile(ByteReader& file);
// The CRC register after feeding everything readable the same way (no
// inversion).
[[nodiscard]] uint32_t CRC32OfFile(uint32_t crc, ByteReader& file);

}  // namespace morvex
