#include "core/reading/open_message.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/html/inline_images.h"
#include "core/html/sanitize.h"
#include "core/mime/parse.h"
#include "core/reading/raw_message.h"
#include "storage/database.h"
#include "storage/messages.h"
#include "util/try.h"

namespace astel {
namespace {

// Parse, sanitise, snippet; then the store transaction and the search text.
Result<MessageBody> store_opened(Database& db, int64_t message_id, const std::string& raw) {
  mime::ParsedMessage parsed = ASTEL_TRY(mime::parse_message_step(raw));

  std::optional<std::string> html;
  if (parsed.html) html = html::inline_cid_images(html::sanitize_html(*parsed.html), parsed.inline_images);
  const std::optional<std::string> snippet = body_snippet(parsed.text, html);

  ASTEL_TRY(db.transaction([&](Connection& c) {
    upsert_message_body(c, message_id, parsed.text, html);
    delete_message_attachments(c, message_id);
    for (size_t i = 0; i < parsed.attachments.size(); ++i) {
      const mime::ParsedAttachment& a = parsed.attachments[i];
      insert_attachment(c, message_id, a.filename, a.mime_type, static_cast<int64_t>(a.size), a.content_id,
                        parsed.attachment_paths[i]);
    }
    mark_body_downloaded(c, message_id, !parsed.attachments.empty(), snippet);
    // A row whose header fetch found no From gets the sender of the parsed header.
    fill_missing_sender(c, message_id, parsed.sender.name, parsed.sender.address);
  }));

  // The search text follows the commit; the opening succeeds without it.
  if (auto m = get_message(db, message_id); m && *m) {
    const MessageSummary& s = **m;
    (void)replace_fts_row(db, message_id, s.subject.value_or(""), s.from_addr.value_or(""), s.from_name.value_or(""),
                          s.to_addrs.value_or(""), fts_body_text(parsed.text, html));
  }
  return MessageBody{message_id, std::move(parsed.text), std::move(html)};
}

// The messages being opened, per database. A second opening of one waits for the first and then
// finds it in the cache, instead of fetching, parsing and sanitising it again.
class OpeningsInFlight {
 public:
  class Turn {
   public:
    Turn(OpeningsInFlight& all, const Database& db, int64_t message_id) : all_(all), key_(&db, message_id) {
      std::unique_lock lock(all_.mutex_);
      all_.done_.wait(lock, [&] { return !all_.opening_.contains(key_); });
      all_.opening_.insert(key_);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      {
        std::lock_guard lock(all_.mutex_);
        all_.opening_.erase(key_);
      }
      all_.done_.notify_all();
    }

   private:
    OpeningsInFlight& all_;
    std::pair<const Database*, int64_t> key_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::set<std::pair<const Database*, int64_t>> opening_;
};

OpeningsInFlight& openings_in_flight() {
  static OpeningsInFlight openings;
  return openings;
}

}  // namespace

PayloadResult<MessageBody> open_message(Database& db, PoolRegistry& pools, int64_t message_id) {
  auto converted = [](const AppError& e) { return tl::unexpected(app_error_to_payload(e)); };
  auto cached = get_message_body(db, message_id);
  if (!cached) return converted(cached.error());
  if (*cached) return std::move(**cached);

  const OpeningsInFlight::Turn turn(openings_in_flight(), db, message_id);
  cached = get_message_body(db, message_id);  // what an opening before this one stored
  if (!cached) return converted(cached.error());
  if (*cached) return std::move(**cached);

  auto location = get_message_location(db, message_id);
  if (!location) return converted(location.error());
  if (!*location) return converted(AppError::message_not_found());

  auto raw = ASTEL_TRY(fetch_message_bytes(pools, **location));
  auto body = store_opened(db, message_id, raw);
  if (!body) return converted(body.error());
  return std::move(*body);
}

}  // namespace astel
