// Feeds arbitrary server bytes through the response reader, the parser and the header records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/imap/header_fetch.h"
#include "core/imap/imap_parser.h"
#include "core/imap/imap_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace astel::imap;
  MemorySource source(std::string(reinterpret_cast<const char*>(data), size));
  ReaderLimits limits{4096, 1 << 16, 1 << 17};
  for (int i = 0; i < 64; ++i) {
    auto bytes = read_response(source, limits);
    if (!bytes) break;
    auto resp = parse_response(*bytes);
    if (!resp) continue;
    if (auto* f = std::get_if<FetchData>(&*resp)) (void)parse_header_fetch(*f);
  }
  return 0;
}
