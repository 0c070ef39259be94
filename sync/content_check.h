// What the master's list says a file holds, checked against the bytes that
// were written for it. A copy that does not match its entry (a master file
// rewritten while it was read, a short reply from a server) must not be
// accepted: the stored list would claim a content the target does not have,
// and no later run would repair it.
//
// The size is always checked: against the CSV entry when the list has one,
// and for a local copy against the source's size when it was opened. MD5
// and SFV lists carry a digest, computed here from the bytes as they are
// written. One object per attempt; main thread (or the thread of the copy).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hashlist/hash_list.h"
#include "hashlist/list_formats.h"
#include "hashlist/md5.h"
#include "platform/file_ops.h"

namespace morvex {

class ContentCheck {
 public:
  // The expectations of `name` in `list`; with no list or no entry only the
  // stability of a local source is checked.
  ContentCheck(const THashList* list, std::string_view name);

  // A WritePlan whose observe and verify feed and ask this object (which
  // must outlive the call).
  void Attach(WritePlan& plan);

  // 0 when the written content matches; EBADMSG with Problem() set when not.
  [[nodiscard]] int Verify(const WriteResult& result);
  [[nodiscard]] const std::string& Problem() const { return problem_; }

 private:
  void Feed(std::string_view bytes);

  int64_t size_ = -1;  // from a CSV entry
  TListType kind_ = 0;
  std::string md5_;   // expected digest text (MD5 lists)
  uint32_t crc_ = 0;  // expected CRC (SFV lists)
  bool digest_ = false;
  MD5Context md5Context_;
  uint32_t crcState_ = 0xFFFFFFFFu;
  std::string problem_;
};

// The entry of `name` in its exact spelling where the list holds several
// spellings of it (names compare without regard to case, and a master on a
// case-sensitive file system may hold Readme.txt beside README.TXT); else the
// first entry that compares equal; -1 when there is none.
[[nodiscard]] int EntryOfSpelling(const THashList& list, std::string_view name);

// The size in a CSV hash text ("time;size"); -1 when unreadable.
[[nodiscard]] int64_t CsvEntrySize(std::string_view hash);

}  // namespace morvex
