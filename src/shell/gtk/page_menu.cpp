/*
 * Rewrites each context menu WebKit proposes for the view. The proposed items are referenced into
 * a copy, the menu is emptied, and each item is rebuilt only when its stock action appears in
 * kReading (for non-editable content) or kEditing (for an editor or field), carrying that table's
 * Russian label. In editable content a spelling guess keeps WebKit's own item, since its label is
 * the suggested word. Separators are carried over only where they fall between two kept items, and
 * returning TRUE for a menu left empty tells WebKit not to show it.
 */
#include "shell/gtk/page_menu.h"

#include <optional>
#include <span>

namespace astel::gtk {
namespace {

struct Offered {
  WebKitContextMenuAction action;
  const char* label;
};

constexpr Offered kReading[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "Копировать адрес ссылки"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "Копировать"},
};

// A spelling guess (WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS) keeps WebKit's item: its label is the word.
constexpr Offered kEditing[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, "Нет вариантов"},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, "Пропустить слово"},
    {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, "Добавить в словарь"},
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "Вырезать"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "Копировать адрес ссылки"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "Копировать"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "Вставить"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "Вставить без оформления"},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "Удалить"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "Выделить всё"},
};

// Linear search with the first match winning; an action in neither table yields no label and the
// item is dropped.
std::optional<const char*> label_of(std::span<const Offered> offered, WebKitContextMenuAction action) {
  for (const auto& o : offered) {
    if (o.action == action) return o.label;
  }
  return std::nullopt;
}

// The item that stands for a proposed one, as a new reference; none when it is not offered.
WebKitContextMenuItem* offered_item(WebKitContextMenuItem* proposed, bool editable) {
  WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(proposed);
  if (editable && action == WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS) {
    // An extra reference, so the caller releases a kept guess exactly like a newly built item.
    return WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(proposed));
  }
  auto label = label_of(editable ? std::span<const Offered>(kEditing) : std::span<const Offered>(kReading), action);
  if (!label) return nullptr;
  auto* item = webkit_context_menu_item_new_from_stock_action_with_label(action, *label);
  // A new item is floating; ref_sink turns it into an ordinary reference, matching the guess
  // branch.
  return WEBKIT_CONTEXT_MENU_ITEM(g_object_ref_sink(item));
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  bool editable = webkit_hit_test_result_context_is_editable(hit);
  // Each item gets its own reference because remove_all drops the menu's references; without the
  // copy the items would be freed while this loop still reads them.
  GList* proposed = g_list_copy_deep(webkit_context_menu_get_items(menu), [](gconstpointer item, gpointer) -> gpointer {
    return g_object_ref(const_cast<gpointer>(item));
  }, nullptr);
  webkit_context_menu_remove_all(menu);
  // WebKit's separators between its groups are kept, never at either end or two in a row.
  bool separate = false;
  for (GList* l = proposed; l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      // A pending separator is only a flag until the next kept item: for Copy, separator, Paste,
      // separator, the output is Copy, separator, Paste. A separator with an empty menu clears the
      // flag, repeated separators just set it again, and a separator before dropped items waits
      // for the next item that survives.
      separate = webkit_context_menu_get_n_items(menu) > 0;
      continue;
    }
    WebKitContextMenuItem* kept = offered_item(item, editable);
    if (kept == nullptr) continue;
    if (separate) webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    separate = false;
    webkit_context_menu_append(menu, kept);
    // The menu holds the item now; this releases the reference offered_item returned.
    g_object_unref(kept);
  }
  // Releases the references taken when the list was copied.
  g_list_free_full(proposed, g_object_unref);
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: nothing to offer, no menu
}

}  // namespace

void restrict_page_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace astel::gtk
