// Fetching remote images from a loopback server of the tests' own. The loopback address is let
// through by a filter of the tests (the shipped one blocks it, as the last tests show).
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/html/inline_images.h"
#include "core/reading/remote_images.h"
#include "integration/reading/image_server.h"
#include "unit/util/log_capture.h"
#include "util/base64.h"

namespace astel::test {
namespace {

// Default TLS settings: every URL in these tests is plain http.
const net::TlsSettings kNoAnchors{};

// Reports no address as blocked, so the loopback server can be reached; resolution is left at its
// default.
AddressFilter allow_all() {
  AddressFilter f;
  f.blocked = [](const net::IpAddress&) { return false; };
  return f;
}

std::string img(const std::string& src) { return "<p><img src=\"" + src + "\"></p>"; }
std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + base64_encode(bytes);
}

class RemoteImages : public ::testing::Test {
 protected:
  // On failure it records a test failure and returns an empty result, so the loop over cases keeps
  // going.
  InlinedImages inline_all(const std::string& html, const AddressFilter& filter = allow_all()) {
    auto r = inline_remote_images(html, kNoAnchors, filter);
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    return r ? *r : InlinedImages{};
  }
  ImageServer server;
};

TEST_F(RemoteImages, AnswersOfTheServer) {
  // Each case names a route, whether its image should be inlined, and the expected data-URL type.
  // /charset still expects image/png, although the server sends "Image/PNG; charset=x".
  struct Case {
    const char* route;
    bool inlined;
    std::string type = "image/png";
  } cases[] = {
      {"/png", true},           {"/charset", true},  {"/html", false},    {"/notype", false},
      {"/hostile", false},      {"/control", false}, {"/redirect", false}, {"/missing", false},
      {"/six", true},           {"/eleven", false},  {"/eleven-stream", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    std::string html = img(server.url(c.route));
    InlinedImages r = inline_all(html);
    EXPECT_TRUE(r.settled);  // every one is the server's own answer
    if (c.inlined) {
      // /six returns 6 << 20 = 6,291,456 bytes of 'x' and is inlined, while the 11 MiB routes,
      // with or without a Content-Length, are refused.
      std::string body = std::string(c.route) == "/six" ? std::string(6 << 20, 'x') : kPngBytes;
      EXPECT_EQ(r.html, img(data_url(c.type, body)));
    } else {
      EXPECT_EQ(r.html, html);
    }
  }
  EXPECT_EQ(server.count("/png"), 1);  // the redirect was not followed
}

TEST_F(RemoteImages, OneFailureLeavesOnlyItsImage) {
  // The middle img uses single quotes, and the expected output keeps that quoting around the data
  // URL.
  std::string html = img(server.url("/missing")) + "<img src='" + server.url("/png") + "'>" + img(server.url("/png"));
  InlinedImages r = inline_all(html);
  std::string png = data_url("image/png", kPngBytes);
  EXPECT_EQ(r.html, img(server.url("/missing")) + "<img src='" + png + "'>" + img(png));
  EXPECT_EQ(server.count("/png"), 1);  // the same URL twice is fetched once
  EXPECT_TRUE(r.settled);
}

TEST_F(RemoteImages, EntitiesAreDecodedForTheRequestOnly) {
  // &amp; in the attribute must reach the server as a plain &, while a failed inlining leaves the
  // HTML as it was.
  std::string html = img(server.url("/png?a=1&amp;b=2"));
  EXPECT_EQ(inline_all(html).html, img(data_url("image/png", kPngBytes)));
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /png?a=1&b=2 HTTP/1.1"});
}

TEST_F(RemoteImages, OnlyTheFirstTwentyAreTried) {
  std::string html;
  // Of 25 images, n=0 to 19 are requested and replaced; n=20 onward stay as remote URLs.
  for (int i = 0; i < 25; ++i) html += img(server.url("/png?n=" + std::to_string(i)));
  InlinedImages r = inline_all(html);
  EXPECT_EQ(server.requests().size(), 20u);
  EXPECT_EQ(server.requests().back(), "GET /png?n=19 HTTP/1.1");
  EXPECT_NE(r.html.find(img(server.url("/png?n=20"))), std::string::npos);
  EXPECT_EQ(r.html.find(img(server.url("/png?n=19"))), std::string::npos);
}

TEST_F(RemoteImages, TheMessageTotalKeepsTheSecondLargeImageOut) {
  // The first 6 MiB image fills enough of the per-message budget that the second no longer fits,
  // while the small PNG after it does.
  std::string html = img(server.url("/six?a")) + img(server.url("/six?b")) + img(server.url("/png"));
  InlinedImages r = inline_all(html);
  EXPECT_EQ(r.html, img(data_url("image/png", std::string(6 << 20, 'x'))) + img(server.url("/six?b")) +
                        img(data_url("image/png", kPngBytes)));  // a later, smaller one still fits
  EXPECT_TRUE(r.settled);
}

TEST_F(RemoteImages, ReferencesOfOneImageCannotGrowTheHtmlWithoutEnd) {
  std::string html;
  // Five references to one 6 MiB URL: it is fetched once, and the growth of the HTML must stay
  // under kMaxInlinedBytes.
  for (int i = 0; i < 5; ++i) html += img(server.url("/six"));
  InlinedImages r = inline_all(html);
  EXPECT_EQ(server.count("/six"), 1);
  EXPECT_LT(r.html.size(), html.size() + astel::html::kMaxInlinedBytes);
  EXPECT_NE(r.html.find(img(server.url("/six"))), std::string::npos);  // past the cap it stays remote
  EXPECT_NE(r.html.find("data:image/png;base64,"), std::string::npos);
}

TEST_F(RemoteImages, AFailureThatMayPassIsNotSettled) {
  ImageServer other;
  // A refused connection could succeed later, so the result is marked not settled.
  std::string dead = "http://127.0.0.1:1/png";  // nothing listens on port 1
  InlinedImages r = inline_all(img(dead));
  EXPECT_EQ(r.html, img(dead));
  EXPECT_FALSE(r.settled);

  auto started = std::chrono::steady_clock::now();
  // /stall promises 100 bytes and never sends them; the test expects the give-up to come between 9
  // and 15 seconds.
  r = inline_all(img(server.url("/stall")));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.html, img(server.url("/stall")));
  EXPECT_FALSE(r.settled);
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(15));

  // One image in makes the answer worth keeping.
  r = inline_all(img(dead) + img(other.url("/png")));
  EXPECT_TRUE(r.settled);
}

TEST_F(RemoteImages, TheEnvironmentsProxyIsNotUsed) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  InlinedImages r = inline_all(img(server.url("/png")));
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(r.html, img(data_url("image/png", kPngBytes)));
}

TEST_F(RemoteImages, TheShippedFilterRefusesLoopbackWithoutARequest) {
  auto logs = testing::capture_logs("debug");
  // The same server in three spellings: an IPv4 literal, localhost, and an IPv4-mapped IPv6
  // literal.
  std::string html = img(server.url("/png")) +
                     img("http://localhost:" + std::to_string(server.port()) + "/png") +
                     img("http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/png");
  // A default-constructed AddressFilter is the shipped filter.
  InlinedImages r = inline_all(html, AddressFilter{});
  EXPECT_EQ(r.html, html);
  EXPECT_TRUE(r.settled);  // refusals are for good
  EXPECT_EQ(server.connections(), 0);
  int refused = 0;
  // Counts one refusal log line for each of the three URLs.
  for (const auto& l : logs->lines()) refused += l.message.starts_with("Картинка отклонена SSRF-фильтром: http://");
  EXPECT_EQ(refused, 3);
}

TEST_F(RemoteImages, ANameThatResolvesToLoopbackAtConnectTimeIsRefused) {
  // The check sees a public address; libcurl's own resolution of localhost then gives loopback.
  AddressFilter rebinding;
  rebinding.resolve = [](const std::string&, const std::string&) {
    // A public documentation address, so the filter's check passes and only the connect-time check
    // can refuse.
    return std::optional<std::vector<net::IpAddress>>({*net::parse_ip_literal("203.0.113.7")});
  };
  std::string html = img("http://localhost:" + std::to_string(server.port()) + "/png");
  InlinedImages r = inline_all(html, rebinding);
  EXPECT_EQ(r.html, html);
  EXPECT_TRUE(r.settled);
  // No connection reached the server, so the loopback address was refused before connecting.
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace astel::test
