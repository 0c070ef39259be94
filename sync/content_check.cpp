/*
 * Checks the bytes written for one file against what the master's list says about it. The
 * constructor takes its expectation from the kind of list: a size from a CSV entry, a digest from
 * an MD5 or SFV entry, nothing without a list or an entry. Attach then hooks the object into a
 * write plan, so that Feed builds up the digest as bytes pass and Verify compares the outcome.
 */
#include "sync/content_check.h"

#include <cerrno>
#include <charconv>

#include "base/text_utils.h"
#include "hashlist/crc32.h"

namespace morvex {

int64_t CsvEntrySize(std::string_view hash) {
  const size_t semi = hash.find(';');
  if (semi == std::string_view::npos) return -1;
  // "1700;42" gives 42; "1700;", a negative number or one too big for int64_t gives -1, which
  // Verify takes as no size to compare.
  int64_t value = -1;
  auto [end, ec] = std::from_chars(hash.data() + semi + 1, hash.data() + hash.size(), value);
  (void)end;
  return ec == std::errc() && value >= 0 ? value : -1;
}

int EntryOfSpelling(const THashList& list, std::string_view name) {
  const int first = list.IndexOfName(name);
  if (first < 0 || list.Name(first) == name) return first;
  // A sorted list keeps the spellings of one name side by side.
  for (int j = first + 1; j < list.Count() && SameNames(list.Name(j), name); ++j)
    if (list.Name(j) == name) return j;
  // Looking backwards as well finds the exact spelling whichever of the equal names IndexOfName
  // returned.
  for (int j = first - 1; j >= 0 && SameNames(list.Name(j), name); --j)
    if (list.Name(j) == name) return j;
  return first;
}

ContentCheck::ContentCheck(const THashList* list, std::string_view name) {
  if (list == nullptr) return;
  const int i = EntryOfSpelling(*list, name);
  if (i < 0) return;
  kind_ = list->Type();
  if (const auto* csv = dynamic_cast<const TCSVList*>(list)) {
    size_ = CsvEntrySize(csv->Hash(i));
  } else if (const auto* md5 = dynamic_cast<const TMD5List*>(list)) {
    md5_ = std::string(md5->Hash(i));
    // An entry without a readable digest says nothing about the content.
    digest_ = md5_.size() >= 32;
  } else if (const auto* sfv = dynamic_cast<const TSFVList*>(list)) {
    crc_ = sfv->Crc(i);
    digest_ = true;
  }
}

void ContentCheck::Attach(WritePlan& plan) {
  if (digest_) plan.observe = [this](std::string_view bytes) { Feed(bytes); };
  plan.verify = [this](const WriteResult& result) { return Verify(result); };
}

void ContentCheck::Feed(std::string_view bytes) {
  if (kind_ == ltSFV) {
    crcState_ = UpdateCRC32(crcState_, bytes.data(), bytes.size());
  } else {
    md5Context_.Update(bytes.data(), bytes.size());
  }
}

int ContentCheck::Verify(const WriteResult& result) {
  problem_.clear();
  // Tested first, because a source that changed during the copy can also cause a size or digest
  // mismatch, and only one problem is reported.
  if (result.sourceSize >= 0 && result.sourceChanged) {
    problem_ =
        Format("the master file changed while it was copied (%lld of %lld bytes)",
               static_cast<long long>(result.bytes), static_cast<long long>(result.sourceSize));
  } else if (size_ >= 0 && result.bytes != size_) {
    problem_ = Format("%lld bytes arrived, the list gives %lld",
                      static_cast<long long>(result.bytes), static_cast<long long>(size_));
  } else if (digest_ && kind_ == ltSFV) {
    // The state starts as all ones and is inverted only here, so an empty file, with nothing fed,
    // gives CRC 0.
    const uint32_t crc = ~crcState_;
    if (crc != crc_) problem_ = "CRC-32 " + CRCText(crc) + " where the list gives " + CRCText(crc_);
  } else if (digest_) {
    const std::string got = MD5DigestText(md5Context_.Final());
    if (!TMD5List::SameMD5(got, md5_))
      problem_ = "MD5 " + got + " where the list gives " + md5_.substr(0, 32);
  }
  return problem_.empty() ? 0 : EBADMSG;
}

}  // namespace morvex
