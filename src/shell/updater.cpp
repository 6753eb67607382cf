/*
 * Checks for, fetches and installs a signed replacement of the running program. check() reads the
 * manifest from the configured server, validates its fields and reports an offer only when its
 * version is above the current one. install() calls check() again, downloads the offered file,
 * verifies the Ed25519 signature over the version and the file's bytes with the configured key,
 * and only then swaps the file in through a temporary file in the executable's directory. Every
 * failure returns a user-facing Russian text instead of throwing.
 */
#include "shell/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/net/https_client.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/file.h"
#include "util/json_keys.h"
#include "util/log.h"

namespace astel {
namespace {

bool is_https(const std::string& url) {
  if (url.size() < 9 || url.find_first_of("\r\n \t") != std::string::npos) return false;
  return ascii_lower(url.substr(0, 8)) == "https://";
}

// One GET with our own roots; only a 200 answer counts.
tl::expected<std::string, std::string> https_get(const UpdaterConfig& cfg, const std::string& url, std::size_t cap,
                                                 long timeout_secs) {
  net::HttpsRequest req;
  req.url = url;
  req.timeout_secs = timeout_secs;
  // The cap is passed to the client, which bounds how much of the body is accepted.
  req.max_body_bytes = cap;
  auto r = net::https_request(req, cfg.tls);
  if (!r) return tl::unexpected(r.error());
  // Any status other than 200 is an error whose text carries the number, e.g. "сервер ответил
  // 404".
  if (r->status != 200) return tl::unexpected("сервер ответил " + std::to_string(r->status));
  return std::move(r->body);
}

tl::expected<UpdateOffer, std::string> parse_manifest(const std::string& text) {
  auto doc = parse_json_unique_keys(text);
  // Anything but a JSON object, such as an array or a bare string, is refused here.
  if (!doc || !doc->is_object()) return tl::unexpected(std::string("описание обновления не читается"));
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text_of("version");
  auto url = text_of("url");
  auto signature = text_of("signature");
  // All three fields must be present and be strings; a number given as version fails here rather
  // than in compare_versions.
  if (!version || !url || !signature) return tl::unexpected(std::string("в описании обновления нет version, url или signature"));
  // The download URL from the manifest must itself be HTTPS, whatever the server address was.
  if (!is_https(*url)) return tl::unexpected(std::string("обновление предлагается не по HTTPS"));
  auto sig = base64_decode(*signature);
  // 64 bytes is the length of an Ed25519 signature, so a wrong-length value is refused before any
  // download.
  if (!sig || sig->size() != 64) return tl::unexpected(std::string("подпись обновления не читается"));
  return UpdateOffer{*version, *url, *sig};
}

bool signature_valid(const std::string& key_b64, const std::string& message, const std::string& signature) {
  auto key = base64_decode(key_b64);
  // A raw Ed25519 public key is 32 bytes; any other decoded length fails the check instead of
  // reaching OpenSSL.
  if (!key || key->size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 is verified in one shot, so no digest is given to the init call.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only a return of exactly 1 counts as valid; 0 and negative error codes both reject.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// A temporary file beside the executable, flushed to disk, then renamed over it in one step.
tl::expected<void, std::string> replace_executable(const std::string& executable, const std::string& bytes) {
  std::filesystem::path exe(executable);
  std::string dir = exe.parent_path().string();
  if (dir.empty()) dir = ".";
  // The temporary file sits in the same directory as the executable so that the rename below stays
  // on one filesystem and replaces the file in one step.
  std::string tmpl = dir + "/.astel-update-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    int e = errno;
    // Permission and read-only failures get their own message that points the user to reinstall
    // the same way, since retrying cannot help.
    if (e == EACCES || e == EPERM || e == EROFS)
      return tl::unexpected("Нет прав на запись в папку программы " + dir +
                            ". Обновите Astel тем же способом, которым он был установлен.");
    return tl::unexpected("Не удалось записать обновление в " + dir + ": " + std::strerror(e));
  }
  std::string tmp(name.data());
  auto fail = [&](const char* what) -> tl::expected<void, std::string> {
    // errno is saved before close and unlink can overwrite it.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(std::string("Не удалось записать обновление: ") + what + ": " + std::strerror(e));
  };
  if (!write_all(fd, bytes)) return fail("запись");
  // The bytes reach the disk before the rename, so a crash cannot leave a renamed but empty
  // executable.
  if (::fsync(fd) != 0) return fail("fsync");
  // mkstemp creates the file readable and writable only by its owner, so the execute bits are set
  // here.
  if (::fchmod(fd, 0755) != 0) return fail("права доступа");
  // A failing close has already released the descriptor, so only the temporary file is removed.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(std::string("Не удалось записать обновление: ") + std::strerror(e));
  }
  // On failure the old executable is untouched and the temporary file is deleted.
  if (::rename(tmp.c_str(), executable.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected("Не удалось заменить программу " + executable + ": " + std::strerror(e));
  }
  // Failure to open or sync the directory is ignored, since the new file is already in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);  // the rename itself reaches the disk
    ::close(dfd);
  }
  return {};
}

}  // namespace

// Returns -1, 0 or 1 for a below, equal to or above b, or nothing when either string is not a
// valid version.
std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) -> std::optional<std::vector<unsigned long>> {
    std::vector<unsigned long> out;
    std::size_t i = 0;
    if (v.empty()) return std::nullopt;
    // The loop runs while i is at most the size, so a trailing dot yields an empty last part: "1."
    // gives "" and is refused.
    while (i <= v.size()) {
      std::size_t j = v.find('.', i);
      if (j == std::string::npos) j = v.size();
      std::string p = v.substr(i, j - i);
      // Parts are limited to nine digits so that stoul cannot overflow or throw; signs, spaces and
      // letters are refused.
      if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      out.push_back(std::stoul(p));
      i = j + 1;
    }
    // More than four parts is refused, e.g. "1.2.3.4.5".
    if (out.size() > 4) return std::nullopt;
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  if (!pa || !pb) return std::nullopt;
  std::size_t n = std::max(pa->size(), pb->size());
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0" and 1.2 < 1.2.1.
  pa->resize(n, 0);
  pb->resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  }
  return 0;
}

// The version is part of the signed text, so a signature made for one version fails for the same
// file offered under another.
std::string signed_update_message(const std::string& version, const std::string& file) {
  return "astel-update\n" + version + "\n" + file;
}

tl::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
  // An empty server means no offer and no network request at all.
  if (config_.server.empty()) return std::optional<UpdateOffer>();
  if (!is_https(config_.server)) return tl::unexpected(std::string("Адрес сервера обновлений не HTTPS"));
  std::string base = config_.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = https_get(config_, base + "/update/latest.json", config_.max_manifest_bytes, config_.manifest_timeout_secs);
  if (!body) return tl::unexpected("Не удалось проверить обновления: " + body.error());
  auto offer = parse_manifest(*body);
  if (!offer) return tl::unexpected("Не удалось проверить обновления: " + offer.error());
  auto cmp = compare_versions(offer->version, config_.current_version);
  if (!cmp) return tl::unexpected(std::string("Не удалось проверить обновления: неверный номер версии"));
  // An equal or older version on the server is reported as no offer, not as an error.
  if (*cmp <= 0) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(std::move(*offer));
}

tl::expected<void, std::string> Updater::install() const {
  // The manifest is fetched and checked again here, so install() acts on what the server offers
  // now.
  auto offer = check();
  if (!offer) return tl::unexpected(offer.error());
  // With no newer version, install() fails instead of reinstalling the current one.
  if (!*offer) return tl::unexpected(std::string("Новой версии нет: установлена последняя"));
  const UpdateOffer& o = **offer;
  auto file = https_get(config_, o.url, config_.max_file_bytes, config_.file_timeout_secs);
  if (!file) return tl::unexpected("Не удалось загрузить обновление: " + file.error());
  // Nothing is written before the built-in key has proved the file and its version.
  if (!signature_valid(config_.public_key, signed_update_message(o.version, *file), o.signature))
    return tl::unexpected(std::string("Подпись обновления не прошла проверку; обновление не установлено"));
  // The executable is replaced only after the signature check above has passed.
  if (auto r = replace_executable(config_.executable, *file); !r) return r;
  log::module("astel_lib::shell").info("Установлено обновление {}", o.version);
  return {};
}

}  // namespace astel
