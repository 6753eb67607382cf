// The self-update: a manifest on the update server names the newest version, its file and an Ed25519
// signature; the file is installed over the running executable only when the built-in key proves it.
//
// Manifest at {server}/update/latest.json: {"version": "1.2.3", "url": "https://...", "signature": base64}.
// The signature covers "astel-update\n" + version + "\n" + the file's bytes, so a signed old file
// cannot be offered again under a newer version number.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/net/tls_settings.h"

namespace astel {

struct UpdaterConfig {
  std::string server;           // "https://host[:port]"; empty: there are no updates and no network use
  std::string public_key;       // base64 of the raw 32-byte Ed25519 key
  std::string current_version;  // "major.minor.patch"
  std::string executable;       // the file the update replaces
  net::TlsSettings tls;         // trust anchors for the server
  std::size_t max_manifest_bytes = 64 * 1024;
  std::size_t max_file_bytes = 256 * 1024 * 1024;
  long manifest_timeout_secs = 30;
  long file_timeout_secs = 600;  // the whole download
};

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;  // raw bytes
};

// Dotted decimal versions, compared part by part ("1.10" > "1.9"); absent for anything else.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

// The text of the signed message for a version and the file's bytes.
std::string signed_update_message(const std::string& version, const std::string& file);

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // A newer version on the server, or none. No server configured: none, without any network use.
  tl::expected<std::optional<UpdateOffer>, std::string> check() const;

  // Fetches the manifest again, downloads the file, verifies it and renames it over the executable.
  // Every failure leaves the executable as it was. The error is a Russian text for the user.
  tl::expected<void, std::string> install() const;

 private:
  UpdaterConfig config_;
};

}  // namespace astel
