// Filter rules on a database alone: which header a rule matches, that only the first match acts, what
// each action changes at once and queues, and the rule commands' table.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "commands/rules.h"
#include "core/sync/rules.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "unit/storage/temp_db.h"
#include "unit/util/log_capture.h"

namespace astel {
namespace {

Rule rule(std::string field, std::string value, std::string action = "read",
          std::optional<std::string> arg = std::nullopt, int64_t id = 1) {
  Rule r;
  r.id = id;
  r.name = "r" + std::to_string(id);
  r.field = std::move(field);
  r.value = std::move(value);
  r.action = std::move(action);
  r.action_arg = std::move(arg);
  r.sort_order = id;
  return r;
}

HeaderRecord header() {
  HeaderRecord h;
  h.uid = 10;
  h.from_addr = "news@Shop.example";
  h.from_name = "ВАЖНЫЕ Новости";
  h.subject = "Скидки на ÉTÉ";
  h.to = "me@example.test, Team@Work.example";
  h.cc = "boss@work.example";
  return h;
}

TEST(RuleMatching, FieldAndValueTable) {
  struct Case {
    std::string field;
    std::string value;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"from", "shop.example", true},           // the address, any letter case
      {"from", "важные", true},                 // the display name, Cyrillic capitals
      {"from", "example ВАЖНЫЕ", true},         // address, one space, name
      {"from", "новости", true},
      {"from", "boss", false},
      {"subject", "été", true},                 // full Unicode lower-casing
      {"subject", "  скидки\u00a0\t", true},    // the value is trimmed of White_Space, NBSP included
      {"subject", "скидки  на", false},         // inside the value spaces count
      {"subject", "sale", false},
      {"to", "team@work", true},
      {"to", "me@example.test, team", true},    // the To text as stored, joined with ", "
      {"to", "boss@work.example", false},       // only in Cc: never a match for "to"
      {"cc", "boss", false},                    // no such field
      {"From", "shop", false},                  // field names are exact
      {"subject", "", true},                    // an empty value matches every message
      {"subject", " \u3000 ", true},            // so does one of spaces only
      {"to", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_matches(rule(c.field, c.value), header()), c.matches)
      << c.field << " '" << c.value << "'";

  HeaderRecord bare;  // no sender, no subject, no recipients
  EXPECT_TRUE(rule_matches(rule("from", " "), bare));
  EXPECT_FALSE(rule_matches(rule("from", "a"), bare));
  EXPECT_TRUE(rule_matches(rule("subject", ""), bare));
  HeaderRecord name_only;
  name_only.from_name = "Иван";
  EXPECT_TRUE(rule_matches(rule("from", " иван"), name_only));  // trimmed value inside " Иван"
}

class RulesOnMail : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::fresh_db(dir);
    ASSERT_TRUE(db);
    account = test::add_account(*db, "me@example.test");
    inbox = add_folder("INBOX", "inbox", 5);
    add_folder("Корзина", "trash", 6);
    add_folder("Archive", "archive", 7);
  }
  int64_t add_folder(const std::string& name, const std::string& role, int64_t uidvalidity) {
    int64_t id = *upsert_folder(*db, account, name, role);
    db->lock().exec(fmt::format("UPDATE folders SET uidvalidity = {} WHERE id = {}", uidvalidity, id));
    return id;
  }
  int64_t stored(const HeaderRecord& h) { return store_header(*db, inbox, h).value(); }
  std::string rows() {
    std::string out;
    auto l = db->lock();
    auto st = l.prepare(
        "SELECT op_type, uid, source_folder, COALESCE(imap_flag, '-'), COALESCE(flag_add, -1),"
        " COALESCE(target_folder, '-'), uidvalidity FROM op_queue ORDER BY id");
    while (st.step())
      out += fmt::format("{} {} {} {} {} {} {};", st.text(0), st.i64(1), st.text(2), st.text(3), st.i64(4), st.text(5),
                         st.i64(6));
    return out;
  }
  std::optional<std::string> flags(int64_t id) {
    auto m = get_message(*db, id).value();
    return m ? m->flags : std::optional<std::string>("<gone>");
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  int64_t account = 0, inbox = 0;
};

TEST_F(RulesOnMail, TheFirstMatchingRuleIsTheOnlyOneThatActs) {
  // A move without its folder role matches first: it does nothing, and blocks the star after it.
  const std::vector<Rule> rules = {rule("subject", "zzz", "delete", std::nullopt, 1),
                                   rule("from", "shop", "move", std::nullopt, 2),
                                   rule("from", "shop", "star", std::nullopt, 3)};
  HeaderRecord h = header();
  int64_t id = stored(h);
  apply_rules(*db, rules, id, h);
  EXPECT_EQ(flags(id), "[]");
  EXPECT_EQ(rows(), "");

  h.uid = 11;
  id = stored(h);
  apply_rules(*db, {rules[2], rule("from", "shop", "read", std::nullopt, 4)}, id, h);
  EXPECT_EQ(flags(id), R"(["flagged"])");
  EXPECT_EQ(rows(), "flag 11 INBOX \\Flagged 1 - 5;");
}

TEST_F(RulesOnMail, EachActionChangesTheCacheAndQueuesTheServersPart) {
  struct Case {
    Rule rule;
    std::vector<std::string> server_flags;
    std::optional<std::string> flags_after;  // "<gone>" when the message left the cache
    std::string queued;
  };
  const std::vector<Case> cases = {
      {rule("to", "team", "read"), {"answered"}, R"(["answered","seen"])", "flag {} INBOX \\Seen 1 - 5;"},
      // Already read on the server: the flags stay as they are, and \Seen is queued all the same.
      {rule("to", "team", "read"), {"seen"}, R"(["seen"])", "flag {} INBOX \\Seen 1 - 5;"},
      {rule("subject", "скидки", "star"), {}, R"(["flagged"])", "flag {} INBOX \\Flagged 1 - 5;"},
      {rule("from", "shop", "move", "archive"), {}, "<gone>", "move {} INBOX - -1 Archive 5;"},
      {rule("from", "shop", "delete"), {}, "<gone>", "delete {} INBOX - -1 Корзина 5;"},
      // A role no folder of the account carries: nothing happens, nothing is logged.
      {rule("from", "shop", "move", "spam"), {}, "[]", ""},
      {rule("from", "shop", "forward", "x"), {}, "[]", ""},  // an action evaluation does not know
  };
  uint32_t uid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.action + " " + c.rule.action_arg.value_or(""));
    db->lock().exec("DELETE FROM op_queue");
    HeaderRecord h = header();
    h.uid = ++uid;
    h.flags = c.server_flags;
    int64_t id = stored(h);
    auto log = testing::capture_logs("warn");
    apply_rules(*db, {c.rule}, id, h);
    EXPECT_EQ(flags(id), c.flags_after);
    EXPECT_EQ(rows(), fmt::format(fmt::runtime(c.queued), uid));
    EXPECT_TRUE(log->lines().empty());
  }
}

TEST_F(RulesOnMail, DeleteWithoutATrashLeavesTheMessageAndSaysWhy) {
  db->lock().exec("DELETE FROM folders WHERE role = 'trash'");
  HeaderRecord h = header();
  int64_t id = stored(h);
  auto log = testing::capture_logs("warn");
  apply_rules(*db, {rule("from", "", "delete")}, id, h);
  EXPECT_EQ(flags(id), "[]");
  EXPECT_EQ(rows(), "");
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_EQ(log->lines()[0].message,
            "Правило delete пропущено: у аккаунта me@example.test нет Корзины (безвозвратное удаление запрещено)");
  EXPECT_EQ(log->lines()[0].module, "astel_lib::core::rules");
}

TEST_F(RulesOnMail, RulesOfAGoneMessageDoNothing) {
  HeaderRecord h = header();
  apply_rules(*db, {rule("from", "", "read")}, 4242, h);
  EXPECT_EQ(rows(), "");
}

TEST_F(RulesOnMail, CommandsKeepTheTableInOrder) {
  auto ids = std::vector<int64_t>{};
  for (const char* n : {"A", "B", "C"}) ids.push_back(rules_add(*db, n, "from", "x", "read", std::nullopt).value());
  ASSERT_TRUE(rules_delete(*db, ids[2]));
  // Nothing is checked: an unknown field, an empty value and an unknown action are kept as sent.
  const int64_t d = rules_add(*db, "D", "cc", "", "forward", std::string("archive")).value();
  ASSERT_TRUE(rules_set_enabled(*db, ids[0], false));
  ASSERT_TRUE(rules_set_enabled(*db, 999, true));  // no such rule: no error
  ASSERT_TRUE(rules_delete(*db, 999));

  auto all = rules_list(*db).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "A");
  EXPECT_FALSE(all[0].enabled);
  EXPECT_EQ(all[0].sort_order, 1);
  EXPECT_EQ(all[1].name, "B");
  EXPECT_EQ(all[1].sort_order, 2);
  EXPECT_EQ(all[1].action_arg, std::nullopt);
  EXPECT_EQ(all[2], (Rule{d, "D", "cc", "", "forward", std::string("archive"), true, 3}));  // after B, not after C
  EXPECT_EQ(nlohmann::ordered_json(all[1]).dump(),
            fmt::format(R"({{"id":{},"name":"B","field":"from","value":"x","action":"read","actionArg":null,)"
                        R"("enabled":true,"sortOrder":2}})",
                        ids[1]));

  // The synchronisation reads the enabled ones in the same order.
  auto loaded = load_inbox_rules(*db);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].name, "B");
  EXPECT_EQ(loaded[1].name, "D");
  db->lock().exec("DROP TABLE rules");
  EXPECT_TRUE(load_inbox_rules(*db).empty());
  EXPECT_FALSE(rules_list(*db));
}

TEST_F(RulesOnMail, TheFirstRuleOfAnEmptyTableIsOneAndConcurrentAddsStayDistinct) {
  EXPECT_EQ(rules_add(*db, "first", "subject", "a", "star", std::nullopt).value(), 1);
  std::vector<std::thread> adders;
  for (int i = 0; i < 8; ++i)
    adders.emplace_back([&, i] { ASSERT_TRUE(rules_add(*db, "r" + std::to_string(i), "subject", "", "read", std::nullopt)); });
  for (auto& t : adders) t.join();
  auto all = rules_list(*db).value();
  ASSERT_EQ(all.size(), 9u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].sort_order, static_cast<int64_t>(i + 1));
}

}  // namespace
}  // namespace astel
