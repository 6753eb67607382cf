/*
 * Takes the http(s) src values of sanitised HTML, vets each URL's host and port against an
 * AddressFilter, fetches allowed ones in turn through an HTTP client whose connect hook applies
 * the same filter, and swaps their src values for base64 data: URLs within per-image, per-call and
 * inlined-size limits. RemoteImageHold is a mutex-guarded map shared by the process that keeps
 * unsettled results for five minutes, at most 32 at a time.
 */
#include "core/reading/remote_images.h"

#include <algorithm>
#include <charconv>

#include "core/html/inline_images.h"
#include "core/net/http_fetcher.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/log.h"

namespace astel {
namespace {

auto& logger() { return log::module("astel_lib::core::remote_images"); }

constexpr std::string_view kDoubleQuoted = "src=\"";
constexpr std::string_view kSingleQuoted = "src='";

std::string_view trim_ascii_space(std::string_view v) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

bool is_remote(std::string_view value) {
  std::string lower = ascii_lower(value);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Searching resumes just past the inserted text, so a replacement is never matched again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool is_ipv4_mapped(const net::IpAddress& a) {
  // The form ::ffff:a.b.c.d: ten zero bytes, two 0xFF bytes, then the IPv4 address in bytes 12 to
  // 15.
  return a.v6 && std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

bool is_blocked_v4(const uint8_t* b) {
  if (b[0] == 127 || b[0] == 10) return true;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
}

// A decimal port, "+" allowed in front, 0 to 65535.
bool valid_port(std::string_view port) {
  // from_chars does not take a sign, so "+" is dropped first; five digits at most keeps "65536"
  // parseable and then refused by the range test.
  if (port.starts_with("+")) port.remove_prefix(1);
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

AddressVerdict check_address(std::string_view url, const AddressFilter& filter) {
  std::string lower = ascii_lower(url);
  std::string_view rest = lower;
  std::string default_port;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    default_port = "443";
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    default_port = "80";
  } else {
    return AddressVerdict::Refused;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host, port = default_port;
  // A bracketed IPv6 literal; anything after "]" must be ":" and a port.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return AddressVerdict::Refused;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return AddressVerdict::Refused;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  // port may still view default_port, declared above, so it stays valid to the end.
  if (!valid_port(port) || host.empty()) return AddressVerdict::Refused;
  if (port.starts_with("+")) port.remove_prefix(1);

  // A literal address is judged as it stands, without resolving.
  if (auto literal = net::parse_ip_literal(host)) {
    return filter.blocked(*literal) ? AddressVerdict::Refused : AddressVerdict::Allowed;
  }
  auto resolved = filter.resolve(std::string(host), std::string(port));
  // A failed or empty resolution is Unresolved, which inline_remote_images counts as a failure
  // that may pass.
  if (!resolved || resolved->empty()) return AddressVerdict::Unresolved;
  // One blocked address among the results refuses the whole name.
  for (const auto& a : *resolved) {
    if (filter.blocked(a)) return AddressVerdict::Refused;
  }
  return AddressVerdict::Allowed;
}

// "image/" and a token, from the part before ";" of a header of visible ASCII and tabs.
std::optional<std::string> image_type(const std::optional<std::string>& content_type) {
  if (!content_type) return std::nullopt;
  for (unsigned char c : *content_type) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::string_view value = *content_type;
  std::string type = ascii_lower(trim_ascii_space(value.substr(0, value.find(';'))));
  if (!html::is_safe_image_type(type)) return std::nullopt;
  return type;
}

}  // namespace

std::vector<std::string> extract_remote_image_urls(std::string_view html) {
  std::string lower = ascii_lower(html);
  std::vector<std::string> urls;
  for (std::string_view pattern : {kDoubleQuoted, kSingleQuoted}) {
    const char quote = pattern.back();
    // Matches are found in the lower-cased copy, which has the same length, so its offsets cut the
    // value from the original HTML with its case intact. A name ending in src, such as data-src,
    // matches too.
    for (size_t at = lower.find(pattern); at != std::string::npos; ) {
      size_t start = at + pattern.size();
      size_t end = html.find(quote, start);
      if (end == std::string_view::npos) break;
      std::string value(trim_ascii_space(html.substr(start, end - start)));
      if (is_remote(value) && std::find(urls.begin(), urls.end(), value) == urls.end()) urls.push_back(std::move(value));
      at = lower.find(pattern, end + 1);
    }
  }
  return urls;
}

bool is_blocked_ip(const net::IpAddress& a) {
  if (!a.v6) return is_blocked_v4(a.bytes.data());
  if (is_ipv4_mapped(a)) return is_blocked_v4(a.bytes.data() + 12);
  // Bytes 0 to 14 all zero, covering :: and ::1 below.
  bool zero_to_14 = std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](uint8_t b) { return b == 0; });
  if (zero_to_14 && (a.bytes[15] == 0 || a.bytes[15] == 1)) return true;  // :: and ::1
  if ((a.bytes[0] & 0xFE) == 0xFC) return true;                            // fc00::/7
  return a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;                // fe80::/10
}

AddressVerdict remote_image_allowed(std::string_view url, const AddressFilter& filter) {
  AddressVerdict verdict = check_address(url, filter);
  // Both Refused and Unresolved are logged.
  if (verdict != AddressVerdict::Allowed) logger().debug("Картинка отклонена SSRF-фильтром: {}", url);
  return verdict;
}

std::string decode_basic_entities(std::string_view text) {
  std::string out(text);
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  // &amp; comes last so "&amp;lt;" becomes "&lt;", not "<".
  replace_all(out, "&amp;", "&");
  return out;
}

std::string replace_image_src(std::string_view text, std::string_view url, std::string_view data_url,
                              std::size_t& budget) {
  std::string lower = ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // The nearer pattern of either quote kind wins; both are five bytes, and the quote is the byte
    // just before the value.
    size_t d = lower.find(kDoubleQuoted, pos), s = lower.find(kSingleQuoted, pos);
    size_t at = std::min(d, s);
    if (at == std::string::npos) break;
    size_t start = at + kDoubleQuoted.size();
    const char quote = text[start - 1];
    out.append(text.substr(pos, start - pos));
    size_t end = text.find(quote, start);
    // With no closing quote, the rest of the text from the value on is copied unchanged below.
    if (end == std::string_view::npos) {
      pos = start;
      break;
    }
    std::string_view value = text.substr(start, end - start);
    // A replacement is made only if the whole data URL still fits the remaining budget.
    if (trim_ascii_space(value) == url && data_url.size() <= budget) {
      budget -= data_url.size();
      out.append(data_url);
    } else {
      out.append(value);
    }
    out += quote;
    pos = end + 1;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

Result<InlinedImages> inline_remote_images(std::string_view html, const net::TlsSettings& tls,
                                           const AddressFilter& filter) {
  std::vector<std::string> urls = extract_remote_image_urls(html);
  net::HttpFetchOptions options;
  options.timeout_secs = 10;
  options.max_body_bytes = kMaxRemoteImageBytes;
  options.may_connect = [&filter](const net::IpAddress& a) { return !filter.blocked(a); };
  auto fetcher = net::HttpFetcher::create(std::move(options), tls);
  if (!fetcher) return fail(AppError::invalid_op("HTTP-клиент: не удалось подготовить запросы"));

  InlinedImages out{std::string(html), true};
  size_t total = 0, inlined = 0, budget = html::kMaxInlinedBytes;
  bool passing_failure = false;
  // Refused and failed URLs also use up one of the kMaxRemoteImages tries.
  for (size_t i = 0; i < urls.size() && i < kMaxRemoteImages; ++i) {
    const std::string& url = urls[i];
    // The request uses the decoded URL, but src values are matched against the value as it appears
    // in the HTML.
    std::string fetch_url = decode_basic_entities(url);
    AddressVerdict verdict = remote_image_allowed(fetch_url, filter);
    if (verdict != AddressVerdict::Allowed) {
      passing_failure |= verdict == AddressVerdict::Unresolved;
      continue;
    }
    auto answer = fetcher->get(fetch_url);
    if (!answer) {
      passing_failure |= answer.error() == net::HttpFetchFailure::Failed;
      continue;
    }
    if (answer->status < 200 || answer->status > 299) continue;
    auto type = image_type(answer->content_type);
    if (!type) continue;
    if (total + answer->body.size() > kMaxRemoteImageBytes) continue;  // a later, smaller one may fit
    total += answer->body.size();
    std::string data_url = "data:" + *type + ";base64," + base64_encode(answer->body);
    out.html = replace_image_src(out.html, url, data_url, budget);
    ++inlined;
  }
  // E.g. three URLs: one timed out, two refused, none inlined gives false; with one image inlined
  // it is true whatever else failed.
  out.settled = inlined > 0 || !passing_failure;
  return out;
}

std::optional<std::string> RemoteImageHold::held(int64_t message_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(message_id);
  if (it == entries_.end()) return std::nullopt;
  // An entry whose time is reached counts as gone and is erased on reading.
  if (it->second.until <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.html;
}

void RemoteImageHold::hold(int64_t message_id, std::string html, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.second.until <= now; });
  // Expired entries are purged first; a full map evicts the entry expiring soonest, but rewriting
  // an id already held evicts nothing.
  if (entries_.size() >= kMaxHeld && !entries_.contains(message_id)) {
    auto soonest = std::min_element(entries_.begin(), entries_.end(),
                                    [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    entries_.erase(soonest);
  }
  // Holding again restarts the five minutes.
  entries_[message_id] = Entry{now + kHoldTime, std::move(html)};
}

RemoteImageHold& remote_image_hold() {
  static RemoteImageHold* hold = new RemoteImageHold();  // lives until the process ends
  return *hold;
}

}  // namespace astel
