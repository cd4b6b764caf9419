// kiv help [subcommand...], and the nearest subcommand for a mistyped one.
#include <algorithm>
#include <iostream>
#include <memory>
#include <span>

#include "cli.h"
#include "common/agent_id.h"

namespace vyr::kiv::cli {

// Builds the texts that guide a user through the kiv command tree: the help command, the footer of
// the main help, and one-line refusals that may carry a suggestion. unknown_option and
// unknown_command walk the raw arguments down the CLI::App tree and return a message, or nothing
// when they have no objection. parse_refusal instead reads which subcommands the parser has
// marked, so it needs the tree after a parse. Suggestions rest on edit_distance, and the path in
// each "see ... --help" comes from command_path. The help command only stores an action during
// parsing; its words are looked up when that action runs.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the cost of turning the first i bytes of a into the first j bytes of b. The extra
    // row and column stand for the empty prefix, so empty input needs no case of its own.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbouring letters swapped count as one slip, not two: for "pluse" and
            // "pulse", i = j = 3 finds "lu" against "ul" and takes d[1][1] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

namespace {

// The subcommand closest to the word, when it is close enough to be a slip rather than another idea.
std::optional<std::string> nearest(const CLI::App& parent, std::string_view word) {
    std::optional<std::string> best;
    // With the strict comparison below, 3 admits distances of at most 2, and of equally near names
    // the first one listed stays.
    std::size_t best_distance = 3;
    // The empty filter makes CLI11 return every subcommand; a call without an argument would
    // return only those already parsed.
    for (const auto* sub : parent.get_subcommands({})) {
        const std::string& name = sub->get_name();
        // A beginning of a name counts as one slip however much is left out: "sess" for "session"
        // would otherwise cost 3 and be dropped. Every name starts with the empty word, so that
        // word is kept out of this rule.
        const std::size_t d = name.starts_with(word) && !word.empty() ? 1 : edit_distance(word, name);
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    return best;
}

std::string refusal(const CLI::App& parent, const std::string& word) {
    const std::string path = command_path(parent);
    // Puts the parent's own name before both the wrong word and the suggestion, so a slip below
    // pulse reads "pulse ..."; at the root there is nothing to add.
    const std::string prefix = parent.get_parent() != nullptr ? parent.get_name() + " " : "";
    std::string message = "kiv: unknown command \"" + prefix + common::shown_id(word) + "\"";
    if (auto best = nearest(parent, word)) message += "; did you mean \"" + prefix + *best + "\"?";
    return message + " (see " + path + " --help)";
}

CLI::App* find_subcommand(CLI::App& parent, const std::string& name) {
    for (auto* sub : parent.get_subcommands({})) {
        if (sub->get_name() == name) return sub;
    }
    return nullptr;
}

// Follows the words as subcommand names; the first unknown one is a UsageProblem.
CLI::App& command_named(CLI::App& app, const std::vector<std::string>& words) {
    CLI::App* command = &app;
    // Without words the loop does not run and the root itself is returned, which is how a bare
    // "kiv help" shows the main help.
    for (const auto& word : words) {
        CLI::App* sub = find_subcommand(*command, word);
        if (sub == nullptr) throw UsageProblem{refusal(*command, word)};
        command = sub;
    }
    return *command;
}

// The option of the command that the word names ("--json", "-q", "--in=5m"), or null.
const CLI::Option* option_named(const CLI::App& command, std::string_view word) {
    const std::string name(word.substr(0, word.find('=')));
    // The no-throw lookup yields null for an unknown name, which unknown_option needs since it
    // probes words and single letters that may well not exist.
    return command.get_option_no_throw(name);
}

// The known option nearest to the word, when it is close enough to be a slip.
std::optional<std::string> nearest_option(const CLI::App& command, std::string_view word) {
    std::optional<std::string> best;
    std::size_t best_distance = 3;
    for (const auto* option : command.get_options()) {
        for (const auto& long_name : option->get_lnames()) {
            const std::string name = "--" + long_name;
            // Only the part before "=" is compared, so a long value does not add to the distance.
            // Beginnings get no bonus here: "--fol" is 3 away from "--follow" and brings no
            // suggestion.
            const std::size_t d = edit_distance(word.substr(0, word.find('=')), name);
            if (d < best_distance) {
                best_distance = d;
                best = name;
            }
        }
    }
    return best;
}

constexpr HelpEntry kEnvironment[] = {
    {"VYR_HOME", "the home of every agent: perches, spools, registry, pulses (default: $XDG_DATA_HOME/vyr, else "
                 "~/.local/share/vyr on Linux; %LOCALAPPDATA%\\vyr on Windows)"},
    {"VYR_TRACE", "set, and neither empty nor 0: the poll loop writes its trace lines on standard error"},
    {"VYR_STRICT_PEERS", "set, and neither empty nor 0: an agent refuses every peer whose user the system cannot "
                         "tell (for machines shared between users)"},
    {"VYR_FLEET", "the NATS server addresses of a fleet, for kiv bridge"},
    {"VYR_FLEET_CREDS", "the NATS credentials file of the fleet"},
    {"VYR_FLEET_REPLICAS", "how many servers of a cluster keep each fleet stream, when kiv bridge first makes them "
                           "(default 1; 3 survives the loss of one server)"},
    {"VYR_NODE", "this home's node name in the fleet (default: the name its bridge ran under before, else the host "
                 "name and four hex digits of the home's own)"},
    {"VYR_LOG_MAX", "the size at which log/messages.log is rotated: a whole number with K, M or G (default 10M; "
                    "0 turns the log off)"},
    {"VYR_TRAMPOLINE_GUARD", "set by kiv on Windows for the program it starts in its place; not for people to set"},
    {"KIV_ID", "the sender kiv send uses when --from is not given; kiv session start: the id a host session's agent is named after"},
    {"KIV_SESSION_HOST_PID", "set by kiv session poll: the loop ends, as a crash would, once this host process is gone"},
    {"KIV_SESSION_ID", "the host session id kiv poll records when --session-id is not given"},
    {"KIV_HANDOFF_CHILD", "set by kiv for the loop it hands over to; not for people to set"},
    {"KIV_UNDER_WRAPPER", "set by a wrapper that restarts kiv poll itself: a hand-off ends with status 2 instead"},
    {"NO_COLOR", "set and not empty: no colour, even on a terminal (kiv colours only a terminal)"},
};

// The numbers are text for display only. Commands return their own values, as the help action
// below does with 0 and 1, so a status changed there has to be changed here too.
constexpr HelpEntry kExitStatuses[] = {
    {"0", "done: delivered, queued, listed, removed; the poll loop's regular ends"},
    {"1", "it did not happen: nothing matched, the message was lost, the agent is not running, a file could not "
          "be read or written; kiv poll: another loop of the agent listens, or its listener could not open"},
    {"2", "the command line is wrong (unknown subcommand or option, bad id, number or time); kiv poll: a "
          "hand-off left to the wrapper"},
    {"3", "kiv send --no-queue: the agent is not listening and the message was not queued"},
    {"42", "kiv poll: a hand-off to a newer kiv bubbled up"},
    {"101", "kiv poll: a fatal stop (the home cannot be created, the clock reads before 1970)"},
};

// A list of entries with their meanings in a column, wrapped at 100 columns.
std::string entry_list(std::span<const HelpEntry> entries, std::size_t name_width) {
    std::string out;
    for (const auto& entry : entries) {
        std::string line = "  " + std::string(entry.name);
        // At least two spaces follow the name, even one wider than the column. With width 17,
        // VYR_HOME has its meaning start after 21 characters, while the 20 letters of
        // VYR_TRAMPOLINE_GUARD push theirs to 24, and the indent below follows suit for that entry
        // alone.
        line += std::string(name_width + 2 - std::min(name_width, entry.name.size()), ' ');
        const std::string indent(line.size(), ' ');
        std::size_t column = line.size();
        std::string_view rest = entry.meaning;
        bool first = true;
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            const std::string_view word = rest.substr(0, space);
            // The 1 is the space before the word, so a line of exactly 100 still fits. The first
            // word of a line is placed whatever its length; a word too long for the column thus
            // overruns it instead of leaving an empty line.
            if (!first && column + 1 + word.size() > 100) {
                out += line + "\n";
                line = indent;
                column = indent.size();
                first = true;
            }
            line += (first ? "" : " ") + std::string(word);
            column += (first ? 0 : 1) + word.size();
            first = false;
            // The last word has no space after it. Without this case npos + 1 would wrap to 0,
            // rest would stay as it is, and the loop would never end.
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace

std::string command_path(const CLI::App& command) {
    // The root is spelled "kiv" whatever name the App carries. unknown_option relies on this when
    // it cuts the first four characters off a path.
    if (command.get_parent() == nullptr) return "kiv";
    return command_path(*command.get_parent()) + " " + command.get_name();
}

// Both spans view constant arrays with static storage, so a caller may keep them for the life of
// the program.
std::span<const HelpEntry> environment_help() { return kEnvironment; }
std::span<const HelpEntry> exit_status_help() { return kExitStatuses; }

std::string main_help_footer() {
    // The widths are those of the name columns: 3 fits the longest status, "101", while 17 lets a
    // few longer variable names stick out.
    return "\nEnvironment:\n" + entry_list(kEnvironment, 17) + "\nExit status:\n" + entry_list(kExitStatuses, 3) +
           "\nExamples:\n"
           "  kiv poll alpha msg &                 start agent alpha (events on standard output)\n"
           "  kiv agents                           see every agent, its state and what waits for it\n"
           "  kiv pulse add alpha --in 5m \"stretch\" wake alpha in five minutes\n"
           "  source <(kiv completion bash)        complete subcommands, options and ids in bash\n"
           "Run \"kiv help <subcommand>\" for the options and examples of one subcommand.\n";
}

std::string parse_refusal(const CLI::App& app, std::string_view complaint) {
    const CLI::App* command = &app;
    // Each round goes one level down to the first subcommand marked as parsed and stops when there
    // is none, so the hint names the deepest command reached, such as "kiv pulse add --help".
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const auto* sub : command->get_subcommands({})) {
            if (sub->parsed()) {
                command = sub;
                deeper = true;
                break;
            }
        }
    }
    return "kiv: " + one_line(std::string(complaint)) + " (see " + command_path(*command) + " --help)";
}

std::optional<std::string> unknown_option(const CLI::App& app, const std::vector<std::string>& args) {
    const CLI::App* command = &app;
    // args[0] is skipped as the program's name. An option is checked against the command reached
    // by the words before it, so the same flag may be known after one subcommand and unknown after
    // another.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--") return std::nullopt;
        // A lone "-" and words such as "-5" are not taken for options, so negative numbers pass as
        // values.
        if (word.size() > 1 && word.starts_with('-') && !(word[1] >= '0' && word[1] <= '9')) {
            if (option_named(*command, word) != nullptr) continue;
            // Short flags may be bundled (-ql); each letter must then be known.
            bool bundle_known = !word.starts_with("--") && word.size() > 2;
            for (std::size_t k = 1; bundle_known && k < word.size(); ++k) {
                // The braces build a string of two characters, such as "-q"; with parentheses the
                // dash would be read as a repeat count.
                bundle_known = option_named(*command, std::string{'-', word[k]}) != nullptr;
            }
            if (bundle_known) continue;
            const std::string path = command_path(*command);
            std::string message = "kiv: unknown option " + common::shown_id(word.substr(0, word.find('=')));
            if (command == &app && (word == "-v" || word == "-V")) return message + "; the version is kiv --version";
            // Drops "kiv " from the path, turning "kiv pulse add" into "pulse add". The root's
            // path has nothing after those four characters, hence the condition.
            if (command != &app) message += " for " + path.substr(4);
            if (auto best = nearest_option(*command, word)) message += "; did you mean " + *best + "?";
            return message + " (see " + path + " --help)";
        }
        for (const auto* sub : command->get_subcommands({})) {
            if (sub->get_name() == word) {
                command = sub;
                break;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> unknown_command(const CLI::App& app, const std::vector<std::string>& args) {
    const CLI::App* command = &app;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        // Stops at the first option, since the word after it may be its value, and at a command
        // without subcommands, whose further words are its own arguments.
        if (word.starts_with("-") || command->get_subcommands({}).empty()) return std::nullopt;
        const CLI::App* sub = nullptr;
        for (const auto* candidate : command->get_subcommands({})) {
            if (candidate->get_name() == word) sub = candidate;
        }
        if (sub == nullptr && command == &app && word == "version") {
            return "kiv: unknown command \"version\"; the version is kiv --version";
        }
        if (sub == nullptr) return refusal(*command, word);
        // The words after help name a path from the root, which command_named checks when the
        // action runs.
        if (sub->get_name() == "help") return std::nullopt;
        command = sub;
    }
    return std::nullopt;
}

void add_help_command(CLI::App& app, Action& action) {
    // The parser fills this vector and the action reads it after this function has returned, so
    // the lambdas share its ownership. app and action are held by reference and must outlive the
    // callback.
    auto words = std::make_shared<std::vector<std::string>>();
    auto* help = app.add_subcommand("help", "show the help of kiv or of one subcommand");
    help->add_option("subcommand", *words, "the subcommand, e.g. agents or pulse add")->type_name("SUBCOMMAND...");
    set_examples(*help,
                 "  kiv help agents\n"
                 "  kiv help pulse add\n");
    help->callback([&action, &app, words] {
        action = [&app, words] {
            const CLI::App& command = command_named(app, *words);
            // App::help would follow the subcommand that was parsed, which is this one.
            return write_out(app.get_formatter()->make_help(&command, command_path(command), CLI::AppFormatMode::Normal))
                       ? 0
                       : 1;
        };
    });
}

}  // namespace vyr::kiv::cli
