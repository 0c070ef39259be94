// The hash list of a master built by descriptor, so that the walk cannot be
// led outside the master however its tree changes during the scan. Each
// directory is opened beneath its parent's place in the master with no
// symbolic link followed on the way (a directory swapped for a link is not
// there for the walk); a link to a file is listed only when it resolves
// beneath the master, and every file is read through a descriptor opened
// beneath the master the same way. Selection, order and line format are
// those of every other scan: the filter's masks and the program's name
// order. Any thread; the master's descriptor is only read.
#pragma once

#include <cstdint>
#include <string>

#include "hashlist/file_filter.h"

namespace morvex::server {

// The list lines (lines ended by CR LF) of the master open as masterFd,
// whose path masterPath names it in messages and progress. kind: an
// ltMD5/ltSFV/ltCSV code. Throws EOSError when a directory that is there
// cannot be read.
[[nodiscard]] std::string ScanMasterList(int masterFd, const std::string& masterPath,
                                         const TFileFilter& filter, uint8_t kind);

}  // namespace morvex::server
