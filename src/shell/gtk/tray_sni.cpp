/*
 * Publishes the tray icon as a StatusNotifierItem on the session bus. create() first checks that a
 * watcher owns its name, then exports the item object described by kItemXml, claims a per-process
 * bus name, builds the dbusmenu tree from the menu entries, registers with the watcher and only
 * then starts watching the watcher's name. SniCallbacks turns GLib's C callbacks, which carry the
 * SniTray as user data, into calls on its private members: property reads, method calls, menu
 * clicks and the watcher appearing or vanishing. shown_ follows whether the watcher holds the
 * item: set by each successful registration, cleared when the watcher leaves, set again when a
 * returning watcher accepts the item.
 */
#include "shell/gtk/tray_sni.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include "util/log.h"

namespace astel::gtk {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kIconName = "internet-mail";
// Every call() here is synchronous, so the UI thread waits at most this long for each one.
constexpr int kBusCallTimeoutMs = 3000;  // the bus and the watcher answer at once or not at all

constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>"
    "<signal name='NewToolTip'/><signal name='NewIcon'/><signal name='NewTitle'/>"
    "<signal name='NewStatus'><arg type='s'/></signal>"
    "</interface></node>";

spdlog::logger& logger() { return log::module("astel_lib::shell"); }

// Frees err; the fallback text is used when the failed call gave no GError.
std::string take_error(GError* err, const char* fallback) {
  std::string text = err ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

// One call to the bus daemon or the watcher, waited for at most kBusCallTimeoutMs.
tl::expected<GVariant*, std::string> call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                                          const char* method, GVariant* args, const char* reply_type) {
  GError* err = nullptr;
  // NO_AUTO_START keeps the bus from launching a service to answer, so an absent watcher is an
  // error instead of a start. With a reply type given, GDBus rejects a reply of any other shape as
  // an error.
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr, &err);
  if (!reply) return tl::unexpected(take_error(err, "нет ответа"));
  // On success the caller owns the reply and must unref it.
  return reply;
}

}  // namespace

struct SniCallbacks {
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<SniTray*>(self)->on_method(method, invocation);
  }
  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer self) {
    return static_cast<SniTray*>(self)->property(name);
  }
  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    // Watching a name reports its current owner right after the watch starts; create() has just
    // registered, so answering that first report would register a second time.
    if (!t->watcher_seen_) {  // the first report: the watcher create() registered with
      t->watcher_seen_ = true;
      return;
    }
    // Any later appearance is a new watcher, which knows nothing of the item until it registers
    // again; success sets shown_ once more.
    if (auto r = t->register_with_watcher(); !r) logger().warn("Трей: не удалось снова показать иконку: {}", r.error());
  }
  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    if (!t->watcher_seen_) return;
    // exchange makes the warning appear once for each loss, not for every vanish report.
    if (t->shown_.exchange(false)) logger().warn("Трей: StatusNotifierWatcher пропал с шины, иконки нет");
  }
  static void item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    auto* t = static_cast<SniTray*>(self);
    // The index stored in create() maps the dbusmenu item back to its entry; the bounds check and
    // the on_menu test guard the lookup, and the entry's id, not its label, reaches the handler.
    auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "astel-entry"));
    if (index < t->menu_.size() && t->handlers_.on_menu) t->handlers_.on_menu(t->menu_[index].id);
  }
};

tl::expected<std::unique_ptr<SniTray>, std::string> SniTray::create(std::vector<TrayMenuEntry> menu,
                                                                   TrayHandlers handlers) {
  // Built with new because the constructor is private; every failure return below destroys t, and
  // the destructor releases only the fields already set.
  std::unique_ptr<SniTray> t(new SniTray);
  t->menu_ = std::move(menu);
  t->handlers_ = std::move(handlers);
  GError* err = nullptr;
  t->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!t->bus_) return tl::unexpected("нет сессионной шины D-Bus: " + take_error(err, ""));

  // Asking whether the watcher's name has an owner gives a clear reason when no tray host runs,
  // before anything is exported.
  auto owner = call(t->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", kWatcherName), "(b)");
  if (!owner) return tl::unexpected("шина D-Bus не отвечает: " + owner.error());
  gboolean has_watcher = FALSE;
  g_variant_get(*owner, "(b)", &has_watcher);
  g_variant_unref(*owner);
  if (!has_watcher) return tl::unexpected(std::string("на шине нет StatusNotifierWatcher"));

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  // Only method calls and property reads are served, with no setter, so the properties stay
  // read-only as the XML declares them.
  static const GDBusInterfaceVTable vtable = {SniCallbacks::method, SniCallbacks::get, nullptr, {}};
  t->object_id_ =
      g_dbus_connection_register_object(t->bus_, kItemPath, node->interfaces[0], &vtable, t.get(), nullptr, &err);
  g_dbus_node_info_unref(node);
  if (t->object_id_ == 0) return tl::unexpected("иконка не зарегистрирована на шине: " + take_error(err, ""));

  // The process id keeps names apart between running programs: pid 4242 gives
  // org.kde.StatusNotifierItem-4242-1.
  t->bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  auto named = call(t->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", t->bus_name_.c_str(), 4u /* DO_NOT_QUEUE */), "(u)");
  if (!named) return tl::unexpected("имя на шине не получено: " + named.error());
  g_variant_unref(*named);

  auto* server = dbusmenu_server_new(kMenuPath);
  auto* root = dbusmenu_menuitem_new();
  for (std::size_t i = 0; i < t->menu_.size(); ++i) {
    // Ids start at 1 because dbusmenu gives id 0 to the root.
    auto* item = dbusmenu_menuitem_new_with_id(static_cast<gint>(i + 1));
    // An empty id marks a separator: no label, no stored index and no handler, so item_activated
    // never sees it.
    if (t->menu_[i].id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, t->menu_[i].label.c_str());
      // The entry's index is stored, not its id: entries Open, separator, Quit get dbusmenu ids 1,
      // 2, 3 and stored indexes 0 and 2.
      g_object_set_data(G_OBJECT(item), "astel-entry", GSIZE_TO_POINTER(i));
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(SniCallbacks::item_activated),
                       t.get());
    }
    dbusmenu_menuitem_child_append(root, item);
    // The root now holds the child; this drops the local reference.
    g_object_unref(item);
  }
  dbusmenu_server_set_root(server, root);
  t->menu_server_ = G_OBJECT(server);
  t->menu_root_ = G_OBJECT(root);

  // Registering before the watch starts lets the watch's first report be the one watcher_appeared
  // skips.
  if (auto r = t->register_with_watcher(); !r) return tl::unexpected(r.error());
  t->watch_id_ = g_bus_watch_name_on_connection(t->bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                SniCallbacks::watcher_appeared, SniCallbacks::watcher_vanished,
                                                t.get(), nullptr);
  return t;
}

SniTray::~SniTray() {
  // The watch ends first so no watcher callback reaches a tray being torn down; the object is
  // unregistered while bus_ is still referenced.
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (menu_root_) g_object_unref(menu_root_);
  if (menu_server_) g_object_unref(menu_server_);
  if (bus_) g_object_unref(bus_);
}

// A null reply type accepts any reply; used both by create() and whenever a watcher returns.
tl::expected<void, std::string> SniTray::register_with_watcher() {
  auto r = call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                g_variant_new("(s)", bus_name_.c_str()), nullptr);
  if (!r) return tl::unexpected("StatusNotifierWatcher: " + r.error());
  g_variant_unref(*r);
  // Atomic because shown() may read it from other threads.
  shown_ = true;
  return {};
}

// Every value is fixed except ToolTip, which is built from tooltip_ at each read, so set_tooltip
// only has to announce the change.
GVariant* SniTray::property(const char* name) {
  const std::string n = name;
  if (n == "Category") return g_variant_new_string("Communications");
  if (n == "Id") return g_variant_new_string("astel_tray");
  if (n == "Title") return g_variant_new_string("Astel");
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "IconName") return g_variant_new_string(kIconName);
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  if (n == "ToolTip") {
    GVariant* no_pixmaps = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    // The tuple holds the icon name, an empty pixmap array, tooltip_ as the title and an empty
    // description; the floating array is consumed by the @ in the format.
    return g_variant_new("(s@a(iiay)ss)", kIconName, no_pixmaps, tooltip_.c_str(), "");
  }
  return nullptr;
}

void SniTray::on_method(const char* method, GDBusMethodInvocation* invocation) {
  // Every method, including ContextMenu and Scroll, gets an empty reply before any handler runs,
  // so the caller never waits on the handler.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The left click; the other buttons and the wheel do nothing (the host shows the menu itself).
  if (std::string(method) == "Activate" && handlers_.on_activate) handlers_.on_activate();
}

void SniTray::set_tooltip(const std::string& text) {
  tooltip_ = text;
  // A null destination broadcasts the argument-less signal; hosts then read ToolTip again through
  // property().
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
}

}  // namespace astel::gtk
