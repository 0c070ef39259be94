// The descriptors of the Windows side: C library descriptors over Win32
// handles (_open_osfhandle), so that UniqueFd owns them, close(2) closes
// them and the layers above pass ints as they do elsewhere. A directory
// descriptor holds a handle opened with FILE_FLAG_BACKUP_SEMANTICS; names
// "at" it are found through the path the system gives for that handle.
// Windows builds only; any thread.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace morvex {

// A descriptor owning `handle`; -1 with errno set (and the handle closed)
// when the C library has no descriptor left.
[[nodiscard]] int DescriptorOfHandle(HANDLE handle);
[[nodiscard]] HANDLE HandleOfDescriptor(int fd);

// A program path ("/" separators, UTF-8) as the wide path of the calls.
[[nodiscard]] std::wstring SystemPath(std::string_view path);

// The path the system gives for an open handle now, "\\?\" and drive or
// share kept; empty when it cannot tell.
[[nodiscard]] std::wstring FinalPathOf(HANDLE handle);

// The full wide path of `relative` ("/" separators, no "..") beneath the
// directory descriptor `dirFd`; empty with errno set when the directory
// cannot be told or the name would leave it.
[[nodiscard]] std::wstring PathBeneath(int dirFd, std::string_view relative);

// errno for the thread's last Win32 error, which it also sets.
int SetErrnoFromLastError();

// A FILETIME as a count of 100-ns intervals, and back.
[[nodiscard]] int64_t FileTimeCount(const FILETIME& time);
[[nodiscard]] FILETIME FileTimeOfCount(int64_t count);

}  // namespace morvex
