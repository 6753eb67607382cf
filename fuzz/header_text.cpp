// Decodes arbitrary header values as text and as address lists, and checks what the decoders
// promise: every result valid UTF-8, text without encoded words that is valid UTF-8 left as it
// is, the address reader ending on any input with addresses no longer than the value, and the
// Date reader giving GMime's reading of the same text (of its plain form where GMime misreads
// comments, folding or a year before 1969).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <utf8.h>

#include "core/mime/address_list.h"
#include "core/mime/header_date.h"
#include "core/mime/header_text.h"
#include "support/gmime_reference.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool valid(std::string_view s) { return utf8::is_valid(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = astel::mime::decode_header_text(raw);
  require(valid(text));
  if (raw.find("=?") == std::string_view::npos && valid(raw)) require(text == raw);

  astel::mime::AddressListReader reader(raw);
  astel::mime::ListedMailbox m;
  size_t count = 0;
  while (reader.next(m)) {
    require(++count <= size);
    require(!m.address.empty() && m.address.size() <= size);
    require(valid(astel::mime::decode_display_name(m.phrase)));
  }

  const std::string date(raw.substr(0, raw.find('\0')));
  require(astel::test::agrees_with_gmime(astel::mime::header_date_seconds(date), date));
  return 0;
}
