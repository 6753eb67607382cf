// The verified HTTPS client against a scripted server on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/net/https_client.h"
#include "peers/token_server.h"

namespace astel::net {
namespace {

using nlohmann::json;

TEST(HttpsClient, GetAndPostWithTheirHeaders) {
  // The server answers requests in order with the scripted status and body: 200 "first", then 404
  // "gone".
  test::TokenServer server(json::array({{{"status", 200}, {"body", "first"}}, {{"status", 404}, {"body", "gone"}}}));
  // The fields are url, headers and body. A request with a body goes out as POST and one without
  // as GET, as the recorded methods show.
  HttpsRequest post{server.base_url() + "/token?x=1", {"Accept: application/json", "X-Test: два"}, "a=b&c=d"};
  auto r = https_request(post, server.tls_settings());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "first");
  auto get = https_request({server.base_url() + "/img.png"}, server.tls_settings());
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ(get->status, 404);  // an HTTP error status is an answer, not a failure
  EXPECT_EQ(get->body, "gone");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/token?x=1");
  EXPECT_EQ(reqs[0]["body"], "a=b&c=d");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(reqs[1]["method"], "GET");
  EXPECT_EQ(reqs[1]["body"], "");
}

TEST(HttpsClient, RedirectIsReturnedNotFollowed) {
  test::TokenServer server(json::array({{{"status", 302}, {"body", ""}, {"headers", {{"Location", "/elsewhere"}}}},
                                        {{"status", 200}, {"body", "followed"}}}));
  auto r = https_request({server.base_url() + "/start"}, server.tls_settings());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  // Only one request reached the server: the Location of the 302 was not followed.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpsClient, Refusals) {
  // The body is exactly 2000 bytes, so a cap of 1999 refuses it and a cap of 2000 accepts it.
  test::TokenServer server(json::array({{{"status", 200}, {"body", std::string(2000, 'x')}}}));
  const std::string url = server.base_url() + "/";
  struct Case {
    const char* label;
    HttpsRequest request;
    TlsSettings tls;
    bool reaches_server;
  } cases[] = {
      {"body over the cap", {.url = url, .max_body_bytes = 1999}, server.tls_settings(), true},
      {"certificate not among the roots", {.url = url}, tls_settings_shipped(), false},
      {"plain http", {.url = "http://localhost:" + std::to_string(server.port()) + "/"}, server.tls_settings(), false},
  };
  // Counts the requests the server should have seen so far. Only the body-cap case reaches the
  // server; the other two fail before any request is sent.
  size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = https_request(c.request, c.tls);
    EXPECT_FALSE(r);
    if (c.reaches_server) ++served;
    EXPECT_EQ(server.requests().size(), served);
  }
  auto fine = https_request({.url = url, .max_body_bytes = 2000}, server.tls_settings());
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->body.size(), 2000u);
}

TEST(HttpsClient, HeaderWithALineBreakIsNeverSent) {
  test::TokenServer server(json::array({{{"status", 200}, {"body", "ok"}}}));
  // A CRLF, a bare LF and a bare CR are each refused before any connection is made.
  for (const char* header : {"X-A: 1\r\nX-Injected: 2", "X-A: 1\nX-Injected: 2", "X-A: 1\r"}) {
    auto r = https_request({.url = server.base_url() + "/", .headers = {header}}, server.tls_settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "header contains a line break");
  }
  // The server recorded nothing across all three refusals.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace astel::net
