// A whole invoke body, read as the hosts read it, sent to every command name: each command answers
// exactly once (at once, since there is no task pool here) with a value, an ErrorPayload {code, message}
// or one of the shell's texts; the body's own name, when it is none of the commands, gets no answer.
// The context holds only a database in a temporary folder, so no body reaches a network, a keyring or a
// window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "app/dispatch.h"
#include "shell/bridge.h"
#include "storage/database.h"
#include "util/log.h"

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<astel::Database> db;
  astel::AppContext ctx;

  Fixture() {
    char tmpl[] = "/tmp/astel-fuzz-invoke-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    auto opened = astel::init_database(dir);
    if (!opened) std::abort();
    db = std::move(*opened);
    ctx.db = db.get();
    astel::log::set_sink(std::make_shared<spdlog::sinks::null_sink_mt>());
  }
  ~Fixture() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

bool is_payload(const nlohmann::ordered_json& v) {
  return v.is_object() && v.size() == 2 && v.contains("code") && v["code"].is_string() && v.contains("message") &&
         v["message"].is_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  static const std::vector<std::string_view> names = astel::command_names();
  auto req = astel::parse_invoke_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!req) return 0;
  bool known = false;
  for (std::string_view name : names) {
    known = known || name == req->cmd;
    int replies = 0;
    astel::CommandReply reply{true, nullptr};
    bool handled = astel::dispatch_command(fixture.ctx, name, req->args, [&](astel::CommandReply r) {
      ++replies;
      reply = std::move(r);
    });
    if (!handled || replies != 1) __builtin_trap();
    if (!reply.ok && !reply.value.is_string() && !is_payload(reply.value)) __builtin_trap();
    (void)astel::envelope_text(reply);
  }
  if (!known) {
    int replies = 0;
    if (astel::dispatch_command(fixture.ctx, req->cmd, req->args, [&](astel::CommandReply) { ++replies; }) ||
        replies != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
