// The query parser and the search statement together: any text within the search box's bounds
// gives a statement that prepares, binds and runs on a migrated database, never an FTS5 syntax
// error; only text past a bound is refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/reading/search_query.h"
#include "storage/database.h"
#include "storage/messages.h"
#include "storage/search.h"

namespace {

astel::Database& database() {
  static astel::Database* db = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "astel-fuzz-search-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) abort();
    auto opened = astel::init_database(dir);
    if (!opened) abort();
    astel::Database* d = opened->release();
    d->lock().exec(
        "INSERT INTO accounts (id, email, provider, auth_type, keyring_ref, created_at)"
        " VALUES (1, 'a@x.test', 'other', 'password', 'r', 0);"
        "INSERT INTO folders (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox'), (2, 1, 'a_b%', NULL);"
        "INSERT INTO messages (id, folder_id, uid, subject, date_utc, has_attachments) VALUES"
        " (1, 1, 1, 'report near', 1709251200, 1), (2, 2, 2, 'café', NULL, 0);");
    (void)astel::replace_fts_row(*d, 1, "report near", "a@x.test", "Alice", "b@y.test", "body text NEAR AND OR");
    (void)astel::replace_fts_row(*d, 2, "café", "c@x.test", "Жанна", "", "привет");
    std::filesystem::remove_all(dir);  // the open connection keeps its files
    return d;
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = astel::parse_search_query(text);
  if (!parsed) {  // a refusal needs more words or more bytes than the bounds allow
    const bool past =
        size > astel::kMaxSearchQueryChars || astel::search_words(text).size() > astel::kMaxSearchQueryWords;
    if (!past) abort();
    return 0;
  }
  astel::SearchQuery& q = *parsed;
  if (size > 0 && (data[0] & 1)) q.account_id = 1;
  if (size > 0 && (data[0] & 2)) q.folder_id = 1;
  auto rows = astel::build_search_sql(database(), q);
  if (!rows) {  // prepare, bind and every step must succeed
    std::fprintf(stderr, "%s\n", rows.error().detail.c_str());
    abort();
  }
  if (rows->size() > static_cast<size_t>(astel::kSearchLimit)) abort();
  return 0;
}
