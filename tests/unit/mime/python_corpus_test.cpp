// Every message of Python's own e-mail test corpus (Debian's libpython3.11-testsuite) read by us
// and by Python's e-mail package (python_email_read.py, run here on the same files): subject,
// sender, text and attachment names must agree except for the differences listed below.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/imap/header_fetch.h"
#include "core/mime/parse.h"
#include "peers/peer_util.h"

namespace astel::mime {
namespace {

const std::string kCorpus = "/usr/lib/python3.11/test/test_email/data";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

nlohmann::json opt(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

// Python's answer with an empty display name counts as no name, as in a header record.
nlohmann::json python_name(const nlohmann::json& from) {
  if (from.is_null() || from["name"].get<std::string>().empty()) return nullptr;
  return from["name"];
}

// What we read, as the fields the script prints.
nlohmann::json ours(const std::string& raw) {
  imap::FetchData item;
  item.sections.push_back(imap::BodySection{"RFC822.HEADER", "", std::nullopt, raw});
  const HeaderRecord record = imap::parse_header_fetch(item);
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
  const std::string kCommentName = "a comment after the address, as in \"a@b (Name)\", names the sender for GMime and for us; Python reads no name";
  const std::map<std::string, std::map<std::string, std::string>> known = {
      {"msg_01.txt", {{"from_name", kCommentName}}},
      {"msg_03.txt", {{"from_name", kCommentName}}},
      {"msg_04.txt", {{"from_name", kCommentName}}},
      {"msg_06.txt", {{"from_name", kCommentName}}},
      {"msg_14.txt", {{"from_name", kCommentName}}},
      {"msg_20.txt", {{"from_name", kCommentName}}},
      {"msg_27.txt", {{"from_name", kCommentName}}},
      // The inner alternative reuses the outer boundary: Python then finds no part at all, GMime
      // still finds the attached GIF after the alternative's end.
      {"msg_15.txt", {{"names", "the boundary reused"}}},
      {"msg_29.txt", {{"from_name", kCommentName}}},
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
    const auto got = ours(read_file(kCorpus + "/" + file));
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

}  // namespace
}  // namespace astel::mime
