/*
 * Checks the host-side helpers: the Exec value and autostart entry file used for startup at login,
 * parsing of bridge request bodies, the bridge key, the reply envelope and event frame texts, and
 * the table of built-in web assets. Each test calls standalone functions or works in its own
 * temporary folder, so the tests share no state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/assets.h"
#include "shell/autostart_entry.h"
#include "shell/bridge.h"
#include "support/temp_dir.h"

namespace astel {
namespace {

// Each argument is wrapped in double quotes. Inside them, a double quote, dollar, backquote or
// backslash gets a backslash, and the key-file escaping then doubles that backslash, so a"b
// becomes a\\"b and one backslash becomes four. A percent sign becomes %%.
TEST(DesktopExec, QuotesEachArgumentByTheDesktopEntryRules) {
  struct Case {
    std::string exe;
    std::string want;
  };
  const Case cases[] = {
      {"/usr/bin/astel", R"("/usr/bin/astel" "--minimized")"},
      {"/opt/my apps/astel", R"("/opt/my apps/astel" "--minimized")"},
      {"/opt/a\"b/astel", R"("/opt/a\\"b/astel" "--minimized")"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`" "--minimized")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash" "--minimized")"},
      {"/opt/100%/astel", R"("/opt/100%%/astel" "--minimized")"},
  };
  for (const auto& c : cases) {
    auto v = desktop_exec_value({c.exe, "--minimized"});
    ASSERT_TRUE(v) << c.exe;
    EXPECT_EQ(*v, c.want) << c.exe;
  }
  // A newline cannot be expressed in an Exec value, so the call refuses it.
  EXPECT_FALSE(desktop_exec_value({"/opt/new\nline"}));
}

// Only keys inside the [Desktop Entry] group count. Hidden=true or the autostart-enabled key set
// to false turns the entry off, spaces around = are allowed, and the same keys in another group
// are ignored.
TEST(AutostartEntry, EnabledUnlessSwitchedOff) {
  EXPECT_TRUE(autostart_entry_enabled("[Desktop Entry]\nExec=x\n"));
  EXPECT_FALSE(autostart_entry_enabled("[Desktop Entry]\nHidden=true\n"));
  EXPECT_FALSE(autostart_entry_enabled("[Desktop Entry]\nX-GNOME-Autostart-enabled = false\n"));
  EXPECT_TRUE(autostart_entry_enabled("[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n"));
}

TEST(AutostartEntry, SetWritesAndRemovesTheFile) {
  test::TempDir dir{"astel-autostart"};
  auto file = dir.path / "autostart" / "astel.desktop";
  // An absent file reads as disabled rather than as an error, and enabling creates the missing
  // autostart folder.
  EXPECT_EQ(autostart_is_enabled_at(file), false);
  ASSERT_TRUE(autostart_set_at(file, true, "/usr/bin/astel"));
  EXPECT_EQ(autostart_is_enabled_at(file), true);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\"/usr/bin/astel\" \"--minimized\"\n"), std::string::npos);
  ASSERT_TRUE(autostart_set_at(file, false, "/usr/bin/astel"));
  EXPECT_EQ(autostart_is_enabled_at(file), false);
  EXPECT_TRUE(autostart_set_at(file, false, "/usr/bin/astel"));  // already gone
}

TEST(AutostartEntry, ExecQuotingAndAFolderThatIsAFile) {
  // The full entry text uses the same quoting, including %% for a percent sign, and refuses a path
  // with a newline.
  auto text = autostart_entry_text("/opt/My Apps/a\"b$c`d\\e%f");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"(Exec="/opt/My Apps/a\\"b\\$c\\`d\\\\e%%f" "--minimized")" "\n"), std::string::npos) << *text;
  EXPECT_FALSE(autostart_entry_text("/opt/a\nb"));

  test::TempDir dir{"astel-autostart"};
  // A plain file where the autostart folder belongs makes the write fail with a message. The read
  // must not report the entry as enabled, whether it errors or answers false.
  std::ofstream(dir.path / "autostart") << "a file where the folder should be";
  auto file = dir.path / "autostart" / "astel.desktop";
  auto set = autostart_set_at(file, true, "/usr/bin/astel");
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().empty());
  auto read = autostart_is_enabled_at(file);
  EXPECT_TRUE(!read || !*read);
}

// A missing or null args reaches the caller as an empty object, and key is optional. Each
// refusal's message names the failed check: invalid UTF-8, not JSON, not an object, a non-string
// cmd or a non-object args.
TEST(InvokeRequest, ReadsOrRefusesTheBody) {
  struct Case {
    std::string body;
    bool ok;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"cmd":"settings_get"})", true, ""},
      {R"({"cmd":"settings_get","args":null})", true, ""},
      {R"({"cmd":"x","args":{"a":1},"key":"k"})", true, ""},
      {"\xff", false, "UTF-8"},
      {R"({"cmd":"a)" "\xc3" R"("})", false, "UTF-8"},
      {"", false, "not JSON"},
      {"[1]", false, "JSON object"},
      {R"({"cmd":5})", false, "\"cmd\""},
      {R"({"cmd":"x","args":"y"})", false, "\"args\""},
  };
  for (const auto& c : cases) {
    auto r = parse_invoke_request(c.body);
    EXPECT_EQ(bool(r), c.ok) << c.body;
    // Only an expected refusal has its message checked, so a wrong outcome is reported once, by
    // the line above.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
    if (c.ok && r) EXPECT_TRUE(r->args.is_object());
  }
  auto keyed = parse_invoke_request(R"({"cmd":"x","key":"abc"})");
  ASSERT_TRUE(keyed && keyed->key);
  EXPECT_EQ(*keyed->key, "abc");
}

// A key is 32 lowercase hex characters and two calls give different keys. Matching needs the whole
// key, so a 31-character prefix fails, and an empty key never matches, not even itself.
TEST(BridgeKey, IsFreshHexAndComparedWhole) {
  auto a = new_bridge_key(), b = new_bridge_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(bridge_key_matches(a, a));
  EXPECT_FALSE(bridge_key_matches(a.substr(0, 31), a));
  EXPECT_FALSE(bridge_key_matches("", ""));
}

// The envelope keeps ok and the value's JSON kind. Invalid UTF-8 in a string value is replaced by
// U+FFFD rather than failing. event_frame inserts the payload text as JSON and refuses text that
// does not parse.
TEST(Envelope, KeepsKindsAndReplacesBadUtf8) {
  EXPECT_EQ(envelope_text({true, nullptr}), R"({"ok":true,"value":null})");
  EXPECT_EQ(envelope_text({false, "Command x not found"}), R"({"ok":false,"value":"Command x not found"})");
  nlohmann::ordered_json err = {{"code", "NOT_FOUND"}, {"message", "m"}};
  EXPECT_EQ(envelope_text({false, err}), R"({"ok":false,"value":{"code":"NOT_FOUND","message":"m"}})");
  EXPECT_EQ(envelope_text({true, std::string("a\xff")}), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(event_frame("mail:sync", "12"), R"({"event":"mail:sync","payload":12})");
  EXPECT_FALSE(event_frame("mail:sync", "{"));
}

// A query string is ignored and / maps to the index page. Any path other than the three exact
// names is refused, including one with .. and a near-miss name.
TEST(Assets, ServesTheThreeFilesOnly) {
  auto index = find_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("/assets/index.js"), std::string::npos);
  EXPECT_TRUE(find_asset("/index.html?x=1"));
  ASSERT_TRUE(find_asset("/assets/index.js"));
  EXPECT_EQ(find_asset("/assets/index.css")->content_type, "text/css; charset=utf-8");
  EXPECT_FALSE(find_asset("/assets/../index.html"));
  EXPECT_FALSE(find_asset("/index.htm"));
}

}  // namespace
}  // namespace astel
