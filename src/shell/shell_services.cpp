/*
 * Answers the page's "shell:" requests. serve_shell_service compares req.cmd with each known name
 * in turn and replies exactly once through the sink. Most replies go out at once on the calling
 * thread, but the update check and install reply later from a task thread through on_task.
 * Host-specific work goes to the ShellServices object and notifications to ctx.shell. A name
 * outside the list gets the commands' not-found text.
 */
#include "shell/shell_services.h"

#include <memory>

#include "ports/shell_port.h"
#include "util/task_pool.h"
#include "util/utf8.h"

namespace astel {
namespace {

constexpr std::string_view kPrefix = "shell:";
// Byte limit for each notification text argument.
constexpr std::size_t kMaxNotificationText = 1000;

void fail(ReplySink& reply, std::string text) { reply(CommandReply{false, std::move(text)}); }

// A required text argument, cut to a length a notification can show.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  // The byte cut can land inside a multi-byte character, so the cut text goes through
  // to_valid_utf8; a text of 1000 bytes or fewer is kept as it came.
  if (v.size() > kMaxNotificationText) v = to_valid_utf8(std::string_view(v).substr(0, kMaxNotificationText));
  return v;
}

// Runs fn on a task thread and replies its result there.
template <typename F>
void on_task(AppContext& ctx, ReplySink reply, F fn) {
  // The reply is sent on the task thread, not on the caller's; the sink travels inside the posted
  // closure by shared pointer.
  auto sink = std::make_shared<ReplySink>(std::move(reply));
  ctx.tasks->post([sink, fn = std::move(fn)]() mutable { (*sink)(fn()); });
}

}  // namespace

std::string_view app_version() { return ASTEL_VERSION; }

// substr clamps to the name's length, so a name shorter than the prefix simply compares unequal.
bool is_shell_service(std::string_view name) { return name.substr(0, kPrefix.size()) == kPrefix; }

void serve_shell_service(AppContext& ctx, ShellServices& services, const InvokeRequest& req, ReplySink reply) {
  const std::string& name = req.cmd;
  if (name == "shell:app_version") return reply(CommandReply{true, std::string(app_version())});
  if (name == "shell:notification_permission") {
    // Desktop notifications need no permission here; a request is granted at once.
    return reply(CommandReply{true, true});
  }
  if (name == "shell:notify") {
    auto title = text_arg(req.args, "title");
    auto body = text_arg(req.args, "body");
    if (!title || !body) return fail(reply, "shell:notify needs text title and body");
    // Without a shell the notification is dropped, yet the page still gets a success.
    if (ctx.shell) ctx.shell->notify(*title, *body);
    return reply(CommandReply{true, nullptr});
  }
  if (name == "shell:updates_enabled") return reply(CommandReply{true, services.updates_enabled()});
  if (name == "shell:update_check") {
    // services is captured by reference, so it must outlive the queued task.
    return on_task(ctx, std::move(reply), [&services] {
      auto r = services.check_update();
      if (!r) return CommandReply{false, r.error()};
      // No newer version gives success with null; otherwise the value is an object {"version": v}.
      if (!*r) return CommandReply{true, nullptr};
      nlohmann::ordered_json v = nlohmann::ordered_json::object();
      v["version"] = **r;
      return CommandReply{true, std::move(v)};
    });
  }
  if (name == "shell:update_install") {
    return on_task(ctx, std::move(reply), [&services] {
      auto r = services.install_update();
      return r ? CommandReply{true, nullptr} : CommandReply{false, r.error()};
    });
  }
  if (name == "shell:relaunch") {
    auto r = services.relaunch();  // returns only when it failed, or in the test host
    return reply(r ? CommandReply{true, nullptr} : CommandReply{false, r.error()});
  }
  fail(reply, command_not_found_text(name));
}

}  // namespace astel
