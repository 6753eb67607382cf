// Builds and sends one message with a 20 MB attachment through a loopback SMTP server (implicit TLS)
// and prints the times and the process's peak memory (target: under 4 times the attachment size).
#include <chrono>
#include <cstdio>
#include <random>

#include <sys/resource.h>

#include "core/mime/build.h"
#include "core/smtp/smtp_client.h"
#include "peers/smtp_peer.h"

namespace {

// ru_maxrss is the process's highest resident size so far, in KiB on Linux, so dividing by 1024
// gives MiB.
double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

}  // namespace

int main() {
  using clock = std::chrono::steady_clock;
  astel::test::SmtpPeer peer({.mode = "tls", .auth = "PLAIN"});
  const size_t size = 20u * 1024 * 1024;
  // The peak before the attachment buffer exists.
  double base = peak_mib();

  astel::Draft d;
  d.from_email = peer.options().user;
  d.to = {"rcpt@example.test"};
  d.subject = "Large attachment";
  d.body_text = "See the attachment.";
  // 20 MiB, every byte drawn from mt19937 seeded 1, so each run builds the same attachment.
  std::string content(size, '\0');
  std::mt19937 rng(1);
  for (auto& c : content) c = static_cast<char>(rng());
  d.attachments.push_back({"large.bin", "application/octet-stream", std::move(content)});

  auto t0 = clock::now();
  auto msg = astel::mime::build_message(d);
  auto t1 = clock::now();
  if (!msg) {
    std::printf("build failed: %s\n", msg.error().c_str());
    return 1;
  }
  d.attachments.clear();  // as the outbox does once the message is built
  d.attachments.shrink_to_fit();

  astel::smtp::SmtpServer server{peer.host(), peer.port(), false, "example.test"};
  astel::smtp::SmtpLogin login{peer.options().user, peer.options().secret, false};
  auto sent = astel::smtp::smtp_send(server, login, *msg, peer.tls_settings());
  auto t2 = clock::now();
  if (!sent) {
    std::printf("send failed: %s\n", sent.error().text.c_str());
    return 1;
  }
  // The whole process's peak since start, including the baseline.
  double peak = peak_mib();
  double mib = size / (1024.0 * 1024.0);
  std::printf("attachment:        %.1f MiB\n", mib);
  std::printf("message:           %.1f MiB\n", msg->bytes.size() / (1024.0 * 1024.0));
  std::printf("build:             %.0f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
  std::printf("send:              %.0f ms\n", std::chrono::duration<double, std::milli>(t2 - t1).count());
  std::printf("peak RSS at start: %.1f MiB\n", base);
  std::printf("peak RSS:          %.1f MiB (%.2f x attachment; target < 4)\n", peak, peak / mib);
  std::printf("received:          %zu message(s)\n", peer.received().size());
  // The ratio uses the full peak, not peak minus baseline; a peak of 70 MiB over 20 MiB gives 3.5
  // and exit 0. Exit 2 means the target was missed; 1 means build or send failed.
  return peak / mib < 4 ? 0 : 2;
}
