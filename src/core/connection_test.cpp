#include "core/connection_test.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "core/imap/imap_client.h"
#include "core/net/tls_stream.h"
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

// Runs work(wait) on a thread of its own, where `wait` ends every network wait at the deadline or
// once the thread is told to stop. Gives the result, or none when the deadline came first: the thread
// is then told to stop and ends by itself within a poll slice, closing its connection; its result is
// dropped.
template <typename T, typename Work>
std::optional<T> run_until(Clock::time_point deadline, Work work) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
    std::atomic<bool> stop{false};
  };
  auto state = std::make_shared<State>();
  net::WaitControl wait{deadline, [state] { return state->stop.load(); }};
  std::thread thread([state, wait, work = std::move(work)]() mutable {
    T r = work(wait);
    std::lock_guard lock(state->mu);
    state->result = std::move(r);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  if (state->cv.wait_until(lock, deadline, [&] { return state->result.has_value(); })) {
    T r = std::move(*state->result);
    lock.unlock();
    thread.join();
    return r;
  }
  lock.unlock();
  state->stop = true;
  thread.detach();
  return std::nullopt;
}

std::string net_failure_text(const net::NetError& e) {
  using K = net::NetError::Kind;
  return std::string(e.kind == K::Tls || e.kind == K::TlsConfig ? kTlsFailed : kUnreachable);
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

ImapAttempt imap_login(const ConnectionTestSettings& s, const net::TlsSettings& tls, const net::WaitControl& wait) {
  auto stream = net::Stream::connect_tls(s.imap_host, s.imap_port, tls, wait);
  if (!stream) return {net_failure_text(stream.error()), nullptr};
  // The handshake runs before the greeting is read, so that a refused certificate or a failed
  // handshake (the server reached, but not speaking TLS with us) is told apart from a server that
  // cannot be reached.
  if (auto h = (*stream)->handshake(); !h) return {std::string(kTlsFailed), nullptr};
  auto session = std::make_shared<imap::ImapSession>(std::move(*stream));
  if (auto g = imap::read_greeting(*session); !g) return {imap_failure_text(g.error()), nullptr};
  if (auto l = imap::login(*session, s.email, s.password); !l) return {imap_failure_text(l.error()), nullptr};
  return {std::nullopt, std::move(session)};
}

// LOGOUT within the limit; its outcome does not matter. The session (of which the caller keeps no
// other reference) closes on the attempt's thread.
void logout_within(imap::ImapSessionPtr session, Clock::time_point deadline) {
  run_until<bool>(deadline, [session = std::move(session)](const net::WaitControl& wait) mutable {
    if (auto ex = session->begin()) ex->stream().set_wait(wait);
    (void)imap::logout_step(*session);
    session.reset();
    return true;
  });
}

std::optional<std::string> check_imap(const ConnectionTestSettings& s, const net::TlsSettings& tls,
                                      const ConnectionTestLimits& limits) {
  const auto deadline = Clock::now() + limits.each;
  auto attempt = run_until<ImapAttempt>(
      deadline, [s, tls](const net::WaitControl& wait) { return imap_login(s, tls, wait); });
  // A failure that comes with the deadline is the deadline's.
  if (!attempt || (attempt->error && Clock::now() >= deadline)) return std::string(kImapTimeout);
  if (attempt->error) return attempt->error;
  logout_within(std::move(attempt->session), Clock::now() + limits.logout);
  return std::nullopt;
}

std::optional<std::string> check_smtp(const ConnectionTestSettings& s, const net::TlsSettings& tls,
                                      const ConnectionTestLimits& limits) {
  if (s.smtp_host.empty()) return std::string(kNoSmtpHost);
  smtp::SmtpServer server{s.smtp_host, s.smtp_port, s.smtp_port == limits.starttls_port,
                          smtp::smtp_client_name(s.email)};
  const auto deadline = Clock::now() + limits.each;
  auto outcome = run_until<tl::expected<bool, std::string>>(
      deadline, [server, tls, deadline](const net::WaitControl& wait) {
        smtp::SmtpOptions options;
        options.deadline = deadline;
        options.cancelled = wait.cancelled;
        return smtp::smtp_test_connection(server, tls, options);
      });
  if (!outcome || ((!*outcome || !**outcome) && Clock::now() >= deadline)) return std::string(kSmtpTimeout);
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
