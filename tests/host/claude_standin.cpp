// claude_standin PLUGIN_ROOT PROJECT SESSION_ID SOURCE
// Acts as the coding host does for one session of an installed plugin: runs the plugin's
// SessionStart hooks whose matcher takes SOURCE and starts its monitors, each command as the
// manifest writes it (${CLAUDE_PLUGIN_ROOT} replaced) through /bin/sh -c, in the project folder,
// a hook with the host's JSON on its standard input. Its name holds "claude", as the host's
// program's does, so kiv finds it as the session's host process.
// Standard output: "context: <line>" for each line a hook printed, "monitor: <line>" for each
// line a monitor printed, "ended" once the session ended. An interrupt (SIGINT, SIGTERM) ends the
// session as a user's exit does: the SessionEnd hooks run, then the monitors are interrupted if
// they still run. A monitor's standard error goes to standard error as "monitor-err: <line>".
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "platform/files.h"

namespace {

using Json = nlohmann::json;
using vyr::platform::Child;
using vyr::platform::Path;

std::mutex output_mutex;

void say(std::ostream& stream, const std::string& prefix, const std::string& line) {
    std::lock_guard lock(output_mutex);
    stream << prefix << line << "\n" << std::flush;
}

Json read_json(const Path& path) {
    const auto text = vyr::platform::read_file(path);
    if (!text) return Json::object();
    return Json::parse(*text, nullptr, false);
}

std::string with_plugin_root(std::string command, const std::string& root) {
    const std::string variable = "${CLAUDE_PLUGIN_ROOT}";
    for (auto at = command.find(variable); at != std::string::npos; at = command.find(variable, at + root.size())) {
        command.replace(at, variable.size(), root);
    }
    return command;
}

Child start_command(const std::string& command, const std::string& root, const Path& project) {
    auto environment = vyr::platform::environment_pairs();
    environment.emplace_back("CLAUDE_PLUGIN_ROOT", root);
    environment.emplace_back("CLAUDE_PROJECT_DIR", vyr::platform::path_to_utf8(project));
    auto child = Child::start({"/bin/sh", {"-c", with_plugin_root(command, root)}, environment, project});
    if (!child) throw std::runtime_error("cannot start " + command + ": " + child.error().message);
    return std::move(*child);
}

// Every line of one stream of the child, each passed to `line` as it completes.
template <typename Sink>
void read_lines(Child& child, int which, Sink line) {
    std::string pending;
    char buffer[4096];
    for (std::size_t n; (n = child.read_stream(which, buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, n);
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            line(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty()) line(pending);
}

void run_hooks(const Json& hooks, const std::string& event, const std::string& matched, const Json& input,
               const std::string& root, const Path& project) {
    if (!hooks.contains("hooks") || !hooks["hooks"].contains(event)) return;
    for (const auto& group : hooks["hooks"][event]) {
        if (group.contains("matcher") && !std::regex_match(matched, std::regex(group["matcher"].get<std::string>()))) {
            continue;
        }
        for (const auto& hook : group["hooks"]) {
            auto child = start_command(hook["command"].get<std::string>(), root, project);
            child.write_stdin(input.dump());
            child.close_stdin();
            std::thread errors([&] { read_lines(child, 2, [](const std::string& l) { say(std::cerr, "hook-err: ", l); }); });
            read_lines(child, 1, [](const std::string& l) { say(std::cout, "context: ", l); });
            errors.join();
            child.wait_for_exit(60'000);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: claude_standin PLUGIN_ROOT PROJECT SESSION_ID SOURCE\n";
        return 2;
    }
    const std::string root = argv[1];
    const Path project = vyr::platform::path_from_utf8(argv[2]);
    const std::string session = argv[3];
    const std::string source = argv[4];
    const Json hooks = read_json(vyr::platform::path_from_utf8(root) / "hooks" / "hooks.json");
    const Json manifest = read_json(vyr::platform::path_from_utf8(root) / ".claude-plugin" / "plugin.json");
    const Json base{{"session_id", session},
                    {"transcript_path", "/tmp/standin/" + session + ".jsonl"},
                    {"cwd", vyr::platform::path_to_utf8(project)}};

    Json start = base;
    start["hook_event_name"] = "SessionStart";
    start["source"] = source;
    run_hooks(hooks, "SessionStart", source, start, root, project);

    std::vector<Child> monitors;
    std::vector<std::thread> readers;
    const Json monitor_list = manifest.value("experimental", Json::object()).value("monitors", Json::array());
    for (const auto& monitor : monitor_list) {
        if (monitor.value("when", "always") != "always") continue;
        monitors.push_back(start_command(monitor["command"].get<std::string>(), root, project));
    }
    for (auto& monitor : monitors) {
        monitor.close_stdin();
        readers.emplace_back([&monitor] { read_lines(monitor, 1, [](const std::string& l) { say(std::cout, "monitor: ", l); }); });
        readers.emplace_back([&monitor] { read_lines(monitor, 2, [](const std::string& l) { say(std::cerr, "monitor-err: ", l); }); });
    }

    std::atomic<bool> ended = false;
    vyr::platform::install_interrupt_flag(ended);
    while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Json end = base;
    end["hook_event_name"] = "SessionEnd";
    end["reason"] = "prompt_input_exit";
    run_hooks(hooks, "SessionEnd", "", end, root, project);
    for (auto& monitor : monitors) {
        if (!monitor.wait_for_exit(2'000)) monitor.interrupt();
        if (!monitor.wait_for_exit(10'000)) monitor.kill();
    }
    for (auto& reader : readers) reader.join();
    say(std::cout, "", "ended");
    return 0;
}
