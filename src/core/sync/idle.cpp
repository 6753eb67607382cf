#include "core/sync/idle.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/imap/imap_client.h"
#include "core/imap/imap_ops.h"
#include "core/signin/credentials.h"
#include "core/signin/oauth.h"
#include "core/signin/session_opener.h"
#include "events/events.h"
#include "models/rows.h"
#include "ports/shell_port.h"
#include "storage/accounts.h"
#include "storage/settings.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/try.h"

namespace astel {
namespace {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// DONE and LOGOUT of a watcher that was told to stop: the server gets a moment, not a minute.
constexpr std::chrono::seconds kStoppingStall{5};

spdlog::logger& logger() { return log::module("astel_lib::core::idle"); }

struct Registry {
  std::mutex mu;
  std::map<int64_t, StopFlag> entries;
  std::shared_ptr<const IdleServices> services;
};

// Process-wide and never destroyed: detached watchers may reach it up to the process's end.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::atomic<int> g_running{0};

std::unique_lock<std::mutex> lock_idle_registry() { return std::unique_lock(registry().mu); }

// Removes the entry and hands back its flag (none when there was no entry).
StopFlag idle_registry_remove(int64_t account_id) {
  auto lock = lock_idle_registry();
  auto& entries = registry().entries;
  auto it = entries.find(account_id);
  if (it == entries.end()) return nullptr;
  StopFlag flag = std::move(it->second);
  entries.erase(it);
  return flag;
}

// Removes the entry only while it still holds `own` (a newer watcher's entry stays).
void idle_registry_release(int64_t account_id, const StopFlag& own) {
  auto lock = lock_idle_registry();
  auto& entries = registry().entries;
  auto it = entries.find(account_id);
  if (it != entries.end() && it->second == own) entries.erase(it);
}

class Watcher {
 public:
  Watcher(std::shared_ptr<const IdleServices> services, Account account, StopFlag stop)
      : svc_(std::move(services)), account_(std::move(account)), stop_(std::move(stop)),
        clock_(svc_->clock ? *svc_->clock : steady_idle_clock()) {}

  void run();

 private:
  using Outcome = tl::expected<void, std::string>;  // failure: its display text

  bool stopped() const { return stop_->load(); }
  imap::ImapTimeouts timeouts();
  tl::expected<imap::ImapSessionPtr, std::string> open_session();
  Outcome connect_and_watch();
  imap::ImapResult<InboxState> select_inbox(imap::ImapSession& s);
  imap::ImapResult<bool> wait_for_news(imap::ImapSession::Exchange& ex, const std::string& tag);
  tl::expected<void, imap::ImapClientError> idle_once(imap::ImapSession& s);
  imap::ImapResult<bool> wait_for_change(imap::ImapSession& s, bool idle);
  void announce(uint32_t n);
  void report_change(const InboxState& before, const InboxState& now);
  void logout(imap::ImapSession& s);
  void sleep_for(std::chrono::seconds d);

  std::shared_ptr<const IdleServices> svc_;
  Account account_;
  StopFlag stop_;
  IdleClock& clock_;
  std::chrono::seconds delay_ = kIdleFirstDelay;
  std::optional<InboxState> inbox_;  // the last look at INBOX, kept across reconnections
  bool offline_reported_ = false;    // "online" is owed once the connection is back
  // Waits end as soon as the stop flag is set, except the short goodbye after it.
  std::atomic<bool> interruptible_{true};
};

imap::ImapTimeouts Watcher::timeouts() {
  imap::ImapTimeouts t;
  t.response = svc_->limits.response;
  t.cancelled = [this] { return interruptible_.load() && stopped(); };
  return t;
}

tl::expected<imap::ImapSessionPtr, std::string> Watcher::open_session() {
  const int32_t port = account_.imap_port.value_or(kDefaultImapPort);
  if (port <= 0 || port > 65535)
    return tl::unexpected(imap::imap_error_display(imap::ImapClientError::io("invalid port " + std::to_string(port))));
  auto to = timeouts();
  const auto setup_end = to.setup_end();
  auto stream =
      imap::connect_tls(svc_->tls, account_.imap_host.value_or(""), static_cast<uint16_t>(port), to, setup_end);
  if (!stream) return tl::unexpected(imap::imap_error_display(stream.error()));
  auto session = std::make_shared<imap::ImapSession>(std::move(*stream), to);
  if (auto g = imap::read_greeting(*session, setup_end); !g)
    return tl::unexpected(imap::imap_error_display(g.error()));

  if (account_.auth_type == "oauth2") {
    if (svc_->oauth == nullptr) return tl::unexpected(app_error_display(AppError::auth("Неизвестный провайдер")));
    auto token = get_access_token(*svc_->oauth, *svc_->secrets, account_.email, account_.provider);
    if (!token) return tl::unexpected(token.error().message);
    if (auto r = imap::authenticate_xoauth2(*session, account_.email, *token); !r)
      return tl::unexpected(imap::imap_error_display(r.error()));
    return session;
  }
  auto password = read_secret(*svc_->secrets, password_credential_name(account_.email));
  if (!password) return tl::unexpected(app_error_display(password.error()));
  if (auto r = imap::login(*session, account_.email, *password); !r)
    return tl::unexpected(imap::imap_error_display(r.error()));
  return session;
}

imap::ImapResult<InboxState> Watcher::select_inbox(imap::ImapSession& s) {
  auto info = ASTEL_TRY(imap::select_folder_info(s, "INBOX"));
  InboxState state{info.uidvalidity, info.uidnext, info.exists, info.recent};
  if (!state.uidnext) {
    // A refused or garbled STATUS leaves the EXISTS count to go by.
    auto status = imap::status_uidnext(s, "INBOX");
    if (status) state.uidnext = *status;
    else if (imap::is_connection_failure(status.error())) return tl::unexpected(status.error());
  }
  return state;
}

// The wait inside IDLE, to the first line that is news, the total's end, a silence of the
// connection or a stop. True when the server ended IDLE itself (no DONE is due then).
imap::ImapResult<bool> Watcher::wait_for_news(imap::ImapSession::Exchange& ex, const std::string& tag) {
  const auto end = clock_.now() + kIdleTotal;
  for (;;) {
    const auto left = end - clock_.now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Every line, a keep-alive too, starts the silence anew.
    const auto now = std::chrono::steady_clock::now();
    const auto until = std::min(now + left, now + std::chrono::steady_clock::duration(svc_->limits.silence));
    ex.stream().set_wait({.deadline = until, .cancelled = ex.session().timeouts().cancelled});
    auto line = ex.read_bytes();
    if (!line) {
      if (line.error().quiet) return false;  // the total or the silence ran out, or a stop
      return tl::unexpected(line.error());
    }
    if (line->starts_with(tag + " ")) {
      auto status = imap::parse_response(*line);
      if (!status || !std::holds_alternative<imap::StatusResponse>(*status))
        return tl::unexpected(imap::ImapClientError::client(imap::ImapError::Kind::Parse));
      const auto& st = std::get<imap::StatusResponse>(*status);
      if (st.status != imap::Status::Ok) return tl::unexpected(imap::status_error(st));
      return true;
    }
    if (ends_idle_wait(*line)) return false;
  }
}

// One IDLE command: IDLE, the wait (at most kIdleTotal in all), DONE to its completion.
tl::expected<void, imap::ImapClientError> Watcher::idle_once(imap::ImapSession& s) {
  auto ex = ASTEL_TRY(s.begin());
  const std::string tag = ASTEL_TRY(ex.send("IDLE"));
  // News between the last look and the "+" ends this IDLE at once, instead of waiting for the
  // next change. A count the last look already knew is no news (some servers repeat it).
  bool news = false;
  auto ended = ASTEL_TRY(ex.await_continuation(tag, [&](imap::Response& r) {
    if (auto* e = std::get_if<imap::Exists>(&r)) news |= !inbox_ || e->count != inbox_->exists;
    if (auto* e = std::get_if<imap::Recent>(&r)) news |= !inbox_ || e->count != inbox_->recent;
  }));
  if (ended) {
    if (ended->status == imap::Status::Ok)
      return tl::unexpected(ex.note(imap::ImapClientError::client(imap::ImapError::Kind::Unexpected)));
    return tl::unexpected(imap::status_error(*ended));
  }
  if (!news && ASTEL_TRY(wait_for_news(ex, tag))) return {};

  if (stopped()) {
    interruptible_ = false;
    ex.set_stall_limit(kStoppingStall);
  } else {
    ex.set_stall_limit(s.timeouts().response);
  }
  ASTEL_TRY(ex.send_raw("DONE\r\n"));
  ASTEL_TRY(ex.finish(tag));
  return {};
}

// Whether the server lists IDLE. One that refuses CAPABILITY is polled.
imap::ImapResult<bool> offers_idle(imap::ImapSession& s) {
  auto caps = imap::capabilities_step(s);
  if (!caps) {
    if (imap::is_connection_failure(caps.error())) return tl::unexpected(caps.error());
    return false;
  }
  return s.has_capability("IDLE");
}

// Until INBOX may have changed: one IDLE, or where the server has none a pause and a NOOP. True
// when INBOX is to be looked at again.
imap::ImapResult<bool> Watcher::wait_for_change(imap::ImapSession& s, bool idle) {
  if (idle) {
    ASTEL_TRY(idle_once(s));
    return true;
  }
  sleep_for(kIdlePollInterval);
  if (stopped()) return false;
  return imap::noop_poll_step(s);
}

void Watcher::announce(uint32_t n) {
  if (svc_->shell != nullptr && !(svc_->db != nullptr && stored_flag_is_false(*svc_->db, "notificationsEnabled")))
    svc_->shell->notify("Astel", new_mail_notification_body(n));
  (void)emit_mail_sync(svc_->shell, account_.id);
}

// A new UIDVALIDITY leaves no count to tell, but the cached folder must be synchronised afresh.
void Watcher::report_change(const InboxState& before, const InboxState& now) {
  if (uidvalidity_changed(before, now)) (void)emit_mail_sync(svc_->shell, account_.id);
  else if (uint32_t n = new_mail_count(before, now)) announce(n);
}

void Watcher::logout(imap::ImapSession& s) {
  interruptible_ = false;
  if (s.is_broken()) return;
  auto ex = s.begin();
  if (!ex) return;
  ex->set_stall_limit(kStoppingStall);
  (void)ex->command("LOGOUT");
}

Watcher::Outcome Watcher::connect_and_watch() {
  auto session = open_session();
  if (!session) return tl::unexpected(session.error());
  imap::ImapSession& s = **session;
  auto inbox = select_inbox(s);
  if (!inbox) return tl::unexpected(imap::imap_error_display(inbox.error()));
  // Logged in and INBOX selected: the account is reachable again, and the interface would
  // otherwise show it offline until the next sync or queued change.
  if (offline_reported_) {
    emit_connection_state(svc_->shell, account_.id, kStateOnline);
    offline_reported_ = false;
  }
  // The look before a reconnection still counts: mail that came meanwhile is news too.
  if (inbox_) report_change(*inbox_, *inbox);
  inbox_ = *inbox;
  delay_ = kIdleFirstDelay;

  // A server without IDLE answers it BAD, which must not read as a lost connection.
  auto idle = offers_idle(s);
  if (!idle) return tl::unexpected(imap::imap_error_display(idle.error()));
  if (!*idle)
    logger().info("IDLE {}: сервер не поддерживает IDLE — проверка почты раз в {} с", account_.email,
                  kIdlePollInterval.count());

  while (!stopped()) {
    auto changed = wait_for_change(s, *idle);
    if (!changed) {
      if (stopped()) break;
      return tl::unexpected(imap::imap_error_display(changed.error()));
    }
    if (stopped()) break;
    if (!*changed) continue;
    auto now = select_inbox(s);
    if (!now) return tl::unexpected(imap::imap_error_display(now.error()));
    report_change(*inbox_, *now);
    inbox_ = *now;
  }
  logout(s);
  return {};
}

void Watcher::sleep_for(std::chrono::seconds d) {
  std::chrono::milliseconds left = d;
  while (left.count() > 0 && !stopped()) {
    auto slice = std::min(left, kIdleSleepSlice);
    clock_.sleep(slice);
    left -= slice;
  }
}

void Watcher::run() {
  while (!stopped()) {
    auto r = connect_and_watch();
    if (r || stopped()) break;
    const std::string& e = r.error();
    if (is_reauth_failure(e)) {
      emit_connection_state(svc_->shell, account_.id, kStateReauth);
      logger().warn("IDLE {}: требуется повторный вход ({}). Воркер остановлен до обновления учётных данных.",
                    account_.email, e);
      break;
    }
    emit_connection_state(svc_->shell, account_.id, kStateOffline);
    offline_reported_ = true;
    logger().warn("IDLE {}: {} — переподключение через {}с", account_.email, e, delay_.count());
    sleep_for(delay_);
    delay_ = next_idle_delay(delay_);
  }
  idle_registry_release(account_.id, stop_);
  logger().debug("IDLE {}: воркер завершён", account_.email);
}

void idle_thread_main(std::shared_ptr<const IdleServices> services, Account account, StopFlag stop) {
  Watcher(std::move(services), std::move(account), std::move(stop)).run();
  --g_running;
}

class SteadyClock final : public IdleClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

IdleClock& steady_idle_clock() {
  static SteadyClock clock;
  return clock;
}

void configure_idle_watchers(IdleServices services) {
  auto shared = std::make_shared<const IdleServices>(std::move(services));
  auto lock = lock_idle_registry();
  registry().services = std::move(shared);
}

void start_idle_workers() {
  std::shared_ptr<const IdleServices> services;
  {
    auto lock = lock_idle_registry();
    services = registry().services;
  }
  if (!services || services->db == nullptr) return;
  auto accounts = list_accounts(*services->db);
  if (!accounts) {
    logger().warn("IDLE: не удалось прочитать аккаунты: {}", app_error_display(accounts.error()));
    return;
  }
  for (const auto& a : *accounts) start_idle_worker(a.id);
}

void start_idle_worker(int64_t account_id) {
  std::shared_ptr<const IdleServices> services;
  {
    auto lock = lock_idle_registry();
    services = registry().services;
  }
  if (!services || services->db == nullptr) return;
  auto account = get_account(*services->db, account_id);
  if (!account) {
    logger().warn("IDLE: не удалось прочитать аккаунт {}: {}", account_id, app_error_display(account.error()));
    return;
  }
  if (!*account) {
    logger().warn("IDLE: аккаунт {} не найден", account_id);
    return;
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto lock = lock_idle_registry();
    auto& entry = registry().entries[account_id];
    if (entry && !entry->load()) return;  // a live watcher runs
    entry = flag;
  }
  ++g_running;
  try {
    std::thread(idle_thread_main, std::move(services), std::move(**account), flag).detach();
  } catch (const std::system_error& e) {
    --g_running;
    // Otherwise the account would count as watched for ever, with no watcher.
    idle_registry_release(account_id, flag);
    logger().warn("IDLE: не удалось запустить воркер аккаунта {}: {}", account_id, e.what());
  }
}

void stop_idle_worker(int64_t account_id) {
  if (StopFlag flag = idle_registry_remove(account_id)) {
    flag->store(true);
    logger().debug("IDLE: аккаунту {} отправлен сигнал остановки", account_id);
  }
}

int running_idle_watchers() { return g_running.load(); }

bool is_reauth_failure(std::string_view failure_text) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "authenticationfailed", "authentication failed", "invalid credentials", "login failed",
      "[authenticationfailed]", "authorizationfailed", "invalid_grant", "token", "xoauth"};
  const std::string lowered = ascii_lower(failure_text);
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
}

std::chrono::seconds next_idle_delay(std::chrono::seconds d) { return std::min(d * 2, kIdleMaxDelay); }

std::string new_mail_notification_body(uint32_t n) {
  return n == 1 ? std::string("Новое письмо") : "Новых писем: " + std::to_string(n);
}

bool uidvalidity_changed(const InboxState& before, const InboxState& now) {
  return before.uidvalidity && now.uidvalidity && *before.uidvalidity != *now.uidvalidity;
}

uint32_t new_mail_count(const InboxState& before, const InboxState& now) {
  if (before.uidvalidity != now.uidvalidity) return 0;
  if (before.uidnext && now.uidnext) return *now.uidnext > *before.uidnext ? *now.uidnext - *before.uidnext : 0;
  return now.exists > before.exists ? now.exists - before.exists : 0;
}

bool ends_idle_wait(std::string_view line) { return !ascii_iequals(line, "* OK Still here\r\n"); }

}  // namespace astel
