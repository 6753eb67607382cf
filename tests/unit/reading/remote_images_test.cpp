// The address filter, the URL extraction and replacement of remote images, and the hold of answers
// not worth keeping. No network: names resolve through a table.
#include <map>

#include <gtest/gtest.h>

#include "core/html/sanitize.h"
#include "core/reading/remote_images.h"
#include "unit/util/log_capture.h"

namespace astel {
namespace {

// A table address that fails to parse fails the test and names the bad text, and the default
// address is returned only so the loop can go on.
net::IpAddress ip(const char* text) {
  auto a = net::parse_ip_literal(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(net::IpAddress{});
}

TEST(IsBlockedIp, RangesAndTheirNeighbours) {
  struct Case {
    const char* address;
    bool blocked;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.255.255", true}, {"126.255.255.255", false}, {"128.0.0.0", false},
      {"10.0.0.0", true},         {"10.255.255.255", true},  {"9.255.255.255", false},   {"11.0.0.0", false},
      {"172.16.0.0", true},       {"172.31.255.255", true},  {"172.15.255.255", false},  {"172.32.0.1", false},
      {"192.168.0.0", true},      {"192.168.255.255", true}, {"192.167.255.255", false}, {"192.169.0.0", false},
      {"169.254.0.0", true},      {"169.254.169.254", true}, {"169.253.255.255", false}, {"169.255.0.0", false},
      {"0.0.0.0", true},          {"0.0.0.1", false},        {"8.8.8.8", false},         {"100.64.0.1", false},
      {"::", true},               {"::1", true},             {"::2", false},             {"2001:db8::1", false},
      {"fc00::", true},           {"fdff:ffff::1", true},    {"fbff::1", false},         {"fe00::1", false},
      {"fe80::1", true},          {"febf:ffff::1", true},    {"fec0::1", false},         {"ff02::1", false},
      {"::ffff:10.0.0.1", true},  {"::ffff:127.0.0.1", true}, {"::ffff:172.32.0.1", false}, {"::ffff:8.8.8.8", false},
      {"::ffff:0.0.0.0", true},   {"::fffe:10.0.0.1", false}, {"::10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_blocked_ip(ip(c.address)), c.blocked);
  }
}

// The fixture builds filters whose resolver reads the names table instead of the network. It
// records each host:port it is asked for, so a case can check whether resolution happened and with
// which port.
class AddressCheck : public ::testing::Test {
 protected:
  AddressFilter filter() {
    AddressFilter f;
    // The lambda captures this, so it reads and writes the fixture's current names and asked. A
    // host missing from the table gives nullopt. A host with an empty list gives an empty vector,
    // and the cases expect both to be Unresolved.
    f.resolve = [this](const std::string& host, const std::string& port) -> std::optional<std::vector<net::IpAddress>> {
      asked.push_back(host + ":" + port);
      auto it = names.find(host);
      if (it == names.end()) return std::nullopt;
      std::vector<net::IpAddress> out;
      for (const char* a : it->second) out.push_back(ip(a));
      return out;
    };
    return f;
  }
  // public.test is the only name whose every address is open. mixed.test and six.test each add one
  // private address, so that one blocked answer among open ones can be tested.
  std::map<std::string, std::vector<const char*>> names = {
      {"public.test", {"93.184.216.34"}},
      {"mixed.test", {"93.184.216.34", "10.0.0.5"}},
      {"six.test", {"2001:db8::5", "fd00::5"}},
      {"loop.test", {"127.0.0.1"}},
      {"empty.test", {}},
  };
  std::vector<std::string> asked;
};

TEST_F(AddressCheck, Verdicts) {
  using V = AddressVerdict;
  struct Case {
    const char* url;
    V verdict;
    // An empty string means the resolver must not be called at all, which is checked below.
    const char* resolved = "";  // host:port given to the resolver, "" when none
  } cases[] = {
      {"http://public.test/a.png", V::Allowed, "public.test:80"},
      {"https://public.test/a.png", V::Allowed, "public.test:443"},
      {"HTTPS://PUBLIC.TEST:8443/A.PNG", V::Allowed, "public.test:8443"},
      {"ftp://public.test/a.png", V::Refused},
      {"//public.test/a.png", V::Refused},
      {"http://mixed.test/", V::Refused, "mixed.test:80"},
      {"http://six.test/", V::Refused, "six.test:80"},
      {"http://loop.test/", V::Refused, "loop.test:80"},
      {"http://gone.test/", V::Unresolved, "gone.test:80"},
      {"http://empty.test/", V::Unresolved, "empty.test:80"},
      {"http://127.0.0.1/", V::Refused},
      {"http://10.1.2.3/", V::Refused},
      {"http://172.20.0.1/", V::Refused},
      {"http://192.168.1.1/", V::Refused},
      {"http://169.254.169.254/latest/meta-data", V::Refused},
      {"http://0.0.0.0/", V::Refused},
      {"http://172.32.0.1/", V::Allowed},
      {"http://[::1]/", V::Refused},
      {"http://[::1]:8080/", V::Refused},
      {"http://[fd00::1]/", V::Refused},
      {"http://[fe80::1]/", V::Refused},
      {"http://[::ffff:127.0.0.1]/", V::Refused},
      {"http://[2001:db8::1]/", V::Allowed},
      {"http://[2001:db8::1]:8080/", V::Allowed},
      {"http://[2001:db8::1/", V::Refused},
      {"http://[2001:db8::1]x/", V::Refused},
      {"http://user:pw@public.test/", V::Allowed, "public.test:80"},
      {"http://public.test@127.0.0.1/", V::Refused},
      {"http://a@b@10.0.0.1/", V::Refused},
      {"http://10.0.0.1#@public.test/", V::Refused},
      {"http://10.0.0.1?@public.test/", V::Refused},
      {"http://public.test:+80/", V::Allowed, "public.test:80"},
      {"http://public.test:0/", V::Allowed, "public.test:0"},
      {"http://public.test:65535/", V::Allowed, "public.test:65535"},
      {"http://public.test:65536/", V::Refused},
      {"http://public.test:-1/", V::Refused},
      {"http://public.test:8o/", V::Refused},
      {"http://public.test:/", V::Refused},
      {"http://public.test:++80/", V::Refused},
      {"http:///a.png", V::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The fixture lives across the loop, so the record of resolver calls must be emptied before
    // each case.
    asked.clear();
    EXPECT_EQ(remote_image_allowed(c.url, filter()), c.verdict);
    // A case that names a host:port needs exactly one call with it. Otherwise the resolver must
    // not have been asked.
    if (*c.resolved) EXPECT_EQ(asked, std::vector<std::string>{c.resolved});
    else EXPECT_TRUE(asked.empty());
  }
}

// Only Refused and Unresolved verdicts log a line, both with the same message before the URL. The
// Allowed call in between must add nothing, hence exactly two lines.
TEST_F(AddressCheck, RefusalsAreLoggedAtDebug) {
  auto logs = testing::capture_logs("debug");
  EXPECT_EQ(remote_image_allowed("http://10.0.0.1/x", filter()), AddressVerdict::Refused);
  EXPECT_EQ(remote_image_allowed("http://gone.test/y", filter()), AddressVerdict::Unresolved);
  EXPECT_EQ(remote_image_allowed("http://public.test/z", filter()), AddressVerdict::Allowed);
  auto lines = logs->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::debug);
  EXPECT_EQ(lines[0].module, "astel_lib::core::remote_images");
  EXPECT_EQ(lines[0].message, "Картинка отклонена SSRF-фильтром: http://10.0.0.1/x");
  EXPECT_EQ(lines[1].message, "Картинка отклонена SSRF-фильтром: http://gone.test/y");
}

// The result has no duplicates and is sorted, not kept in page order: s/1 before d/2 comes back as
// d/2, s/1. Only quoted src or data-src values with an http or https scheme in any case count, and
// they are trimmed. An unclosed quote drops that value. Entities stay encoded. An apostrophe
// inside double quotes does not end the value.
TEST(ExtractRemoteImageUrls, Cases) {
  using L = std::vector<std::string>;
  struct Case {
    const char* html;
    L urls;
  } cases[] = {
      {R"(<img src="http://a/1.png"><img src='https://b/2.png'>)", {"http://a/1.png", "https://b/2.png"}},
      {R"(<img src='http://s/1'><img src="http://d/2">)", {"http://d/2", "http://s/1"}},
      {R"(<IMG SRC="HTTP://A/X.PNG">)", {"HTTP://A/X.PNG"}},
      {"<img src=\" \thttp://a/x \n\">", {"http://a/x"}},
      {R"(<img src="http://a/1"><img src="http://a/1"><img src='http://a/1'>)", {"http://a/1"}},
      {R"(<img src="cid:x@y"><img src="data:image/png;base64,AA=="><img src="/rel.png"><img src="httpx://a">)", {}},
      {R"(<img src='http://c/3'><img src="http://b/unclosed>)", {"http://c/3"}},
      {R"(<img src="http://a/1"><img src="http://b/2)", {"http://a/1"}},
      {R"(<img src="http://a/?x=1&amp;y=2">)", {"http://a/?x=1&amp;y=2"}},
      {R"(<div data-src="http://a/lazy"></div>)", {"http://a/lazy"}},
      {R"(<img src=http://a/unquoted>)", {}},
      {R"(<img src="http://a/it's">)", {"http://a/it's"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(extract_remote_image_urls(c.html), c.urls);
  }
}

// Every form a browser would load an image from is written by the sanitiser as an http(s) address,
// and that is the form the fetch side takes.
TEST(ExtractRemoteImageUrls, SeesEveryRemoteFormTheSanitiserWrites) {
  // The sanitiser turns scheme-relative, backslash, tab-broken and single-slash forms into
  // absolute http or https addresses. The relative image stays out of the extracted list.
  const std::string html = html::sanitize_html(
      "<img src=\"//a.example/1.png\"><img src=\"\\\\b.example\\2.png\"><img src=\"/\\c.example/3.png\">"
      "<img src=\"ht&#x09;tp://d.example/4.png\"><img src=\" &#x0C;https:/\\e.example/5.png\"><img src=\"http:f.example/6.png\">"
      "<img src=\"relative.png\">");
  EXPECT_EQ(extract_remote_image_urls(html),
            (std::vector<std::string>{"https://a.example/1.png", "https://b.example/2.png", "https://c.example/3.png",
                                      "http://d.example/4.png", "https://e.example/5.png", "http://f.example/6.png"}));
}

// Only these five entities are decoded, and &amp; goes last: &amp;lt; gives &lt;, not <. Hex
// references and &nbsp; pass through unchanged.
TEST(DecodeBasicEntities, InTheirOrder) {
  EXPECT_EQ(decode_basic_entities("http://a/?x=1&amp;y=2"), "http://a/?x=1&y=2");
  EXPECT_EQ(decode_basic_entities("&lt;&gt;&quot;&#39;&amp;"), "<>\"'&");
  EXPECT_EQ(decode_basic_entities("&amp;lt;"), "&lt;");  // &amp; last: no double decoding
  EXPECT_EQ(decode_basic_entities("&#x27;&nbsp;"), "&#x27;&nbsp;");
}

// The URL is compared with the attribute value as written, after trimming, so a decoded &amp; does
// not match. A replaced value is always written in double quotes. An unclosed value and text
// outside an attribute are left alone.
TEST(ReplaceImageSrc, Cases) {
  const std::string data = "data:image/png;base64,AA==";
  struct Case {
    const char* text;
    const char* url;
    std::string expected;
  } cases[] = {
      {R"(<img src="http://a/1"><img src='http://a/1'>)", "http://a/1",
       "<img src=\"" + data + "\"><img src='" + data + "'>"},
      {R"(<IMG SRC=" http://a/1 " alt="x">)", "http://a/1", "<IMG SRC=\"" + data + "\" alt=\"x\">"},
      {R"(<img src="http://a/2"><img src="http://a/1">)", "http://a/1", "<img src=\"http://a/2\"><img src=\"" + data + "\">"},
      {R"(<img src="http://a/1?x=1&amp;y=2">)", "http://a/1?x=1&amp;y=2", "<img src=\"" + data + "\">"},
      {R"(<img src="http://a/1?x=1&amp;y=2">)", "http://a/1?x=1&y=2", R"(<img src="http://a/1?x=1&amp;y=2">)"},
      {R"(<img src="http://a/1"><img src="http://a/1)", "http://a/1", "<img src=\"" + data + "\"><img src=\"http://a/1"},
      {R"(<img data-src="http://a/1">)", "http://a/1", "<img data-src=\"" + data + "\">"},
      {R"(<p>http://a/1</p>)", "http://a/1", "<p>http://a/1</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The budget is passed by reference and lowered by each replacement. This one is large enough
    // never to stop one.
    size_t budget = 1 << 20;
    EXPECT_EQ(replace_image_src(c.text, c.url, data, budget), c.expected);
  }
}

// data is 26 bytes, so the budget is 57. Two replacements spend 52 and leave 5, which is too
// little for a third, so the last src stays "u".
TEST(ReplaceImageSrc, StopsWhenTheBudgetIsSpent) {
  const std::string data = "data:image/png;base64,AAAA";
  size_t budget = 2 * data.size() + 5;
  std::string out = replace_image_src(R"(<img src="u"><img src="u"><img src="u">)", "u", data, budget);
  EXPECT_EQ(out, "<img src=\"" + data + "\"><img src=\"" + data + "\"><img src=\"u\">");
  EXPECT_EQ(budget, 5u);
}

// An answer is held for less than five minutes: it is found at four minutes but not at five. The
// expired lookup also removes it, so an earlier time afterwards finds nothing. Past kMaxHeld
// entries, the oldest by hold time is dropped first.
TEST(RemoteImageHold, HoldsForFiveMinutesAndStaysSmall) {
  RemoteImageHold hold;
  // A fixed point an hour past the clock's epoch, so no real time is read.
  auto t0 = RemoteImageHold::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(hold.held(1, t0));
  hold.hold(1, "<p>one</p>", t0);
  EXPECT_EQ(hold.held(1, t0 + std::chrono::minutes(4)), "<p>one</p>");
  EXPECT_FALSE(hold.held(1, t0 + std::chrono::minutes(5)));
  EXPECT_FALSE(hold.held(1, t0));  // an expired answer is gone

  for (int64_t id = 1; id <= 40; ++id) hold.hold(id, std::to_string(id), t0 + std::chrono::seconds(id));
  int kept = 0;
  // All forty entries are younger than five minutes at 41 seconds, so any missing one was dropped
  // only by the size limit.
  for (int64_t id = 1; id <= 40; ++id) kept += hold.held(id, t0 + std::chrono::seconds(41)).has_value();
  EXPECT_EQ(kept, static_cast<int>(RemoteImageHold::kMaxHeld));
  EXPECT_EQ(hold.held(40, t0 + std::chrono::seconds(41)), "40");  // the oldest went first
  EXPECT_FALSE(hold.held(1, t0 + std::chrono::seconds(41)));
}

}  // namespace
}  // namespace astel
