/*
 * Commands over the contact storage. Input is normalised here before the storage calls: addresses
 * go through normalize_address, and names and notes are trimmed, becoming none when blank.
 * contacts_collect rebuilds the counters from cached messages and reports the message and contact
 * totals.
 */
#include "commands/contacts.h"

#include "core/contacts/contacts.h"
#include "storage/contacts.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "util/try.h"

namespace astel {
namespace {

// The number of suggestions used when the caller gives no limit.
constexpr int64_t kDefaultSuggestions = 8;
// Far past any address (254 characters at most) or name typed into a recipient field; escaped,
// a longer text could also outgrow SQLite's LIKE pattern limit.
constexpr size_t kMaxSuggestQueryBytes = 1000;

// Answers the trimmed text, or none for missing or whitespace-only input, so a name of "  " is
// stored as NULL.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ContactsCollectResult& v) {
  j = nlohmann::ordered_json::object();
  j["messages"] = v.messages;
  j["contacts"] = v.contacts;
}

Result<std::vector<Contact>> contacts_list(Database& db) { return list_contacts(db); }

Result<std::vector<Contact>> contacts_suggest(Database& db, std::string_view query, std::optional<int64_t> limit) {
  std::string needle = normalize_address(query);
  // An empty or oversized needle answers an empty list before any query runs; a 1001-byte needle
  // gets [].
  if (needle.empty() || needle.size() > kMaxSuggestQueryBytes) return std::vector<Contact>{};
  return suggest_contacts(db, needle, limit.value_or(kDefaultSuggestions));
}

PayloadResult<int64_t> contacts_save(Database& db, std::string_view email, const std::optional<std::string>& name,
                                     const std::optional<std::string>& note) {
  std::string address = normalize_address(email);
  // Only a loose check: "a@b" passes at 3 bytes, "@b" fails on length, and the domain form is not
  // checked.
  if (address.find('@') == std::string::npos || address.size() < 3) {
    return tl::unexpected(error_payload_new("INVALID_EMAIL", "Укажите корректный адрес"));
  }
  auto id = upsert_manual_contact(db, address, trimmed_or_none(name), trimmed_or_none(note), unix_now());
  if (!id) return tl::unexpected(app_error_to_payload(id.error()));
  return *id;
}

Result<void> contacts_delete(Database& db, int64_t id) { return delete_contact(db, id); }

Result<ContactsCollectResult> contacts_collect(Database& db) {
  // true turns the reset on before the counters are rebuilt; own_addresses is read from the same
  // database and handed in.
  auto messages = ASTEL_TRY(collect_contacts_from_messages(db, own_addresses(db), true));
  auto contacts = ASTEL_TRY(count_contacts(db));
  log::module("astel_lib::commands::contacts").info("Сбор контактов: {} писем, {} контактов", messages, contacts);
  // Both counts are widened to uint64_t for the JSON answer built by to_json above.
  return ContactsCollectResult{static_cast<uint64_t>(messages), static_cast<uint64_t>(contacts)};
}

}  // namespace astel
