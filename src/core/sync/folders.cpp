/*
 * Works out each mailbox's role and mirrors the server's mailbox list into storage.
 * list_folders_step runs LIST on the leased session and tags each entry with detect_folder_role.
 * That function tries the INBOX name first, then the attributes through role_of_attribute,
 * skipping the four that is_standard_attribute names. Last, it searches the decoded, lower-cased
 * name for the kStems stems. refresh_folders then upserts that list, prunes folders no longer
 * listed, and reads the stored rows back.
 */
#include "core/sync/folders.h"

#include <array>
#include <utility>

#include "core/imap/imap_ops.h"
#include "core/imap/mailbox_name.h"
#include "storage/folders.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/text.h"
#include "util/try.h"

namespace astel {
namespace {

// Strips any number of leading backslashes and lower-cases the rest before the table lookup. For
// example, "\\Junk" becomes "junk", which gives the role "spam".
std::optional<std::string> role_of_attribute(std::string_view attribute) {
  size_t i = 0;
  while (i < attribute.size() && attribute[i] == '\\') ++i;
  std::string a = ascii_lower(attribute.substr(i));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTable = {{
      {"all", "all"}, {"sent", "sent"}, {"junk", "spam"}, {"trash", "trash"}, {"drafts", "drafts"}, {"archive", "archive"},
  }};
  for (const auto& [text, role] : kTable)
    if (a == text) return std::string(role);
  return std::nullopt;
}

// Compared with the backslash and without regard to case. These four attributes say nothing about
// a role.
bool is_standard_attribute(std::string_view attribute) {
  std::string a = ascii_lower(attribute);
  return a == "\\noinferiors" || a == "\\noselect" || a == "\\marked" || a == "\\unmarked";
}

// Each group has room for four stems. Shorter groups leave empty views at the end, and these must
// be skipped, because an empty stem is found in every name.
struct StemGroup {
  std::array<std::string_view, 4> stems;
  std::string_view role;
};

// Tested in this order: "Deleted Sent" is a sent folder.
constexpr std::array<StemGroup, 5> kStems = {{
    {{"sent", "отправлен"}, "sent"},
    {{"draft", "черновик"}, "drafts"},
    {{"trash", "корзин", "удал", "deleted"}, "trash"},
    {{"spam", "junk", "спам"}, "spam"},
    {{"archive", "архив"}, "archive"},
}};

}  // namespace

std::optional<std::string> detect_folder_role(std::string_view name, const std::vector<std::string>& attributes) {
  // Compares the raw name ASCII case-insensitively, before any decoding.
  if (ascii_lower(name) == "inbox") return "inbox";
  for (const auto& attribute : attributes) {
    if (is_standard_attribute(attribute)) continue;
    if (auto role = role_of_attribute(attribute)) return role;
  }
  // Servers send non-ASCII names in modified UTF-7, where no Cyrillic stem could match.
  std::string lower = to_lower(imap::decode_mailbox_name(name));
  if (lower == "inbox") return "inbox";
  // A stem matches anywhere in the name. For example, "Отправленные" lower-cases to text
  // containing "отправлен", so it is a sent folder.
  for (const auto& group : kStems)
    for (std::string_view stem : group.stems)
      if (!stem.empty() && lower.find(stem) != std::string::npos) return std::string(group.role);
  return std::nullopt;
}

imap::ImapResult<std::vector<ListedFolder>> list_folders_step(PooledSession& lease) {
  auto entries = ASTEL_TRY(imap::list_folders_step(lease.session()));
  std::vector<ListedFolder> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    auto role = detect_folder_role(entry.name, entry.attributes);
    out.push_back({std::move(entry.name), std::move(role)});
  }
  return out;
}

Result<std::vector<Folder>> refresh_folders(Database& db, int64_t account_id, const std::vector<ListedFolder>& listed) {
  auto& log = log::module("astel_lib::core::sync_engine");
  log.info("Получено {} папок", listed.size());
  ASTEL_TRY(upsert_folders(db, account_id, listed));
  std::vector<std::string> names;
  names.reserve(listed.size());
  for (const auto& folder : listed) names.push_back(folder.name);
  if (!names.empty()) {
    auto pruned = prune_folders(db, account_id, names);
    // A failed prune is only logged, and the stored folders are still returned.
    if (!pruned) log.warn("Не удалось почистить список папок: {}", app_error_display(pruned.error()));
    else if (*pruned > 0) log.info("Удалено папок, отсутствующих на сервере: {}", *pruned);
  }
  // Reads back every stored folder of the account, so the ids reflect the upsert just done.
  return list_folders(db, account_id);
}

}  // namespace astel
