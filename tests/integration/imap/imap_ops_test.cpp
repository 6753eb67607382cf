// Connecting, authenticating and every operation against a real Dovecot.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "core/imap/imap_ops.h"
#include "integration/imap/shared_dovecot.h"

using namespace astel::imap;
using namespace astel::test;

namespace {

// Drives each IMAP operation through a live session on the shared peer. It covers password and
// XOAUTH2 logins, refused logins and certificate errors, select, search, header and raw fetches,
// flag stores, move, expunge, append, LIST and UIDVALIDITY. Every test takes a fresh_user, so its
// mailbox starts empty, and seeds mail through the peer's inject. It checks server-side state
// through the peer's own accessors, not only through the session. message builds each seeded text
// from a subject, so a test can rebuild the expected raw text, size or Message-ID. login_as
// connects with the "pw-<name>" password that fresh_user set.
std::string message(const std::string& subject, const std::string& extra = {}) {
  return "From: Alice <alice@example.test>\r\nTo: bob@example.test, \"Carol\" <carol@example.test>\r\n"
         "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@example.test>\r\n"
         "Date: Tue, 15 Dec 2026 10:00:00 +0300\r\n" + extra + "\r\nbody of " + subject + "\r\n";
}

std::string doveadm_flags(const std::string& user, const std::string& mailbox, uint32_t uid) {
  std::string f = shared_dovecot().flags(user, mailbox, uid);
  // Eight characters covers a space plus "\Recent", so "\Flagged \Recent" becomes "\Flagged". The
  // second search removes a 7-character "\Recent" with no space before it, as when it is the only
  // flag. Each pass removes at most one occurrence.
  auto p = f.find(" \\Recent");
  if (p != std::string::npos) f.erase(p, 8);
  p = f.find("\\Recent");
  if (p != std::string::npos) f.erase(p, 7);
  return f;
}

ImapSessionPtr login_as(const std::string& user, const std::string& name) {
  auto& dv = shared_dovecot();
  auto s = connect_password(dv.tls_settings(), dv.host(), dv.port(), user, "pw-" + name);
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value. The failure is recorded and nullptr comes back, so the caller's ASSERT_TRUE(s) stops
  // the test.
  EXPECT_TRUE(s) << (s ? "" : imap_error_display(s.error()));
  return s ? *s : nullptr;
}

TEST(ImapConnect, PasswordAndXoauth2LogIn) {
  auto& dv = shared_dovecot();
  std::string user = fresh_user("login");
  // The test connects by name rather than dv.host(), so certificate verification by host name is
  // exercised too.
  auto s = connect_password(dv.tls_settings(), "localhost", dv.port(), user, "pw-login");
  ASSERT_TRUE(s) << imap_error_display(s.error());
  EXPECT_TRUE((*s)->has_capability("UIDPLUS"));
  // Lowercase "idle" is expected to match, so the capability lookup is checked to ignore case.
  EXPECT_TRUE((*s)->has_capability("idle"));
  EXPECT_TRUE(logout_step(**s));

  // The same password is offered as the XOAUTH2 token, and the peer accepts it.
  auto x = connect_xoauth2(dv.tls_settings(), dv.host(), dv.port(), user, "pw-login");
  ASSERT_TRUE(x) << imap_error_display(x.error());
  EXPECT_TRUE(noop_check_step(**x));
}

TEST(ImapConnect, RefusedLoginsCarryTheServerText) {
  auto& dv = shared_dovecot();
  std::string user = fresh_user("refused");
  auto s = connect_password(dv.tls_settings(), dv.host(), dv.port(), user, "wrong");
  ASSERT_FALSE(s);
  // The text after "IMAP: No Response: " is the server's own NO text.
  EXPECT_EQ(imap_error_display(s.error()), "IMAP: No Response: Authentication failed.");
  auto x = connect_xoauth2(dv.tls_settings(), dv.host(), dv.port(), user, "wrong-token");
  ASSERT_FALSE(x);
  EXPECT_EQ(imap_error_display(x.error()), "IMAP: No Response: Authentication failed.");
}

TEST(ImapConnect, PasswordWithQuoteAndBackslashIsSentEscaped) {
  auto& dv = shared_dovecot();
  std::string user = "escape@example.test";
  // Both a quote and a backslash must be escaped inside the quoted LOGIN argument; otherwise the
  // server would see a different password and refuse.
  dv.add_user(user, "a\"b\\c");
  auto s = connect_password(dv.tls_settings(), dv.host(), dv.port(), user, "a\"b\\c");
  ASSERT_TRUE(s) << imap_error_display(s.error());
}

TEST(ImapConnect, UnknownAuthorityFailsOnTheGreeting) {
  auto& dv = shared_dovecot();
  // The shipped roots do not hold the test CA, so verification fails. The error surfaces while
  // reading the greeting, the first read after connect.
  auto s = connect_password(astel::net::tls_settings_shipped(), dv.host(), dv.port(), "x@example.test", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(imap_error_display(s.error()),
            "IMAP: invalid peer certificate: unable to get local issuer certificate");
}

TEST(ImapConnect, CertificateForAnotherHostFails) {
  DovecotOptions o;
  // The certificate names only "mail.example", so connecting as "localhost" is a mismatch.
  o.cert_names = {"mail.example"};
  DovecotPeer other(o);
  auto s = connect_password(other.tls_settings(), "localhost", other.port(), "x@example.test", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(imap_error_display(s.error()), "IMAP: invalid peer certificate: hostname mismatch");
}

TEST(ImapConnect, ConnectFailuresAreIoOrTls) {
  // free_loopback_port gives a port with no listener, so the connect fails with the OS error text,
  // kind IO.
  auto s = connect_password(shared_dovecot().tls_settings(), "127.0.0.1", free_loopback_port(), "u", "p");
  ASSERT_FALSE(s);
  EXPECT_EQ(imap_error_display(s.error()), "IO: Connection refused (os error 111)");
  // "not a host" is no valid DNS name, so the failure is a TLS configuration error; the port is
  // never the issue.
  s = connect_password(shared_dovecot().tls_settings(), "not a host", 993, "u", "p");
  ASSERT_FALSE(s);
  EXPECT_EQ(imap_error_display(s.error()), "TLS: неверное имя сервера: invalid dns name");
}

TEST(ImapOps, SelectSearchAndHeaderFetches) {
  auto& dv = shared_dovecot();
  std::string user = fresh_user("select");
  for (const char* subj : {"one", "two", "three"}) dv.inject(user, "INBOX", message(subj));
  auto s = login_as(user, "select");
  ASSERT_TRUE(s);

  auto info = select_folder_info(*s, "INBOX");
  ASSERT_TRUE(info) << imap_error_display(info.error());
  EXPECT_EQ(info->exists, 3u);
  EXPECT_EQ(info->uidvalidity, dv.uidvalidity(user, "INBOX"));
  // Three injections took UIDs 1 to 3, so the next UID is 4.
  EXPECT_EQ(info->uidnext, 4u);

  auto all = uid_search_all(*s);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<uint32_t>{1, 2, 3}));
  // The search key goes as an atom and its value as a string argument; only message "two" matches.
  auto found = server_search_step(*s, {ImapArg::atom("SUBJECT"), ImapArg::string("two")});
  ASSERT_TRUE(found) << imap_error_display(found.error());
  EXPECT_EQ(*found, (std::vector<uint32_t>{2}));

  // Sequence numbers 2 to 3 give two records, the first being sequence 2, which is UID 2 here.
  auto by_seq = fetch_newest_headers_step(*s, 2, 3);
  ASSERT_TRUE(by_seq) << imap_error_display(by_seq.error());
  ASSERT_EQ(by_seq->size(), 2u);
  const HeaderRecord& r = (*by_seq)[0];
  EXPECT_EQ(r.uid, 2u);
  EXPECT_EQ(r.subject, "two");
  EXPECT_EQ(r.message_id, "two@example.test");
  EXPECT_EQ(r.from_name, "Alice");
  EXPECT_EQ(r.from_addr, "alice@example.test");
  // Recipient display names are dropped, and quoted "Carol" leaves only her address.
  EXPECT_EQ(r.to, "bob@example.test, carol@example.test");
  EXPECT_EQ(r.date, 1797318000);  // 07:00 UTC
  // size is the byte length of the whole injected text, header and body.
  EXPECT_EQ(r.size, message("two").size());
  // BODY.PEEK leaves \Seen off; this first session sees \Recent, a session flag that is no
  // message's own.
  EXPECT_TRUE(r.flags.empty());

  // UIDs asked as 3, 1 come back in ascending UID order.
  auto by_uid = fetch_headers_by_uids(*s, {3, 1});
  ASSERT_TRUE(by_uid);
  ASSERT_EQ(by_uid->size(), 2u);
  EXPECT_EQ((*by_uid)[0].uid, 1u);
  EXPECT_EQ((*by_uid)[1].subject, "three");
  // An empty UID list gives an empty result, not an error.
  EXPECT_TRUE(fetch_headers_by_uids(*s, {})->empty());

  // Only UIDs above the one given come back: after 1, those are 2 and 3.
  auto fresh = fetch_new_headers_step(*s, 1);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 2u);
  EXPECT_EQ((*fresh)[0].uid, 2u);
  // "4:*" on a folder whose highest UID is 3 makes the server answer with UID 3; it is dropped.
  auto none = fetch_new_headers_step(*s, 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto raw = fetch_raw_message(*s, "INBOX", 2);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->value_or(""), message("two"));
  // A UID that does not exist is a success holding nullopt, not an error.
  auto missing = fetch_raw_message(*s, "INBOX", 99);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  EXPECT_TRUE(noop_check_step(*s));
  EXPECT_TRUE(logout_step(*s));
}

// A server picks the header fields by name: a From behind a byte-order mark or white space does not
// come with HEADER.FIELDS. Every header fetch reads those messages' whole header for their sender.
TEST(ImapOps, SenderBehindAByteOrderMarkOrWhiteSpace) {
  auto& dv = shared_dovecot();
  std::string user = fresh_user("sender");
  const std::string rest = "To: bob@example.test, Carol <carol@example.test>\r\nSubject: hidden\r\n\r\nbody\r\n";
  // Each case has a raw message, the sender's expected name and address, and what the server's
  // field fetch yields for it.
  struct Case {
    std::string raw;
    std::optional<std::string> name, address;
    bool fields_give_from;  // what HEADER.FIELDS (From) answers
  } cases[] = {
      {"\xEF\xBB\xBF" "From: =?utf-8?b?0JDQvdC90LA=?= <anna@example.test>\r\n" + rest, "Анна", "anna@example.test", false},
      {" From: Ann Lee <ann@example.test>\r\n" + rest, "Ann Lee", "ann@example.test", false},
      {"From: Dan <dan@example.test>\r\n" + rest, "Dan", "dan@example.test", true},
      {rest, std::nullopt, std::nullopt, false},  // no From at all: the whole header has none either
  };
  // Injected in order, so case i gets UID i + 1.
  for (const auto& c : cases) dv.inject(user, "INBOX", c.raw);
  auto s = login_as(user, "sender");
  ASSERT_TRUE(s);
  ASSERT_TRUE(select_folder(*s, "INBOX"));

  {
    // This raw exchange asserts the server behaviour that the library's whole-header fallback is
    // built around.
    auto ex = s->begin();
    ASSERT_TRUE(ex);
    std::map<uint32_t, std::string> fields;
    ASSERT_TRUE(ex->command("UID FETCH 1:4 (BODY.PEEK[HEADER.FIELDS (From)])", [&](Response& resp) {
      // Only the first section's data of each FETCH with a UID is kept.
      if (auto* f = std::get_if<FetchData>(&resp); f && f->uid && !f->sections.empty())
        fields[*f->uid] = f->sections[0].data.value_or("");
    }));
    for (uint32_t uid = 1; uid <= 4; ++uid)
      EXPECT_EQ(fields[uid].find("From:") != std::string::npos, cases[uid - 1].fields_give_from) << uid << ": " << fields[uid];
  }

  // The same four records are expected from each of the three header-fetch paths.
  auto check = [&](const char* fetch, const ImapResult<std::vector<HeaderRecord>>& records) {
    SCOPED_TRACE(fetch);
    ASSERT_TRUE(records) << imap_error_display(records.error());
    ASSERT_EQ(records->size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      const HeaderRecord& r = (*records)[i];
      EXPECT_EQ(r.uid, i + 1);
      EXPECT_EQ(r.from_name, cases[i].name) << i;
      EXPECT_EQ(r.from_addr, cases[i].address) << i;
      EXPECT_EQ(r.to, "bob@example.test, carol@example.test") << i;
      EXPECT_EQ(r.subject, "hidden") << i;
      // The size counts the byte-order mark or the leading space too.
      EXPECT_EQ(r.size, cases[i].raw.size()) << i;
    }
  };
  check("by sequence", fetch_newest_headers_step(*s, 1, 4));
  // UIDs are given in reverse, yet the records must still come back ascending.
  check("by UID", fetch_headers_by_uids(*s, {4, 3, 2, 1}));
  // Zero as the last seen UID makes every message new.
  check("new", fetch_new_headers_step(*s, 0));
  EXPECT_TRUE(noop_check_step(*s));
}

TEST(ImapOps, FlagsStoreMoveAndExpunge) {
  auto& dv = shared_dovecot();
  std::string user = fresh_user("flags");
  for (const char* subj : {"a", "b", "c", "d"}) dv.inject(user, "INBOX", message(subj));
  auto s = login_as(user, "flags");
  ASSERT_TRUE(s);
  ASSERT_TRUE(select_folder(*s, "INBOX"));

  ASSERT_TRUE(uid_store_flag_step(*s, 1, '+', "\\Flagged"));
  // The \Seen stores on UID 2 add then remove the flag, so UID 2 ends with no flags.
  ASSERT_TRUE(uid_store_flag_step(*s, 2, '+', "\\Seen"));
  ASSERT_TRUE(uid_store_flag_step(*s, 2, '-', "\\Seen"));
  // The peer sets the keyword directly, outside this session.
  dv.set_flags(user, "INBOX", 3, "add", "$Work");
  // Results are looked up by UID: [1] is UID 1, [2] UID 2 and [3] UID 3.
  auto flags = fetch_flags_step(*s, 1, 4);
  ASSERT_TRUE(flags) << imap_error_display(flags.error());
  // Without the \Recent this first session sees.
  EXPECT_EQ((*flags)[1], std::vector<std::string>{"flagged"});
  EXPECT_TRUE((*flags)[2].empty());
  // A keyword comes back lowercased, inside a "custom(...)" text.
  EXPECT_EQ((*flags)[3], std::vector<std::string>{"custom(\"$work\")"});
  // The peer's own view confirms the store reached the server, not only the session's answer.
  EXPECT_EQ(doveadm_flags(user, "INBOX", 1), "\\Flagged");

  // UID 4 leaves INBOX for Archive, which now holds one message.
  ASSERT_TRUE(uid_move(*s, 4, "Archive"));
  EXPECT_EQ(dv.uids(user, "Archive").size(), 1u);

  // Another message already marked \Deleted must survive the expunge of UID 2.
  dv.set_flags(user, "INBOX", 3, "add", "\\Deleted");
  ASSERT_TRUE(uid_expunge_step(*s, 2));
  // UID 4 was moved away and UID 2 expunged, leaving UIDs 1 and 3.
  EXPECT_EQ(dv.uids(user, "INBOX"), (std::vector<uint32_t>{1, 3}));

  // A malformed flag draws a BAD answer. That is a command failure, so the session stays usable,
  // as the following NOOP shows.
  auto err = uid_store_flag_step(*s, 1, '+', "\\Bogus(");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is_bad());
  EXPECT_FALSE(s->is_broken());
  EXPECT_TRUE(noop_check_step(*s));
}

TEST(ImapOps, AppendWithSeenAndDraft) {
  auto& dv = shared_dovecot();
  std::string user = fresh_user("append");
  auto s = login_as(user, "append");
  ASSERT_TRUE(s);
  // append_copy_step stores the message with \Seen, and append_message_step stores it with \Draft,
  // as the flag checks below show.
  ASSERT_TRUE(append_copy_step(*s, "Sent", message("sent")));
  ASSERT_TRUE(append_message_step(*s, "Drafts", message("draft")));
  ASSERT_EQ(dv.uids(user, "Sent").size(), 1u);
  EXPECT_EQ(doveadm_flags(user, "Sent", 1), "\\Seen");
  EXPECT_EQ(doveadm_flags(user, "Drafts", 1), "\\Draft");
  auto raw = fetch_raw_message(*s, "Sent", 1);
  ASSERT_TRUE(raw);
  // The appended text reads back byte for byte.
  EXPECT_EQ(raw->value_or(""), message("sent"));

  auto refused = append_copy_step(*s, "NoSuchFolder", message("x"));
  ASSERT_FALSE(refused);
  // The server's NO text for a missing folder is shown after the "IMAP: " prefix.
  EXPECT_EQ(imap_error_display(refused.error()), "IMAP: Could not append mail to mailbox");
  EXPECT_TRUE(noop_check_step(*s));
}

TEST(ImapOps, ListNamesAndAwkwardMailboxes) {
  auto& dv = shared_dovecot();
  std::string user = fresh_user("list");
  // The quote and backslash must survive quoting both in the LIST answer and in SELECT.
  dv.create_mailbox(user, "we\"ird\\name");
  dv.create_mailbox(user, "Проекты");
  dv.inject(user, "we\"ird\\name", message("q"));
  auto s = login_as(user, "list");
  ASSERT_TRUE(s);
  auto list = list_folders_step(*s);
  ASSERT_TRUE(list) << imap_error_display(list.error());
  std::vector<std::string> names;
  bool sent_has_attr = false;
  for (const auto& e : *list) {
    names.push_back(e.name);
    if (e.name == "Sent")
      sent_has_attr = std::find(e.attributes.begin(), e.attributes.end(), "\\Sent") != e.attributes.end();
  }
  EXPECT_TRUE(sent_has_attr);
  EXPECT_NE(std::find(names.begin(), names.end(), "we\"ird\\name"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "&BB8EQAQ+BDUEOgRCBEs-"), names.end());  // modified UTF-7, as sent
  auto info = select_folder_info(*s, "we\"ird\\name");
  ASSERT_TRUE(info) << imap_error_display(info.error());
  EXPECT_EQ(info->exists, 1u);

  auto missing = select_folder(*s, "Nope");
  ASSERT_FALSE(missing);
  // A missing folder is a NO answer, which is_no reports.
  EXPECT_TRUE(missing.error().is_no());
  auto bad = select_folder(*s, "a\nb");
  ASSERT_FALSE(bad);
  // A newline in the name fails with the character shown escaped in the error text.
  EXPECT_EQ(imap_error_display(bad.error()), "IMAP: Invalid character in input: '\\n'");
}

TEST(ImapOps, UidValidityChangeIsSeen) {
  auto& dv = shared_dovecot();
  std::string user = fresh_user("uidv");
  dv.inject(user, "INBOX", message("v"));
  // The peer sets UIDVALIDITY before login, so the first SELECT must report 777.
  dv.set_uidvalidity(user, "INBOX", 777);
  auto s = login_as(user, "uidv");
  ASSERT_TRUE(s);
  auto info = select_folder_info(*s, "INBOX");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uidvalidity, 777u);
}

}  // namespace
