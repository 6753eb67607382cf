// IDLE watchers: one thread per account that keeps its own IMAP connection (outside the session
// pool) in IDLE on INBOX, notifies and emits "mail:sync" when UIDNEXT grows, and reports "offline"
// or "reauth" when the connection fails, then "online" once, when a reconnection has logged in
// and selected INBOX. At most one live watcher per account, kept in the process-wide IdleRegistry.
//
// One IDLE command lasts at most kIdleTotal in all: Dovecot's keep-alive "* OK Still here" would
// otherwise keep it open for ever, and RFC 2177 asks clients to re-issue IDLE within 29 minutes.
// Silence for kIdleSilenceLimit ends it sooner, to find out whether the connection still lives.
// A stop wakes the watcher at once (its waits are cancelled), so a removed account's watcher does
// not linger with its connection.
//
// IDLE is sent only to a server whose CAPABILITY lists it. Any other is asked with NOOP every
// kIdlePollInterval on the same connection, and its news leads to the same look at INBOX, so the
// account stays online and new mail is told as with IDLE.
//
// New mail is told by UIDNEXT; a server whose SELECT leaves it out is asked with STATUS, and one
// that answers neither is judged by the EXISTS count. EXISTS or RECENT news that comes before
// IDLE's "+" ends that IDLE at once rather than waiting for the next change. The last look at
// INBOX outlives a reconnection, so mail that came during an outage is announced after it. A new
// UIDVALIDITY between two looks gives no count to announce; "mail:sync" alone asks for the folder
// to be synchronised afresh.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/imap/imap_client.h"
#include "core/net/tls_settings.h"

namespace astel {

class Database;
class SecretStore;
class ShellPort;
struct OAuthSetup;

inline constexpr std::chrono::seconds kIdleTotal{1740};
inline constexpr std::chrono::seconds kIdleFirstDelay{2};
inline constexpr std::chrono::seconds kIdleMaxDelay{60};
inline constexpr std::chrono::milliseconds kIdleSleepSlice{500};
// An IDLE that hears nothing at all for this long ends with DONE, whose answer gets the usual
// response limit; none breaks the connection and the watcher reconnects. Dovecot says "* OK
// Still here" every 2 minutes, so twice that without a byte means the server or the line went
// deaf (TCP keep-alive misses a peer whose system still answers); a server that sends no
// keep-alive at all costs one DONE and SELECT per period, which also keeps NAT mappings alive.
// So a deaf connection shows "offline" within kIdleSilenceLimit + kImapResponseStall (5 min).
inline constexpr std::chrono::seconds kIdleSilenceLimit{240};
// A server without IDLE is polled this often; new mail shows within it, and the NOOP keeps the
// connection and NAT mappings alive as a renewed IDLE does.
inline constexpr std::chrono::seconds kIdlePollInterval{120};

// The watchers' waits; tests shorten them.
struct IdleLimits {
  std::chrono::milliseconds silence = kIdleSilenceLimit;
  std::chrono::milliseconds response = imap::kImapResponseStall;  // each wait for an answer, DONE's too
};

// The watchers' time: the steady clock in the program, a scripted one in tests.
class IdleClock {
 public:
  virtual ~IdleClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};
IdleClock& steady_idle_clock();

// What every watcher uses; borrowed, each pointer must outlive the watchers.
struct IdleServices {
  Database* db = nullptr;
  SecretStore* secrets = nullptr;
  const OAuthSetup* oauth = nullptr;  // none: OAuth accounts fail (and retry)
  ShellPort* shell = nullptr;
  net::TlsSettings tls;
  IdleClock* clock = nullptr;  // none: steady_idle_clock()
  IdleLimits limits;
};

// Sets the services later watchers start with (the start-up does it once; tests per case).
// Until then start_idle_worker starts nothing.
void configure_idle_watchers(IdleServices services);

// All stored accounts; a database failure is logged and starts nothing.
void start_idle_workers();
// The account's watcher unless a live one is registered.
void start_idle_worker(int64_t account_id);
// Removes the account's entry and tells its watcher to stop.
void stop_idle_worker(int64_t account_id);

// Watcher threads still running (those told to stop included), for tests and the log.
int running_idle_watchers();

// What the watcher knows of INBOX after one look (SELECT, and STATUS where SELECT gave no UIDNEXT).
struct InboxState {
  std::optional<uint32_t> uidvalidity;
  std::optional<uint32_t> uidnext;
  uint32_t exists = 0;
  uint32_t recent = 0;
};
// Messages that arrived between two looks: UIDNEXT's growth where both looks know it, else the
// growth of EXISTS. None after a UIDVALIDITY change: the old numbers mean nothing then.
uint32_t new_mail_count(const InboxState& before, const InboxState& now);
// Whether both looks know UIDVALIDITY and it differs: the cached UIDs of INBOX mean nothing now.
bool uidvalidity_changed(const InboxState& before, const InboxState& now);

// Whether a failure's display text asks for new credentials rather than a retry.
bool is_reauth_failure(std::string_view failure_text);
// The next back-off delay after d.
std::chrono::seconds next_idle_delay(std::chrono::seconds d);
// "Новое письмо" or "Новых писем: {n}".
std::string new_mail_notification_body(uint32_t n);
// Whether a line ends the IDLE wait: everything but the keep-alive "* OK Still here" (any case).
bool ends_idle_wait(std::string_view line);

}  // namespace astel
