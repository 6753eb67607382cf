/*
 * Checks the strict settings reader and writer, the settings commands run through dispatch against
 * a fresh temporary database, and the lookup of the default download folder. The reader tests
 * build text with full_with from kFull and compare exact error strings. The command tests plant
 * raw text in the settings row with store, run call, compare the whole reply text, then reread the
 * row to see whether it changed. Single back-end keys are read by their own helpers, which still
 * answer when the whole record fails the strict reader.
 */
#include <cstdlib>
#include <fstream>

#include <glib.h>
#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "commands/settings.h"
#include "storage/settings.h"
#include "support/fake_shell.h"
#include "unit/storage/temp_db.h"
#include "util/json_keys.h"

namespace astel {
namespace {

using nlohmann::json;

// Serialized form of Settings{} in the writer's fixed key order; the optional downloadDir is
// written as null rather than left out.
constexpr const char* kDefaults =
    R"({"language":"ru","theme":"system","syncIntervalSecs":300,"undoSendSecs":10,"notificationsEnabled":true,)"
    R"("downloadDir":null,"messageListDensity":"comfortable","unifiedInbox":false,"threadsEnabled":true,"minimizeToTray":true})";

// Every field is set away from its default, in the same key order, so parsing and then serializing
// this text must give back these exact bytes.
constexpr const char* kFull =
    R"({"language":"en","theme":"dark","syncIntervalSecs":60,"undoSendSecs":0,"notificationsEnabled":false,)"
    R"("downloadDir":"/tmp/dl","messageListDensity":"compact","unifiedInbox":true,"threadsEnabled":false,"minimizeToTray":false})";

// kFull with one key's value replaced (or, with value nullptr, the key removed).
std::string full_with(const std::string& key, const char* value) {
  json j = json::parse(kFull);
  // The value text is parsed as JSON, so "\"\"" puts an empty string and "null" puts a JSON null
  // rather than removing the key.
  if (value) j[key] = json::parse(value);
  else j.erase(key);
  // nlohmann::json keeps its keys sorted, so this output's key order differs from kFull's; tests
  // compare against kFull only after the text has gone through the settings writer.
  return j.dump();
}

TEST(SettingsReader, Table) {
  // The rows pin the reader's rules. Missing downloadDir or unifiedInbox and unknown keys are
  // accepted; missing theme, language, messageListDensity or notificationsEnabled is refused. u32
  // fields take 0 through 4294967295, while -1, 4294967296, 10.0 and "10" are refused. Booleans
  // take neither 1 nor null, and duplicate keys are refused even inside an unknown key's value.
  struct Case {
    std::string text;
    std::string error;  // "" = accepted
  } cases[] = {
      {kFull, ""},
      {full_with("downloadDir", nullptr), ""},
      {full_with("downloadDir", "null"), ""},
      {full_with("unifiedInbox", nullptr), ""},
      {full_with("extra", R"({"any":[1,2]})"), ""},
      {full_with("syncIntervalSecs", "4294967295"), ""},
      {full_with("syncIntervalSecs", "0"), ""},
      {full_with("theme", "\"\""), ""},
      {full_with("theme", nullptr), "missing field `theme`"},
      {full_with("language", nullptr), "missing field `language`"},
      {full_with("messageListDensity", nullptr), "missing field `messageListDensity`"},
      {full_with("notificationsEnabled", nullptr), "missing field `notificationsEnabled`"},
      {full_with("syncIntervalSecs", "-1"), "invalid value: integer `-1`, expected u32"},
      {full_with("syncIntervalSecs", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {full_with("undoSendSecs", "10.0"), "invalid type: floating point `10.0`, expected u32"},
      {full_with("undoSendSecs", "\"10\""), "invalid type: string \"10\", expected u32"},
      {full_with("notificationsEnabled", "1"), "invalid type: integer `1`, expected a boolean"},
      {full_with("minimizeToTray", "null"), "invalid type: null, expected a boolean"},
      {full_with("theme", "5"), "invalid type: integer `5`, expected a string"},
      {full_with("downloadDir", "false"), "invalid type: boolean `false`, expected a string"},
      {R"({"language":"ru","language":"en"})", "duplicate field `language`"},
      {R"({"extra":{"a":1,"a":2}})", "duplicate field `a`"},
      {"[1]", "invalid type: sequence, expected struct Settings"},
      {"", ""},  // filled below: the parser's own text
      {std::string(kFull) + " x", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = settings_from_text(c.text);
    // The last two rows carry no expected text because the messages for empty input and for
    // trailing text come from the underlying parser, so only the refusal is checked.
    if (c.text.empty() || c.text.back() == 'x') {
      EXPECT_FALSE(r);
      continue;
    }
    if (c.error.empty()) {
      // On an unexpected refusal, the reader's message is printed to show which rule fired.
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Whitespace around the object is accepted, and serializing the result gives back kFull byte for
  // byte, so the writer's key order matches kFull's.
  auto spaced = settings_from_text(std::string(" \n") + kFull + "\t ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*serialize_settings(*spaced), kFull);
  // Dropping unifiedInbox leaves it at its default of false rather than refusing the record.
  auto sparse = *settings_from_text(full_with("unifiedInbox", nullptr));
  EXPECT_FALSE(sparse.unified_inbox);
  EXPECT_EQ(*serialize_settings(Settings{}), kDefaults);
}

// With repeated keys the last value wins, as x (2) and theme ("b") show. Each repeat is still
// recorded on the object it appeared in, so the inner settings object reports theme and the outer
// one reports x.
TEST(CommandArgs, DuplicatesAreMarkedOnTheirObject) {
  auto args = parse_json_marking_duplicates(R"({"settings":{"theme":"a","theme":"b"},"x":1,"x":2})");
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)["x"], 2);
  EXPECT_EQ((*args)["settings"]["theme"], "b");
  EXPECT_EQ(duplicate_key_of((*args)["settings"]), "theme");
  EXPECT_EQ(duplicate_key_of(*args), "x");
  // settings_from_json checks that mark and refuses the object even though its parsed value holds
  // a single theme.
  auto s = settings_from_json((*args)["settings"]);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "duplicate field `theme`");
  auto clean = parse_json_marking_duplicates(std::string(R"({"settings":)") + kFull + "}");
  ASSERT_TRUE(clean);
  // An args object with no repeats carries no mark.
  EXPECT_EQ(duplicate_key_of((*clean)["settings"]), std::nullopt);
  // Unterminated input is a parse failure, not an empty object.
  EXPECT_FALSE(parse_json_marking_duplicates("{"));
}

// Each test gets its own database in a temporary folder, and ctx carries that database and the
// fake shell into the commands.
class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::fresh_db(dir);
    // A fatal assertion here stops the test before ctx could hold a null database.
    ASSERT_TRUE(db);
    ctx.db = db.get();
    ctx.shell = &shell;
  }
  // Runs a command through the dispatch and returns "ok <json>" or "err <json>".
  std::string call(std::string_view name, const std::string& args) {
    // The reply arrives through the callback. If dispatch never invokes it, call returns "no
    // reply" so the mismatch shows in the comparison.
    std::optional<CommandReply> reply;
    EXPECT_TRUE(dispatch_command(ctx, name, json::parse(args), [&](CommandReply r) { reply = std::move(r); }));
    if (!reply) return "no reply";
    // The ok or err prefix plus the dumped value lets each test compare a whole reply as one
    // string.
    return std::string(reply->ok ? "ok " : "err ") + reply->value.dump();
  }
  // The text goes into the settings row as it is, without passing the strict reader, so tests can
  // plant damaged records.
  void store(const std::string& text) { ASSERT_TRUE(store_settings_json(*db, text)); }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  testing::FakeShell shell;
  AppContext ctx;
};

// With no row, and with any stored text the strict reader refuses, settings_get answers with the
// defaults instead of an error.
TEST_F(SettingsCommands, GetFallsBackToDefaults) {
  EXPECT_EQ(call("settings_get", "{}"), std::string("ok ") + kDefaults);
  // A missing required key, -1 in a u32, non-JSON text, trailing text and a duplicate key all give
  // kDefaults. A record that lacks only optional keys keeps its values and gets downloadDir null,
  // unifiedInbox false, threadsEnabled true and minimizeToTray true. An unknown key is left out of
  // the reply.
  struct Case {
    std::string stored;
    std::string reply;
  } cases[] = {
      {kFull, kFull},
      {full_with("theme", nullptr), kDefaults},
      {full_with("syncIntervalSecs", "-1"), kDefaults},
      {"not json", kDefaults},
      {std::string(kFull) + "{}", kDefaults},
      {R"({"language":"en","language":"ru","theme":"x","syncIntervalSecs":1,"undoSendSecs":1,)"
       R"("notificationsEnabled":true,"messageListDensity":"c"})",
       kDefaults},
      {R"({"language":"en","theme":"dark","syncIntervalSecs":1,"undoSendSecs":2,"notificationsEnabled":false,)"
       R"("messageListDensity":"compact"})",
       R"({"language":"en","theme":"dark","syncIntervalSecs":1,"undoSendSecs":2,"notificationsEnabled":false,)"
       R"("downloadDir":null,"messageListDensity":"compact","unifiedInbox":false,"threadsEnabled":true,"minimizeToTray":true})"},
      {full_with("extra", "1"), kFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each store replaces the row, as the read-back below confirms by finding exactly c.stored.
    store(c.stored);
    EXPECT_EQ(call("settings_get", "{}"), "ok " + c.reply);
    EXPECT_EQ(**load_settings_json(*db), c.stored);  // reading never rewrites the row
  }
}

TEST_F(SettingsCommands, SetThenGetRoundTrips) {
  // settings_set replies null and writes the record through the serializer, so the row takes
  // kFull's key order whatever order the sent text had.
  EXPECT_EQ(call("settings_set", std::string(R"({"settings":)") + full_with("extra", "1") + "}"), "ok null");
  EXPECT_EQ(**load_settings_json(*db), kFull);  // the unknown key is dropped
  EXPECT_EQ(call("settings_get", "{}"), std::string("ok ") + kFull);
  // A null downloadDir is written out as null rather than omitted from the row.
  EXPECT_EQ(call("settings_set", std::string(R"({"settings":)") + full_with("downloadDir", "null") + "}"), "ok null");
  EXPECT_NE((**load_settings_json(*db)).find(R"("downloadDir":null)"), std::string::npos);
}

// A refused set leaves the earlier row untouched and wraps the reader's reason in a message naming
// the argument and the command.
TEST_F(SettingsCommands, RefusedSetStoresNothing) {
  store(kFull);
  struct Case {
    std::string settings;
    std::string reason;
  } cases[] = {
      {full_with("messageListDensity", nullptr), "missing field `messageListDensity`"},
      {full_with("undoSendSecs", "-5"), "invalid value: integer `-5`, expected u32"},
      {full_with("threadsEnabled", "\"yes\""), "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(call("settings_set", R"({"settings":)" + c.settings + "}"),
              "err " + json("invalid args `settings` for command `settings_set`: " + c.reason).dump());
    EXPECT_EQ(**load_settings_json(*db), kFull);
  }
  // An args object without settings fails before the reader runs, with the same prefix and a
  // missing-key reason.
  EXPECT_EQ(call("settings_set", "{}"),
            "err " + json("invalid args `settings` for command `settings_set`: command settings_set missing required key settings").dump());
}

TEST_F(SettingsCommands, DatabaseFailureIsDbError) {
  // Dropping the table makes both the read and the write fail in the database layer; each reply is
  // the same DB_ERROR payload with a fixed message.
  db->lock().exec("DROP TABLE app_settings");
  EXPECT_EQ(call("settings_get", "{}"), R"(err {"code":"DB_ERROR","message":"Ошибка базы данных"})");
  EXPECT_EQ(call("settings_set", std::string(R"({"settings":)") + kFull + "}"),
            R"(err {"code":"DB_ERROR","message":"Ошибка базы данных"})");
}

TEST_F(SettingsCommands, FolderPickerAnswers) {
  // Each script_dialog sets the answer for the next folder dialog. A pick replies with the path, a
  // cancel replies null, and a closed channel replies a DIALOG error carrying the channel's
  // detail.
  shell.script_dialog({DialogAnswer::Kind::Picked, "/home/u/Загрузки", ""});
  EXPECT_EQ(call("settings_pick_download_dir", "{}"), R"(ok "/home/u/Загрузки")");
  shell.script_dialog({DialogAnswer::Kind::Cancelled, "", ""});
  EXPECT_EQ(call("settings_pick_download_dir", "{}"), "ok null");
  shell.script_dialog({DialogAnswer::Kind::Closed, "", "channel closed"});
  EXPECT_EQ(call("settings_pick_download_dir", "{}"),
            R"(err {"code":"DIALOG","message":"Диалог закрылся: channel closed"})");
  // All three commands opened a dialog, including the one whose channel closed.
  EXPECT_EQ(shell.recorded()["dialogs"].size(), 3u);
  EXPECT_EQ(*load_settings_json(*db), std::nullopt);  // the pick is not stored here
}

// Both helpers answer from the single key even when the record lacks required keys. With no row,
// the flag reads as not false and there is no folder.
TEST_F(SettingsCommands, BackEndKeysAreReadOneByOne) {
  EXPECT_FALSE(stored_flag_is_false(*db, "minimizeToTray"));
  EXPECT_EQ(stored_download_dir(*db), std::nullopt);
  // Lacks required keys, so settings_get gives the defaults, but the back end still sees these.
  store(R"({"minimizeToTray":false,"notificationsEnabled":true,"downloadDir":"/x"})");
  EXPECT_TRUE(stored_flag_is_false(*db, "minimizeToTray"));
  EXPECT_FALSE(stored_flag_is_false(*db, "notificationsEnabled"));
  EXPECT_EQ(stored_download_dir(*db), "/x");
  // Only a literal JSON false counts as false, so 0 and "false" do not; only a JSON string counts
  // as a folder, so 5 gives none.
  store(R"({"minimizeToTray":0,"notificationsEnabled":"false","downloadDir":5})");
  EXPECT_FALSE(stored_flag_is_false(*db, "minimizeToTray"));
  EXPECT_FALSE(stored_flag_is_false(*db, "notificationsEnabled"));
  EXPECT_EQ(stored_download_dir(*db), std::nullopt);
  // Text that is not JSON reads as not false rather than as an error.
  store("garbage");
  EXPECT_FALSE(stored_flag_is_false(*db, "minimizeToTray"));
}

// The default download folder comes from GLib's user folders, falling back to Downloads under
// HOME; both variables point at a temporary folder and are restored at the end.
TEST(DefaultDownloadDir, XdgFolderThenHome) {
  test::TempDir dir;
  // The old values are copied into strings because pointers returned by getenv can be invalidated
  // by the setenv calls that follow.
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_config = old_config ? old_config : "", saved_home = old_home ? old_home : "";
  setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  setenv("HOME", dir.path.c_str(), 1);
  // GLib keeps a loaded folder across reloads, so the fallback is checked first.
  g_reload_user_special_dirs_cache();
  // With no user-dirs.dirs under XDG_CONFIG_HOME, the answer is HOME plus Downloads, and computing
  // it does not create that folder.
  EXPECT_EQ(default_download_dir(), dir.path / "Downloads");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "Downloads"));
  { std::ofstream(dir.path / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n"; }
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(default_download_dir(), dir.path / "Загрузки");
  // Variables that were unset before are unset again rather than set to empty.
  if (old_config) setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
  // A final reload drops the temporary folders from GLib's cache so later tests see the restored
  // environment.
  g_reload_user_special_dirs_cache();
}

}  // namespace
}  // namespace astel
