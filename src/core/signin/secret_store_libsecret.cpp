/*
 * Maps the SecretStore calls onto libsecret's blocking password functions. Each call builds a
 * two-attribute match table from the credential name and makes one synchronous call under a fixed
 * schema. A GError becomes one of two message prefixes, chosen by whether the service could be
 * reached at all. A null result or FALSE without an error is read as a missing entry.
 */
#include "core/signin/secret_store_libsecret.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

namespace astel {
namespace {

const SecretSchema* astel_schema() {
  // Built once on first use; the zero-initialised rest of attributes ends the list libsecret
  // reads.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.astel.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The table borrows the name's bytes; the caller keeps `name` alive while it is used.
Attributes make_attributes(const std::string& name) {
  Attributes attrs(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>("astel"));
  // The table keeps only the pointer, which is why get, put and erase each copy the name into a
  // local std::string that outlives the call.
  g_hash_table_insert(attrs.get(), const_cast<char*>("username"), const_cast<char*>(name.c_str()));
  return attrs;
}

// Transport failures (no bus, nobody owning org.freedesktop.secrets) mean the storage is out of reach;
// anything the service itself answers is a storage failure.
std::string describe(GError* error) {
  std::string message = error->message ? error->message : "";
  // G_IO_ERROR_DBUS_ERROR wraps an error the service itself sent back, so it counts as a storage
  // failure, not as unreachable.
  bool unreachable = error->domain == G_DBUS_ERROR ||
                     (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_DBUS_ERROR);
  // describe takes ownership and frees the error; callers must not use it afterwards.
  g_error_free(error);
  if (unreachable) return "Couldn't access platform secure storage: " + message;
  return "Platform secure storage failure: " + message;
}

}  // namespace

tl::expected<std::string, std::string> LibsecretStore::get(std::string_view name) {
  std::string n(name);
  Attributes attrs = make_attributes(n);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(astel_schema(), attrs.get(), nullptr, &error);
  if (error) return tl::unexpected(describe(error));
  if (!value) return tl::unexpected(std::string(kSecretNotFound));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The binary lookup plus the explicit length keeps embedded NUL bytes.
  std::string secret(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return secret;
}

tl::expected<void, std::string> LibsecretStore::put(std::string_view name, std::string_view secret) {
  std::string n(name);
  Attributes attrs = make_attributes(n);
  // The label is only display text; the item is found again by its attributes.
  std::string label = n + ".astel";
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  gboolean ok = secret_password_storev_binary_sync(astel_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                   label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  if (error) return tl::unexpected(describe(error));
  if (!ok) return tl::unexpected(std::string("Platform secure storage failure: the item was not stored"));
  return {};
}

tl::expected<void, std::string> LibsecretStore::erase(std::string_view name) {
  std::string n(name);
  Attributes attrs = make_attributes(n);
  GError* error = nullptr;
  gboolean removed = secret_password_clearv_sync(astel_schema(), attrs.get(), nullptr, &error);
  if (error) return tl::unexpected(describe(error));
  // FALSE with no error means no item matched the attributes.
  if (!removed) return tl::unexpected(std::string(kSecretNotFound));
  return {};
}

}  // namespace astel
