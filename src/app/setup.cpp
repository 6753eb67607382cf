#include "app/setup.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/close_rule.h"
#include "app/data_dir.h"
#include "app/services.h"
#include "app/tray_menu.h"
#include "core/sync/idle.h"
#include "core/contacts/contacts.h"
#include "core/reading/body_text_rebuild.h"
#include "core/sync/op_queue.h"
#include "core/sending/outbox.h"
#include "models/error.h"
#include "ports/shell_port.h"
#include "storage/contacts.h"
#include "storage/database.h"
#include "util/log.h"
#include "util/log_file.h"
#include "util/private_files.h"

namespace astel {
namespace {

// Step 1: the data folder and its logs folder (the user's alone), the day's file and the level filter.
// Fails with the I/O error text.
tl::expected<void, std::string> start_logging() {
  auto dir = data_dir();
  auto logs = dir / "logs";
  // The current folder, when no data folder is known, is the user's own to keep as it is.
  auto made = dir == "." ? make_private_dir(logs) : make_private_dir(dir).and_then([&] { return make_private_dir(logs); });
  if (!made) return tl::unexpected(app_error_display(AppError::io(logs.string() + ": " + made.error().message())));
  (void)make_private_file(dir / "oauth.json", false);  // the user's file holds client secrets
  auto sink = log::DailyFileSink::open(logs);
  if (!sink) return tl::unexpected(app_error_display(AppError::io(sink.error())));
  log::install(*sink, log::filter_from_environment());  // an earlier destination stays
  return {};
}

// Step 3: a first start (or an emptied address book) fills it once from the mail already stored.
void seed_address_book(Database& db) {
  auto count = count_contacts(db);
  if (!count || *count > 0) return;
  auto filled = collect_contacts_from_messages(db, own_addresses(db), false);
  if (!filled) {
    log::module("astel_lib").warn("Не удалось заполнить адресную книгу: {}", app_error_display(filled.error()));
  } else if (*filled > 0) {
    log::module("astel_lib").info("Адресная книга заполнена из {} писем", *filled);
  }
}

// Step 2b: bodies a migration listed get their text, snippet and search row again, once.
void rebuild_listed_body_texts(Database& db) {
  auto done = rebuild_body_texts(db);
  if (!done) {
    log::module("astel_lib").warn("Не удалось обновить текст писем для поиска: {}", app_error_display(done.error()));
  } else if (*done > 0) {
    log::module("astel_lib").info("Текст писем для поиска обновлён: {} писем", *done);
  }
}

}  // namespace

bool has_minimized_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

tl::expected<void, std::string> setup(AppContext& ctx, const std::vector<std::string>& args) {
  // 1. Logging.
  if (auto r = start_logging(); !r) return r;

  // 2. Database: open and migrate astel.db, blocking until done.
  {
    auto db = init_database(data_dir());
    if (!db) {
      log::module("astel_lib").error("Ошибка инициализации БД: {}", db.error());
      return tl::unexpected("Не удалось инициализировать базу данных: " + db.error());
    }
    // Lives until the process ends; a database set up earlier stays and this one is closed.
    if (ctx.db == nullptr) ctx.db = db->release();
  }
  if (ctx.db != nullptr) rebuild_listed_body_texts(*ctx.db);
  provide_session_pools(ctx);
  // 3. Address book: fill it from stored mail when the contacts table is empty.
  if (ctx.db != nullptr) seed_address_book(*ctx.db);
  // 4. IDLE watchers: a detached thread that starts one watcher per account.
  if (ctx.db != nullptr && ctx.secrets != nullptr && ctx.mail_tls != nullptr) {
    configure_idle_watchers(IdleServices{ctx.db, ctx.secrets, ctx.oauth, ctx.shell, *ctx.mail_tls, nullptr, {}});
    std::thread(start_idle_workers).detach();
  }
  // 5. Workers: the operation-queue worker, then the outbox worker.
  if (ctx.db != nullptr && ctx.pools != nullptr) {
    OpQueueServices queue{ctx.db, ctx.pools, ctx.shell};
    std::thread([queue = std::move(queue)] { op_queue_worker(queue); }).detach();
  }
  if (ctx.db != nullptr && ctx.secrets != nullptr && ctx.mail_tls != nullptr) {
    OutboxServices outbox{ctx.db, ctx.secrets, ctx.oauth, ctx.pools, ctx.shell, *ctx.mail_tls};
    std::thread([outbox = std::move(outbox)] { outbox_worker(outbox); }).detach();
  }
  // 6. Tray icon and its menu (a failure is only logged).
  if (ctx.shell != nullptr) build_tray(*ctx.shell);
  // 7. Close rule of the main window; the context lives as long as the window.
  if (ctx.shell != nullptr) {
    ctx.shell->set_close_rule([&ctx] { return main_window_may_close(ctx.db, ctx.shell->tray_present()); });
  }

  // 8. Show the window unless started minimised; a failure to show is ignored.
  if (!has_minimized_flag(args) && ctx.shell != nullptr) (void)ctx.shell->window_show();

  // 9.
  log::module("astel_lib").info("Astel запущен успешно");
  return {};
}

}  // namespace astel
