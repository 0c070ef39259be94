/*
 * Converts a whole text in memory with iconv, using a fresh descriptor for each call.
 * ConvertCodePage opens a Converter and runs it once; CodePageSupported only opens one to see
 * whether iconv knows the pair. A descriptor that cannot be opened is reported like bad text, at
 * offset 0, so callers who need to tell the two apart ask CodePageSupported first.
 */
#include "platform/code_page_convert.h"

#include <iconv.h>

#include <cerrno>

#include "platform/code_page.h"

namespace morvex {

namespace {

std::string IconvName(int codePage) {
  return codePage == kUtf8CodePage ? std::string("UTF-8") : "CP" + std::to_string(codePage);
}

// One iconv descriptor for one conversion, closed on every path.
class Converter {
 public:
  // iconv_open takes the target encoding first, the reverse of this constructor's order.
  Converter(int from, int to) : cd_(iconv_open(IconvName(to).c_str(), IconvName(from).c_str())) {}
  ~Converter() {
    if (Valid()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  [[nodiscard]] bool Valid() const {
    // iconv_open's failure value is this cast, by its contract.
    return cd_ != reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
  }

  bool Convert(std::string_view in, std::string& out, size_t& failedAt) {
    out.clear();
    // A first guess that seldom needs to grow: 10 bytes of input get 56 of output.
    out.resize(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    while (srcLeft > 0) {
      if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        // Resizing may move the storage, so the position is kept as a count and `dst` is rebuilt
        // from it; `src` already stands after the input converted so far.
        const size_t used = static_cast<size_t>(dst - out.data());
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dstLeft = out.size() - used;
        continue;
      }
      // iconv leaves `src` at the start of the sequence it refused: with 4 of 10 bytes left, the
      // offset is 6.
      failedAt = in.size() - srcLeft;  // EILSEQ, or EINVAL: a cut-off sequence
      return false;
    }
    out.resize(static_cast<size_t>(dst - out.data()));
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

bool CodePageSupported(int codePage) {
  return Converter(kUtf8CodePage, codePage).Valid();
}

bool ConvertCodePage(std::string_view in, int from, int to, std::string& out, size_t& failedAt) {
  Converter converter(from, to);
  if (!converter.Valid()) {
    failedAt = 0;
    return false;
  }
  return converter.Convert(in, out, failedAt);
}

}  // namespace morvex
