// Hashing the files of a walk while the walk goes on. A plain list build
// walks the whole tree first and hashes afterwards, which leaves the hashing
// threads idle for the length of the walk; here the walk hands its files to
// the hashing threads in small groups as it finds them, and the lines come
// out as BuildMD5Lines / BuildSFVLines would make them from the walk's list.
//
// The front sees exactly the calls of that two-step build, in the same order:
// first everything the walk itself reports, then, once the walk is over and
// the number of files known, Notify(full path, nfFileProgress) and
// Progress(index, count - 1) per file, on the calling thread. A file that
// cannot be read is dropped without a report; an error raised while hashing
// a file is raised when the caller reaches that file, after its front calls.
//
// The hashing threads are started as work arrives, as many as
// HashOptions::threads (0: HashThreadCountFor the files' mean size so far,
// so that a tree of large files gets more than one of small files). The
// caller hashes a group itself when it reaches one no thread has started,
// which is all of them with one thread. Every thread is joined before the
// call returns or raises.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/string_list.h"
#include "front/app_front.h"
#include "hashlist/parallel_hash.h"

namespace morvex {

class TFileLister;

// How many files the walk gathers before it hands them to the hashing
// threads at once: a lock and at most one wake-up for a group instead of one
// a file. A walk that yields fewer keeps them until it ends.
inline constexpr size_t kWalkHashGroup = 16;

// Receives the lines of a list as they are made, in the list's order, each
// once and without its line break: for writing the list out while the rest
// of it is still being made. Called on the building thread.
using ListLineSink = std::function<void(std::string_view line)>;

// Walks dir with lister (Execute without append) and returns the lines of
// the files it accepts: MD5 lines for DigestKind::kMD5, SFV lines with the
// unit header first for kCRC32. Takes the lister's OnFile for the walk (it
// is reset afterwards); the lister's List is left empty. A sink, when given,
// gets the same lines as they are made.
[[nodiscard]] StringList WalkAndHash(TFileLister& lister, const std::string& dir, DigestKind kind,
                                     IAppFront* front, const HashOptions& options,
                                     const ListLineSink& sink = nullptr);

}  // namespace morvex
