// The message's own images put into its HTML as data: URLs, so the reader never resolves cid:.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace astel::html {

// An image of the message that its HTML may name through cid:.
struct InlineImage {
  std::string content_id;
  std::string mime_type;  // begins with "image/"
  std::string bytes;      // decoded content
  bool operator==(const InlineImage&) const = default;
};

// The most bytes the data: URLs may add to one message's HTML; references past it stay cid:.
inline constexpr std::size_t kMaxInlinedBytes = 24u * 1024 * 1024;

// "image/" followed by a token: safe to write into an attribute next to ";base64,".
bool is_safe_image_type(std::string_view type);

// Every attribute value that is exactly "cid:" + an image's content id (case-sensitive) becomes
// "data:" + its type + ";base64," + its bytes. Images with an empty id or a type that is not a
// plain image/subtype token pair are skipped. Text outside attribute values is left alone.
std::string inline_cid_images(std::string_view html, const std::vector<InlineImage>& images);

}  // namespace astel::html
