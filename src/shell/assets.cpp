/*
 * Serves the interface files embedded in the binary. find_asset cuts off any query or fragment,
 * maps the root to /index.html and looks the path up by exact match in the generated table; the
 * body comes from bodies(), which gunzips every entry once into a static vector indexed like the
 * table. content_security_policy pulls the policy text out of index.html's meta element through
 * find_asset and caches it. Every returned view points into these statics, so it stays valid for
 * the whole process.
 */
#include "shell/assets.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "shell/asset_table.h"

namespace astel {
namespace {

std::string gunzip(const unsigned char* data, unsigned long size) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer instead of a raw zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  char buf[64 * 1024];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("embedded interface file is corrupt");
    }
    // Each pass appends only what inflate wrote, the buffer size minus the space left; the loop
    // stops only at Z_STREAM_END.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Decompressed once, on first use; the files are small.
const std::vector<std::string>& bodies() {
  // A function-local static is initialised once, even with concurrent first callers, so the first
  // lookup of any path decompresses every file.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (unsigned long i = 0; i < detail::kAssetCount; ++i)
      v.push_back(gunzip(detail::kAssetTable[i].gz, *detail::kAssetTable[i].gz_size));
    return v;
  }();
  return all;
}

}  // namespace

std::string_view content_security_policy() {
  static const std::string policy = [] {
    auto page = find_asset("/index.html");
    if (!page) return std::string("default-src 'none'");
    std::string_view html = page->body;
    constexpr std::string_view kMark = "http-equiv=\"Content-Security-Policy\" content=\"";
    auto at = html.find(kMark);
    // A missing mark or closing quote falls back to allowing nothing, as does a missing page.
    if (at == std::string_view::npos) return std::string("default-src 'none'");
    at += kMark.size();
    auto end = html.find('"', at);
    if (end == std::string_view::npos) return std::string("default-src 'none'");
    return std::string(html.substr(at, end - at));
  }();
  return policy;
}

std::optional<Asset> find_asset(std::string_view path) {
  // "/assets/index.js?v=2#top" becomes "/assets/index.js"; "?x" becomes empty and so the page.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  for (unsigned long i = 0; i < detail::kAssetCount; ++i) {
    if (path == detail::kAssetTable[i].path) return Asset{detail::kAssetTable[i].content_type, bodies()[i]};
  }
  return std::nullopt;
}

}  // namespace astel
