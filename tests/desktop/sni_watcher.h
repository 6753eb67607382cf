// A small StatusNotifierWatcher of the tests' own, on a connection and a thread of its own, so the
// program's tray registers with it exactly as with a desktop's; the test then reads the item's
// properties and clicks its icon and menu as a tray host would. Every call waits at most 5 s.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace astel::test {

// Serves the watcher object on a private connection whose context runs on a detached thread, so
// the test's thread can make blocking calls while registrations and property reads are still
// answered; items_ is the state the two threads share, under mu_.
class SniWatcher {
 public:
  // Owns org.kde.StatusNotifierWatcher on the session bus; false when that fails.
  bool start() {
    GError* err = nullptr;
    // A connection of its own, not the shared session bus, so its incoming calls are dispatched in
    // ctx_ rather than in the application's main context.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) return fail(err);
    ctx_ = g_main_context_new();
    // Pushed before the connection is made and the object registered, so both dispatch in ctx_;
    // every path out pops it again.
    g_main_context_push_thread_default(ctx_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!bus_) {
      g_main_context_pop_thread_default(ctx_);
      return fail(err);
    }
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // No set_property handler: all three properties are read-only.
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                nullptr, &err);
    g_dbus_node_info_unref(node);
    // Popped before the calls below, so the calling thread keeps its own default context; the loop
    // thread takes ctx_ over once the name is owned.
    g_main_context_pop_thread_default(ctx_);
    if (object_ == 0) return fail(err);
    // Flag 4 is the D-Bus DO_NOT_QUEUE flag: if another watcher already holds the name, the reply
    // is not 1 and start fails instead of waiting in line.
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    if (!r) return false;
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    if (code != 1) return false;  // not the primary owner
    loop_ = g_main_loop_new(ctx_, FALSE);
    // Runs loop_ for the rest of the process; the shown code never quits it, so the watcher must
    // outlive every call into it.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
    });
    thread_.detach();
    return true;
  }

  // Gives the name up, as a tray host that ends would.
  void vanish() {
    if (GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", "org.kde.StatusNotifierWatcher")))
      g_variant_unref(r);
  }

  // The bus name and sender of the registered item; nothing before a registration.
  std::optional<std::pair<std::string, std::string>> item() {
    // The latest registration wins, so after a re-registration calls go to the newest item, while
    // registrations() still counts both.
    std::lock_guard l(mu_);
    if (items_.empty()) return std::nullopt;
    return items_.back();
  }
  int registrations() {
    std::lock_guard l(mu_);
    return static_cast<int>(items_.size());
  }

  // A property of the registered item (floating references taken); nullptr when it cannot be read.
  GVariant* item_property(const std::string& name) {
    auto it = item();
    if (!it) return nullptr;
    // Properties.Get replies (v); the unwrapped value belongs to the caller, who must unref it.
    GVariant* r = call(it->first.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (!r) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(r, "(v)", &boxed);
    g_variant_unref(r);
    return boxed;
  }
  // The tooltip's title text, or nothing.
  std::optional<std::string> tooltip() {
    GVariant* v = item_property("ToolTip");
    if (!v) return std::nullopt;
    const char* title = nullptr;
    // ToolTip is (sa(iiay)ss) in the StatusNotifierItem spec, so child 2 is the title; "&s" only
    // borrows from v, hence the copy before the unref.
    g_variant_get_child(v, 2, "&s", &title);
    std::string out = title ? title : "";
    g_variant_unref(v);
    return out;
  }
  bool activate() { return item_call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                     g_variant_new("(ii)", 10, 10)); }
  // The menu's top entries as (dbusmenu id, label or "-" for a separator).
  std::vector<std::pair<int, std::string>> menu() {
    std::vector<std::pair<int, std::string>> out;
    auto it = item();
    if (!it) return out;
    const char* props[] = {nullptr};
    // Parent 0, depth 1 and no property names give the root with its direct children and all their
    // properties; the reply is (u(ia{sv}av)), so child 1 is the layout and its child 2 the
    // children, each a variant holding (ia{sv}).
    GVariant* r = call(it->first.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii^as)", 0, 1, props));
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* p = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      const char* type = nullptr;
      // An entry without a label or type leaves the pointer null; with no type, it is a plain item
      // shown by its label, or "" if it has none.
      g_variant_lookup(p, "label", "&s", &label);
      g_variant_lookup(p, "type", "&s", &type);
      out.emplace_back(id, type && std::string(type) == "separator" ? "-" : (label ? label : ""));
      g_variant_unref(p);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }
  bool click_menu(int id) {
    // The id is not checked here; one the menu does not have is sent as given.
    return item_call("/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }

 private:
  bool fail(GError* err) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* call(const char* name, const char* path, const char* iface, const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus_, name, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }
  // Without an item, args is still floating and goes to no call, so it is sunk and dropped here;
  // otherwise call consumes it.
  bool item_call(const char* path, const char* iface, const char* method, GVariant* args) {
    auto it = item();
    if (!it) {
      g_variant_unref(g_variant_ref_sink(args));
      return false;
    }
    GVariant* r = call(it->first.c_str(), path, iface, method, args);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* w = static_cast<SniWatcher*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard l(w->mu_);
      // The service string the item sent becomes the destination of every later call; sender is
      // kept alongside it.
      w->items_.emplace_back(service, sender);
    }
    // Every method, RegisterStatusNotifierHost included, gets an empty reply; only item
    // registrations are recorded.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self) {
    auto* w = static_cast<SniWatcher*>(self);
    std::string n = name;
    // A host is always reported, so the item behaves as under a desktop with a tray shown.
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard l(w->mu_);
    // Lists every registration in order, repeats included.
    for (const auto& [service, sender] : w->items_) g_variant_builder_add(&b, "s", service.c_str());
    return g_variant_builder_end(&b);
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  std::thread thread_;
  // Guards items_ only; the other fields are set in start before the loop thread begins and are
  // not changed after.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace astel::test
