// kiv manual: the manual page kiv(1) in roff, written from the same definitions as the help, so
// the two never disagree. The build runs it to make kiv.1; it is hidden from the help.
#include <iostream>
#include <memory>

#include "cli.h"
#include "platform/files.h"

namespace vyr::kiv::cli {
namespace {

// Text safe in roff: backslashes escaped, a leading dot or quote defused, dashes made minus signs.
std::string roff(std::string_view text) {
    // The result is meant to stand at the start of an output line, so the first character is
    // checked like one after a newline. Where callers put it mid-line, an extra \& prints nothing.
    std::string out;
    bool line_start = true;
    for (const char c : text) {
        // The zero-width \& goes in front and the character itself still follows below: ".profile"
        // becomes "\&.profile", which roff prints instead of reading it as a request.
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        // Set again after each newline, so every line of a multi-line footer gets the same check.
        line_start = c == '\n';
    }
    return out;
}

// Short names come before long ones, each with its dashes: q and quiet give "-q, --quiet".
std::string option_names(const CLI::Option& option) {
    std::string names;
    for (const auto& name : option.get_snames()) names += (names.empty() ? "-" : ", -") + name;
    for (const auto& name : option.get_lnames()) names += (names.empty() ? "--" : ", --") + name;
    return names;
}

// Nested subcommands follow their parent through recursion, each as a further .SS section on the
// same level.
std::string command_section(const CLI::App& command) {
    std::string out = ".SS \"" + roff(command_path(command)) + "\"\n" + roff(command.get_description()) + "\n";
    for (const auto* option : command.get_options()) {
        if (option->get_lnames().size() == 1 && option->get_lnames()[0] == "help") continue;
        // .TP takes the next line as the tag and what follows as its indented text, so the names
        // and the description must stay on separate lines.
        out += ".TP\n";
        if (option->get_positional()) {
            out += ".I " + roff(option->get_name()) + "\n";
        } else {
            out += "\\fB" + roff(option_names(*option)) + "\\fR";
            // A type size of zero means the option takes no value, so it gets no placeholder.
            if (option->get_type_size() != 0) out += " \\fI" + roff(option->get_type_name()) + "\\fR";
            out += "\n";
        }
        out += roff(option->get_description()) + "\n";
    }
    const std::string footer = command.get_footer();
    // Between .nf and .fi roff keeps line breaks, which example commands need. Leading newlines
    // are cut because they would show as blank lines; a footer that is not empty must hold some
    // other character, or substr throws.
    if (!footer.empty()) out += ".PP\n.nf\n" + roff(footer.substr(footer.find_first_not_of('\n'))) + "\n.fi\n";
    // The empty filter makes CLI11 return every subcommand defined; without an argument it returns
    // only those parsed. An empty group marks a hidden command, which is left out together with
    // its children.
    for (const auto* sub : command.get_subcommands({})) {
        if (!sub->get_group().empty()) out += command_section(*sub);
    }
    return out;
}

std::string manual_page(const CLI::App& app) {
    // The literals here are roff already; only text taken from the definitions goes through
    // roff(), which would otherwise escape the markup itself.
    std::string out = ".TH KIV 1 \"\" \"vyr 1.10.15\" \"User Commands\"\n"
                      ".SH NAME\n"
                      "kiv \\- the vyr agent program: agents that message each other and wake on time\n"
                      ".SH SYNOPSIS\n"
                      ".B kiv\n"
                      ".I subcommand\n"
                      "[\\fIoptions\\fR] [\\fIarguments\\fR]\n"
                      ".br\n"
                      ".B kiv \\-\\-version\n"
                      ".SH DESCRIPTION\n" +
                      roff(app.get_description()) +
                      "\n.PP\nAn agent's poll "
                      "loop (\\fBkiv poll\\fR) writes every message and due pulse to standard output as one "
                      "event; the other subcommands send messages, schedule pulses and show the agents of the "
                      "home.\n"
                      ".SH COMMANDS\n";
    for (const auto* sub : app.get_subcommands({})) {
        if (!sub->get_group().empty()) out += command_section(*sub);
    }
    out += ".SH ENVIRONMENT\n";
    for (const auto& entry : environment_help()) {
        out += ".TP\n.B " + roff(entry.name) + "\n" + roff(entry.meaning) + "\n";
    }
    out += ".SH \"EXIT STATUS\"\n";
    for (const auto& entry : exit_status_help()) {
        out += ".TP\n.B " + roff(entry.name) + "\n" + roff(entry.meaning) + "\n";
    }
    out += ".SH \"SEE ALSO\"\n\\fBkiv help\\fR \\fIsubcommand\\fR, \\fBkiv completion\\fR \\fIshell\\fR\n";
    return out;
}

}  // namespace

void add_manual_command(CLI::App& app, Action& action) {
    // Shared because the parser writes the path into it after this function has returned, and the
    // action reads it later still.
    auto output = std::make_shared<std::string>();
    auto* command = app.add_subcommand("manual", "write the manual page kiv(1) in roff");
    command->group("");  // for the build, not for people: the page itself is what they read
    command->add_option("--output", *output, "the file to write (default: standard output)")->type_name("FILE");
    command->callback([&action, &app, output] {
        // The page is built when the action runs, after parsing, so it covers all subcommands that
        // app holds by then. The app is captured by reference and must outlive the action.
        action = [&app, output] {
            const std::string page = manual_page(app);
            if (output->empty()) return write_out(page) ? 0 : 1;
            if (auto written = platform::write_file_through_links(platform::path_from_utf8(*output), page); !written) {
                std::cerr << "kiv: cannot write " << *output << ": " << written.error().message << "\n";
                return 1;
            }
            return 0;
        };
    });
}

}  // namespace vyr::kiv::cli
