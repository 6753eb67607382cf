/*
 * Maps each command name to a table row giving where it runs, whether it needs the database, and a
 * body that reads its arguments and calls the command function. dispatch_command finds the row by
 * a linear scan, then runs it on the calling thread or posts it to ctx.tasks. Both paths go
 * through run_command, which turns a missing database, argument failures and exceptions into
 * replies, and then deliver, which keeps exceptions thrown by the reply sink from escaping. A
 * known name makes exactly one call to deliver; an unknown name returns false without touching the
 * sink.
 */
#include "app/dispatch.h"

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/command_call.h"
#include "app/data_dir.h"
#include "commands/attachments.h"
#include "commands/account_admin.h"
#include "commands/accounts.h"
#include "commands/changes.h"
#include "commands/folders.h"
#include "commands/messages.h"
#include "commands/rules.h"
#include "commands/search.h"
#include "commands/settings.h"
#include "commands/sync.h"
#include "commands/window.h"
#include "commands/accounts_oauth.h"
#include "commands/compose.h"
#include "commands/compose_draft.h"
#include "commands/contacts.h"
#include "commands/contacts_vcf.h"
#include "util/log.h"
#include "util/task_pool.h"

namespace astel {
namespace {

// Now rows always run inside dispatch_command and have replied before it returns; Task rows are
// posted when ctx.tasks exists and run inline otherwise.
enum class Runs { Now, Task };    // Now: on the UI thread inside dispatch_command
// A Db row with a null ctx.db is answered with the state-not-managed text for db before any
// argument is read, so that text wins over an argument failure.
enum class Needs { None, Db };    // Db: the body receives the Database

// The body is a plain function pointer, so captureless lambdas convert to it and the whole table
// can be constexpr.
struct CommandSpec {
  std::string_view name;
  Runs runs;
  Needs needs;
  Reply (*body)(Call&);  // reads its arguments in their declared order, then runs the command
};

// The 55 commands of the UI protocol. A body reads its arguments with c.<type>("key") in the declared order
// (one statement each) and then calls its command function in src/commands, turning the result into a reply
// with reply_result.
constexpr std::array kCommands = std::to_array<CommandSpec>({
    // accounts
    {"accounts_list", Runs::Task, Needs::Db, [](Call& c) { return reply_result(accounts_list(*c.ctx.db)); }},
    {"accounts_add_password", Runs::Task, Needs::Db, [](Call& c) {
       // The object is read before the secrets check, so a malformed params value yields the
       // invalid-args text even when secrets is unmanaged; swapping the two changes which reply
       // the caller sees.
       auto params = c.object("params", add_password_params_from_json);
       if (c.ctx.secrets == nullptr) return reply_text(state_not_managed_text("secrets", c.name));
       return reply_result(accounts_add_password(*c.ctx.db, *c.ctx.secrets, params));
     }},
    {"accounts_oauth_start", Runs::Now, Needs::None, [](Call& c) {
       // Runs Now and needs no database, so it answers even when ctx.db is null.
       auto provider = c.text("provider");
       return reply_result(accounts_oauth_start(c.ctx, provider));
     }},
    {"accounts_add_oauth", Runs::Task, Needs::Db, [](Call& c) {
       // All four texts are read before any state check; the first missing or malformed one
       // decides the reply, so a body lacking both email and code fails on email.
       auto provider = c.text("provider");
       auto email = c.text("email");
       auto code = c.text("code");
       auto verifier = c.text("verifier");
       // secrets is checked before oauth, so with both unmanaged the reply names secrets.
       if (c.ctx.secrets == nullptr) return reply_text(state_not_managed_text("secrets", c.name));
       if (c.ctx.oauth == nullptr) return reply_text(state_not_managed_text("oauth", c.name));
       return reply_result(accounts_add_oauth(*c.ctx.db, *c.ctx.secrets, *c.ctx.oauth, provider, email, code, verifier));
     }},
    {"accounts_test_connection", Runs::Task, Needs::None, [](Call& c) {
       // Needs no database: only mail_tls is checked, after the params object has been read.
       auto params = c.object("params", add_password_params_from_json);
       if (c.ctx.mail_tls == nullptr) return reply_text(state_not_managed_text("mail_tls", c.name));
       return reply_result(accounts_test_connection(*c.ctx.mail_tls, params));
     }},
    {"accounts_remove", Runs::Task, Needs::Db, [](Call& c) {
       auto id = c.i64("id");
       if (c.ctx.secrets == nullptr) return reply_text(state_not_managed_text("secrets", c.name));
       // pools is passed as the pointer itself rather than dereferenced, so no pools check
       // precedes this call.
       return reply_result(accounts_remove(*c.ctx.db, *c.ctx.secrets, c.ctx.pools, id));
     }},
    {"accounts_update", Runs::Task, Needs::Db, [](Call& c) {
       auto id = c.i64("id");
       // Every setting is optional: absent or null leaves that field none, while a present value
       // of the wrong kind fails the whole call before accounts_update runs.
       AccountSettings settings;
       settings.display_name = c.opt_text("displayName");
       settings.imap_host = c.opt_text("imapHost");
       settings.imap_port = c.opt_i32("imapPort");
       settings.smtp_host = c.opt_text("smtpHost");
       settings.smtp_port = c.opt_i32("smtpPort");
       return reply_result(accounts_update(*c.ctx.db, id, settings));
     }},
    {"accounts_set_sent_copy", Runs::Task, Needs::Db, [](Call& c) {
       auto id = c.i64("id");
       // Wire keys are camelCase while locals are snake_case; the key string is what the caller
       // must send.
       auto saves_sent = c.boolean("smtpSavesSent");
       return reply_result(accounts_set_sent_copy(*c.ctx.db, id, saves_sent));
     }},
    // folders
    {"folders_list", Runs::Task, Needs::Db, [](Call& c) {
       // Reads go through Call, so a missing accountId is reported with this command's name from
       // the table.
       auto account_id = c.i64("accountId");
       return reply_result(folders_list(*c.ctx.db, account_id));
     }},
    {"folders_unread_counts", Runs::Task, Needs::Db, [](Call& c) {
       auto account_id = c.i64("accountId");
       return reply_result(folders_unread_counts(*c.ctx.db, account_id));
     }},
    // message lists
    {"messages_list", Runs::Task, Needs::Db, [](Call& c) {
       auto folder_id = c.i64("folderId");
       // offset is read before limit, so when both are bad the reply names offset.
       auto offset = c.u32("offset");
       auto limit = c.u32("limit");
       return reply_result(messages_list(*c.ctx.db, folder_id, offset, limit));
     }},
    {"messages_unified", Runs::Task, Needs::Db, [](Call& c) {
       auto offset = c.u32("offset");
       auto limit = c.u32("limit");
       return reply_result(messages_unified(*c.ctx.db, offset, limit));
     }},
    {"messages_unread", Runs::Task, Needs::Db, [](Call& c) {
       auto offset = c.u32("offset");
       auto limit = c.u32("limit");
       return reply_result(messages_unread(*c.ctx.db, offset, limit));
     }},
    {"messages_with_attachments", Runs::Task, Needs::Db, [](Call& c) {
       auto offset = c.u32("offset");
       auto limit = c.u32("limit");
       return reply_result(messages_with_attachments(*c.ctx.db, offset, limit));
     }},
    {"messages_snoozed", Runs::Task, Needs::Db, [](Call& c) {
       auto offset = c.u32("offset");
       auto limit = c.u32("limit");
       return reply_result(messages_snoozed(*c.ctx.db, offset, limit));
     }},
    {"messages_load_older", Runs::Task, Needs::Db, [](Call& c) {
       auto folder_id = c.i64("folderId");
       // The pools check comes after folderId is read, so a bad folderId is reported even without
       // pools.
       if (c.ctx.pools == nullptr) return reply_text(state_not_managed_text("pools", c.name));
       return reply_result(messages_load_older(*c.ctx.db, *c.ctx.pools, folder_id));
     }},
    // one message
    {"messages_get_body", Runs::Task, Needs::Db, [](Call& c) {
       auto message_id = c.i64("messageId");
       if (c.ctx.pools == nullptr) return reply_text(state_not_managed_text("pools", c.name));
       return reply_result(messages_get_body(*c.ctx.db, *c.ctx.pools, message_id));
     }},
    {"messages_attachments_list", Runs::Task, Needs::Db, [](Call& c) {
       auto message_id = c.i64("messageId");
       return reply_result(messages_attachments_list(*c.ctx.db, message_id));
     }},
    {"messages_inline_remote_images", Runs::Task, Needs::Db, [](Call& c) {
       auto message_id = c.i64("messageId");
       if (c.ctx.mail_tls == nullptr) return reply_text(state_not_managed_text("mail_tls", c.name));
       return reply_result(messages_inline_remote_images(*c.ctx.db, *c.ctx.mail_tls, message_id));
     }},
    {"messages_sender_trusted", Runs::Task, Needs::Db, [](Call& c) {
       auto message_id = c.i64("messageId");
       return reply_result(messages_sender_trusted(*c.ctx.db, message_id));
     }},
    {"messages_trust_sender", Runs::Task, Needs::Db, [](Call& c) {
       auto message_id = c.i64("messageId");
       auto trust = c.boolean("trust");
       return reply_result(messages_trust_sender(*c.ctx.db, message_id, trust));
     }},
    // changes to messages
    {"messages_set_flags", Runs::Task, Needs::Db, [](Call& c) {
       auto ids = c.i64_list("ids");
       auto flag = c.text("flag");
       auto value = c.boolean("value");
       // ctx.shell is passed as a pointer, unchecked, unlike the bodies that require shell.
       return reply_result(messages_set_flags(*c.ctx.db, c.ctx.shell, ids, flag, value));
     }},
    {"messages_move", Runs::Task, Needs::Db, [](Call& c) {
       auto ids = c.i64_list("ids");
       auto target_folder_id = c.i64("targetFolderId");
       return reply_result(messages_move(*c.ctx.db, ids, target_folder_id));
     }},
    {"messages_delete", Runs::Task, Needs::Db, [](Call& c) {
       auto ids = c.i64_list("ids");
       // An absent or null expunge means false.
       auto expunge = c.opt_bool("expunge");
       return reply_result(messages_delete(*c.ctx.db, ids, expunge.value_or(false)));
     }},
    {"messages_snooze", Runs::Task, Needs::Db, [](Call& c) {
       auto ids = c.i64_list("ids");
       auto until_ts = c.i64("untilTs");
       return reply_result(messages_snooze(*c.ctx.db, ids, until_ts));
     }},
    // search
    {"search", Runs::Task, Needs::Db, [](Call& c) {
       auto query = c.text("query");
       // Both scopes are optional here, while search_server below requires both as i64.
       auto account_id = c.opt_i64("accountId");
       auto folder_id = c.opt_i64("folderId");
       return reply_result(search(*c.ctx.db, query, account_id, folder_id));
     }},
    {"search_server", Runs::Task, Needs::Db, [](Call& c) {
       auto query = c.text("query");
       auto account_id = c.i64("accountId");
       auto folder_id = c.i64("folderId");
       if (c.ctx.pools == nullptr) return reply_text(state_not_managed_text("pools", c.name));
       return reply_result(search_server(*c.ctx.db, *c.ctx.pools, query, account_id, folder_id));
     }},
    // rules
    {"rules_list", Runs::Task, Needs::Db, [](Call& c) { return reply_result(rules_list(*c.ctx.db)); }},
    {"rules_add", Runs::Task, Needs::Db, [](Call& c) {
       auto name = c.text("name");
       auto field = c.text("field");
       auto value = c.text("value");
       auto action = c.text("action");
       auto action_arg = c.opt_text("actionArg");
       return reply_result(rules_add(*c.ctx.db, name, field, value, action, action_arg));
     }},
    {"rules_set_enabled", Runs::Task, Needs::Db, [](Call& c) {
       auto id = c.i64("id");
       auto enabled = c.boolean("enabled");
       return reply_result(rules_set_enabled(*c.ctx.db, id, enabled));
     }},
    {"rules_delete", Runs::Task, Needs::Db, [](Call& c) {
       auto id = c.i64("id");
       return reply_result(rules_delete(*c.ctx.db, id));
     }},
    // attachments
    {"attachments_download", Runs::Task, Needs::Db, [](Call& c) {
       auto attachment_id = c.i64("attachmentId");
       if (c.ctx.pools == nullptr) return reply_text(state_not_managed_text("pools", c.name));
       return reply_result(attachments_download(*c.ctx.db, *c.ctx.pools, attachment_id));
     }},
    {"attachments_open", Runs::Task, Needs::Db, [](Call& c) {
       auto attachment_id = c.i64("attachmentId");
       if (c.ctx.pools == nullptr) return reply_text(state_not_managed_text("pools", c.name));
       if (c.ctx.shell == nullptr) return reply_text(state_not_managed_text("shell", c.name));
       // data_dir() reads the environment at the moment the task runs, not when it was posted.
       return reply_result(attachments_open(*c.ctx.db, *c.ctx.pools, *c.ctx.shell, data_dir(), attachment_id));
     }},
    // compose
    {"compose_send", Runs::Task, Needs::Db, [](Call& c) {
       // The parsed draft is moved into compose_send, since the body has no further use for it.
       auto draft = c.object("draft", draft_in_from_json);
       auto undo_seconds = c.opt_i64("undoSeconds");
       auto send_at = c.opt_i64("sendAt");
       return reply_result(compose_send(*c.ctx.db, std::move(draft), undo_seconds, send_at));
     }},
    {"compose_cancel", Runs::Task, Needs::Db, [](Call& c) {
       auto outbox_id = c.i64("outboxId");
       return reply_result(compose_cancel(*c.ctx.db, outbox_id));
     }},
    {"compose_reopen", Runs::Task, Needs::Db, [](Call& c) {
       auto outbox_id = c.i64("outboxId");
       return reply_result(compose_reopen(*c.ctx.db, outbox_id));
     }},
    {"compose_save_draft", Runs::Task, Needs::Db, [](Call& c) {
       auto draft = c.object("draft", draft_in_from_json);
       if (c.ctx.pools == nullptr) return reply_text(state_not_managed_text("pools", c.name));
       return reply_result(compose_save_draft(*c.ctx.db, *c.ctx.pools, std::move(draft)));
     }},
    // contacts
    {"contacts_list", Runs::Task, Needs::Db, [](Call& c) { return reply_result(contacts_list(*c.ctx.db)); }},
    {"contacts_suggest", Runs::Task, Needs::Db, [](Call& c) {
       auto query = c.text("query");
       auto limit = c.opt_i64("limit");
       return reply_result(contacts_suggest(*c.ctx.db, query, limit));
     }},
    {"contacts_collect", Runs::Task, Needs::Db, [](Call& c) { return reply_result(contacts_collect(*c.ctx.db)); }},
    {"contacts_save", Runs::Task, Needs::Db, [](Call& c) {
       auto email = c.text("email");
       auto name = c.opt_text("name");
       auto note = c.opt_text("note");
       return reply_result(contacts_save(*c.ctx.db, email, name, note));
     }},
    {"contacts_delete", Runs::Task, Needs::Db, [](Call& c) {
       auto id = c.i64("id");
       return reply_result(contacts_delete(*c.ctx.db, id));
     }},
    {"contacts_import_vcf", Runs::Task, Needs::Db, [](Call& c) {
       return reply_result(contacts_import_vcf(*c.ctx.db, c.ctx.shell));
     }},
    {"contacts_export_vcf", Runs::Task, Needs::Db, [](Call& c) {
       // An error becomes its payload, an empty optional replies null, and a present path replies
       // its JSON form.
       auto path = contacts_export_vcf(*c.ctx.db, c.ctx.shell);
       if (!path) return reply_payload(path.error());
       return *path ? reply_value(**path) : reply_null();
     }},
    // settings
    {"settings_get", Runs::Task, Needs::Db, [](Call& c) { return reply_result(settings_get(*c.ctx.db)); }},
    {"settings_set", Runs::Task, Needs::Db, [](Call& c) {
       auto settings = c.object("settings", settings_from_json);
       return reply_result(settings_set(*c.ctx.db, settings));
     }},
    {"settings_pick_download_dir", Runs::Task, Needs::None, [](Call& c) {
       // Same three-way reply as the vCard export: payload, null for none, or the picked value.
       auto picked = settings_pick_download_dir(c.ctx.shell);
       if (!picked) return reply_payload(picked.error());
       return *picked ? reply_value(**picked) : reply_null();
     }},
    // sync and shell
    {"sync_now", Runs::Task, Needs::Db, [](Call& c) {
       auto account_id = c.i64("accountId");
       if (c.ctx.pools == nullptr) return reply_text(state_not_managed_text("pools", c.name));
       // sync_now receives the whole context, so the pools check here only guards that one member.
       return reply_result(sync_now(c.ctx, account_id));
     }},
    {"shell_open_url", Runs::Task, Needs::None, [](Call& c) {
       auto url = c.text("url");
       return reply_result(shell_open_url(c.ctx.shell, url));
     }},
    // window and start with the desktop session
    {"win_minimize", Runs::Now, Needs::None, [](Call& c) { return reply_result(win_minimize(c.ctx.shell)); }},
    {"win_toggle_maximize", Runs::Now, Needs::None,
     [](Call& c) { return reply_result(win_toggle_maximize(c.ctx.shell)); }},
    {"win_close", Runs::Now, Needs::None, [](Call& c) { return reply_result(win_close(c.ctx.shell)); }},
    {"win_start_drag", Runs::Now, Needs::None, [](Call& c) { return reply_result(win_start_drag(c.ctx.shell)); }},
    {"autostart_is_enabled", Runs::Now, Needs::None,
     [](Call& c) { return reply_result(autostart_is_enabled(c.ctx.shell)); }},
    {"autostart_set", Runs::Now, Needs::None, [](Call& c) {
       // The only argument is read first, so a missing or non-boolean enabled never reaches the
       // shell.
       auto enabled = c.boolean("enabled");
       return reply_result(autostart_set(c.ctx.shell, enabled));
     }},
});
// Pins the row count, so adding or removing a command also requires changing this number and the
// table's comment.
static_assert(kCommands.size() == 55);

// The first row with an equal name wins, so a duplicated name would hide the later row.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The managed Database, once AppContext carries one (a `Database* db` field).
template <typename Ctx>
bool database_managed(const Ctx& ctx) {
  // The requires-expression tests for a db member; a context type without one is treated as
  // managed.
  if constexpr (requires { ctx.db; }) return ctx.db != nullptr;
  else return true;
}

// Runs one command to its reply. Never throws: argument failures become the shell's texts, any
// exception from a body an INVALID_OP payload (logged by the conversion).
Reply run_command(const CommandSpec& spec, AppContext& ctx, const nlohmann::json& args) {
  // This check sits outside the try and before Call is built, so it comes ahead of any argument
  // failure.
  if (spec.needs == Needs::Db && !database_managed(ctx)) return reply_text(state_not_managed_text("db", spec.name));
  try {
    // Call keeps a reference to args; on the posted path args is a copy owned by the task lambda,
    // so the reference stays valid while the body runs.
    Call call(ctx, spec.name, args);
    return spec.body(call);
  } catch (const ArgumentFailure& f) {
    // The text is replied as a JSON string and the body's remaining statements never run.
    return reply_text(f.text);
  } catch (const std::exception& e) {
    // A std::exception becomes an INVALID_OP payload carrying the command name and what(); any
    // other thrown value gets the same payload without a detail.
    return reply_payload(
        app_error_to_payload(AppError::invalid_op(fmt::format("внутренняя ошибка команды {}: {}", spec.name, e.what()))));
  } catch (...) {
    return reply_payload(
        app_error_to_payload(AppError::invalid_op(fmt::format("внутренняя ошибка команды {}", spec.name))));
  }
}

// Whatever the sink throws is logged and dropped, so it never reaches the task pool or the caller
// of dispatch_command.
void deliver(const ReplySink& reply, std::string_view name, Reply r) {
  try {
    reply(std::move(r));
  } catch (const std::exception& e) {
    log::module("astel_lib").warn("Не удалось отправить ответ команды {}: {}", name, e.what());
  } catch (...) {
    log::module("astel_lib").warn("Не удалось отправить ответ команды {}", name);
  }
}

}  // namespace

// For a name "foo" this gives "Command foo not found"; dispatch_command itself never sends it.
std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// Names come in table order, one per row, 55 in all.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& spec : kCommands) names.push_back(spec.name);
  return names;
}

bool dispatch_command(AppContext& ctx, std::string_view name, const nlohmann::json& args, ReplySink reply) {
  const CommandSpec* spec = find_command(name);
  // An unknown name returns false and the sink is never called, leaving the answer to the caller.
  if (spec == nullptr) return false;
  // Without a pool a Task row runs here as well, so it still replies before the return.
  if (spec->runs == Runs::Now || ctx.tasks == nullptr) {
    // Without a pool (a host that never made one) the task runs here rather than never replying.
    deliver(reply, spec->name, run_command(*spec, ctx, args));
    return true;
  }
  // spec points into the static table and args is copied, but ctx is captured by reference, so the
  // context must outlive every posted task; reply is moved in because the task may run after this
  // call returns.
  ctx.tasks->post([spec, &ctx, args, reply = std::move(reply)]() {
    deliver(reply, spec->name, run_command(*spec, ctx, args));
  });
  // True means the name was found; on this path the reply arrives later, from the pool.
  return true;
}

}  // namespace astel
