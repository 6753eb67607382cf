// The newest 500 headers of a 10,000-message folder: our FETCH and header records against the
// same FETCH by Python's imaplib (wire time only, no parsing of the headers) on the same Dovecot.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/imap/imap_ops.h"
#include "peers/dovecot_peer.h"

using namespace astel::imap;
using namespace astel::test;

namespace {

constexpr int kMessages = 10000;
// With kMessages this gives the range first = 10000 - 500 + 1 = 9501 through last = 10000, exactly
// 500 messages.
constexpr int kNewest = 500;
// An odd count lets median() and the Python script both take the single middle sample: index 21 /
// 2 = 10 after sorting, with no averaging.
constexpr int kRounds = 21;

// Each message gets a distinct Message-ID and subject number, one of 97 sender addresses, and a
// Date minute cycling through 10..59 via i % 50. It also carries a 200-byte filler header and a
// 1500-byte body, so the headers are not the whole message.
std::string message(int i) {
  return "Message-ID: <m" + std::to_string(i) + "@bench.test>\r\n"
         "Date: Tue, 15 Dec 2026 10:" + std::to_string(10 + i % 50) + ":00 +0300\r\n"
         "From: =?UTF-8?B?0JDQvdC90LA=?= <anna" + std::to_string(i % 97) + "@bench.test>\r\n"
         "To: bob@bench.test, Team: c@bench.test, d@bench.test;\r\n"
         "Cc: \"Carol\" <carol@bench.test>\r\n"
         "Subject: =?UTF-8?Q?=D0=9E=D1=82=D1=87=D1=91=D1=82_?= number " + std::to_string(i) + "\r\n"
         "References: <r" + std::to_string(i - 1) + "@bench.test> <r" + std::to_string(i - 2) + "@bench.test>\r\n"
         "In-Reply-To: <r" + std::to_string(i - 1) + "@bench.test>\r\n"
         "X-Filler: " + std::string(200, 'x') + "\r\n"
         "\r\n" + std::string(1500, 'b') + "\r\n";
}

// Takes the vector by value so sorting leaves the caller's samples untouched. It needs a non-empty
// vector, and every caller passes kRounds samples; for an even count it would return the upper
// middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  DovecotPeer dv;
  const std::string user = "bench@example.test";
  dv.add_user(user, "bench-pw");
  std::vector<std::string> raws;
  raws.reserve(kMessages);
  for (int i = 1; i <= kMessages; ++i) raws.push_back(message(i));
  auto t0 = std::chrono::steady_clock::now();
  dv.inject_bulk(user, "INBOX", raws);
  double inject_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  auto s = connect_password(dv.tls_settings(), dv.host(), dv.port(), user, "bench-pw");
  if (!s) {
    std::fprintf(stderr, "login failed: %s\n", imap_error_display(s.error()).c_str());
    return 1;
  }
  // The exact count matters beyond correctness: first is unsigned, so a folder with fewer than 500
  // messages would wrap exists - kNewest + 1 around instead of going negative.
  auto info = select_folder_info(**s, "INBOX");
  if (!info || info->exists != kMessages) {
    std::fprintf(stderr, "select failed or wrong count\n");
    return 1;
  }
  uint32_t first = info->exists - kNewest + 1;
  uint32_t last = info->exists;

  // Warm Dovecot's cache for these header fields so neither client pays for it.
  if (!fetch_newest_headers_step(**s, first, last)) return 1;

  // Our wire time alone: the same FETCH read and parsed into FetchData, no header records.
  std::vector<double> wire;
  // Cleared at the start of each round, so after the loop it holds only the last round's
  // responses, which the parse loop below reuses.
  std::vector<FetchData> items;
  const std::string command = "FETCH " + std::to_string(first) + ":" + std::to_string(last) + " " +
                              std::string(kHeaderItems);
  for (int r = 0; r < kRounds; ++r) {
    items.clear();
    auto a = std::chrono::steady_clock::now();
    // Only FetchData responses are kept; any other untagged response passes through the callback
    // ignored. A failed begin or command ends the run.
    auto ex = (*s)->begin();
    if (!ex || !ex->command(command, [&](Response& resp) {
          if (auto* f = std::get_if<FetchData>(&resp)) items.push_back(std::move(*f));
        }))
      return 1;
    wire.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  // Parses the same 500 stored items kRounds times, isolating header-record cost from network
  // time.
  std::vector<double> parse;
  for (int r = 0; r < kRounds; ++r) {
    auto a = std::chrono::steady_clock::now();
    for (const auto& it : items) (void)parse_header_fetch(it);
    parse.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }

  // The full step, wire plus records, timed per round; records keeps the last round's count for
  // the report.
  std::vector<double> ours;
  std::size_t records = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto a = std::chrono::steady_clock::now();
    auto h = fetch_newest_headers_step(**s, first, last);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    if (!h) {
      std::fprintf(stderr, "fetch failed: %s\n", imap_error_display(h.error()).c_str());
      return 1;
    }
    records = h->size();
  }

  std::string script =
      "import imaplib, ssl, sys, time\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
      "m = imaplib.IMAP4_SSL('127.0.0.1', int(sys.argv[2]), ssl_context=ctx)\n"
      "m.login(sys.argv[3], sys.argv[4])\n"
      "m.select('INBOX')\n"
      "best = []\n"
      "for _ in range(int(sys.argv[7])):\n"
      "    a = time.perf_counter()\n"
      "    typ, data = m.fetch(sys.argv[5], sys.argv[6])\n"
      "    best.append(time.perf_counter() - a)\n"
      "    assert typ == 'OK'\n"
      "best.sort()\n"
      "print(best[len(best) // 2])\n"
      "m.logout()\n";
  // With python3 -c, the values after the script become sys.argv[1] onward.
  auto py = run_command({"/usr/bin/python3", "-c", script, dv.ca().ca_path(), std::to_string(dv.port()), user,
                         "bench-pw", std::to_string(first) + ":" + std::to_string(last), std::string(kHeaderItems),
                         std::to_string(kRounds)});
  // A non-OK FETCH trips the script's assert, which gives a non-zero exit and lands here.
  if (py.exit_code != 0) {
    std::fprintf(stderr, "imaplib run failed: %s%s\n", py.out.c_str(), py.err.c_str());
    return 1;
  }
  double theirs = std::stod(py.out);
  double mine = median(ours);
  std::printf("injected %d messages in %.2f s\n", kMessages, inject_s);
  std::printf("astel fetch + %zu header records: %.1f ms (median of %d)\n", records, mine * 1000, kRounds);
  std::printf("  of which wire + response parsing: %.1f ms, header records: %.1f ms\n", median(wire) * 1000,
              median(parse) * 1000);
  std::printf("python imaplib fetch (wire only): %.1f ms (median of %d)\n", theirs * 1000, kRounds);
  // The numerator includes header records while imaplib's time is wire only. For example, 11 ms
  // against 10 ms gives 1.10, exactly the goal's edge.
  std::printf("ratio astel / imaplib: %.2f (goal <= 1.10)\n", mine / theirs);
  return 0;
}
