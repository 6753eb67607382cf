/*
 * Checks that one provider table gives consistent answers: whether an id keeps sent copies, which
 * OAuth IMAP and SMTP servers it has, and that oauth_providers_default lists the same servers. Ids
 * match exactly and by case, so "Gmail", "Yandex", unknown ids and the empty id find nothing.
 */
#include <gtest/gtest.h>

#include "core/signin/oauth.h"
#include "core/signin/providers.h"

namespace astel {
namespace {

TEST(Providers, OneTableForSentCopiesPresetsAndEndpoints) {
  struct Case {
    const char* id;
    bool saves_sent;
    const char* imap;  // nullptr: no OAuth
  } cases[] = {
      {"gmail", true, nullptr},   {"yandex", true, "imap.yandex.ru"}, {"mailru", true, "imap.mail.ru"},
      {"Gmail", false, nullptr},  {"Yandex", false, nullptr},          {"outlook", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(provider_saves_sent(c.id), c.saves_sent);
    const ProviderFacts* f = provider_facts(c.id);
    // A provider without OAuth passes either way: absent from the table (null) or present with no
    // oauth facts.
    if (c.imap == nullptr) {
      EXPECT_TRUE(f == nullptr || !f->oauth);
      continue;
    }
    ASSERT_TRUE(f && f->oauth);
    EXPECT_EQ(f->oauth->imap_host, c.imap);
    EXPECT_EQ(f->oauth->imap_port, 993);
    EXPECT_EQ(f->oauth->smtp_port, 465);
  }
  // The default endpoint list holds exactly two entries in a fixed order, yandex then mailru, and
  // yandex asks for an empty scope.
  auto endpoints = oauth_providers_default();
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].id, "yandex");
  EXPECT_EQ(endpoints[0].token_url, "https://oauth.yandex.ru/token");
  EXPECT_EQ(endpoints[0].scope, "");
  EXPECT_EQ(endpoints[1].id, "mailru");
  EXPECT_EQ(endpoints[1].redirect_url, "https://oauth.mail.ru/verification_code");
  EXPECT_EQ(endpoints[1].scope, "mail.imap");
  // A new OAuth account takes its servers from these entries: the same as the table's.
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.id);
    // The pointer is dereferenced unchecked because the loop above has already asserted OAuth
    // facts for both yandex and mailru, the only ids in this list.
    const OAuthFacts& f = *provider_facts(e.id)->oauth;
    EXPECT_EQ(e.imap_host, f.imap_host);
    EXPECT_EQ(e.imap_port, f.imap_port);
    EXPECT_EQ(e.smtp_host, f.smtp_host);
    EXPECT_EQ(e.smtp_port, f.smtp_port);
  }
  EXPECT_EQ(endpoints[1].smtp_host, "smtp.mail.ru");
}

}  // namespace
}  // namespace astel
