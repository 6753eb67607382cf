// The outgoing message as compose stores it in the outbox and the builder reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace astel {

struct DraftAttachment {
  std::string filename;
  std::optional<std::string> mime_type;
  std::string content;  // raw bytes
  bool operator==(const DraftAttachment&) const = default;
};

struct Draft {
  int64_t account_id = 0;
  std::optional<std::string> from_name;
  std::string from_email;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::vector<DraftAttachment> attachments;
  bool operator==(const Draft&) const = default;
};

// The stored form: one compact JSON object with the eleven keys in field order; attachment
// content as an array of byte values. Written by hand so tens of megabytes stream straight out.
std::string draft_to_json(const Draft& draft);

// Reads the stored form (or the eleven values as an array). Errors read
// "<what> at line <l> column <c>", e.g. "missing field `fromEmail` at line 1 column 15".
tl::expected<Draft, std::string> draft_from_json(std::string_view bytes);

}  // namespace astel
