// The outbox worker: delivers queued outgoing mail on a thread of its own, records each outcome in
// its row, copies sent mail to the Sent folder unless the server keeps one, and tells the interface
// with "outbox:status".
//
// A fault of the network before the message was handed over (no connection, a dropped or stalled
// dialogue, a 4xx answer, an unreachable token service) puts the row back in the queue: the first
// retry 30 s later, each further wait twice the last, at most 30 minutes. A row that still fails
// 24 hours after its first failure ends failed with its last error. When the account's server
// cannot be reached at all, the account's other due rows of the pass wait with it, untried, so a
// stalled server costs one time-out a pass. A refusal (5xx, a refused login, a message that cannot
// be built) fails at once, and so does a connection lost after the whole message went out: the
// server may have taken it, and sending it again could deliver it twice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/net/tls_settings.h"
#include "core/smtp/smtp_client.h"
#include "models/error.h"

namespace astel {

class Database;
class SecretStore;
class PoolRegistry;
class ShellPort;
struct OAuthSetup;

inline constexpr int64_t kOutboxPassRows = 20;  // due rows handled per pass, lowest ids first
inline constexpr std::chrono::seconds kOutboxRetryFirst{30};
inline constexpr std::chrono::seconds kOutboxRetryLongest{30 * 60};
inline constexpr std::chrono::seconds kOutboxGiveUpAfter{24 * 60 * 60};

struct OutboxRetry {
  std::chrono::seconds first = kOutboxRetryFirst;          // the wait after the first failed try
  std::chrono::seconds longest = kOutboxRetryLongest;      // waits double up to this
  std::chrono::seconds give_up_after = kOutboxGiveUpAfter; // counted from the first failed try
};

// The wait in seconds before the next try of a row that has failed `failed_tries` times (1 or more).
int64_t outbox_retry_delay(const OutboxRetry& retry, int64_t failed_tries);

// The error of a row whose connection was lost after the whole message went out.
std::string delivery_unknown_text(std::string_view cause);

struct OutboxServices {
  Database* db = nullptr;
  SecretStore* secrets = nullptr;
  const OAuthSetup* oauth = nullptr;  // none: OAuth accounts cannot send
  PoolRegistry* pools = nullptr;      // none: no Sent copy can be made
  ShellPort* shell = nullptr;         // none: no events
  net::TlsSettings smtp_tls;
  smtp::SmtpOptions smtp;
  OutboxRetry retry;
  std::chrono::milliseconds interval{2000};  // sleep before each pass
  std::function<int64_t()> now;              // Unix seconds; empty: the system clock
};

// Start step: rows left in 'sending' go back to 'queued' (logged).
void outbox_requeue_stuck(Database& db);

// One pass: the (at most 20) due queued rows, lowest ids first, each claimed, then its message read,
// sent and recorded. A claimed row always ends 'sent' or 'failed' with its event, or back in
// 'queued' for a retry with a "queued" event that names the time of the next try. Does not throw.
void outbox_pass(const OutboxServices& services);

// The requeue, then sleep-and-pass until stop is set (never, for the program's worker).
void outbox_run(const OutboxServices& services, const std::atomic<bool>& stop);

// The program's worker: outbox_run for ever. Never returns.
[[noreturn]] void outbox_worker(OutboxServices services);

}  // namespace astel
