// The outbox worker: delivers queued outgoing mail on a thread of its own, records each outcome in
// its row, copies sent mail to the Sent folder unless the server keeps one, and tells the interface
// with "outbox:status".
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

struct OutboxServices {
  Database* db = nullptr;
  SecretStore* secrets = nullptr;
  const OAuthSetup* oauth = nullptr;  // none: OAuth accounts cannot send
  PoolRegistry* pools = nullptr;      // none: no Sent copy can be made
  ShellPort* shell = nullptr;         // none: no events
  net::TlsSettings smtp_tls;
  smtp::SmtpOptions smtp;
  std::chrono::milliseconds interval{2000};  // sleep before each pass
  std::function<int64_t()> now;              // Unix seconds; empty: the system clock
};

// Start step: rows left in 'sending' go back to 'queued' (logged).
void outbox_requeue_stuck(Database& db);

// One pass: the (at most 20) due queued rows, lowest ids first, each claimed, then its message read,
// sent and recorded. A claimed row always ends 'sent' or 'failed' with its event. Does not throw.
void outbox_pass(const OutboxServices& services);

// The requeue, then sleep-and-pass until stop is set (never, for the program's worker).
void outbox_run(const OutboxServices& services, const std::atomic<bool>& stop);

// The program's worker: outbox_run for ever. Never returns.
[[noreturn]] void outbox_worker(OutboxServices services);

}  // namespace astel
