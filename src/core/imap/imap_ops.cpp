#include "core/imap/imap_ops.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <utf8.h>

#include "util/ascii.h"
#include "util/try.h"

namespace astel::imap {
namespace {

std::optional<uint32_t> code_number(const StatusResponse& st, std::string_view name) {
  if (!st.code || st.code->name != name) return std::nullopt;
  uint32_t v = 0;
  const auto& a = st.code->args;
  auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
  if (ec != std::errc() || p != a.data() + a.size()) return std::nullopt;
  return v;
}

ImapResult<SelectInfo> select_in(ImapSession::Exchange& ex, std::string_view mailbox) {
  SelectInfo info;
  ASTEL_TRY(ex.command({ImapArg::atom("SELECT"), ImapArg::string(std::string(mailbox))}, [&](Response& resp) {
    if (auto* e = std::get_if<Exists>(&resp)) {
      info.exists = e->count;
    } else if (auto* r = std::get_if<Recent>(&resp)) {
      info.recent = r->count;
    } else if (auto* st = std::get_if<StatusResponse>(&resp)) {
      if (auto v = code_number(*st, "UIDVALIDITY")) info.uidvalidity = v;
      if (auto v = code_number(*st, "UIDNEXT")) info.uidnext = v;
    }
  }));
  return info;
}

ImapResult<std::vector<uint32_t>> search_in(ImapSession::Exchange& ex, const ImapArgs& command) {
  std::vector<uint32_t> ids;
  ASTEL_TRY(ex.command(command, [&](Response& resp) {
    if (auto* sr = std::get_if<SearchResult>(&resp)) ids.insert(ids.end(), sr->ids.begin(), sr->ids.end());
  }));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// FETCH items of the answer. Items without a UID are unsolicited updates, not messages asked for.
ImapResult<std::vector<FetchData>> fetch_items(ImapSession::Exchange& ex, const std::string& command) {
  std::vector<FetchData> items;
  ASTEL_TRY(ex.command(command, [&](Response& resp) {
    if (auto* f = std::get_if<FetchData>(&resp); f && f->uid) items.push_back(std::move(*f));
  }));
  return items;
}

std::vector<HeaderRecord> sorted_records(std::vector<HeaderRecord> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const HeaderRecord& a, const HeaderRecord& b) { return a.uid < b.uid; });
  return records;
}

std::string uid_set(const std::vector<uint32_t>& uids) {
  std::string set;
  for (uint32_t u : uids) {
    if (!set.empty()) set += ',';
    set += std::to_string(u);
  }
  return set;
}

bool has_sender(const HeaderRecord& r) { return r.from_name || r.from_addr; }

// A server picks the fields by name, so a From behind a byte-order mark or white space does not
// come with HEADER.FIELDS: the records whose header came without a sender (`uids`) are read again
// from the whole header. A refusal of that fetch keeps them as they are; only a broken connection
// fails the header fetch.
ImapResult<void> reread_without_sender(ImapSession::Exchange& ex, const std::vector<uint32_t>& uids,
                                       std::vector<HeaderRecord>& records) {
  if (uids.empty()) return {};
  std::map<uint32_t, HeaderRecord*> by_uid;
  for (auto& r : records) by_uid[r.uid] = &r;
  auto reread = ex.command("UID FETCH " + uid_set(uids) + " " + std::string(kWholeHeaderItems), [&](Response& resp) {
    auto* f = std::get_if<FetchData>(&resp);
    if (!f || !f->uid || !has_header_block(*f)) return;  // a flag update of its own
    if (auto it = by_uid.find(*f->uid); it != by_uid.end()) *it->second = parse_header_fetch(*f);
  });
  if (!reread && is_connection_failure(reread.error())) return tl::unexpected(reread.error());
  return {};
}

// Each record is built as soon as its FETCH item is read, so the decoding overlaps with the
// server still sending the rest of the answer.
ImapResult<std::vector<HeaderRecord>> fetch_headers(ImapSession& s, const std::string& command,
                                                    std::optional<uint32_t> above) {
  auto ex = ASTEL_TRY(s.begin());
  std::vector<HeaderRecord> records;
  std::vector<uint32_t> without_sender;
  ASTEL_TRY(ex.command(command, [&](Response& resp) {
    auto* f = std::get_if<FetchData>(&resp);
    if (!f || !f->uid) return;  // no UID: an unsolicited update, not a message asked for
    const bool answered = has_header_block(*f);
    const size_t before = records.size();
    if (above) {
      auto kept = keep_new_headers({std::move(*f)}, *above);
      for (auto& k : kept) records.push_back(std::move(k));
    } else {
      records.push_back(parse_header_fetch(*f));
    }
    if (answered && records.size() > before && !has_sender(records.back())) without_sender.push_back(records.back().uid);
  }));
  ASTEL_TRY(reread_without_sender(ex, without_sender, records));
  return sorted_records(std::move(records));
}

ImapResult<void> append_with(ImapSession& s, std::string_view mailbox, std::string_view flag, std::string_view raw) {
  auto ex = ASTEL_TRY(s.begin());
  const std::string tag = ASTEL_TRY(ex.send({ImapArg::atom("APPEND"), ImapArg::string(std::string(mailbox)),
                                             ImapArg::atom("(" + std::string(flag) + ") {" + std::to_string(raw.size()) + "}")}));
  if (ASTEL_TRY(ex.await_continuation(tag))) return tl::unexpected(ImapClientError::client(ImapError::Kind::Append));
  std::string data(raw);
  data += "\r\n";
  ASTEL_TRY(ex.send_raw(data));
  ASTEL_TRY(ex.finish(tag));
  return {};
}

// UID STORE +FLAGS (\Deleted), then UID EXPUNGE of that UID where UIDPLUS allows it (other
// messages marked \Deleted stay), else EXPUNGE. A failed STORE expunges nothing.
ImapResult<void> delete_and_expunge(ImapSession::Exchange& ex, uint32_t uid) {
  ASTEL_TRY(ex.command("UID STORE " + std::to_string(uid) + " +FLAGS (\\Deleted)"));
  ASTEL_TRY(ex.capabilities());
  const bool uidplus = ex.session().has_capability("UIDPLUS");
  ASTEL_TRY(ex.command(uidplus ? "UID EXPUNGE " + std::to_string(uid) : std::string("EXPUNGE")));
  return {};
}

ImapResult<void> simple(ImapSession& s, const std::string& command) {
  auto ex = ASTEL_TRY(s.begin());
  ASTEL_TRY(ex.command(command));
  return {};
}

}  // namespace

ImapResult<void> select_folder(ImapSession& s, std::string_view mailbox) {
  ASTEL_TRY(select_folder_info(s, mailbox));
  return {};
}

ImapResult<SelectInfo> select_folder_info(ImapSession& s, std::string_view mailbox) {
  auto ex = ASTEL_TRY(s.begin());
  return select_in(ex, mailbox);
}

ImapResult<std::optional<uint32_t>> status_uidnext(ImapSession& s, std::string_view mailbox) {
  auto ex = ASTEL_TRY(s.begin());
  std::optional<uint32_t> uidnext;
  const ImapArgs command{ImapArg::atom("STATUS"), ImapArg::string(std::string(mailbox)), ImapArg::atom("(UIDNEXT)")};
  ASTEL_TRY(ex.command(command, [&](Response& resp) {
    auto* ms = std::get_if<MailboxStatus>(&resp);
    if (!ms) return;
    // INBOX is the one name in any case; every other name is matched exactly.
    const bool inbox = ascii_iequals(ms->mailbox, "INBOX") && ascii_iequals(mailbox, "INBOX");
    if (inbox || ms->mailbox == mailbox) uidnext = ms->item("UIDNEXT");
  }));
  return uidnext;
}

ImapResult<std::vector<uint32_t>> uid_search_all(ImapSession& s) {
  auto ex = ASTEL_TRY(s.begin());
  return search_in(ex, {ImapArg::atom("UID SEARCH ALL")});
}

ImapResult<std::vector<uint32_t>> server_search_step(ImapSession& s, const ImapArgs& criteria) {
  auto ex = ASTEL_TRY(s.begin());
  auto search = [&](const char* verb) {
    ImapArgs command{ImapArg::atom(verb)};
    command.insert(command.end(), criteria.begin(), criteria.end());
    return search_in(ex, command);
  };
  auto first = search("UID SEARCH CHARSET UTF-8");
  if (first) return first;
  return search("UID SEARCH");
}

ImapResult<std::vector<HeaderRecord>> fetch_headers_by_uids(ImapSession& s, const std::vector<uint32_t>& uids) {
  if (uids.empty()) return std::vector<HeaderRecord>{};
  return fetch_headers(s, "UID FETCH " + uid_set(uids) + " " + std::string(kHeaderItems), std::nullopt);
}

ImapResult<std::vector<HeaderRecord>> fetch_newest_headers_step(ImapSession& s, uint32_t first, uint32_t last) {
  return fetch_headers(s, "FETCH " + std::to_string(first) + ":" + std::to_string(last) + " " + std::string(kHeaderItems),
                       std::nullopt);
}

ImapResult<std::vector<HeaderRecord>> fetch_new_headers_step(ImapSession& s, uint32_t last_seen_uid) {
  if (last_seen_uid == std::numeric_limits<uint32_t>::max()) return std::vector<HeaderRecord>{};  // no UID above
  return fetch_headers(s, "UID FETCH " + std::to_string(last_seen_uid + 1) + ":* " + std::string(kHeaderItems),
                       last_seen_uid);
}

ImapResult<std::map<uint32_t, std::vector<std::string>>> fetch_flags_step(ImapSession& s, uint32_t lowest,
                                                                          uint32_t highest) {
  auto ex = ASTEL_TRY(s.begin());
  auto items =
      ASTEL_TRY(fetch_items(ex, "UID FETCH " + std::to_string(lowest) + ":" + std::to_string(highest) + " FLAGS"));
  std::map<uint32_t, std::vector<std::string>> out;
  for (const auto& it : items)
    if (it.flags) out[*it.uid] = stored_flag_names(*it.flags);
  return out;
}

ImapResult<std::vector<ListEntry>> list_folders_step(ImapSession& s) {
  auto ex = ASTEL_TRY(s.begin());
  std::vector<ListEntry> entries;
  bool bad_utf8 = false;
  ASTEL_TRY(ex.command("LIST \"\" *", [&](Response& resp) {
    if (auto* e = std::get_if<ListEntry>(&resp); e && !e->lsub) {
      if (!utf8::is_valid(e->name.begin(), e->name.end())) bad_utf8 = true;
      entries.push_back(std::move(*e));
    }
  }));
  if (bad_utf8) return tl::unexpected(ImapClientError::client(ImapError::Kind::Utf8));
  return entries;
}

Result<std::optional<std::string>> fetch_raw_message(ImapSession& s, std::string_view mailbox, uint32_t uid) {
  auto ex = s.begin();
  if (!ex) return fail(imap_app_error(ex.error()));
  if (auto sel = select_in(*ex, mailbox); !sel) return fail(imap_app_error(sel.error()));
  // PEEK: opening a message must not mark it read on the server; the answer still says BODY[].
  auto items = fetch_items(*ex, "UID FETCH " + std::to_string(uid) + " BODY.PEEK[]");
  if (!items) return fail(imap_app_error(items.error()));
  // Every item of the message counts: a flag update may come as a FETCH of its own before the one
  // that carries the body.
  for (auto& it : *items) {
    if (*it.uid != uid) continue;  // an unsolicited update of another message
    for (auto& sec : it.sections)
      if (((sec.item == "BODY" && sec.section.empty()) || sec.item == "RFC822") && sec.data) return std::move(sec.data);
  }
  return std::optional<std::string>{};
}

ImapResult<void> uid_store_flag_step(ImapSession& s, uint32_t uid, char sign, std::string_view flag) {
  ASTEL_TRY(refuse_line_breaks(flag));
  return simple(s, "UID STORE " + std::to_string(uid) + " " + std::string(1, sign == '-' ? '-' : '+') + "FLAGS (" +
                       std::string(flag) + ")");
}

ImapResult<void> uid_expunge_step(ImapSession& s, uint32_t uid) {
  auto ex = ASTEL_TRY(s.begin());
  return delete_and_expunge(ex, uid);
}

ImapResult<void> uid_move(ImapSession& s, uint32_t uid, std::string_view target) {
  auto ex = ASTEL_TRY(s.begin());
  ASTEL_TRY(ex.capabilities());
  auto to_target = [&](const char* verb) {
    return ex.command({ImapArg::atom(verb), ImapArg::atom(std::to_string(uid)), ImapArg::string(std::string(target))});
  };
  if (s.has_capability("MOVE")) {
    ASTEL_TRY(to_target("UID MOVE"));
    return {};
  }
  // A server without MOVE answers it with NO or BAD: the same in three steps (RFC 6851 §3).
  ASTEL_TRY(to_target("UID COPY"));
  return delete_and_expunge(ex, uid);
}

ImapResult<void> append_copy_step(ImapSession& s, std::string_view mailbox, std::string_view raw) {
  return append_with(s, mailbox, "\\Seen", raw);
}

ImapResult<void> append_message_step(ImapSession& s, std::string_view mailbox, std::string_view raw) {
  return append_with(s, mailbox, "\\Draft", raw);
}

ImapResult<void> noop_check_step(ImapSession& s, std::optional<std::chrono::milliseconds> stall_limit) {
  auto ex = ASTEL_TRY(s.begin());
  if (stall_limit) ex.set_stall_limit(*stall_limit);
  ASTEL_TRY(ex.command("NOOP"));
  return {};
}

ImapResult<bool> noop_poll_step(ImapSession& s) {
  auto ex = ASTEL_TRY(s.begin());
  bool changed = false;
  ASTEL_TRY(ex.command("NOOP", [&](Response& resp) {
    changed |= std::holds_alternative<Exists>(resp) || std::holds_alternative<Recent>(resp) ||
               std::holds_alternative<Expunge>(resp);
  }));
  return changed;
}

ImapResult<std::vector<std::string>> capabilities_step(ImapSession& s) {
  auto ex = ASTEL_TRY(s.begin());
  return ex.capabilities();
}

}  // namespace astel::imap
