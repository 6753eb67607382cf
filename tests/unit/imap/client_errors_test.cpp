// The client's error texts and session rules, against a scripted TLS server that misbehaves on
// purpose.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/imap/imap_ops.h"
#include "peers/scripted_server.h"
#include "util/base64.h"

using namespace astel::imap;
using namespace astel::test;

namespace {

// A function-local static builds the CA once, on first use, so every scripted server and the
// client settings in this file share it.
TestCa& ca() {
  static TestCa c;
  return c;
}
// One certificate issued by that CA serves every ScriptedServer in the file.
const ServerCert& cert() {
  static ServerCert s = ca().issue();
  return s;
}
// Client TLS settings built from the shared CA's PEM, so the handshake with cert() verifies.
astel::net::TlsSettings settings() { return astel::net::tls_settings_from_pem(ca().ca_pem()); }

// Greets, accepts a1 LOGIN, then runs `rest` (the next tag is a2).
ScriptedServer::Script logged_in(std::function<void(ScriptedConn&)> rest, std::string caps = "IMAP4rev1 UIDPLUS") {
  // rest and caps are captured by value because the script runs after logged_in has returned. The
  // CAPABILITY code in the tagged OK tells the client the capabilities without a separate
  // CAPABILITY command.
  return [rest, caps](ScriptedConn& c) {
    c.send("* OK ready\r\n");
    if (!c.read_line()) return;
    c.send("a1 OK [CAPABILITY " + caps + "] in\r\n");
    rest(c);
  };
}

// Only the password varies between tests. User, host and TLS settings are fixed, and the port
// comes from the scripted server.
ImapResult<ImapSessionPtr> connect(const ScriptedServer& srv, const std::string& password = "p") {
  return connect_password(settings(), "127.0.0.1", srv.port(), "u@x.test", password);
}

std::string text_of(const ImapClientError& e) { return imap_error_display(e); }

// Quoting wraps the value in double quotes and backslash-escapes '"' and '\'. CR and LF are
// refused with an error naming the escaped character.
TEST(ImapClientErrors, QuotingAndLineBreakRefusal) {
  EXPECT_EQ(*quote_imap_string("plain"), "\"plain\"");
  EXPECT_EQ(*quote_imap_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(*quote_imap_string(""), "\"\"");
  EXPECT_EQ(text_of(quote_imap_string("a\nb").error()), "IMAP: Invalid character in input: '\\n'");
  EXPECT_EQ(text_of(quote_imap_string("a\rb").error()), "IMAP: Invalid character in input: '\\r'");

  // This server answers every line it reads with "a1 OK in", so any login that reaches it
  // succeeds.
  ScriptedServer srv(cert(), [](ScriptedConn& c) {
    c.send("* OK ready\r\n");
    while (auto l = c.read_line()) c.send("a1 OK in\r\n");
  });
  // The line feed is caught while the command is built, before any bytes are written.
  auto refused = connect(srv, "line\nfeed");
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "IMAP: Invalid character in input: '\\n'");
  auto ok = connect(srv, "a\"b\\c");
  ASSERT_TRUE(ok);
  // lines() holds what the server read across both connections. A single LOGIN line proves the
  // refused attempt sent nothing, and its text shows the escaped quote and backslash.
  auto lines = srv.lines();
  ASSERT_EQ(lines.size(), 1u);  // the refused login sent nothing
  EXPECT_EQ(lines[0], "a1 LOGIN \"u@x.test\" \"a\\\"b\\\\c\"\r\n");
}

// A BYE greeting does not stop the client: it still sends LOGIN, and the reported error comes from
// the tagged NO.
TEST(ImapClientErrors, ByeGreetingGoesOnToLogin) {
  ScriptedServer srv(cert(), [](ScriptedConn& c) {
    c.send("* BYE too busy\r\n");
    if (c.read_line()) c.send("a1 NO not now\r\n");
  });
  auto s = connect(srv);
  ASSERT_FALSE(s);
  EXPECT_EQ(text_of(s.error()), "IMAP: No Response: not now");
}

// The server sends an untagged CAPABILITY and then a bare "+" with no text, and the client must
// still send its initial response. The IDLE capability the test checks comes only from the tagged
// OK's response code.
TEST(ImapClientErrors, Xoauth2AnswersABarePlus) {
  std::string got;
  ScriptedServer srv(cert(), [&](ScriptedConn& c) {
    c.send("* OK ready\r\n");
    if (c.read_line() != "a1 AUTHENTICATE XOAUTH2\r\n") return;
    c.send("* CAPABILITY IMAP4rev1\r\n+\r\n");
    got = c.read_line().value_or("");
    c.send("a1 OK [CAPABILITY IMAP4rev1 IDLE] welcome\r\n");
  });
  auto s = connect_xoauth2(settings(), "127.0.0.1", srv.port(), "u@x.test", "tok");
  ASSERT_TRUE(s) << text_of(s.error());
  EXPECT_TRUE((*s)->has_capability("IDLE"));
  // The last two bytes of the captured line are CR LF and are cut off before base64 decoding. What
  // remains decodes to the SASL XOAUTH2 form with \x01 separators.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(astel::base64_decode(got.substr(0, got.size() - 2)).value_or(""),
            std::string("user=u@x.test\x01" "auth=Bearer tok\x01\x01"));

  // A challenge that is not valid base64 ends authentication with a parse error instead of an
  // answer.
  ScriptedServer bad(cert(), [](ScriptedConn& c) {
    c.send("* OK ready\r\n");
    c.read_line();
    c.send("+ not*base64\r\n");
    c.read_line();
  });
  auto b = connect_xoauth2(settings(), "127.0.0.1", bad.port(), "u@x.test", "tok");
  ASSERT_FALSE(b);
  EXPECT_EQ(text_of(b.error()), "IMAP: Unable to parse authentication response");
}

// In each case the server reads a2, sends the answer and closes. broken tells whether the client
// marks the session unusable. A well-framed completion (parse error, BAD, NO) leaves it usable. A
// lost connection, an oversized literal, or a reply for the wrong tag or out of turn breaks it.
TEST(ImapClientErrors, BrokenAnswersBecomeErrorsAndBreakTheSession) {
  struct Case {
    const char* name;
    std::string answer;  // sent after reading a2; the connection closes afterwards
    std::string text;
    bool broken;
  } cases[] = {
      {"dropped mid-literal", "* 1 FETCH (BODY[] {100}\r\nabc", "IMAP: Connection Lost", true},
      {"dropped before the completion", "* 3 EXISTS\r\n", "IMAP: Connection Lost", true},
      {"unparsable line, then the completion", "* 1 FETCH (((\r\na2 OK done\r\n",
       "IMAP: Unable to parse status response", false},
      {"unparsable completion", "a2 OK [CODE without end\r\n", "IMAP: Unable to parse status response", false},
      {"huge literal", "* 1 FETCH (BODY[] {99999999999}\r\n", "IMAP: Unable to parse status response", true},
      {"continuation out of place", "+ go on\r\n", "IMAP: Encountered unexpected parse response", true},
      {"another tag", "a9 OK what\r\n", "IMAP: Encountered unexpected parse response", true},
      {"tagged BAD", "a2 BAD nope\r\n", "IMAP: Bad Response: nope", false},
      {"tagged NO", "a2 NO [TRYCREATE] no such\r\n", "IMAP: No Response: no such", false},
  };
  // Each case uses a fresh server because its script closes the connection.
  for (const auto& c : cases) {
    ScriptedServer srv(cert(), logged_in([&](ScriptedConn& conn) {
      if (!conn.read_line()) return;
      conn.send(c.answer);
      conn.close();
    }));
    auto s = connect(srv);
    ASSERT_TRUE(s) << c.name;
    // noop_check_step is the first command after LOGIN, so it carries tag a2.
    auto r = noop_check_step(**s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text_of(r.error()), c.text) << c.name;
    EXPECT_EQ((*s)->is_broken(), c.broken) << c.name;
    // After a break, later commands fail at once with an IO error that names the earlier exchange.
    // logout_step reports success because it does not run on a broken session.
    if (c.broken) {
      EXPECT_EQ(text_of(noop_check_step(**s).error()), "IO: the connection failed in an earlier exchange");
      EXPECT_TRUE(logout_step(**s)) << c.name;  // skipped on a broken session
    }
  }
}

// The server sends "* OK " and then 17 MiB with no line end. The client limits line length and
// reports a parse error instead of buffering without end, so the limit is below 17 MiB.
TEST(ImapClientErrors, LineWithoutEndIsBounded) {
  ScriptedServer srv(cert(), logged_in([](ScriptedConn& c) {
    if (!c.read_line()) return;
    std::string chunk(1 << 20, 'x');
    c.send("* OK ");
    for (int i = 0; i < 17; ++i) c.send(chunk);
  }));
  auto s = connect(srv);
  ASSERT_TRUE(s);
  auto r = noop_check_step(**s);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "IMAP: Unable to parse status response");
}

// The search first goes out with CHARSET UTF-8. A BAD carrying BADCHARSET makes the client retry
// once without it under tag a3. The UIDs arrive as "6 5" and come back sorted as {5, 6}.
TEST(ImapClientErrors, SearchFallsBackWithoutCharset) {
  ScriptedServer srv(cert(), logged_in([](ScriptedConn& c) {
    if (!c.read_line()) return;
    c.send("a2 BAD [BADCHARSET (US-ASCII)] unsupported charset\r\n");
    if (!c.read_line()) return;
    c.send("* SEARCH 6 5\r\na3 OK done\r\n");
    c.read_line();
  }));
  auto s = connect(srv);
  ASSERT_TRUE(s);
  auto r = server_search_step(**s, {ImapArg::atom("TEXT"), ImapArg::string("hello")});
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_EQ(*r, (std::vector<uint32_t>{5, 6}));
  auto lines = srv.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "a2 UID SEARCH CHARSET UTF-8 TEXT \"hello\"\r\n");
  EXPECT_EQ(lines[2], "a3 UID SEARCH TEXT \"hello\"\r\n");
}

// Non-ASCII strings are sent as literals. Each test word is six two-byte Cyrillic letters, so n is
// "12". ASCII arguments such as "bob" stay quoted strings in the same command.
TEST(ImapClientErrors, EightBitStringsGoAsLiterals) {
  const std::string word = "привет";  // 12 bytes
  const std::string box = "Отчёты";   // 12 bytes
  const std::string n = std::to_string(word.size());
  struct Case {
    const char* caps;
    std::vector<std::string> sent;  // after LOGIN, each command whole
  } cases[] = {
      {"IMAP4rev1 LITERAL+",
       {"a2 UID SEARCH CHARSET UTF-8 TEXT {" + n + "+}\r\n" + word + " FROM \"bob\"\r\n",
        "a3 SELECT {" + n + "+}\r\n" + box + "\r\n"}},
      // Without LITERAL+, each literal waits for the server's "+".
      {"IMAP4rev1",
       {"a2 UID SEARCH CHARSET UTF-8 TEXT {" + n + "}\r\n" + word + " FROM \"bob\"\r\n",
        "a3 SELECT {" + n + "}\r\n" + box + "\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    // plus chooses whether the scripted server sends "+ go on" after each literal announcement:
    // LITERAL+ literals are non-synchronising, shown by the "{12+}" form.
    const bool plus = std::string_view(c.caps).find("LITERAL+") != std::string_view::npos;
    ScriptedServer srv(cert(), logged_in(
                                   [&](ScriptedConn& conn) {
                                     // With LITERAL+ no "+" is due: a client that waited for one
                                     // would time out.
                                     for (int tag = 2; conn.read_command(plus ? "" : "+ go on\r\n"); ++tag)
                                       conn.send("a" + std::to_string(tag) + " OK\r\n");
                                   },
                                   c.caps));
    auto s = connect(srv);
    ASSERT_TRUE(s);
    auto found = server_search_step(**s, {ImapArg::atom("TEXT"), ImapArg::string(word), ImapArg::atom("FROM"),
                                          ImapArg::string("bob")});
    ASSERT_TRUE(found) << text_of(found.error());
    ASSERT_TRUE(select_folder(**s, box));
    // The session is released before the server's record is read and compared.
    s->reset();
    auto lines = srv.lines();
    // The LOGIN line is dropped so only the commands under test are compared.
    lines.erase(lines.begin());  // LOGIN
    EXPECT_EQ(lines, c.sent);
  }

  // A server that refuses the literal ends the command; the search tries once more without CHARSET.
  ScriptedServer refusing(cert(), logged_in([](ScriptedConn& c) {
    // This server answers every line with a tagged BAD, including the literal announcement. The
    // client must then abandon the command without sending the literal bytes.
    for (int tag = 2; c.read_line(); ++tag) c.send("a" + std::to_string(tag) + " BAD [BADCHARSET] no\r\n");
  }));
  auto s = connect(refusing);
  ASSERT_TRUE(s);
  auto r = server_search_step(**s, {ImapArg::atom("TEXT"), ImapArg::string(word)});
  // Both the CHARSET attempt and the retry get BAD. The second error is returned and the session
  // stays usable, since each BAD completed its command.
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "IMAP: Bad Response: no");
  EXPECT_FALSE((*s)->is_broken());
  EXPECT_EQ(refusing.lines().size(), 3u);  // LOGIN and the two announcements, no literal data
}

// The message is always flagged \Deleted first. With UIDPLUS, "UID EXPUNGE 7" removes only that
// UID. Without it, a plain EXPUNGE removes every \Deleted message in the folder.
TEST(ImapClientErrors, ExpungeFormFollowsUidplus) {
  for (bool uidplus : {true, false}) {
    ScriptedServer srv(cert(), logged_in(
                                   [](ScriptedConn& c) {
                                     for (int tag = 2; auto l = c.read_line(); ++tag)
                                       c.send("a" + std::to_string(tag) + " OK done\r\n");
                                   },
                                   uidplus ? "IMAP4rev1 UIDPLUS" : "IMAP4rev1"));
    auto s = connect(srv);
    ASSERT_TRUE(s);
    ASSERT_TRUE(uid_expunge_step(**s, 7));
    s->reset();
    auto lines = srv.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "a2 UID STORE 7 +FLAGS (\\Deleted)\r\n");
    EXPECT_EQ(lines[2], uidplus ? "a3 UID EXPUNGE 7\r\n" : "a3 EXPUNGE\r\n");
  }
}

// Without MOVE, a move becomes COPY, STORE \Deleted, then expunge in the form UIDPLUS allows. If
// COPY gets NO, the sequence stops there, so the original is never flagged or expunged, and the
// error is reported as a NO.
TEST(ImapClientErrors, MoveWithoutMoveCapabilityIsCopyDeleteExpunge) {
  struct Case {
    const char* caps;
    bool copy_refused;
    std::vector<std::string> sent;  // after LOGIN
  } cases[] = {
      {"IMAP4rev1 MOVE UIDPLUS", false, {"a2 UID MOVE 7 \"Trash\"\r\n"}},
      {"IMAP4rev1 UIDPLUS", false,
       {"a2 UID COPY 7 \"Trash\"\r\n", "a3 UID STORE 7 +FLAGS (\\Deleted)\r\n", "a4 UID EXPUNGE 7\r\n"}},
      {"IMAP4rev1", false,
       {"a2 UID COPY 7 \"Trash\"\r\n", "a3 UID STORE 7 +FLAGS (\\Deleted)\r\n", "a4 EXPUNGE\r\n"}},
      {"IMAP4rev1 UIDPLUS", true, {"a2 UID COPY 7 \"Trash\"\r\n"}},  // nothing is deleted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.caps) + (c.copy_refused ? ", COPY refused" : ""));
    ScriptedServer srv(cert(), logged_in(
                                   [&](ScriptedConn& conn) {
                                     for (int tag = 2; auto l = conn.read_line(); ++tag) {
                                       // Only the COPY command is refused. Every other line gets
                                       // OK under the next tag.
                                       const bool refuse = c.copy_refused && l->find(" COPY ") != std::string::npos;
                                       conn.send("a" + std::to_string(tag) + (refuse ? " NO [TRYCREATE] no\r\n" : " OK\r\n"));
                                     }
                                   },
                                   c.caps));
    auto s = connect(srv);
    ASSERT_TRUE(s);
    auto moved = uid_move(**s, 7, "Trash");
    EXPECT_EQ(bool(moved), !c.copy_refused);
    if (!moved) {
      EXPECT_TRUE(moved.error().is_no());
    }
    s->reset();
    auto lines = srv.lines();
    lines.erase(lines.begin());  // LOGIN
    EXPECT_EQ(lines, c.sent);
  }
}

// Several steps run on one session and each is checked in turn. The untagged "* 9 FETCH" has no
// UID and is not counted as a message. UID 1's header fields carry no sender, so a second fetch
// asks for the whole header of UID 1 alone. That header is 28 bytes: a 3-byte BOM, an 11-byte From
// line, a 12-byte Subject line and 2 bytes for the blank line.
TEST(ImapClientErrors, FetchShapes) {
  ScriptedServer srv(cert(), logged_in([](ScriptedConn& c) {
    if (!c.read_line()) return;  // UID FETCH 3,1 headers
    c.send("* 3 FETCH (UID 3 FLAGS (\\Seen))\r\n* 9 FETCH (FLAGS (\\Deleted))\r\n"
           "* 1 FETCH (UID 1 FLAGS () BODY[HEADER.FIELDS (SUBJECT)] {14}\r\nSubject: x\r\n\r\n)\r\na2 OK\r\n");
    if (!c.read_line()) return;  // UID FETCH 1 whole header: its fields had no sender
    c.send("* 3 FETCH (UID 3 FLAGS (\\Seen))\r\n"
           "* 1 FETCH (UID 1 FLAGS () BODY[HEADER] {28}\r\n\xEF\xBB\xBF" "From: a@b\r\nSubject: x\r\n\r\n)\r\na3 OK\r\n");
    if (!c.read_line()) return;  // SELECT
    c.send("* 1 EXISTS\r\na4 OK\r\n");
    if (!c.read_line()) return;  // UID FETCH 5 BODY.PEEK[]
    c.send("* 1 FETCH (UID 5 FLAGS ())\r\na5 OK\r\n");
    if (!c.read_line()) return;  // APPEND
    c.send("a6 NO [TRYCREATE] no mailbox\r\n");
    if (!c.read_line()) return;  // LIST
    c.send("* LIST () \"/\" \"bad\xff\"\r\na7 OK\r\n");
    c.read_line();
  }));
  auto s = connect(srv);
  ASSERT_TRUE(s);
  auto h = fetch_headers_by_uids(**s, {3, 1});
  ASSERT_TRUE(h) << text_of(h.error());
  // Results come back UID 1 first, then UID 3, the order the server answered. UID 3's flags are
  // mapped to the lower-case name "seen".
  ASSERT_EQ(h->size(), 2u);  // the unsolicited update without UID is no message
  EXPECT_EQ((*h)[0].uid, 1u);
  EXPECT_EQ((*h)[0].subject, "x");
  EXPECT_EQ((*h)[0].from_addr, "a@b");  // from the whole header; UID 3 came without one and is not asked
  EXPECT_EQ((*h)[1].flags, std::vector<std::string>{"seen"});
  // fetch_raw_message selects the folder and then fetches with BODY.PEEK[]. An answer without a
  // body is a success holding no value, not an error.
  auto raw = fetch_raw_message(**s, "INBOX", 5);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->has_value());
  // The APPEND announces a 1-byte literal with \Seen. The NO arrives instead of "+", so the data
  // byte is never sent, and the NO is reported with an append-specific message.
  auto app = append_copy_step(**s, "Sent", "x");
  ASSERT_FALSE(app);
  EXPECT_EQ(text_of(app.error()), "IMAP: Could not append mail to mailbox");
  // A folder name that is not valid UTF-8 fails the LIST only. The response was fully read, so the
  // session is not broken.
  auto list = list_folders_step(**s);
  ASSERT_FALSE(list);
  EXPECT_EQ(text_of(list.error()), "IMAP: Unable to parse data as UTF-8 text");
  EXPECT_FALSE((*s)->is_broken());
  auto lines = srv.lines();
  EXPECT_EQ(lines[1], "a2 UID FETCH 3,1 " + std::string(kHeaderItems) + "\r\n");
  EXPECT_EQ(lines[2], "a3 UID FETCH 1 " + std::string(kWholeHeaderItems) + "\r\n");
  EXPECT_EQ(lines[3], "a4 SELECT \"INBOX\"\r\n");
  EXPECT_EQ(lines[4], "a5 UID FETCH 5 BODY.PEEK[]\r\n");  // opening leaves \Seen as it is
  EXPECT_EQ(lines[5], "a6 APPEND \"Sent\" (\\Seen) {1}\r\n");
  EXPECT_EQ(lines[6], "a7 LIST \"\" *\r\n");
}

// The server sends EXISTS 300 ms after "+". A wait deadline of 100 ms runs out first, and that
// read fails with a quiet error that leaves the session intact.
TEST(ImapClientErrors, IdleWaitThatRunsOutKeepsTheSession) {
  ScriptedServer srv(cert(), logged_in([](ScriptedConn& c) {
    if (c.read_line() != "a2 IDLE\r\n") return;
    c.send("+ idling\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.send("* 4 EXISTS\r\n");
    if (c.read_line() != "DONE\r\n") return;
    c.send("a2 OK idle done\r\n");
    c.read_line();
  }));
  auto s = connect(srv);
  ASSERT_TRUE(s);
  auto ex = (*s)->begin();
  ASSERT_TRUE(ex);
  auto tag = ex->send("IDLE");
  ASSERT_TRUE(tag);
  auto plus = ex->read();
  ASSERT_TRUE(plus && std::holds_alternative<Continuation>(*plus));
  ex->stream().set_wait({std::chrono::steady_clock::now() + std::chrono::milliseconds(100), {}});
  auto quiet = ex->read();
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().quiet);
  EXPECT_FALSE((*s)->is_broken());
  // With the wait cleared, the next read blocks until the EXISTS arrives. DONE then goes out raw,
  // and finish waits for the IDLE's own tag.
  ex->stream().set_wait({});
  auto exists = ex->read();
  ASSERT_TRUE(exists);
  EXPECT_EQ(std::get<Exists>(*exists).count, 4u);
  ASSERT_TRUE(ex->send_raw("DONE\r\n"));
  EXPECT_TRUE(ex->finish(*tag));
}

// Loose forms must parse: spaces inside and after parentheses, double spaces, and a keyword
// containing ']'. That keyword becomes the lower-cased custom("$label]1"), and RFC822.SIZE fills
// size.
TEST(ImapClientErrors, LooseFormsOfRealServersParseAndAnOddAnswerFailsOnlyItsCommand) {
  ScriptedServer srv(cert(), logged_in([](ScriptedConn& c) {
    if (!c.read_line()) return;  // UID FETCH 1,2 headers
    c.send("* 1 FETCH (UID 1 FLAGS (\\Seen ))\r\n"
           "* 2 FETCH ( UID 2  FLAGS ( $Label]1  \\Flagged ) RFC822.SIZE 10 )\r\n"
           "a2 OK done\r\n");
    if (!c.read_line()) return;  // UID FETCH 3 headers: one item no parser reads
    c.send("* 3 FETCH (UID 3 FLAGS (\\Seen) BODY[HEADER.FIELDS (SUBJECT)] {3}\r\nabc BAD-ITEM(\r\n"
           "a3 OK done\r\n");
    if (!c.read_line()) return;  // NOOP on the same session
    c.send("a4 OK still here\r\n");
    c.read_line();
  }));
  auto s = connect(srv);
  ASSERT_TRUE(s);
  auto h = fetch_headers_by_uids(**s, {1, 2});
  ASSERT_TRUE(h) << text_of(h.error());
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].flags, std::vector<std::string>{"seen"});
  EXPECT_EQ((*h)[1].flags, (std::vector<std::string>{"custom(\"$label]1\")", "flagged"}));
  EXPECT_EQ((*h)[1].size, 10u);

  // Text after the literal that no parser reads fails only this command. The tagged completion a3
  // is still consumed, so it is not a connection failure and the following NOOP succeeds.
  auto odd = fetch_headers_by_uids(**s, {3});
  ASSERT_FALSE(odd);
  EXPECT_EQ(text_of(odd.error()), "IMAP: Unable to parse status response");
  EXPECT_FALSE(is_connection_failure(odd.error()));
  EXPECT_FALSE((*s)->is_broken());
  EXPECT_TRUE(noop_check_step(**s));
}

// Responses may split one message over several FETCH lines. The body is taken from whichever line
// of UID 5 carries BODY[], even though BODY.PEEK[] was asked. The FETCH for UID 9 is not used.
TEST(ImapClientErrors, BodyIsFoundInAnyItemOfTheMessage) {
  ScriptedServer srv(cert(), logged_in([](ScriptedConn& c) {
    if (!c.read_line()) return;  // SELECT
    c.send("* 2 EXISTS\r\na2 OK\r\n");
    if (!c.read_line()) return;  // UID FETCH 5 BODY.PEEK[]; the answer says BODY[]
    c.send("* 1 FETCH (UID 9 BODY[] {3}\r\nnot)\r\n"
           "* 2 FETCH (UID 5 FLAGS (\\Seen))\r\n"
           "* 2 FETCH (UID 5 BODY[] {5}\r\nhello)\r\n"
           "a3 OK\r\n");
    c.read_line();
  }));
  auto s = connect(srv);
  ASSERT_TRUE(s);
  auto raw = fetch_raw_message(**s, "INBOX", 5);
  ASSERT_TRUE(raw) << astel::app_error_display(raw.error());
  EXPECT_EQ(*raw, std::optional<std::string>("hello"));
}

// 4294967295 is the largest 32-bit UID, so nothing can follow it and no command is sent. One below
// it, the fetch asks from 4294967295 to the end.
TEST(ImapClientErrors, NewHeadersStopAtTheEndOfTheUidRange) {
  ScriptedServer srv(cert(), logged_in([](ScriptedConn& c) {
    for (int tag = 2; auto l = c.read_line(); ++tag) c.send("a" + std::to_string(tag) + " OK done\r\n");
  }));
  auto s = connect(srv);
  ASSERT_TRUE(s);
  auto none = fetch_new_headers_step(**s, 4294967295u);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(fetch_new_headers_step(**s, 4294967294u));
  s->reset();
  auto lines = srv.lines();
  ASSERT_EQ(lines.size(), 2u);  // LOGIN and the one fetch below the end
  EXPECT_EQ(lines[1], "a2 UID FETCH 4294967295:* " + std::string(kHeaderItems) + "\r\n");
}

// The greeting lists capabilities without UIDPLUS, and the login OK reports none. Before
// expunging, the client asks CAPABILITY, learns UIDPLUS, and so uses "UID EXPUNGE 7" under tag a4.
TEST(ImapClientErrors, CapabilitiesAreAskedAfterALoginThatReportsNone) {
  ScriptedServer srv(cert(), [](ScriptedConn& c) {
    c.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN LOGINDISABLED] ready\r\n");
    if (!c.read_line()) return;
    c.send("a1 OK logged in\r\n");
    if (c.read_line() != "a2 UID STORE 7 +FLAGS (\\Deleted)\r\n") return;
    c.send("a2 OK\r\n");
    if (c.read_line() != "a3 CAPABILITY\r\n") return;
    c.send("* CAPABILITY IMAP4rev1 UIDPLUS IDLE\r\na3 OK\r\n");
    if (!c.read_line()) return;
    c.send("a4 OK\r\n");
    c.read_line();
  });
  auto s = connect(srv);
  ASSERT_TRUE(s);
  ASSERT_TRUE(uid_expunge_step(**s, 7));
  s->reset();
  auto lines = srv.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "a4 UID EXPUNGE 7\r\n");
}

// The first, empty "+" gets the token (got[0] is not a bare line end). The second challenge
// carries a base64 JSON error and gets an empty line, so the token is sent once. The tagged NO's
// text then becomes the error.
TEST(ImapClientErrors, Xoauth2ErrorChallengeGetsAnEmptyAnswer) {
  std::vector<std::string> got;
  ScriptedServer srv(cert(), [&](ScriptedConn& c) {
    c.send("* OK ready\r\n");
    if (c.read_line() != "a1 AUTHENTICATE XOAUTH2\r\n") return;
    c.send("+ \r\n");
    got.push_back(c.read_line().value_or(""));
    c.send("+ " + astel::base64_encode(R"({"status":"401","schemes":"Bearer","scope":"mail"})") + "\r\n");
    got.push_back(c.read_line().value_or(""));
    c.send("a1 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n");
    c.read_line();
  });
  auto s = connect_xoauth2(settings(), "127.0.0.1", srv.port(), "u@x.test", "tok");
  ASSERT_FALSE(s);
  EXPECT_EQ(text_of(s.error()), "IMAP: No Response: Invalid credentials (Failure)");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0], "\r\n");
  EXPECT_EQ(got[1], "\r\n");  // the token went once
}

// The user is 15 bytes and the password 14, counting two bytes per Cyrillic letter. Both go as
// synchronising literals: the client announces each size, waits for "+", sends the raw bytes, and
// ends the command with CR LF after the last literal.
TEST(ImapClientErrors, LoginSendsEightBitTextAsALiteral) {
  const std::string password = "пароль\"1";
  const std::string user = "юзер@x.test";
  std::vector<std::string> got;
  ScriptedServer srv(cert(), [&](ScriptedConn& c) {
    c.send("* OK ready\r\n");
    got.push_back(c.read_line().value_or(""));
    c.send("+ go on\r\n");
    got.push_back(c.read_bytes(user.size()).value_or(""));
    got.push_back(c.read_line().value_or(""));
    c.send("+ go on\r\n");
    got.push_back(c.read_bytes(password.size()).value_or(""));
    got.push_back(c.read_line().value_or(""));
    c.send("a1 OK in\r\n");
    c.read_line();
  });
  auto s = connect_password(settings(), "127.0.0.1", srv.port(), user, password);
  ASSERT_TRUE(s) << text_of(s.error());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "a1 LOGIN {" + std::to_string(user.size()) + "}\r\n");
  EXPECT_EQ(got[1], user);
  EXPECT_EQ(got[2], " {" + std::to_string(password.size()) + "}\r\n");
  EXPECT_EQ(got[3], password);  // bytes as they are: no escapes inside a literal
  EXPECT_EQ(got[4], "\r\n");

  // A server that refuses the literal ends the command: its NO is the answer.
  ScriptedServer refusing(cert(), [](ScriptedConn& c) {
    c.send("* OK ready\r\n");
    if (!c.read_line()) return;
    c.send("a1 NO [CANNOT] no literals here\r\n");
    c.read_line();
  });
  auto r = connect_password(settings(), "127.0.0.1", refusing.port(), "u@x.test", password);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "IMAP: No Response: no literals here");

  // This server never answers. The NUL in the password is refused while the command is built, so
  // the test does not wait on a reply.
  ScriptedServer quiet(cert(), [](ScriptedConn& c) { c.send("* OK ready\r\n"); while (c.read_line()) {} });
  auto nul = connect_password(settings(), "127.0.0.1", quiet.port(), "u@x.test", std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(text_of(nul.error()), "IMAP: Invalid character in input: '\\0'");
}

// The display text is a prefix for where the error came from, then its message. A client error
// with no message shows its kind name.
TEST(ImapClientErrors, ErrorDisplayTable) {
  struct Case {
    ImapClientError e;
    const char* text;
  } cases[] = {
      {ImapClientError::client(ImapError::Kind::Io, "reset"), "IMAP: reset"},
      {ImapClientError::client(ImapError::Kind::Unknown), "IMAP: Unknown"},
      {ImapClientError::tls("bad"), "TLS: bad"},
      {ImapClientError::io("gone"), "IO: gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(imap_error_display(c.e), c.text);
  // Only containment is checked: the application-level text must include the IMAP display text.
  EXPECT_EQ(astel::app_error_display(imap_app_error(ImapClientError::io("gone"))).find("IO: gone") !=
                std::string::npos,
            true);
}

}  // namespace
