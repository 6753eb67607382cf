// The queue worker's pure rules: the back-off, which failures count towards the limit and which close
// the session.
#include <gtest/gtest.h>

#include <vector>

#include "core/sync/op_queue.h"

namespace astel {
namespace {

using imap::ImapClientError;
using imap::ImapError;
using Kind = OpOutcome::Kind;

// The wait is 2^failures seconds up to 64, reached at 6 failures. 100000 must still give 64 and
// not an overflowed value.
TEST(OpQueueRules, BackOffDoublesToAMinuteAndStaysThere) {
  const std::vector<std::pair<int64_t, int64_t>> table = {
      {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 64}, {7, 64}, {8, 64}, {50, 64}, {100000, 64}};
  for (const auto& [failures, secs] : table) EXPECT_EQ(op_backoff_secs(failures), secs) << failures;
}

// I/O, TLS, and IMAP Io or ConnectionLost errors are connection errors; every other case is a
// command error. Only TooLarge, Unexpected and AuthParse close the session. The text is the
// category, then the message when there is one.
TEST(OpQueueRules, OnlyTheNetworkWaitsWithoutCounting) {
  struct Case {
    ImapClientError error;
    Kind kind;
    bool close_session;
    std::string text;
  };
  // Marked quiet, an Io error is classified as a command error, not a connection error.
  ImapClientError quiet = ImapClientError::client(ImapError::Kind::Io, "timed out");
  quiet.quiet = true;
  const std::vector<Case> cases = {
      {ImapClientError::io("connection refused"), Kind::ConnectionError, false, "IO: connection refused"},
      {ImapClientError::tls("handshake failed"), Kind::ConnectionError, false, "TLS: handshake failed"},
      {ImapClientError::client(ImapError::Kind::Io, "reset"), Kind::ConnectionError, false, "IMAP: reset"},
      {ImapClientError::client(ImapError::Kind::ConnectionLost), Kind::ConnectionError, false,
       "IMAP: Connection Lost"},
      // The server answered, but not read to its end or out of step: counted, and the session goes.
      {ImapClientError::client(ImapError::Kind::TooLarge), Kind::CommandError, true,
       "IMAP: Unable to parse status response"},
      {ImapClientError::client(ImapError::Kind::Unexpected), Kind::CommandError, true,
       "IMAP: Encountered unexpected parse response"},
      {ImapClientError::client(ImapError::Kind::AuthParse), Kind::CommandError, true,
       "IMAP: Unable to parse authentication response"},
      {ImapClientError::client(ImapError::Kind::No, "Mailbox doesn't exist: Gone"), Kind::CommandError, false,
       "IMAP: No Response: Mailbox doesn't exist: Gone"},
      {ImapClientError::client(ImapError::Kind::Bad, "Error in IMAP command"), Kind::CommandError, false,
       "IMAP: Bad Response: Error in IMAP command"},
      {ImapClientError::client(ImapError::Kind::Parse), Kind::CommandError, false,
       "IMAP: Unable to parse status response"},  // read whole: the session is still in step
      {ImapClientError::client(ImapError::Kind::InvalidChar, "'\\n'"), Kind::CommandError, false,
       "IMAP: Invalid character in input: '\\n'"},
      {quiet, Kind::CommandError, false, "IMAP: timed out"},
  };
  // Each case compares kind, session closing and text; the expected text also labels failures.
  for (const auto& c : cases) {
    const OpOutcome got = classify_op_error(c.error);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.close_session, c.close_session) << c.text;
    EXPECT_EQ(got.text, c.text);
  }
}

}  // namespace
}  // namespace astel
