// kiv: the agent program. Runs an agent's poll loop and gives the library's other operations
// (agents, send, pulses, peek, stop) a command line. Events go to standard output, and results
// that a command was asked for; status and errors go to standard error.
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "common/error.h"
#include "common/home_lookup.h"
#include "platform/console.h"
#ifdef KIV_TEST_POINTS
#include "test_points.h"
#endif

namespace {

using namespace vyr::kiv::cli;

int run(int argc, char** argv) {
    CLI::App app{"kiv: the vyr agent program. Each host session is an agent named by a short id."};
    app.name("kiv");
    app.set_version_flag("--version", version_text(), "print the version, the build's commit and platform");
    app.require_subcommand(1);
    app.footer(main_help_footer());

    vyr::common::settle_relative_home();
    Action action;
    add_poll_command(app, action);
    add_agents_command(app, action);
    add_message_commands(app, action);
    add_pulse_commands(app, action);
    add_bridge_command(app, action);
    add_log_command(app, action);
    add_forget_commands(app, action);
    add_session_commands(app, action);
    add_help_command(app, action);
    add_completion_command(app, action);
    add_manual_command(app, action);

    const std::vector<std::string> args = vyr::platform::command_line_arguments(argc, argv);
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
        if (app.get_subcommand("poll")->parsed()) throw;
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
