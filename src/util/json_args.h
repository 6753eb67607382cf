// Strict readers for the values of command arguments. nlohmann converts leniently (5.0 to 5, -1 to a huge
// unsigned), so every integer kind and range is checked here by hand. A failure is the reader's reason text,
// e.g. "invalid type: string \"5\", expected i64" or "invalid value: integer `-1`, expected u32".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace astel::json_args {

template <typename T>
using Read = tl::expected<T, std::string>;

Read<std::int64_t> read_i64(const nlohmann::json& v);
Read<std::uint32_t> read_u32(const nlohmann::json& v);
Read<std::int32_t> read_i32(const nlohmann::json& v);
Read<std::string> read_text(const nlohmann::json& v);
Read<std::optional<std::string>> read_opt_text(const nlohmann::json& v);  // null: none
Read<bool> read_bool(const nlohmann::json& v);
Read<std::vector<std::int64_t>> read_i64_list(const nlohmann::json& v);
Read<std::vector<std::string>> read_text_list(const nlohmann::json& v);

// How a reason names an unexpected value: null, boolean `true`, integer `5`, floating point `5.0`,
// string "5", sequence, map.
std::string describe(const nlohmann::json& v);

// "invalid type: {describe(v)}, expected {expected}"
std::string invalid_type(const nlohmann::json& v, std::string_view expected);

// A JSON array read element by element; the first element that does not read is the error.
template <typename T, typename Reader>
Read<std::vector<T>> read_list(const nlohmann::json& v, Reader&& element) {
  if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto e = element(item);
    if (!e) return tl::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

// The reader of an argument object (AddPasswordAccountParams, DraftIn, Settings, ...). Its fields are
// named in the type's declared order:
//
//   auto o = ASTEL_TRY(ObjectReader::open(v, "struct DraftIn"));
//   o.required("accountId", d.account_id, read_i64);
//   o.optional("fromName", d.from_name, read_opt_text);
//   ASTEL_TRY(o.finish());
//
// Errors, the first one found in this order: not an object ("invalid type: map..., expected struct
// DraftIn"); a key given twice (as parse_json_marking_duplicates marked it: "duplicate field `k`"); the
// first present value that does not read, in declared order (its reader's reason); the first required
// key missing, in declared order ("missing field `k`"). Unknown keys are ignored; an optional key that
// is absent leaves its field as it was.
class ObjectReader {
 public:
  static Read<ObjectReader> open(const nlohmann::json& v, std::string_view type_name);

  template <typename T, typename Reader>
  void required(std::string_view key, T& out, Reader&& reader) {
    field(key, out, reader, true);
  }
  template <typename T, typename Reader>
  void optional(std::string_view key, T& out, Reader&& reader) {
    field(key, out, reader, false);
  }
  Read<void> finish() const;

 private:
  explicit ObjectReader(const nlohmann::json& object) : object_(&object) {}

  template <typename T, typename Reader>
  void field(std::string_view key, T& out, Reader& reader, bool required) {
    if (failure_) return;
    auto it = object_->find(key);
    if (it == object_->end()) {
      if (required && !missing_) missing_ = std::string(key);
      return;
    }
    auto r = reader(*it);
    if (!r) {
      failure_ = std::move(r.error());
      return;
    }
    out = std::move(*r);
  }

  const nlohmann::json* object_;
  std::optional<std::string> failure_;
  std::optional<std::string> missing_;
};

}  // namespace astel::json_args
