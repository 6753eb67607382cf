#include "core/signin/connection_test.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "core/imap/imap_client.h"
#include "core/smtp/smtp_client.h"
#include "util/log.h"

namespace astel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kImapTimeout = "Превышено время ожидания IMAP-сервера (10 с)";
constexpr std::string_view kSmtpTimeout = "Превышено время ожидания SMTP-сервера (10 с)";
constexpr std::string_view kAuthFailed =
    "Ошибка аутентификации: проверьте логин и пароль (для Яндекс/Gmail — пароль приложения)";
constexpr std::string_view kTlsFailed = "Ошибка защищённого соединения (TLS)";
constexpr std::string_view kUnreachable = "Сервер недоступен: проверьте адрес, порт и подключение к сети";
constexpr std::string_view kSmtpNoAnswer = "Сервер не ответил на проверку соединения";
constexpr std::string_view kNoSmtpHost = "Не указан SMTP-сервер";

auto& logger() { return log::module("astel_lib::core::account_manager"); }

// When an attempt's current step must end: asked by every network wait of the attempt about every
// 200 ms, so a step that runs out, or an attempt that is given up, closes its connection at once.
class StepLimit {
 public:
  explicit StepLimit(Clock::time_point until) { extend_to(until); }
  void extend_to(Clock::time_point until) { until_ = until.time_since_epoch().count(); }
  Clock::time_point until() const { return Clock::time_point(Clock::duration(until_.load())); }
  void give_up() { given_up_ = true; }
  bool passed() const { return given_up_ || Clock::now() >= until(); }

 private:
  std::atomic<Clock::rep> until_{0};
  std::atomic<bool> given_up_{false};
};

// Runs work() on a thread of its own and waits for its result until the limit's end. None when the
// end came first: the attempt is then given up, ends by itself within a poll slice (closing its
// connection), and its result is dropped.
template <typename T, typename Work>
std::optional<T> run_until(const std::shared_ptr<StepLimit>& limit, Work work) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
  };
  auto state = std::make_shared<State>();
  std::thread thread([state, work = std::move(work)]() mutable {
    T r = work();
    std::lock_guard lock(state->mu);
    state->result = std::move(r);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  if (state->cv.wait_until(lock, limit->until(), [&] { return state->result.has_value(); })) {
    T r = std::move(*state->result);
    lock.unlock();
    thread.join();
    return r;
  }
  lock.unlock();
  limit->give_up();
  thread.detach();
  return std::nullopt;
}

std::string imap_failure_text(const imap::ImapClientError& e) {
  using V = imap::ImapClientError::Variant;
  if (e.variant == V::Tls) return std::string(kTlsFailed);
  if (e.variant == V::Io || e.imap.kind == imap::ImapError::Kind::Io) return std::string(kUnreachable);
  if (e.is_no() || e.is_bad()) return std::string(kAuthFailed);
  return imap::imap_error_display(e);
}

struct ImapAttempt {
  std::optional<std::string> error;  // none: logged in
  imap::ImapSessionPtr session;
};

ImapAttempt imap_login(const ConnectionTestSettings& s, const net::TlsSettings& tls,
                       const std::shared_ptr<StepLimit>& limit) {
  imap::ImapTimeouts timeouts;
  timeouts.cancelled = [limit] { return limit->passed(); };
  const auto setup_end = timeouts.setup_end();
  auto stream = imap::connect_tls(tls, s.imap_host, s.imap_port, timeouts, setup_end);
  if (!stream) {
    // Io: no server reached; Tls: no usable server name; anything else failed in the handshake,
    // a refused certificate included.
    const bool reached = stream.error().variant != imap::ImapClientError::Variant::Io;
    return {std::string(reached ? kTlsFailed : kUnreachable), nullptr};
  }
  auto session = std::make_shared<imap::ImapSession>(std::move(*stream), timeouts);
  if (auto g = imap::read_greeting(*session, setup_end); !g) return {imap_failure_text(g.error()), nullptr};
  if (auto l = imap::login(*session, s.email, s.password); !l) return {imap_failure_text(l.error()), nullptr};
  return {std::nullopt, std::move(session)};
}

std::optional<std::string> check_imap(const ConnectionTestSettings& s, const net::TlsSettings& tls,
                                      const ConnectionTestLimits& limits) {
  auto limit = std::make_shared<StepLimit>(Clock::now() + limits.each);
  auto attempt = run_until<ImapAttempt>(limit, [s, tls, limit] { return imap_login(s, tls, limit); });
  // A failure that comes with the end of the limit is the limit's.
  if (!attempt || (attempt->error && limit->passed())) return std::string(kImapTimeout);
  if (attempt->error) return attempt->error;
  // LOGOUT gets a limit of its own; its outcome does not matter, and the session closes on the
  // attempt's thread (the caller keeps no reference).
  limit->extend_to(Clock::now() + limits.logout);
  run_until<bool>(limit, [session = std::move(attempt->session)]() mutable {
    (void)imap::logout_step(*session);
    session.reset();
    return true;
  });
  return std::nullopt;
}

std::optional<std::string> check_smtp(const ConnectionTestSettings& s, const net::TlsSettings& tls,
                                      const ConnectionTestLimits& limits) {
  if (s.smtp_host.empty()) return std::string(kNoSmtpHost);
  smtp::SmtpServer server{s.smtp_host, s.smtp_port, s.smtp_port == limits.starttls_port,
                          smtp::smtp_client_name(s.email)};
  auto limit = std::make_shared<StepLimit>(Clock::now() + limits.each);
  auto outcome = run_until<tl::expected<bool, std::string>>(limit, [server, tls, limit] {
    smtp::SmtpOptions options;
    options.deadline = limit->until();
    options.cancelled = [limit] { return limit->passed(); };
    return smtp::smtp_test_connection(server, tls, options);
  });
  if (!outcome || ((!*outcome || !**outcome) && limit->passed())) return std::string(kSmtpTimeout);
  if (!*outcome) return outcome->error();
  if (!**outcome) return std::string(kSmtpNoAnswer);
  return std::nullopt;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ConnectionTestResult& v) {
  j = nlohmann::ordered_json::object();
  j["imapOk"] = v.imap_ok;
  j["smtpOk"] = v.smtp_ok;
  j["imapError"] = v.imap_error ? nlohmann::ordered_json(*v.imap_error) : nlohmann::ordered_json(nullptr);
  j["smtpError"] = v.smtp_error ? nlohmann::ordered_json(*v.smtp_error) : nlohmann::ordered_json(nullptr);
}

Result<ConnectionTestResult> test_connection(const ConnectionTestSettings& settings, const net::TlsSettings& tls,
                                             const ConnectionTestLimits& limits) {
  if (settings.imap_host.empty()) return fail(AppError::invalid_op("Не указан IMAP-сервер"));
  logger().info("Проверка соединения с {}:{} для {}", settings.imap_host, settings.imap_port, settings.email);
  ConnectionTestResult r;
  r.imap_error = check_imap(settings, tls, limits);
  r.imap_ok = !r.imap_error;
  r.smtp_error = check_smtp(settings, tls, limits);
  r.smtp_ok = !r.smtp_error;
  return r;
}

}  // namespace astel
