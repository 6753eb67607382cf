// Every message of Python's own e-mail test corpus (Debian's libpython3.11-testsuite) read by us
// and by Python's e-mail package (python_email_read.py, run here on the same files): subject,
// sender, text and attachment names must agree except for the differences listed below.
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/imap/header_fetch.h"
#include "core/mime/gmime_init.h"
#include "core/mime/parse.h"
#include "peers/peer_util.h"
#include "support/gmime_reference.h"

namespace astel::mime {
namespace {

const std::string kCorpus = "/usr/lib/python3.11/test/test_email/data";

// A message's header as the sync reads it from a header fetch.
HeaderRecord header_record(const std::string& raw) {
  imap::FetchData item;
  item.sections.push_back(imap::BodySection{"RFC822.HEADER", "", std::nullopt, raw});
  return imap::parse_header_fetch(item);
}

nlohmann::json opt(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

// Python's answer with an empty display name counts as no name, as in a header record.
nlohmann::json python_name(const nlohmann::json& from) {
  if (from.is_null() || from["name"].get<std::string>().empty()) return nullptr;
  return from["name"];
}

// What we read, as the fields the script prints.
nlohmann::json ours(const std::string& raw) {
  const HeaderRecord record = header_record(raw);
  nlohmann::json out;
  out["subject"] = opt(record.subject);
  out["from_name"] = opt(record.from_name);
  out["from_addr"] = opt(record.from_addr);
  auto parsed = parse_message_step(raw);
  if (!parsed) {
    out["text"] = out["html"] = out["names"] = "PARSE_ERROR";
    return out;
  }
  out["text"] = opt(parsed->text);
  out["html"] = opt(parsed->html);
  out["names"] = nlohmann::json::array();
  for (const auto& a : parsed->attachments)
    if (a.filename) out["names"].push_back(*a.filename);
  return out;
}

TEST(PythonCorpus, ReadsWhatPythonReads) {
  // file -> field -> why we read it otherwise. Every entry must still differ, so the list stays true.
  const std::string kEveryText = "every inline text part is shown, one after another; Python's get_body gives the first only";
  const std::string kCommentName = "a comment after the address, as in \"a@b (Name)\", names the sender for GMime and for us; Python reads no name";
  const std::map<std::string, std::map<std::string, std::string>> known = {
      {"msg_01.txt", {{"from_name", kCommentName}}},
      {"msg_02.txt", {{"text", kEveryText}}},
      {"msg_03.txt", {{"from_name", kCommentName}}},
      {"msg_04.txt", {{"from_name", kCommentName}}},
      {"msg_05.txt", {{"text", kEveryText}}},
      {"msg_06.txt", {{"from_name", kCommentName}}},
      {"msg_10.txt", {{"text", kEveryText}}},
      {"msg_13.txt", {{"text", kEveryText}}},
      {"msg_14.txt", {{"from_name", kCommentName}}},
      {"msg_20.txt", {{"from_name", kCommentName}}},
      {"msg_21.txt", {{"text", kEveryText}}},
      {"msg_22.txt", {{"text", kEveryText}}},
      {"msg_27.txt", {{"from_name", kCommentName}}},
      // The inner alternative reuses the outer boundary: Python then finds no part at all, GMime
      // still finds the attached GIF after the alternative's end.
      {"msg_15.txt", {{"names", "the boundary reused"}}},
      {"msg_29.txt", {{"from_name", kCommentName}}},
      {"msg_33.txt", {{"text", kEveryText}}},
      // The text part holds lines that look like the boundaries: GMime splits it there, Python
      // does not, and the pieces are inline text parts too.
      {"msg_38.txt", {{"text", kEveryText}}},
      // The text keeps the message's own CRLF line ends; Python's reader gives LF.
      {"msg_26.txt", {{"text", "line ends"}}},
      {"msg_44.txt", {{"from_name", kCommentName}}},
      // "From: MAILER DAEMON <>": an empty address names no mailbox (as GMime reads it); Python
      // keeps "<>" as the address and the phrase as its name.
      {"msg_43.txt", {{"from_addr", "empty address"}, {"from_name", "empty address"}}},
  };

  auto python = test::run_command({"/usr/bin/python3", std::string(ASTEL_SOURCE_DIR) + "/tests/unit/mime/python_email_read.py", kCorpus});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream lines(python.out);
  std::string line;
  int files = 0;
  std::map<std::string, std::map<std::string, std::string>> differ;
  while (std::getline(lines, line)) {
    const auto want = nlohmann::json::parse(line);
    const std::string file = want["file"];
    ++files;
    const auto got = ours(test::read_file(kCorpus + "/" + file));
    auto compare = [&](const std::string& field, const nlohmann::json& g, const nlohmann::json& w) {
      if (g != w) differ[file][field] = "ours " + g.dump() + ", python " + w.dump();
    };
    compare("subject", got["subject"], want["subject"]);
    compare("from_name", got["from_name"], python_name(want["from"]));
    compare("from_addr", got["from_addr"], want["from"].is_null() ? nlohmann::json() : want["from"]["addr"]);
    // The plain text when Python finds one, else the HTML.
    if (!want["text"].is_null()) compare("text", got["text"], want["text"]);
    else if (!want["html"].is_null()) compare("text", got["html"], want["html"]);
    else compare("text", got["text"], nullptr);
    compare("names", got["names"], want["names"]);
  }
  EXPECT_GE(files, 40) << "the corpus is missing: scripts/deps test installs libpython3.11-testsuite";

  for (const auto& [file, fields] : differ) {
    for (const auto& [field, detail] : fields) {
      auto f = known.find(file);
      EXPECT_TRUE(f != known.end() && f->second.count(field)) << file << " " << field << ": " << detail;
    }
  }
  for (const auto& [file, fields] : known) {
    for (const auto& [field, why] : fields) {
      auto f = differ.find(file);
      EXPECT_TRUE(f != differ.end() && f->second.count(field)) << file << " " << field << " now agrees: drop it from the list";
    }
  }
}

// The header records are read by our own address and date readers; on the same corpus they must
// give what GMime's message parser reads: the first From mailbox, the To and Cc addresses, the date.
struct GMimeReading {
  std::optional<std::string> from_name, from_addr;
  std::string to, cc;
  std::optional<int64_t> date;
  bool operator==(const GMimeReading&) const = default;
};

void gmime_mailboxes(InternetAddressList* list, const std::function<void(InternetAddressMailbox*)>& f) {
  for (int i = 0; list && i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) gmime_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), f);
    else if (INTERNET_ADDRESS_IS_MAILBOX(a)) f(INTERNET_ADDRESS_MAILBOX(a));
  }
}

std::string gmime_addresses(InternetAddressList* list) {
  std::string out;
  gmime_mailboxes(list, [&](InternetAddressMailbox* m) {
    const char* addr = internet_address_mailbox_get_addr(m);
    if (addr && *addr) out += (out.empty() ? "" : ", ") + std::string(addr);
  });
  return out;
}

// GMime's reading of the first occurrence of each field, as a record takes it.
GMimeReading gmime_reading(const std::string& raw) {
  ensure_gmime_initialized();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  GMimeReading r;
  if (!message) return r;
  std::map<std::string, std::string> first;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  for (int i = 0; i < g_mime_header_list_get_count(headers); ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    std::string name = g_mime_header_get_name(h);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    first.emplace(name, g_mime_header_get_raw_value(h));
  }
  auto list = [&](const char* name) {
    return first.count(name) ? internet_address_list_parse(nullptr, first[name].c_str()) : nullptr;
  };
  if (InternetAddressList* from = list("from")) {
    bool first = true;
    gmime_mailboxes(from, [&](InternetAddressMailbox* m) {
      if (!first) return;
      first = false;
      const char* name = internet_address_get_name(INTERNET_ADDRESS(m));
      const char* addr = internet_address_mailbox_get_addr(m);
      if (name && *name) r.from_name = name;
      if (addr && *addr) r.from_addr = addr;
    });
    g_object_unref(from);
  }
  for (auto [name, out] : {std::pair{"to", &r.to}, std::pair{"cc", &r.cc}}) {
    if (InternetAddressList* l = list(name)) {
      *out = gmime_addresses(l);
      g_object_unref(l);
    }
  }
  if (first.count("date")) r.date = test::gmime_date_seconds(first["date"]);
  g_object_unref(message);
  return r;
}

TEST(PythonCorpus, HeaderRecordsAsGMimeReadsThem) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("msg_")) continue;
    ++files;
    const std::string raw = test::read_file(entry.path().string());
    const HeaderRecord record = header_record(raw);
    GMimeReading ours{record.from_name, record.from_addr, record.to, record.cc, record.date};
    const GMimeReading want = gmime_reading(raw);
    EXPECT_EQ(ours.from_name, want.from_name) << name;
    EXPECT_EQ(ours.from_addr, want.from_addr) << name;
    EXPECT_EQ(ours.to, want.to) << name;
    EXPECT_EQ(ours.cc, want.cc) << name;
    EXPECT_EQ(ours.date, want.date) << name;
  }
  EXPECT_GE(files, 40);
}

}  // namespace
}  // namespace astel::mime
