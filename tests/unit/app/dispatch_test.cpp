/*
 * Exercises dispatch_command, which takes an AppContext, a command name and JSON arguments,
 * reports whether the name is known and later hands one CommandReply to a callback. The fixture
 * wires the context to a shell that records calls, a task pool and a fresh database in a temporary
 * folder. call() dispatches and blocks until the first reply, and outcome() and outcome_or_body()
 * turn that reply into text that can be compared. The tests cover all 55 command names with empty
 * arguments, exact name matching, the argument reader's type and range texts, repeated keys, a
 * missing database or pool, and 200 replies racing each other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "app/command_call.h"
#include "app/dispatch.h"
#include "storage/database.h"
#include "support/fake_shell.h"
#include "unit/storage/temp_db.h"
#include "unit/util/log_capture.h"
#include "util/json_keys.h"
#include "util/task_pool.h"

namespace astel {
namespace {

using nlohmann::json;

// What one dispatch produced: handled is dispatch_command's return value, reply and replied_on
// hold the last reply and the thread that delivered it, and replies counts every callback, so a
// second reply shows up as 2.
struct Answer {
  bool handled = false;
  std::optional<CommandReply> reply;
  std::thread::id replied_on;
  int replies = 0;
};

class Dispatch : public ::testing::Test {
 protected:
  // The context holds raw pointers into this fixture; dir is declared before db so the database
  // can be created in it here, and ctx is declared last so it is destroyed first.
  Dispatch() {
    db = test::fresh_db(dir);
    ctx.shell = &shell;
    ctx.tasks = &pool;
    ctx.db = db.get();
  }

  // Dispatches and waits (briefly) for the one reply.
  Answer call(std::string_view name, const json& args) {
    // State and promise live in shared pointers captured by value, so a reply arriving on a pool
    // thread still has somewhere to write even after call() has returned.
    auto state = std::make_shared<Answer>();
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    state->handled = dispatch_command(ctx, name, args, [state, done](CommandReply r) {
      state->reply = std::move(r);
      state->replied_on = std::this_thread::get_id();
      // Only the first reply fulfils the promise, because a second set_value on a std::promise
      // throws, and it would throw on the replying thread.
      if (++state->replies == 1) done->set_value();
    });
    // An unknown name returns false and never replies, so the wait is skipped for it; a handled
    // command that gives no reply within ten seconds fails the test, naming the command.
    if (state->handled) EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    // The copy is taken once the first reply has landed; a later reply still updates the shared
    // state but not this copy.
    return *state;
  }

  // The reply rendered as "ok <json>" or "err <json>".
  std::string outcome(std::string_view name, const json& args) {
    // Example: an error whose value is the string x renders as err "x", with the quotes from
    // dump(), and an unknown name renders as not handled.
    auto a = call(name, args);
    if (!a.handled) return "not handled";
    if (!a.reply) return "no reply";
    return std::string(a.reply->ok ? "ok " : "err ") + a.reply->value.dump();
  }

  // Reader accepted every argument and the body ran: whatever it answered, it is not one of the shell's texts.
  static constexpr const char* kBodyRan = "body ran";
  std::string outcome_or_body(std::string_view name, const json& args) {
    auto a = call(name, args);
    // An ok reply, or an error whose value is an object such as the code-and-message payload, can
    // only come from the command's body, since argument and state failures arrive as plain
    // strings.
    if (a.handled && a.reply && (a.reply->ok || a.reply->value.is_object())) return kBodyRan;
    // A string error that starts with neither the invalid-args prefix nor the state-not-managed
    // prefix is likewise the body's own text.
    if (a.handled && a.reply && a.reply->value.is_string() &&
        a.reply->value.get<std::string>().rfind("invalid args", 0) != 0 &&
        a.reply->value.get<std::string>().rfind("state not managed", 0) != 0)
      return kBodyRan;  // a window operation's own failure text
    // Anything else is dispatched a second time through outcome(), so a failing expectation shows
    // the real text and not just a mismatch.
    return outcome(name, args);
  }

  static std::string not_implemented(std::string_view name) {
    // The expected error object for a command with no implementation, rendered with the err prefix
    // the way outcome() renders it.
    return "err " + json{{"code", "INVALID_OP"}, {"message", "Команда ещё не реализована: " + std::string(name)}}.dump();
  }
  static std::string missing(std::string_view name, std::string_view key) {
    // Example: missing("sync_now", "accountId") yields err followed by the JSON string invalid
    // args `accountId` for command `sync_now`: command sync_now missing required key accountId.
    return "err " + json("invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: command " +
                         std::string(name) + " missing required key " + std::string(key))
                        .dump();
  }
  static std::string invalid(std::string_view name, std::string_view key, std::string_view reason) {
    // Same text as missing(), but ending in the reader's own reason, for example invalid type:
    // null, expected i64.
    return "err " +
           json("invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(reason))
               .dump();
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  testing::FakeShell shell;
  TaskPool pool;
  AppContext ctx;
};

// One row per command name: immediate marks commands expected to reply on the dispatching thread
// rather than a pool thread, and first_key is the argument whose absence an empty object must
// report.
struct Command {
  const char* name;
  bool immediate;
  const char* first_key;  // nullptr: no arguments
};

const Command kCommands[] = {
    {"accounts_list", false, nullptr},
    {"accounts_add_password", false, "params"},
    {"accounts_oauth_start", true, "provider"},
    {"accounts_add_oauth", false, "provider"},
    {"accounts_test_connection", false, "params"},
    {"accounts_remove", false, "id"},
    {"accounts_update", false, "id"},
    {"accounts_set_sent_copy", false, "id"},
    {"folders_list", false, "accountId"},
    {"folders_unread_counts", false, "accountId"},
    {"messages_list", false, "folderId"},
    {"messages_unified", false, "offset"},
    {"messages_unread", false, "offset"},
    {"messages_with_attachments", false, "offset"},
    {"messages_snoozed", false, "offset"},
    {"messages_load_older", false, "folderId"},
    {"messages_get_body", false, "messageId"},
    {"messages_attachments_list", false, "messageId"},
    {"messages_inline_remote_images", false, "messageId"},
    {"messages_sender_trusted", false, "messageId"},
    {"messages_trust_sender", false, "messageId"},
    {"messages_set_flags", false, "ids"},
    {"messages_move", false, "ids"},
    {"messages_delete", false, "ids"},
    {"messages_snooze", false, "ids"},
    {"search", false, "query"},
    {"search_server", false, "query"},
    {"rules_list", false, nullptr},
    {"rules_add", false, "name"},
    {"rules_set_enabled", false, "id"},
    {"rules_delete", false, "id"},
    {"attachments_download", false, "attachmentId"},
    {"attachments_open", false, "attachmentId"},
    {"compose_send", false, "draft"},
    {"compose_cancel", false, "outboxId"},
    {"compose_reopen", false, "outboxId"},
    {"compose_save_draft", false, "draft"},
    {"contacts_list", false, nullptr},
    {"contacts_suggest", false, "query"},
    {"contacts_collect", false, nullptr},
    {"contacts_save", false, "email"},
    {"contacts_delete", false, "id"},
    {"contacts_import_vcf", false, nullptr},
    {"contacts_export_vcf", false, nullptr},
    {"settings_get", false, nullptr},
    {"settings_set", false, "settings"},
    {"settings_pick_download_dir", false, nullptr},
    {"sync_now", false, "accountId"},
    {"shell_open_url", false, "url"},
    {"win_minimize", true, nullptr},
    {"win_toggle_maximize", true, nullptr},
    {"win_close", true, nullptr},
    {"win_start_drag", true, nullptr},
    {"autostart_is_enabled", true, nullptr},
    {"autostart_set", true, "enabled"},
};
// Pins the table at 55 rows, so adding or dropping a row also means changing this count.
static_assert(std::size(kCommands) == 55);

TEST_F(Dispatch, EveryCommandReachesItsReaderOnItsThread) {
  auto ui = std::this_thread::get_id();
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    auto a = call(c.name, json::object());
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.reply);
    EXPECT_EQ(a.replies, 1);
    // Immediate commands must reply on the test thread and every other command on some other
    // thread; the comparison fails in either direction.
    EXPECT_EQ(a.replied_on == ui, c.immediate);
    if (c.first_key) {
      // Only the first declared key is named even when several are missing, so this also fixes the
      // order in which the reader checks keys.
      EXPECT_EQ(std::string(a.reply->ok ? "ok " : "err ") + a.reply->value.dump(), missing(c.name, c.first_key));
    } else {
      // Dispatches the command again: every argument-less command must get past the reader and the
      // state checks with the fixture's context.
      EXPECT_EQ(outcome_or_body(c.name, json::object()), kBodyRan);
    }
  }
}

TEST_F(Dispatch, NamesMatchExactly) {
  // A change of case, leading or trailing whitespace, a dropped last letter and the empty name all
  // count as unknown: no handled flag and no reply.
  for (const char* name : {"Messages_list", "MESSAGES_LIST", "messages_list ", " messages_list", "messages_lis", "",
                           "messages_list\n"}) {
    SCOPED_TRACE(name);
    auto a = call(name, json::object());
    EXPECT_FALSE(a.handled);
    EXPECT_FALSE(a.reply);
  }
  // A ten-character view holding win_close plus a NUL is compared at its full length, so the
  // embedded NUL makes the name unknown instead of cutting it to win_close.
  EXPECT_FALSE(call(std::string_view("win_close\0", 10), json::object()).handled);
  EXPECT_EQ(command_not_found_text("Messages_list"), "Command Messages_list not found");
}

TEST_F(Dispatch, ArgumentKindsAndRanges) {
  // The rows trace the ranges: limit is a u32, so 0 and 4294967295 pass while -1 and 4294967296
  // fail. Ids are i64, so -9223372036854775808 passes and 9223372036854775808 fails. A null counts
  // as absent for optional keys such as expunge, but not for required ones.
  struct Case {
    const char* name;
    const char* args;
    const char* key;     // nullptr: the reader accepts and the body runs
    const char* reason;  // nullptr with key: missing key
  } cases[] = {
      {"messages_list", R"({"folderId":1,"offset":0,"limit":0})", nullptr, nullptr},
      {"messages_list", R"({"folderId":1,"offset":0,"limit":4294967295})", nullptr, nullptr},
      {"messages_list", R"({"folderId":1,"offset":0,"limit":-1})", "limit", "invalid value: integer `-1`, expected u32"},
      {"messages_list", R"({"folderId":1,"offset":0,"limit":4294967296})", "limit",
       "invalid value: integer `4294967296`, expected u32"},
      {"messages_list", R"({"folderId":1,"offset":0})", "limit", nullptr},
      // the first argument in declared order decides
      {"messages_list", R"({"folderId":"x","limit":-1})", "folderId", "invalid type: string \"x\", expected i64"},
      {"folders_list", R"({"accountId":"5"})", "accountId", "invalid type: string \"5\", expected i64"},
      {"folders_list", R"({"accountId":5.0})", "accountId", "invalid type: floating point `5.0`, expected i64"},
      {"folders_list", R"({"accountId":null})", "accountId", "invalid type: null, expected i64"},
      {"folders_list", R"({"accountId":9223372036854775808})", "accountId",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"folders_list", R"({"accountId":-9223372036854775808})", nullptr, nullptr},
      {"folders_list", R"({"accountId":5,"extra":"ignored","more":[1]})", nullptr, nullptr},
      {"messages_delete", R"({"ids":[1,2]})", nullptr, nullptr},
      {"messages_delete", R"({"ids":[1,2],"expunge":null})", nullptr, nullptr},
      {"messages_delete", R"({"ids":[1,2],"expunge":true})", nullptr, nullptr},
      {"messages_delete", R"({"ids":[1,2],"expunge":"yes"})", "expunge",
       "invalid type: string \"yes\", expected a boolean"},
      {"messages_delete", R"({"ids":[1,"2"]})", "ids", "invalid type: string \"2\", expected i64"},
      {"messages_delete", R"({"ids":5})", "ids", "invalid type: integer `5`, expected a sequence"},
      {"search", R"({"query":"x","accountId":null})", nullptr, nullptr},
      {"search", R"({"query":"x","folderId":1.5})", "folderId", "invalid type: floating point `1.5`, expected i64"},
      {"search_server", R"({"query":"x","accountId":1})", "folderId", nullptr},
      {"accounts_update", R"({"id":1,"imapPort":2147483648})", "imapPort",
       "invalid value: integer `2147483648`, expected i32"},
      {"accounts_update", R"({"id":1,"imapPort":993,"displayName":null})", nullptr, nullptr},
      {"settings_set", R"({"settings":5})", "settings", "invalid type: integer `5`, expected struct Settings"},
      // An object argument that is no object is refused naming its type.
      {"accounts_add_password", R"({"params":5})", "params",
       "invalid type: integer `5`, expected struct AddPasswordAccountParams"},
      {"accounts_add_password", R"({"params":null})", "params",
       "invalid type: null, expected struct AddPasswordAccountParams"},
      {"accounts_test_connection", R"({"params":[]})", "params",
       "invalid type: sequence, expected struct AddPasswordAccountParams"},
      {"compose_send", R"({"draft":"x"})", "draft", "invalid type: string \"x\", expected struct DraftIn"},
      {"compose_save_draft", R"({"draft":7})", "draft", "invalid type: integer `7`, expected struct DraftIn"},
      {"compose_send", R"({"draft":{"fromEmail":"a"}})", "draft", "missing field `accountId`"},
      {"settings_set", R"({"settings":{}})", "settings", "missing field `language`"},
      {"autostart_set", R"({"enabled":1})", "enabled", "invalid type: integer `1`, expected a boolean"},
      {"rules_add", R"({"name":"n","field":"from","value":"v","action":"star","actionArg":7})", "actionArg",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // Example: the folders_list row with accountId "5" expects invalid(folders_list, accountId,
    // reason), while the search_server row with key folderId and no reason expects
    // missing(search_server, folderId).
    std::string expected = c.key == nullptr      ? kBodyRan
                           : c.reason == nullptr ? missing(c.name, c.key)
                                                 : invalid(c.name, c.key, c.reason);
    EXPECT_EQ(outcome_or_body(c.name, json::parse(c.args)), expected);
  }
}

// The hosts parse requests marking repeated keys; an object argument refuses them, nested ones too.
TEST_F(Dispatch, ObjectArgumentsRefuseRepeatedKeys) {
  struct Case {
    const char* name;
    const char* args;
    const char* key;
    const char* reason;
  } cases[] = {
      {"compose_send", R"({"draft":{"accountId":1,"fromEmail":"a","to":["x@y"],"to":["z@y"]}})", "draft",
       "duplicate field `to`"},
      {"compose_send",
       R"({"draft":{"accountId":1,"fromEmail":"a","to":["x@y"],"attachments":[{"filename":"a","filename":"b","content":""}]}})",
       "draft", "duplicate field `filename`"},
      {"compose_save_draft", R"({"draft":{"accountId":1,"accountId":2,"fromEmail":"a"}})", "draft",
       "duplicate field `accountId`"},
      {"accounts_add_password",
       R"({"params":{"email":"a@b","email":"c@d","provider":"p","imapHost":"i","imapPort":1,"smtpHost":"s","smtpPort":2,"password":"pw"}})",
       "params", "duplicate field `email`"},
      {"settings_set", R"({"settings":{"theme":"a","theme":"b"}})", "settings", "duplicate field `theme`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The arguments come from parse_json_marking_duplicates rather than json::parse, so the
    // repeated key reaches the reader marked; the ASSERT fails if that parse itself rejects the
    // text.
    auto args = parse_json_marking_duplicates(c.args);
    ASSERT_TRUE(args);
    EXPECT_EQ(outcome(c.name, *args), invalid(c.name, c.key, c.reason));
  }
  // No refused compose_send or compose_save_draft may leave a row in outbox, so the refusal
  // happens before the body writes anything.
  auto l = db->lock();
  auto st = l.prepare("SELECT COUNT(*) FROM outbox");
  st.step_row();
  EXPECT_EQ(st.i64(0), 0);
}

TEST_F(Dispatch, ArgumentsThatAreNoObjectHaveNoKeys) {
  // Null and an array carry no keys, so sync_now reports its first key as missing, while
  // rules_list, which takes no arguments, runs with null.
  EXPECT_EQ(outcome("sync_now", nullptr), missing("sync_now", "accountId"));
  EXPECT_EQ(outcome("sync_now", json::array({1})), missing("sync_now", "accountId"));
  EXPECT_EQ(outcome_or_body("rules_list", nullptr), kBodyRan);
}

TEST_F(Dispatch, NotImplementedGoesThroughTheErrorConversion) {
  auto sink = testing::capture_logs("info");
  // Calls the not_implemented handler directly on a Call built from the fixture context, bypassing
  // dispatch.
  Call c(ctx, "some_command", json::object());
  auto r = astel::not_implemented(c);
  EXPECT_FALSE(r.ok);
  // substr(4) strips the err prefix that the fixture helper adds, leaving the bare error object.
  EXPECT_EQ(r.value.dump(), not_implemented("some_command").substr(4));
  auto lines = sink->lines();
  // The conversion logs the failure exactly once, at warn level, with the error's kind and
  // message.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].message, "Ошибка команды: Недопустимая операция: Команда ещё не реализована: some_command");
  // A reader failure is the shell's text and logs nothing.
  outcome("sync_now", json::object());
  EXPECT_EQ(sink->lines().size(), 1u);
}

// The database is resolved before any argument.
TEST_F(Dispatch, CommandsNeedingTheDatabaseSayItIsNotManaged) {
  // Without a database, messages_list answers the state-not-managed text even though its folderId
  // is also invalid. Commands that do not take the database still read their arguments or run.
  ctx.db = nullptr;
  const std::string text = "state not managed for field `db` on command `messages_list`. You must call `.manage()` "
                           "before using this command";
  EXPECT_EQ(outcome("messages_list", json{{"folderId", "x"}}), "err " + json(text).dump());
  EXPECT_EQ(outcome("shell_open_url", json::object()), missing("shell_open_url", "url"));
  EXPECT_EQ(outcome("accounts_test_connection", json::object()), missing("accounts_test_connection", "params"));
  EXPECT_EQ(outcome_or_body("settings_pick_download_dir", json::object()), kBodyRan);
}

TEST_F(Dispatch, WithoutAPoolTasksStillReply) {
  // With no pool the task still replies, and it does so on the dispatching thread.
  ctx.tasks = nullptr;
  auto a = call("rules_list", json::object());
  ASSERT_TRUE(a.reply);
  EXPECT_EQ(a.replied_on, std::this_thread::get_id());
}

TEST_F(Dispatch, ManyTasksInParallelEachReplyOnce) {
  // Each callback bumps the atomic count, and the reply that makes it 200 fulfils the promise, so
  // the wait ends only once every task has answered.
  std::atomic<int> replies{0};
  std::promise<void> all;
  constexpr int kN = 200;
  for (int i = 0; i < kN; ++i) {
    // Distinct account ids give 200 separate folders_list tasks on the pool, and each dispatch
    // must be accepted.
    ASSERT_TRUE(dispatch_command(ctx, "folders_list", json{{"accountId", i}}, [&](CommandReply r) {
      if (++replies == kN) all.set_value();
    }));
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(replies, kN);
}

}  // namespace
}  // namespace astel
