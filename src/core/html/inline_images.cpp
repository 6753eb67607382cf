#include "core/html/inline_images.h"

#include <cstring>
#include <optional>
#include <unordered_map>

#include "util/ascii.h"
#include "util/base64.h"

namespace astel::html {
namespace {

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// The id as it appears in a serialised attribute value.
std::string escaped_reference(std::string_view content_id) {
  std::string out = "cid:";
  for (char c : content_id) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Candidate {
  std::string reference;
  const InlineImage* image;
  std::optional<std::string> data_url;  // built on first use
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// The type goes into an attribute unquoted by anything else.
bool is_safe_image_type(std::string_view type) {
  if (!type.starts_with("image/") || type.size() == 6) return false;
  for (char c : type.substr(6)) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string inline_cid_images(std::string_view html, const std::vector<InlineImage>& images) {
  if (images.empty() || html.find("cid:") == std::string_view::npos) return std::string(html);

  std::vector<Candidate> candidates;
  candidates.reserve(images.size());
  // By reference, so that a value costs one lookup however many images there are; of images with
  // the same id the first in list order wins.
  std::unordered_map<std::string_view, size_t> by_reference;
  for (const auto& image : images) {
    if (image.content_id.empty() || !is_safe_image_type(image.mime_type)) continue;
    candidates.push_back({escaped_reference(image.content_id), &image, std::nullopt});
    by_reference.try_emplace(candidates.back().reference, candidates.size() - 1);
  }
  if (candidates.empty()) return std::string(html);

  std::string out;
  out.reserve(html.size());
  size_t added = 0;
  // Every replacement counts its whole data: URL, an empty image's too.
  auto replace_value = [&](std::string_view value) {
    const auto found = value.starts_with("cid:") ? by_reference.find(value) : by_reference.end();
    if (found != by_reference.end()) {
      Candidate& c = candidates[found->second];
      if (!c.data_url) c.data_url = "data:" + c.image->mime_type + ";base64," + base64_encode(c.image->bytes);
      if (added + c.data_url->size() <= kMaxInlinedBytes) {
        added += c.data_url->size();
        out += *c.data_url;
        return;
      }
    }
    out += value;
  };

  // Walk tags and their attributes; text between tags is copied as it is.
  const size_t n = html.size();
  size_t i = 0;
  while (i < n) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    i = lt;
    size_t p = i + 1;
    const bool tag = p < n && is_ascii_alpha(html[p]);
    if (!tag) {
      out += '<';
      ++i;
      continue;
    }
    while (p < n && html[p] != '>') {
      if (html[p] == '=') {
        ++p;
        while (p < n && is_ws(html[p])) ++p;
        if (p < n && (html[p] == '"' || html[p] == '\'')) {
          const char quote = html[p];
          size_t close = html.find(quote, p + 1);
          if (close == std::string_view::npos) break;
          out.append(html.substr(i, p + 1 - i));
          replace_value(html.substr(p + 1, close - p - 1));
          i = close;
          p = close + 1;
        } else {
          size_t start = p;
          while (p < n && !is_ws(html[p]) && html[p] != '>') ++p;
          out.append(html.substr(i, start - i));
          replace_value(html.substr(start, p - start));
          i = p;
        }
        continue;
      }
      ++p;
    }
    size_t end = p < n ? p + 1 : n;
    out.append(html.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace astel::html
