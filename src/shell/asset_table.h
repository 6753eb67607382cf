// Private to shell: the generated table of the embedded interface files (see cmake/EmbedUi.cmake). Read through assets.h.
#pragma once

namespace astel::detail {

struct AssetEntry {
  const char* path;          // "/index.html", "/assets/index.js", ...
  const char* content_type;
  const unsigned char* gz;   // gzip bytes
  const unsigned long* gz_size;
};

extern const AssetEntry kAssetTable[];
extern const unsigned long kAssetCount;

}  // namespace astel::detail
