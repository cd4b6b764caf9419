// kiv help [subcommand...], and the nearest subcommand for a mistyped one.
#include <algorithm>
#include <iostream>
#include <memory>

#include "cli.h"
#include "common/agent_id.h"

namespace vyr::kiv::cli {
namespace {

// Edit distance counting a swap of two neighbours as one edit ("agnets" is one from "agents").
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The subcommand closest to the word, when it is close enough to be a slip rather than another idea.
std::optional<std::string> nearest(const CLI::App& parent, std::string_view word) {
    std::optional<std::string> best;
    std::size_t best_distance = 3;
    for (const auto* sub : parent.get_subcommands({})) {
        const std::string& name = sub->get_name();
        const std::size_t d = name.starts_with(word) && !word.empty() ? 1 : distance(word, name);
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    return best;
}

// "kiv pulse add" for the add subcommand of pulse.
std::string command_path(const CLI::App& command) {
    if (command.get_parent() == nullptr) return "kiv";
    return command_path(*command.get_parent()) + " " + command.get_name();
}

std::string refusal(const CLI::App& parent, const std::string& word) {
    const std::string path = command_path(parent);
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
    for (const auto& word : words) {
        CLI::App* sub = find_subcommand(*command, word);
        if (sub == nullptr) throw UsageProblem{refusal(*command, word)};
        command = sub;
    }
    return *command;
}

}  // namespace

std::optional<std::string> unknown_command(const CLI::App& app, const std::vector<std::string>& args) {
    const CLI::App* command = &app;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word.starts_with("-") || command->get_subcommands({}).empty()) return std::nullopt;
        const CLI::App* sub = nullptr;
        for (const auto* candidate : command->get_subcommands({})) {
            if (candidate->get_name() == word) sub = candidate;
        }
        if (sub == nullptr) return refusal(*command, word);
        if (sub->get_name() == "help") return std::nullopt;
        command = sub;
    }
    return std::nullopt;
}

void add_help_command(CLI::App& app, Action& action) {
    auto words = std::make_shared<std::vector<std::string>>();
    auto* help = app.add_subcommand("help", "show the help of kiv or of one subcommand");
    help->add_option("subcommand", *words, "the subcommand, e.g. agents or pulse add");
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
