// kiv: the agent program. Runs an agent's poll loop and gives the library's other operations
// (agents, send, pulses, peek, stop) a command line. Events go to standard output, and results
// that a command was asked for; status and errors go to standard error.
#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "platform/error.h"
#include "common/home_lookup.h"
#include "platform/console.h"
#ifdef KIV_TEST_POINTS
#include "test_points.h"
#endif

namespace {

using namespace vyr::kiv::cli;

// The subcommands in the order the help lists them, each group with the first words that name its
// commands. CLI11 builds a table for every option of every subcommand it is given, which cost more
// than most commands do, so a command line whose first word names a group builds that group alone.
// A group without words (help, completion, the manual page) needs every other group.
struct CommandGroup {
    void (*add)(CLI::App&, Action&);
    std::vector<std::string_view> words;
};

std::vector<CommandGroup> command_groups() {
    return {{add_poll_command, {"poll"}},
            {add_agents_command, {"agents"}},
            {add_send_command, {"send"}},
            {add_peek_command, {"peek"}},
            {add_stop_command, {"stop"}},
            {add_pulse_commands, {"pulse"}},
            {add_bridge_command, {"bridge"}},
            {add_log_command, {"log"}},
            {add_forget_commands, {"forget", "prune"}},
            {add_session_commands, {"session"}},
            {add_help_command, {}},
            {add_completion_command, {}},
            {add_manual_command, {}}};
}

bool asks_for_help(const std::vector<std::string>& args) {
    return std::ranges::any_of(args, [](const std::string& arg) { return arg == "-h" || arg == "--help"; });
}

// Adds what the command line needs: the group its first word names, or every group (help, a
// mistyped word that wants the nearest name, and anything else).
void add_commands_for(CLI::App& app, Action& action, const std::vector<std::string>& args) {
    const auto groups = command_groups();
    if (args.size() > 1) {
        for (const auto& group : groups) {
            if (std::ranges::find(group.words, args[1]) == group.words.end()) continue;
            // The long footer is only ever shown by a help; a command that goes on to work never builds it.
            // Subcommands take the footer their parent has when they are added.
            if (asks_for_help(args)) app.footer(main_help_footer());
            return group.add(app, action);
        }
    }
    app.footer(main_help_footer());
    for (const auto& group : groups) group.add(app, action);
}

int run(int argc, char** argv) {
    const std::vector<std::string> args = vyr::platform::command_line_arguments(argc, argv);
    // What hosts and scripts run to see whether kiv is there: the same line CLI11 would print, without
    // building a parser first.
    if (args.size() == 2 && args[1] == "--version") return write_out(version_text() + "\n") ? 0 : 1;

    CLI::App app{"kiv: the vyr agent program. Each host session is an agent named by a short id."};
    app.name("kiv");
    app.set_version_flag("--version", version_text(), "print the version, the build's commit and platform");
    app.require_subcommand(1);

    vyr::common::settle_relative_home();
    Action action;
    add_commands_for(app, action, args);
    // kiv alone is someone asking what it does.
    if (args.size() <= 1) return write_out(app.help()) ? 0 : 1;
    if (auto refused = unknown_command(app, args)) throw UsageProblem{*refused};
    std::vector<char*> arg_pointers;
    for (const auto& arg : args) arg_pointers.push_back(const_cast<char*>(arg.c_str()));
    try {
        app.parse(static_cast<int>(arg_pointers.size()), arg_pointers.data());
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e) == 0 ? 0 : 1;  // --help, --version
        if (auto refused = unknown_option(app, args)) throw UsageProblem{*refused};
        throw UsageProblem{parse_refusal(app, e.what())};
    }
    if (!action) return kUsageError;
    try {
        return action();
    } catch (const vyr::FatalStop& stop) {
        // The poll loop's fatal stops end the process with 101; any other subcommand that cannot
        // reach the home says why in its one line and fails like any other error.
        const auto parsed = app.get_subcommands();
        if (std::ranges::any_of(parsed, [](const CLI::App* command) { return command->get_name() == "poll"; })) throw;
        std::cerr << stop.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    vyr::platform::prepare_std_streams();
#ifdef KIV_TEST_POINTS
    install_test_points();
#endif
    try {
        return run(argc, argv);
    } catch (const UsageProblem& problem) {
        std::cerr << problem.message << "\n";
        return kUsageError;
    } catch (const vyr::FatalStop& stop) {
        std::cerr << stop.what() << "\n";
        return 101;
    }
}
