/*
 * Sends queued outgoing mail from the outbox table. outbox_run first returns rows left in
 * 'sending' to 'queued'. Then, once per interval, outbox_pass reads up to 20 due queued rows and
 * claims each by switching it to 'sending'. For each claimed row it calls deliver, which parses
 * the draft, loads the account and its secret, builds the MIME message, sends it over SMTP and,
 * when the server does not keep a copy, appends one to the Sent folder over IMAP. The row then
 * ends as 'sent' or 'failed' with the error text, and an outbox status event is emitted.
 */
#include "core/outbox.h"

#include <ctime>
#include <vector>

#include "core/credentials.h"
#include "core/imap/imap_ops.h"
#include "core/imap_pool.h"
#include "core/mime/build.h"
#include "core/oauth.h"
#include "events/events.h"
#include "models/draft.h"
#include "storage/accounts.h"
#include "storage/database.h"
#include "storage/folders.h"
#include "util/log.h"

namespace astel {

namespace {

spdlog::logger& logger() { return log::module("astel_lib::core::outbox"); }

struct DueRow {
  int64_t id;
  int64_t account_id;
  // Holds the raw_mime column, which deliver parses with draft_from_json.
  std::string raw;
};

int64_t now_of(const OutboxServices& s) {
  // Uses the clock from the services when one is set, otherwise wall-clock seconds.
  return s.now ? s.now() : static_cast<int64_t>(std::time(nullptr));
}

// The secret, or the row's failure text: the token service's payload message as it is (it has been
// converted and logged already), the credential store's AppError as its Display text.
tl::expected<std::string, std::string> account_secret(const OutboxServices& s, const Account& a) {
  // OAuth accounts need both the token service and the secret store. Every other auth type reads
  // the stored password named after the account's email.
  if (a.auth_type == "oauth2") {
    if (s.oauth == nullptr || s.secrets == nullptr) return tl::unexpected(app_error_display(AppError::auth("OAuth не настроен")));
    auto token = get_access_token(*s.oauth, *s.secrets, a.email, a.provider);
    if (!token) return tl::unexpected(token.error().message);
    return *token;
  }
  if (s.secrets == nullptr) return tl::unexpected(app_error_display(AppError::auth("хранилище секретов недоступно")));
  auto secret = read_secret(*s.secrets, password_credential_name(a.email));
  if (!secret) return tl::unexpected(app_error_display(secret.error()));
  return *secret;
}

// The copy in the Sent folder: the very bytes the server accepted. Gives the failure text.
std::optional<std::string> sent_copy(const OutboxServices& s, int64_t account_id, const std::string& bytes) {
  // The lookup has three outcomes: an error, no Sent folder, or a folder. The first two return
  // their text without contacting IMAP.
  auto folder = folder_by_role(*s.db, account_id, "sent");
  if (!folder) return app_error_display(folder.error());
  if (!*folder) return std::string("Папка «Отправленные» не найдена");
  if (s.pools == nullptr) return std::string("пул IMAP-сессий недоступен");
  auto lease = lease_session(*s.pools, account_id);
  if (!lease) return lease.error().message;
  auto appended = imap::append_copy_step(lease->session(), (*folder)->name, bytes);
  std::optional<std::string> failure;
  if (!appended) {
    failure = imap::imap_error_display(appended.error());
    // The lease is flagged as not reusable before it goes back to the pool.
    lease->reusable = false;
  }
  return_session(std::move(*lease));
  return failure;
}

struct Outcome {
  // A send whose Sent copy failed still counts as sent and only sets append_failed.
  std::optional<std::string> error;  // none: sent
  bool append_failed = false;
};

// Steps run in order, and the first failure ends delivery with its text. Nothing is sent until the
// draft, account, secret and MIME message are all ready.
Outcome deliver(const OutboxServices& s, const DueRow& row) {
  auto draft = draft_from_json(row.raw);
  if (!draft) return {"Битый черновик: " + draft.error()};
  auto account = get_account(*s.db, row.account_id);
  if (!account) return {app_error_display(account.error())};
  if (!*account) return {app_error_display(AppError::account_not_found())};
  auto secret = account_secret(s, **account);
  if (!secret) return {secret.error()};
  auto message = mime::build_message(*draft);
  if (!message) return {message.error()};
  // Frees the attachment data early, since only message->bytes is needed from here on.
  draft->attachments.clear();  // the built message holds the bytes now
  auto sent = smtp::send_message(**account, *secret, *message, s.smtp_tls, s.smtp);
  if (!sent) return {sent.error()};
  Outcome out;
  if (!(*account)->smtp_saves_sent) {
    if (auto failure = sent_copy(s, row.account_id, message->bytes)) {
      logger().warn("Письмо отправлено, но копия в «Отправленные» не сохранена (outbox {}): {}", row.id, *failure);
      out.append_failed = true;
    }
  }
  return out;
}

}  // namespace

Result<void> set_outbox_status(Database& db, int64_t id, std::string_view status,
                               const std::optional<std::string>& error) {
  // A null error clears the column, for example when a row is marked sent.
  return db.with([&](Connection& c) {
    c.prepare("UPDATE outbox SET status = ?2, error = ?3 WHERE id = ?1").bind(1, id).bind(2, status).bind(3, error).run();
  });
}

void outbox_requeue_stuck(Database& db) {
  auto n = db.with([](Connection& c) {
    // Run once, before any pass, so rows interrupted in 'sending' are picked up again.
    c.prepare("UPDATE outbox SET status = 'queued' WHERE status = 'sending'").run();
    return c.changes();
  });
  if (!n) logger().warn("Outbox: восстановление зависших 'sending' не удалось: {}", app_error_display(n.error()));
  else if (*n > 0) logger().info("Outbox: возвращено в очередь зависших 'sending': {}", *n);
}

void outbox_pass(const OutboxServices& s) {
  // now is read once, so every row due at the start of the pass is eligible. Rows are taken oldest
  // id first, 20 at most, and the rest wait for later passes.
  int64_t now = now_of(s);
  auto rows = s.db->with([&](Connection& c) {
    auto st = c.prepare(
        "SELECT id, account_id, raw_mime FROM outbox\n"
        "WHERE status = 'queued' AND send_after <= ?1 ORDER BY id LIMIT 20");
    st.bind(1, now);
    std::vector<DueRow> out;
    while (st.step()) {
      out.push_back({st.i64(0), st.i64(1), st.blob(2)});
    }
    return out;
  });
  if (!rows) {
    logger().warn("Outbox: чтение не удалось: {}", app_error_display(rows.error()));
    return;
  }
  for (auto& row : *rows) {
    auto claimed = s.db->with([&](Connection& c) {
      // The update only matches a row still 'queued', so a row cancelled or claimed since the read
      // changes nothing and is skipped.
      c.prepare("UPDATE outbox SET status = 'sending' WHERE id = ?1 AND status = 'queued'").bind(1, row.id).run();
      return c.changes() > 0;
    });
    if (!claimed || !*claimed) continue;  // cancelled since the read, or the claim failed: no log, no event

    Outcome out = deliver(s, row);
    // Releases the row's raw text before the status writes.
    std::string().swap(row.raw);
    if (out.error) logger().warn("Отправка не удалась (outbox {}): {}", row.id, *out.error);
    else logger().info("Письмо отправлено (outbox {})", row.id);
    (void)set_outbox_status(*s.db, row.id, out.error ? "failed" : "sent", out.error);
    emit_outbox_status(s.shell, row.id, out.error ? "failed" : "sent", out.error, out.append_failed);
  }
}

void outbox_run(const OutboxServices& s, const std::atomic<bool>& stop) {
  outbox_requeue_stuck(*s.db);
  while (!stop.load()) {
    // Sleep in small steps so a stop request is seen soon.
    auto until = std::chrono::steady_clock::now() + s.interval;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
    if (stop.load()) break;
    // An exception from a pass is logged and the loop goes on with the next interval.
    try {
      outbox_pass(s);
    } catch (const std::exception& e) {
      logger().warn("Outbox: чтение не удалось: {}", e.what());
    }
  }
}

void outbox_worker(OutboxServices services) {
  // stop is never set, so outbox_run keeps looping until the process ends.
  static const std::atomic<bool> never{false};
  for (;;) outbox_run(services, never);
}

}  // namespace astel
