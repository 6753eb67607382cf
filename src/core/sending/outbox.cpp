#include "core/sending/outbox.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/mime/build.h"
#include "core/signin/credentials.h"
#include "core/signin/oauth.h"
#include "events/events.h"
#include "models/draft.h"
#include "storage/accounts.h"
#include "storage/database.h"
#include "storage/folders.h"
#include "storage/outbox.h"
#include "util/log.h"

namespace astel {

namespace {

spdlog::logger& logger() { return log::module("astel_lib::core::outbox"); }

int64_t now_of(const OutboxServices& s) {
  return s.now ? s.now() : static_cast<int64_t>(std::time(nullptr));
}

// What becomes of a row that was not sent.
enum class Retry {
  None,     // final: the row fails
  Row,      // this message is tried again later
  Account,  // so is every due message of the account: its server (or token service) is out of reach
};

struct Outcome {
  std::optional<std::string> error;  // none: sent
  bool append_failed = false;
  Retry retry = Retry::None;
};

// The secret, or the row's failure: the token service's payload message as it is (it has been
// converted and logged already), the credential store's AppError as its Display text.
tl::expected<std::string, Outcome> account_secret(const OutboxServices& s, const Account& a) {
  auto final_failure = [](std::string text) { return tl::unexpected(Outcome{std::move(text)}); };
  if (a.auth_type == "oauth2") {
    if (s.oauth == nullptr || s.secrets == nullptr) return final_failure(app_error_display(AppError::auth("OAuth не настроен")));
    TokenFailure why = TokenFailure::Other;
    auto token = get_access_token(*s.oauth, *s.secrets, a.email, a.provider, &why);
    if (!token) {
      return tl::unexpected(Outcome{token.error().message, false,
                                    why == TokenFailure::Unreachable ? Retry::Account : Retry::None});
    }
    return *token;
  }
  if (s.secrets == nullptr) return final_failure(app_error_display(AppError::auth("хранилище секретов недоступно")));
  auto secret = read_secret(*s.secrets, password_credential_name(a.email));
  if (!secret) return final_failure(app_error_display(secret.error()));
  return *secret;
}

Outcome send_failure(const smtp::SendFailure& f) {
  switch (f.kind) {
    case smtp::SendFailureKind::Transient: return {f.text, false, f.before_envelope ? Retry::Account : Retry::Row};
    case smtp::SendFailureKind::DeliveryUnknown: return {delivery_unknown_text(f.text)};
    case smtp::SendFailureKind::Refused: break;
  }
  return {f.text};
}

// The copy in the Sent folder: the very bytes the server accepted. Gives the failure text.
std::optional<std::string> sent_copy(const OutboxServices& s, int64_t account_id, const std::string& bytes) {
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
    lease->reusable = !imap::is_connection_failure(appended.error());
  }
  return_session(std::move(*lease));
  return failure;
}

// The draft is read from the row only now, so a pass holds one message's bytes at a time.
Outcome deliver(const OutboxServices& s, const DueOutboxRow& row) {
  auto raw = outbox_raw_form(*s.db, row.id);
  if (!raw) return {app_error_display(raw.error())};
  if (!*raw) return {app_error_display(AppError::account_not_found())};  // the row went with its account
  auto draft = draft_from_json(**raw);
  std::string().swap(**raw);
  if (!draft) return {"Битый черновик: " + draft.error()};
  auto account = get_account(*s.db, row.account_id);
  if (!account) return {app_error_display(account.error())};
  if (!*account) return {app_error_display(AppError::account_not_found())};
  auto secret = account_secret(s, **account);
  if (!secret) return secret.error();
  auto message = mime::build_message(*draft);
  if (!message) return {message.error()};
  if (!message->eight_bit) draft->attachments.clear();  // the built message holds the bytes now
  auto sent = smtp::send_message(**account, *secret, *message, s.smtp_tls, s.smtp);
  if (!sent && sent.error().needs_8bitmime && message->eight_bit) {
    // A server without 8BITMIME, found only once connected: the attached message goes as base64 data.
    message = mime::build_message(*draft, mime::Transfer::SevenBit);
    draft->attachments.clear();
    if (!message) return {message.error()};
    sent = smtp::send_message(**account, *secret, *message, s.smtp_tls, s.smtp);
  }
  if (!sent) return send_failure(sent.error());
  Outcome out;
  if (!(*account)->smtp_saves_sent) {
    if (auto failure = sent_copy(s, row.account_id, message->bytes)) {
      logger().warn("Письмо отправлено, но копия в «Отправленные» не сохранена (outbox {}): {}", row.id, *failure);
      out.append_failed = true;
    }
  }
  return out;
}

// A claimed row always ends sent or failed: an exception (memory for a large message, a library
// that throws) fails the row like any other failure instead of leaving it in 'sending'.
Outcome deliver_claimed(const OutboxServices& s, const DueOutboxRow& row) {
  try {
    return deliver(s, row);
  } catch (const std::exception& e) {
    return {fmt::format("Внутренняя ошибка: {}", e.what())};
  }
}

// A row whose try met a fault that may pass goes back to the queue, unless it has failed for too long.
// The page is told when the next try is, so a message waiting a day is not silent meanwhile.
bool requeued(const OutboxServices& s, const DueOutboxRow& row, const std::string& error) {
  const int64_t now = now_of(s);
  const int64_t first_failed = row.first_failed_at.value_or(now);
  if (now - first_failed >= s.retry.give_up_after.count()) return false;
  const int64_t delay = outbox_retry_delay(s.retry, row.attempts + 1);
  logger().warn("Отправка отложена (outbox {}), повтор через {} с: {}", row.id, delay, error);
  // A failure leaves it 'sending' until the next start, with no time of a next try to tell.
  if (requeue_outbox_row(*s.db, row.id, now + delay, error, now)) emit_outbox_queued(s.shell, row.id, error, now + delay);
  return true;
}

}  // namespace

int64_t outbox_retry_delay(const OutboxRetry& retry, int64_t failed_tries) {
  int64_t delay = std::max<int64_t>(retry.first.count(), 1);
  for (int64_t i = 1; i < failed_tries && delay < retry.longest.count(); ++i) delay *= 2;
  return std::min<int64_t>(delay, retry.longest.count());
}

std::string delivery_unknown_text(std::string_view cause) {
  return fmt::format("Доставка неизвестна: связь с сервером прервалась после передачи письма: {}", cause);
}

void outbox_requeue_stuck(Database& db) {
  auto n = requeue_sending_outbox_rows(db);
  if (!n) logger().warn("Outbox: восстановление зависших 'sending' не удалось: {}", app_error_display(n.error()));
  else if (*n > 0) logger().info("Outbox: возвращено в очередь зависших 'sending': {}", *n);
}

void outbox_pass(const OutboxServices& s) {
  auto rows = due_outbox_rows(*s.db, now_of(s), kOutboxPassRows);
  if (!rows) {
    logger().warn("Outbox: чтение не удалось: {}", app_error_display(rows.error()));
    return;
  }
  // Accounts whose server could not be reached in this pass, with the failure: their other rows wait
  // with the one that was tried instead of each meeting the same time-out.
  std::map<int64_t, std::string> unreachable;
  for (const auto& row : *rows) {
    auto claimed = claim_outbox_row(*s.db, row.id);
    if (!claimed || !*claimed) continue;  // cancelled since the read, or the claim failed: no log, no event

    auto held = unreachable.find(row.account_id);
    Outcome out = held != unreachable.end() ? Outcome{held->second, false, Retry::Account} : deliver_claimed(s, row);
    if (out.retry == Retry::Account) unreachable.emplace(row.account_id, *out.error);
    if (out.retry != Retry::None && requeued(s, row, *out.error)) continue;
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
    outbox_pass(s);
  }
}

void outbox_worker(OutboxServices services) {
  static const std::atomic<bool> never{false};
  for (;;) outbox_run(services, never);
}

}  // namespace astel
