// Server search against a scripted server, for what Dovecot will not do: refuse the CHARSET
// form, refuse both forms, answer SEARCH with garbage, drop the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "core/reading/server_search.h"
#include "support/scripted_account.h"

namespace astel::test {
namespace {

const std::string kHeader =
    "Message-ID: <seven@example.test>\r\nSubject: =?utf-8?B?0J/RgNC40LLQtdGC?=\r\nFrom: Bob <bob@example.test>\r\n"
    "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n";

enum class Search { RefuseCharset, RefuseBoth, Garbage, Drop };

// INBOX holds UID 7; the two SEARCH forms are answered as `mode` says.
void serve(ScriptedConn& c, Search mode) {
  c.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n");
  while (auto line = c.read_command()) {
    std::istringstream in(*line);
    std::string tag, cmd, arg, third;
    in >> tag >> cmd >> arg >> third;
    if (cmd == "SELECT") {
      c.send("* 1 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [UIDNEXT 8] n\r\n" + tag + " OK [READ-WRITE] s\r\n");
    } else if (cmd == "UID" && arg == "SEARCH") {
      const bool charset = third == "CHARSET";
      if (mode == Search::Drop) return c.close();
      if (mode == Search::Garbage) {
        c.send("* SEARCH 7 x\x01y (\r\n" + tag + " OK s\r\n");
      } else if (charset || mode == Search::RefuseBoth) {
        c.send(tag + " NO [BADCHARSET (US-ASCII)] no\r\n");
      } else {
        c.send("* SEARCH 7\r\n" + tag + " OK s\r\n");
      }
    } else if (cmd == "UID" && arg == "FETCH") {
      // An unsolicited flag update of another message comes along; it is no header to store.
      c.send("* 2 FETCH (UID 9 FLAGS (\\Seen))\r\n* 1 FETCH (UID 7 FLAGS () RFC822.SIZE 99 "
             "BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM DATE)] {" +
             std::to_string(kHeader.size()) + "}\r\n" + kHeader + ")\r\n" + tag + " OK f\r\n");
    } else if (cmd == "LOGOUT") {
      c.send("* BYE\r\n" + tag + " OK\r\n");
      return;
    } else {
      c.send(tag + " OK done\r\n");
    }
  }
}

// The command lines the client sent that start with `prefix` (after the tag), CR LF dropped.
std::vector<std::string> sent(const ScriptedServer& s, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto line : s.lines()) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    line = line.substr(space + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

struct Scripted : ScriptedAccount {
  explicit Scripted(Search mode) : ScriptedAccount([mode](ScriptedConn& c) { serve(c, mode); }) {}
  PayloadResult<std::vector<MessageSummary>> run(const std::string& q) {
    return search_server(*db, *pools, q, account_id, inbox_id());
  }
};

TEST(ScriptedServerSearch, RefusedCharsetIsAskedOnceMoreWithoutIt) {
  Scripted s(Search::RefuseCharset);
  auto r = s.run("from:bob Привет has:attachment");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(sent(s.server, "UID SEARCH"),
            (std::vector<std::string>{"UID SEARCH CHARSET UTF-8 FROM \"bob\" TEXT {12}\r\nПривет",
                                      "UID SEARCH FROM \"bob\" TEXT {12}\r\nПривет"}));
  EXPECT_EQ(sent(s.server, "UID FETCH"),
            std::vector<std::string>{"UID FETCH 7 (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS "
                                     "(Message-ID Subject From To Cc Date References In-Reply-To)])"});
  EXPECT_TRUE(r->empty());  // stored, but it has no attachment
  auto again = s.run("from:bob Привет");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().uid, 7);
  EXPECT_EQ(again->front().subject, "Привет");
  EXPECT_EQ(s.server.connections(), 1);  // a good session goes back to the pool
  auto uids = s.db->with([](Connection& c) {
    auto st = c.prepare("SELECT uid FROM messages");
    std::vector<int64_t> out;
    while (st.step()) out.push_back(st.i64(0));
    return out;
  });
  EXPECT_EQ(uids.value(), std::vector<int64_t>{7});
}

TEST(ScriptedServerSearch, RefusalGarbageAndDropAreImapErrorsAndTheSessionIsNotPooled) {
  for (Search mode : {Search::RefuseBoth, Search::Garbage, Search::Drop}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Scripted s(mode);
    for (int call = 1; call <= 2; ++call) {
      auto r = s.run("hello");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (ErrorPayload{"IMAP_ERROR", "Ошибка соединения с почтовым сервером"}));
      EXPECT_EQ(s.server.connections(), call);  // the failed session was closed, not reused
      EXPECT_EQ(s.pools->permits_available(s.account_id), 2);
    }
    EXPECT_EQ(s.db->with([](Connection& c) {
                    auto st = c.prepare("SELECT COUNT(*) FROM messages");
                    st.step_row();
                    return st.i64(0);
                  }).value(),
              0);
  }
}

}  // namespace
}  // namespace astel::test
