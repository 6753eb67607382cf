// What command bodies reach besides their arguments. Built once by the start-up.
#pragma once

namespace astel {

class ShellPort;
class TaskPool;
class SecretStore;
class Database;
struct OAuthSetup;
class PoolRegistry;
namespace net {
struct TlsSettings;
}

struct AppContext {
  ShellPort* shell = nullptr;
  Database* db = nullptr;     // the one connection, opened and migrated by the start-up
  TaskPool* tasks = nullptr;  // runs the task commands
  SecretStore* secrets = nullptr;  // account passwords and OAuth tokens
  OAuthSetup* oauth = nullptr;     // providers, oauth.json folder, token-request roots
  PoolRegistry* pools = nullptr;   // per-account IMAP session pools
  const net::TlsSettings* mail_tls = nullptr;  // trust anchors of the SMTP client (main: the shipped set)
  // Further services (database, TLS settings, credential store, OAuth providers) join here as they land.
};

}  // namespace astel
