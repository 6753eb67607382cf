// Local search over 100,000 generated messages with bodies, beside notmuch answering the same
// queries over the same corpus written as a maildir, in the same run.
//
//   scripts/bench-search [messages]     (installs notmuch, builds, runs; the default is 100000)
//
// Prints the indexing time of both, p50/p95 per query class and per query through the search
// command, and the query plan of the slowest query of a class that misses its target (p95 under
// 20 ms where one is set, and p50 and p95 no slower than notmuch). Without notmuch's library it runs our side only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifdef ASTEL_HAVE_NOTMUCH
#include <notmuch.h>
#endif

#include "commands/search.h"
#include "core/reading/search_query.h"
#include "peers/peer_util.h"
#include "storage/database.h"
#include "storage/search.h"

using namespace astel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Elapsed time in milliseconds as a double on the steady clock, so sub-millisecond query times
// keep their fraction.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One folder of the corpus: its name serves as both the maildir directory and the folders row
// name, role goes into the folders table, and share is the fraction of messages drawn into it.
struct Folder {
  const char* name;
  const char* role;
  double share;
};
// The order is load-bearing: index f becomes folder id f+1 in our rows and picks the maildir
// directory. The shares add to 1.0 (0.6+0.2+0.1+0.05+0.05).
const Folder kFolders[] = {{"INBOX", "inbox", 0.6}, {"Archive", "archive", 0.2}, {"Sent", "sent", 0.1},
                           {"Trash", "trash", 0.05}, {"Spam", "spam", 0.05}};

// One generated message: folder indexes kFolders and date is Unix seconds. attachment only sets
// has_attachments in our rows; nothing of it is written into the maildir.
struct Mail {
  int folder;
  std::string subject, from_name, from_addr, body;
  int64_t date;
  bool attachment;
};

// Pseudo-words from syllables: distinct, pronounceable, lower-case ASCII.
std::vector<std::string> make_words(size_t n, std::mt19937_64& rng) {
  // 18 onsets and 7 nuclei, all lower-case, so every syllable is an onset followed by a vowel
  // group.
  const char* on[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z", "br", "st", "kr", "tr"};
  const char* nu[] = {"a", "e", "i", "o", "u", "ai", "ou"};
  std::vector<std::string> out;
  // The map rejects repeats, and the loop keeps drawing until it holds n distinct words; seen[w]
  // inserts false on a first lookup, which is what lets a new word through.
  std::map<std::string, bool> seen;
  while (out.size() < n) {
    std::string w;
    // Draws 2, 3 or 4 syllables per word.
    int syl = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < syl; ++i) w += std::string(on[rng() % std::size(on)]) + nu[rng() % std::size(nu)];
    if (!seen[w]) {
      seen[w] = true;
      out.push_back(w);
    }
  }
  return out;
}

struct Corpus {
  std::vector<std::string> words;  // by frequency rank
  std::vector<std::string> last_names;
  std::vector<Mail> mails;
};

// The fixed seed makes every run with the same n produce the same corpus. That one corpus feeds
// both our index and the maildir notmuch reads.
Corpus make_corpus(size_t n) {
  std::mt19937_64 rng(20240301);
  Corpus c;
  c.words = make_words(30000, rng);
  std::vector<double> weights;
  // Weight 1/r makes rank 0 the commonest word; for example, w[40] is drawn about 1/41 as often as
  // w[0].
  for (size_t r = 1; r <= c.words.size(); ++r) weights.push_back(1.0 / static_cast<double>(r));  // Zipf
  std::discrete_distribution<size_t> word(weights.begin(), weights.end());
  // 400 distinct names: the first 200 become first names, the rest last names.
  auto names = make_words(400, rng);
  std::vector<std::string> firsts(names.begin(), names.begin() + 200);
  c.last_names.assign(names.begin() + 200, names.end());
  std::uniform_int_distribution<int64_t> date(1640995200, 1735689599);  // 2022-01-01 .. 2024-12-31
  std::uniform_real_distribution<double> unit(0, 1);
  // Draws count Zipf-ranked words, with a space after each and a newline after every per_line-th,
  // so the text always ends in a space or a newline.
  auto text = [&](int count, int per_line) {
    std::string s;
    for (int i = 0; i < count; ++i) {
      s += c.words[word(rng)];
      s += (i + 1) % per_line == 0 ? "\n" : " ";
    }
    return s;
  };
  for (size_t i = 0; i < n; ++i) {
    Mail m;
    // Walks the cumulative shares. For example, pick 0.75 passes INBOX at 0.6 and stops at Archive
    // (0.8). If rounding leaves pick at or past the final sum, the folder stays INBOX.
    double pick = unit(rng), acc = 0;
    m.folder = 0;
    for (int f = 0; f < static_cast<int>(std::size(kFolders)); ++f) {
      acc += kFolders[f].share;
      if (pick < acc) {
        m.folder = f;
        break;
      }
    }
    const auto& first = firsts[rng() % firsts.size()];
    // One time in 15 any of the 200 last names, otherwise one of the first 40. So ln[0] sends
    // about 14/15/40 + 1/15/200 ≈ 2.4% of messages and ln[120] about 1/3000, which the from:
    // queries rely on.
    const auto& last = c.last_names[rng() % 15 == 0 ? rng() % c.last_names.size() : rng() % 40];
    m.from_name = first + " " + last;
    m.from_addr = first + "." + last + "@mail" + std::to_string(rng() % 50) + ".test";
    // 3 to 8 words with 100 per line, so the text ends in a space, which pop_back removes.
    m.subject = text(3 + static_cast<int>(rng() % 6), 100);
    m.subject.pop_back();
    // 40 to 399 words, 12 to a line.
    m.body = text(40 + static_cast<int>(rng() % 360), 12);
    m.date = date(rng);
    m.attachment = unit(rng) < 0.08;
    c.mails.push_back(std::move(m));
  }
  return c;
}

// Formats Unix seconds as a Date header in UTC; main also sets TZ to UTC, so notmuch's date:
// ranges cover the same days.
std::string rfc822_date(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

void write_maildir(const Corpus& c, const fs::path& root) {
  for (const auto& f : kFolders)
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(root / f.name / sub);
  for (size_t i = 0; i < c.mails.size(); ++i) {
    const Mail& m = c.mails[i];
    std::ofstream out(root / kFolders[m.folder].name / "cur" / (std::to_string(i + 1) + ".bench:2,S"));
    out << "From: " << m.from_name << " <" << m.from_addr << ">\nTo: me@example.test\nSubject: " << m.subject
        << "\nDate: " << rfc822_date(m.date) << "\nMessage-ID: <m" << i + 1
        << "@bench.test>\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n"
        << m.body;
  }
}

// Rows, bodies and search rows in transactions of 1000, as opened messages leave them.
double index_ours(const Corpus& c, Database& db) {
  // The timing includes the account and folder rows, not only messages.
  auto t0 = Clock::now();
  // The single account, id 1, that every folder row below refers to.
  db.lock().exec("INSERT INTO accounts (id, email, provider, auth_type, keyring_ref, created_at)"
                 " VALUES (1, 'me@example.test', 'other', 'password', 'r', 0)");
  // Folder ids are f+1, matching m.folder + 1 in the message rows.
  for (size_t f = 0; f < std::size(kFolders); ++f) {
    db.lock()
        .prepare("INSERT INTO folders (id, account_id, name, role) VALUES (?1, 1, ?2, ?3)")
        .bind(1, static_cast<int64_t>(f + 1))
        .bind(2, kFolders[f].name)
        .bind(3, kFolders[f].role)
        .run();
  }
  // Batches of 1000; std::min cuts the last one short, so n = 2500 gives 1000, 1000 and 500. A
  // failed batch prints its detail and exits with status 1.
  for (size_t start = 0; start < c.mails.size(); start += 1000) {
    auto r = db.transaction([&](Connection& tx) {
      for (size_t i = start; i < std::min(c.mails.size(), start + 1000); ++i) {
        const Mail& m = c.mails[i];
        // i+1 serves as the messages id, its uid (?1 is bound twice), the local part of the
        // Message-ID, the message_bodies key and the messages_fts rowid, tying the three tables
        // together.
        const int64_t id = static_cast<int64_t>(i + 1);
        tx.prepare(
              "INSERT INTO messages (id, folder_id, uid, message_id, subject, from_addr, from_name, to_addrs,"
              " cc_addrs, date_utc, flags, has_attachments, size_bytes, body_downloaded)"
              " VALUES (?1, ?2, ?1, ?3, ?4, ?5, ?6, 'me@example.test', '', ?7, '[\"seen\"]', ?8, ?9, 1)")
            .bind(1, id)
            .bind(2, static_cast<int64_t>(m.folder + 1))
            .bind(3, "m" + std::to_string(id) + "@bench.test")
            .bind(4, m.subject)
            .bind(5, m.from_addr)
            .bind(6, m.from_name)
            .bind(7, m.date)
            .bind(8, m.attachment)
            .bind(9, static_cast<int64_t>(m.body.size()))
            .run();
        tx.prepare("INSERT INTO message_bodies (message_id, text_plain) VALUES (?1, ?2)").bind(1, id).bind(2, m.body).run();
        // The rowid equals the message id, and to_addrs is the same constant as in the messages
        // row.
        tx.prepare(
              "INSERT INTO messages_fts (rowid, subject, from_addr, from_name, to_addrs, body_text)"
              " VALUES (?1, ?2, ?3, ?4, 'me@example.test', ?5)")
            .bind(1, id)
            .bind(2, m.subject)
            .bind(3, m.from_addr)
            .bind(4, m.from_name)
            .bind(5, m.body)
            .run();
      }
    });
    if (!r) {
      std::printf("indexing failed: %s\n", r.error().detail.c_str());
      std::exit(1);
    }
  }
  return ms_since(t0);
}

// The same query in each side's syntax. Words and from: are identical text; dates and folders
// differ.
struct Query {
  std::string ours;
  std::string notmuch;
};
struct QueryClass {
  const char* name;
  double target_p95_ms;  // 0: only "no slower than notmuch"
  std::vector<Query> queries;
};

struct Stats {
  double p50 = 0, p95 = 0;
};
// Nearest-rank percentiles on a sorted copy: index ceil(q·size) − 1, clamped to the last element.
// With 60 runs, p50 is element 29 and p95 element 56; with 10 runs, p95 is the maximum. An empty
// vector is never passed: callers check notmuch's runs for emptiness first.
Stats stats(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  auto at = [&](double q) { return t[std::min(t.size() - 1, static_cast<size_t>(std::ceil(q * t.size())) - 1)]; };
  return {at(0.5), at(0.95)};
}

// Timed runs per query, each after one untimed warm-up run.
constexpr int kRuns = 10;

// Per query: the rows it gave and its timed runs.
struct Timed {
  size_t rows = 0;
  std::vector<double> ms;
};
// Pools every run of every query, so a class's p50 and p95 are taken over queries × kRuns samples,
// e.g. 6 × 10 = 60 for "one word".
std::vector<double> all_runs(const std::vector<Timed>& per_query) {
  std::vector<double> t;
  for (const auto& q : per_query) t.insert(t.end(), q.ms.begin(), q.ms.end());
  return t;
}

// The untimed first search warms the cache and supplies the row count; if it fails, the benchmark
// exits with status 1. The timed runs discard their results.
std::vector<Timed> time_ours(Database& db, const std::vector<Query>& qs) {
  std::vector<Timed> out;
  for (const auto& q : qs) {
    auto warm = search(db, q.ours, std::nullopt, std::nullopt);
    if (!warm) {
      std::printf("query %s failed: %s\n", q.ours.c_str(), warm.error().message.c_str());
      std::exit(1);
    }
    Timed t{warm->size(), {}};
    for (int i = 0; i < kRuns; ++i) {
      auto t0 = Clock::now();
      auto r = search(db, q.ours, std::nullopt, std::nullopt);
      t.ms.push_back(ms_since(t0));
    }
    out.push_back(std::move(t));
  }
  return out;
}

#ifdef ASTEL_HAVE_NOTMUCH
// The newest 200 matches with the fields a result row shows, as notmuch search reads them.
size_t notmuch_once(notmuch_database_t* nm, const std::string& text) {
  // Newest first, stopping after 200 messages. Each message's id, subject, from and date are read
  // so that loading it counts like a result row. A failed search returns 0, and each message is
  // destroyed as the loop leaves it.
  notmuch_query_t* q = notmuch_query_create(nm, text.c_str());
  notmuch_query_set_sort(q, NOTMUCH_SORT_NEWEST_FIRST);
  notmuch_messages_t* msgs = nullptr;
  size_t n = 0;
  if (notmuch_query_search_messages(q, &msgs) == NOTMUCH_STATUS_SUCCESS) {
    for (; n < 200 && notmuch_messages_valid(msgs); notmuch_messages_move_to_next(msgs), ++n) {
      notmuch_message_t* m = notmuch_messages_get(msgs);
      (void)notmuch_message_get_message_id(m);
      (void)notmuch_message_get_header(m, "subject");
      (void)notmuch_message_get_header(m, "from");
      (void)notmuch_message_get_date(m);
      notmuch_message_destroy(m);
    }
  }
  notmuch_query_destroy(q);
  return n;
}

// Same shape as time_ours: the first, untimed call warms the database and gives the row count,
// capped at 200.
std::vector<Timed> time_notmuch(notmuch_database_t* nm, const std::vector<Query>& qs) {
  std::vector<Timed> out;
  for (const auto& q : qs) {
    Timed t{notmuch_once(nm, q.notmuch), {}};
    for (int i = 0; i < kRuns; ++i) {
      auto t0 = Clock::now();
      notmuch_once(nm, q.notmuch);
      t.ms.push_back(ms_since(t0));
    }
    out.push_back(std::move(t));
  }
  return out;
}
#endif

// One query at or past the search box's bounds: its times and what it answered (rows or the refusal).
void print_bound(Database& db, const std::string& label, const std::string& query) {
  std::string answer;
  std::vector<double> ms;
  for (int i = 0; i <= kRuns; ++i) {  // the first run warms the cache
    auto t0 = Clock::now();
    auto r = search(db, query, std::nullopt, std::nullopt);
    if (i > 0) ms.push_back(ms_since(t0));
    answer = r ? "rows " + std::to_string(r->size()) : r.error().code + " " + r.error().message;
  }
  const Stats s = stats(ms);
  std::printf("            %-38s %9.3f %9.3f  %s\n", label.c_str(), s.p50, s.p95, answer.c_str());
}

// Rebuilds the SQL the search would run from the parsed query and asks SQLite for its plan.
// Parameters bind positionally from 1 through std::visit on each variant. Column 3 of EXPLAIN
// QUERY PLAN output is the detail text. The query must parse; it is only called with queries that
// have already run.
void print_plan(Database& db, const std::string& query) {
  const SearchSql sql = search_sql(parse_search_query(query).value());
  std::printf("   query plan of \"%s\":\n", query.c_str());
  auto l = db.lock();
  auto st = l.prepare("EXPLAIN QUERY PLAN " + sql.text);
  int index = 1;
  for (const auto& p : sql.params) std::visit([&](const auto& v) { st.bind(index++, v); }, p);
  while (st.step()) std::printf("     %s\n", st.text(3).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Message count from argv[1] in base 10, defaulting to 100000; a non-numeric argument gives 0.
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  // Line buffering makes each result line appear as soon as it is printed, even when output is
  // piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("TZ", "UTC", 1);  // notmuch reads dates in local time
  tzset();
  test::TempDir dir{"astel-bench-search"};
  const fs::path root = dir.path;

  auto t0 = Clock::now();
  Corpus corpus = make_corpus(n);
  write_maildir(corpus, root / "mail");
  std::printf("corpus: %zu messages with bodies, generated and written as a maildir in %.0f ms\n", n, ms_since(t0));

  fs::create_directories(root / "db");
  // init_database gets the directory created just above; .value() expects it to succeed.
  auto db = std::move(init_database(root / "db").value());
  const double ours_index_ms = index_ours(corpus, *db);
  std::printf("index  astel: %8.0f ms (rows, bodies and search rows; transactions of 1000)\n", ours_index_ms);

  const auto& w = corpus.words;
  const auto& ln = corpus.last_names;
  // Word indexes are Zipf ranks, from w[40] (common) to w[15000] (rare). Two-word queries pair
  // words of different ranks. Each date range ends, in notmuch's form, the day before our before:
  // date; for example before:2023-04-01 sits beside 2023-03-31.
  std::vector<QueryClass> classes = {
      {"one word", 20, {{w[40], w[40]}, {w[150], w[150]}, {w[500], w[500]}, {w[1500], w[1500]},
                        {w[5000], w[5000]}, {w[15000], w[15000]}}},
      {"two words", 20, {{w[40] + " " + w[300], w[40] + " " + w[300]}, {w[150] + " " + w[900], w[150] + " " + w[900]},
                         {w[500] + " " + w[2000], w[500] + " " + w[2000]},
                         {w[1500] + " " + w[60], w[1500] + " " + w[60]}, {w[7000] + " " + w[20], w[7000] + " " + w[20]}}},
      {"from:", 20, {{"from:" + ln[0], "from:" + ln[0]}, {"from:" + ln[7], "from:" + ln[7]},
                     {"from:" + ln[39], "from:" + ln[39]}, {"from:" + ln[120], "from:" + ln[120]}}},
      {"date range", 0, {{"after:2023-03-01 before:2023-04-01", "date:2023-03-01..2023-03-31"},
                         {"after:2022-06-10 before:2022-06-17", "date:2022-06-10..2022-06-16"},
                         {"after:2024-01-01 before:2025-01-01", "date:2024-01-01..2024-12-31"}}},
      {"in:", 0, {{"in:trash", "folder:Trash"}, {"in:spam", "folder:Spam"}, {"in:archive", "folder:Archive"}}},
  };

#ifdef ASTEL_HAVE_NOTMUCH
  // notmuch reads the maildir at root/mail and tags new mail unread and inbox. Empty exclude_tags
  // hides no message from search, and synchronize_flags=false leaves maildir flags out of tags.
  const fs::path conf = root / "notmuch-config";
  {
    std::ofstream out(conf);
    out << "[database]\npath=" << (root / "mail").string()
        << "\n[user]\nname=Bench\nprimary_email=me@example.test\n[new]\ntags=unread;inbox;\nignore=\n"
           "[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
  }
  // Points the notmuch command run next at this file.
  setenv("NOTMUCH_CONFIG", conf.c_str(), 1);
  t0 = Clock::now();
  // The indexing time is the whole `notmuch new` process, startup included.
  auto indexed = test::run_command({"notmuch", "new", "--quiet"});
  const double nm_index_ms = ms_since(t0);
  if (indexed.exit_code != 0) {
    std::printf("notmuch new failed: %s\n", indexed.err.c_str());
    return 1;
  }
  std::printf("index notmuch: %8.0f ms (notmuch new)\n", nm_index_ms);
  notmuch_database_t* nm = nullptr;
  char* nm_error = nullptr;
  // Opened read-only with the same config file; nm_error may stay null, hence the "?".
  if (notmuch_database_open_with_config(nullptr, NOTMUCH_DATABASE_MODE_READ_ONLY, conf.c_str(), nullptr, &nm,
                                        &nm_error) != NOTMUCH_STATUS_SUCCESS) {
    std::printf("notmuch open failed: %s\n", nm_error ? nm_error : "?");
    return 1;
  }
#else
  std::printf("notmuch's library was not found at build time: our side only\n");
#endif

  std::printf("\n%-11s %-38s %9s %9s %9s %9s  %s\n", "class", "", "astel p50", "p95", "notmuch", "p95", "target");
  for (const auto& c : classes) {
    const std::vector<Timed> ours_runs = time_ours(*db, c.queries);
    // Without notmuch these entries stay default, with empty ms and 0 rows. An empty first entry
    // then marks the notmuch side as absent.
    std::vector<Timed> nm_runs(c.queries.size());
#ifdef ASTEL_HAVE_NOTMUCH
    nm_runs = time_notmuch(nm, c.queries);
#endif
    const Stats ours = stats(all_runs(ours_runs));
    const Stats theirs = nm_runs.front().ms.empty() ? Stats{} : stats(all_runs(nm_runs));
    // A class meets its target when its p95 is under the target where one is set, and, with
    // notmuch present, both its p50 and its p95 are no slower than notmuch's. For example, a p95
    // of 12 ms against a notmuch p50 of 3 ms still misses.
    const bool target_met = (c.target_p95_ms == 0 || ours.p95 < c.target_p95_ms) &&
                            (nm_runs.front().ms.empty() || (ours.p50 <= theirs.p50 && ours.p95 <= theirs.p95));
    std::printf("%-11s %-38s %9.2f %9.2f %9.2f %9.2f  %s%s\n", c.name, "", ours.p50, ours.p95, theirs.p50, theirs.p95,
                c.target_p95_ms > 0 ? "p95 < 20 ms, " : "", target_met ? "met" : "MISSED");
    for (size_t i = 0; i < c.queries.size(); ++i) {
      const Stats o = stats(ours_runs[i].ms);
      const Stats t = nm_runs[i].ms.empty() ? Stats{} : stats(nm_runs[i].ms);
      // Our row count beside notmuch's, which is capped at 200 and is 0 without notmuch.
      std::printf("            %-38s %9.2f %9.2f %9.2f %9.2f  rows %zu / %zu\n", c.queries[i].ours.c_str(), o.p50,
                  o.p95, t.p50, t.p95, ours_runs[i].rows, nm_runs[i].rows);
    }
    // The slowest query is the one with the highest p95; on a tie the earlier query is kept.
    if (!target_met) {  // the plan of the slowest query
      size_t slowest = 0;
      for (size_t i = 1; i < c.queries.size(); ++i)
        if (stats(ours_runs[i].ms).p95 > stats(ours_runs[slowest].ms).p95) slowest = i;
      print_plan(*db, c.queries[slowest].ours);
    }
  }

  // Text past the bounds is refused before SQLite sees it; within them the worst is many terms
  // that every message holds (FTS5 ranks a row in time that grows with the square of the terms).
  std::printf("\nbounds (%zu characters, %zu words)           astel p50       p95  answer\n", kMaxSearchQueryChars,
              kMaxSearchQueryWords);
  print_bound(*db, "ordinary: one word", w[500]);
  print_bound(*db, "ordinary: the commonest word", w[0]);
  std::string short_words;
  // The first two letters of the 100 commonest words, each followed by a space, repeated until the
  // text reaches 1 MiB (1,048,576 characters).
  for (size_t i = 0; short_words.size() < (1u << 20); ++i) short_words += w[i % 100].substr(0, 2) + " ";
  print_bound(*db, "1 MiB of short words", short_words);
  print_bound(*db, "in: and 50,000 letters", "in:" + std::string(50000, 'a'));
  std::string commonest, repeats;
  // As many words as the word limit allows: distinct common words in one string, the 3 commonest
  // cycled in the other. Each string ends with a space.
  for (size_t i = 0; i < kMaxSearchQueryWords; ++i) {
    commonest += w[i] + " ";
    repeats += w[i % 3] + " ";
  }
  print_bound(*db, "the 20 commonest words", commonest);
  print_bound(*db, "the 3 commonest words, 20 words", repeats);
  // Joins w[0] with hyphens while the next piece still fits in the character limit. With a
  // 6-letter word and a limit of 500, 6 + 7k ≤ 500 gives k = 70 and 496 characters.
  std::string phrase = w[0];
  while (phrase.size() + 1 + w[0].size() <= kMaxSearchQueryChars) phrase += "-" + w[0];
  print_bound(*db, "one 500-character word of the commonest", phrase);
  // "in:" plus limit − 3 characters fills the character limit exactly.
  print_bound(*db, "in: and 497 letters", "in:" + std::string(kMaxSearchQueryChars - 3, 'a'));
  print_bound(*db, "in: and 497 %", "in:" + std::string(kMaxSearchQueryChars - 3, '%'));
#ifdef ASTEL_HAVE_NOTMUCH
  notmuch_database_destroy(nm);
#endif
  return 0;
}
