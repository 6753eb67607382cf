// The queue worker's pure rules: the back-off and which failures count towards the limit.
#include <gtest/gtest.h>

#include <vector>

#include "core/op_queue.h"

namespace astel {
namespace {

using imap::ImapClientError;
using imap::ImapError;
using Kind = OpOutcome::Kind;

// The table traces doubling from 2 seconds: one failure waits 2, five wait 32, and from six
// failures on the wait stays at 64. The 50 and 100000 rows check that a very large failure count
// still gives the 64-second cap.
TEST(OpQueueRules, BackOffDoublesToAMinuteAndStaysThere) {
  const std::vector<std::pair<int64_t, int64_t>> table = {
      {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 64}, {7, 64}, {8, 64}, {50, 64}, {100000, 64}};
  for (const auto& [failures, secs] : table) EXPECT_EQ(op_backoff_secs(failures), secs) << failures;
}

// ConnectionError is the kind that waits without counting towards the limit, and CommandError is
// the kind that counts. Each case also fixes the full rendered text, so the prefix ("IO: ", "TLS:
// " or "IMAP: ") and the wording behind it are part of what is checked.
TEST(OpQueueRules, OnlyABrokenConnectionWaitsWithoutCounting) {
  struct Case {
    ImapClientError error;
    Kind kind;
    std::string text;
  };
  // Apart from the quiet flag, this error matches the "reset" case, which is classified as
  // ConnectionError. This one is expected as a CommandError, so the flag alone moves it into the
  // counted class.
  ImapClientError quiet = ImapClientError::client(ImapError::Kind::Io, "timed out");
  quiet.quiet = true;
  const std::vector<Case> cases = {
      {ImapClientError::io("connection refused"), Kind::ConnectionError, "IO: connection refused"},
      {ImapClientError::tls("handshake failed"), Kind::ConnectionError, "TLS: handshake failed"},
      {ImapClientError::client(ImapError::Kind::Io, "reset"), Kind::ConnectionError, "IMAP: reset"},
      {ImapClientError::client(ImapError::Kind::ConnectionLost), Kind::ConnectionError, "IMAP: Connection Lost"},
      {ImapClientError::client(ImapError::Kind::TooLarge), Kind::ConnectionError,
       "IMAP: Unable to parse status response"},  // not read to its end: out of step
      {ImapClientError::client(ImapError::Kind::No, "Mailbox doesn't exist: Gone"), Kind::CommandError,
       "IMAP: No Response: Mailbox doesn't exist: Gone"},
      {ImapClientError::client(ImapError::Kind::Bad, "Error in IMAP command"), Kind::CommandError,
       "IMAP: Bad Response: Error in IMAP command"},
      {ImapClientError::client(ImapError::Kind::Parse), Kind::CommandError,
       "IMAP: Unable to parse status response"},  // read whole: the session is still in step
      {ImapClientError::client(ImapError::Kind::InvalidChar, "'\\n'"), Kind::CommandError,
       "IMAP: Invalid character in input: '\\n'"},
      {quiet, Kind::CommandError, "IMAP: timed out"},
  };
  // The kind check carries the expected text as its label, so a wrong classification shows which
  // case failed. The text check then compares the whole message.
  for (const auto& c : cases) {
    const OpOutcome got = classify_op_error(c.error);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.text, c.text);
  }
}

}  // namespace
}  // namespace astel
