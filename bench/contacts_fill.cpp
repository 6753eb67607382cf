// Memory of a first start's address-book fill over 100,000, 200,000 and 300,000 cached messages.
// Each start is a fresh process, as the program's is: it opens the database, counts the contacts and,
// when there are none, fills them from the stored mail. Printed per size: the peak resident memory
// during the fill above the start's own, and how much more stays resident after the fill than after a
// second start (which finds the book filled and skips it).
// Target: the peak grows with the mail, and stays under 40 MiB at 300,000.
//
//   bench_contacts_fill            (runs in a temporary folder)
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/contacts/contacts.h"
#include "peers/peer_util.h"
#include "storage/contacts.h"
#include "storage/database.h"
#include "support/temp_dir.h"

using namespace astel;

namespace {

constexpr const char* kOwn = "me@example.test";

// VmRSS or VmHWM of this process, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Starts the peak over from the current resident size.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// A mailbox of n messages: correspondents grow with the mail (one for every 8 messages), a few write
// often and most seldom; addresses come in changing letter case, names go missing or change, some
// messages are the user's own, some carry no date.
void fill_mailbox(Database& db, int n) {
  static const char* firsts[] = {"Anna", "Boris", "Olga", "Ivan", "Maria", "Pavel", "Elena", "Sergey",
                                 "Irina", "Dmitry", "Natalia", "Oleg", "Tatiana", "Alexey", "Yulia", "Nikolay"};
  static const char* lasts[] = {"Ivanova", "Petrov", "Smirnova", "Kuznetsov", "Popova", "Sokolov", "Lebedeva",
                                "Kozlov", "Novikova", "Morozov", "Volkova", "Solovyov", "Vasilieva", "Zaytsev"};
  static const char* domains[] = {"mail.example", "corp.example", "post.example", "list.example", "uni.example"};
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0, 1);
  const int people = n / 8;
  auto pick = [&] { return static_cast<int>(people * std::pow(unit(rng), 2.5)); };
  auto address = [&](int p) {
    std::string a = std::string(firsts[p % 16]) + "." + lasts[(p / 16) % 14] + "." + std::to_string(p) + "@" +
                    domains[p % 5];
    if (unit(rng) > 0.1) {
      for (auto& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return a;
  };
  auto name = [&](int p) -> std::optional<std::string> {
    double u = unit(rng);
    if (u < 0.1) return std::nullopt;
    std::string full = std::string(firsts[p % 16]) + " " + lasts[(p / 16) % 14];
    return u < 0.15 ? full + " (work)" : full;
  };
  auto list = [&](int count, bool with_own) {
    std::string out = with_own ? kOwn : "";
    for (int i = 0; i < count; ++i) {
      if (!out.empty()) out += ", ";
      out += address(pick());
    }
    return out;
  };

  auto l = db.lock();
  l.exec("BEGIN");
  l.prepare("INSERT INTO accounts (id, email, provider, auth_type, keyring_ref, created_at)"
            " VALUES (1, ?1, 'other', 'password', 'r', 0)")
      .bind(1, kOwn)
      .run();
  l.exec("INSERT INTO folders (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox'), (2, 1, 'Sent', 'sent')");
  auto st = l.prepare(
      "INSERT INTO messages (folder_id, uid, message_id, subject, from_addr, from_name, to_addrs, cc_addrs,"
      " date_utc, flags, snippet, size_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '[\"seen\"]', ?10, 4096)");
  for (int i = 1; i <= n; ++i) {
    const bool sent = unit(rng) < 0.15;
    const int from = pick();
    std::optional<std::string> cc;
    if (unit(rng) < 0.25) cc = list(1 + static_cast<int>(rng() % 3), false);
    std::optional<int64_t> date;
    if (unit(rng) > 0.01) date = int64_t{1'500'000'000} + static_cast<int64_t>(rng() % 250'000'000);
    const std::string num = std::to_string(i);
    st.reset();
    st.bind(1, sent ? 2 : 1).bind(2, i).bind(3, "<m" + num + "@bench.example>");
    st.bind(4, "Subject of message " + num);
    st.bind(5, sent ? std::string(kOwn) : address(from)).bind(6, sent ? std::nullopt : name(from));
    const int others = sent ? 1 + static_cast<int>(rng() % 3) : unit(rng) < 0.3 ? 1 + static_cast<int>(rng() % 4) : 0;
    st.bind(7, list(others, !sent));
    st.bind(8, cc).bind(9, date).bind(10, "A short excerpt of the body text of message " + num);
    st.run();
  }
  l.exec("COMMIT");
}

// One start in this process: prints "<rows> <rss at start> <peak during the fill> <rss after>" in KiB,
// rows -1 when the book was filled already.
int start(const std::string& dir) {
  auto db = init_database(dir);
  if (!db) {
    std::printf("open failed: %s\n", db.error().c_str());
    return 1;
  }
  auto count = count_contacts(**db);
  if (!count) return 1;
  const long base = status_kib("VmRSS");
  if (!reset_peak()) return 1;
  int64_t rows = -1;
  if (*count == 0) {
    auto filled = collect_contacts_from_messages(**db, own_addresses(**db), false);
    if (!filled) {
      std::printf("fill failed: %s\n", filled.error().detail.c_str());
      return 1;
    }
    rows = *filled;
  }
  std::printf("%lld %ld %ld %ld\n", static_cast<long long>(rows), base, status_kib("VmHWM"), status_kib("VmRSS"));
  return 0;
}

struct Start {
  long long rows = 0;
  long base = 0, peak = 0, after = 0;
  double ms = 0;
};

Start run_start(const std::string& dir) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto t0 = std::chrono::steady_clock::now();
  const test::CommandResult run = test::run_command({exe, "--start", dir});
  Start s;
  if (std::sscanf(run.out.c_str(), "%lld %ld %ld %ld", &s.rows, &s.base, &s.peak, &s.after) != 4) {
    std::printf("the start in %s failed: %s\n", dir.c_str(), run.err.c_str());
    std::exit(1);
  }
  s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--start") return start(argv[2]);
  const auto mib = [](long kib) { return kib / 1024.0; };
  double peak_at_most = 0;
  for (int n : {100000, 200000, 300000}) {
    test::TempDir dir{"astel-bench-contacts"};
    {
      auto db = init_database(dir.path);
      if (!db) return 1;
      fill_mailbox(**db, n);
    }
    const Start first = run_start(dir.path.string());
    const Start second = run_start(dir.path.string());
    if (first.rows != n || second.rows != -1) {
      std::printf("unexpected starts: %lld rows, then %lld\n", first.rows, second.rows);
      return 1;
    }
    const double peak = mib(first.peak - first.base);
    peak_at_most = std::max(peak_at_most, peak);
    std::printf("%d messages: fill peak %.1f MiB above the start; resident after it, against a second start:"
                " %+.1f MiB (first start %.0f ms)\n",
                n, peak, mib(first.after - second.after), first.ms);
  }
  std::printf("target: peak under 40 MiB at 300,000: %s\n", peak_at_most < 40 ? "met" : "missed");
  return peak_at_most < 40 ? 0 : 2;
}
