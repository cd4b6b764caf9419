// kiv completion bash|zsh|powershell: completion scripts written from the command definitions, so
// that a new subcommand or option completes without anyone editing a script. Where a command
// takes an agent id, the scripts offer the ids `kiv agents -q` lists.
#include <algorithm>
#include <memory>

#include "cli.h"

namespace vyr::kiv::cli {
namespace {

/// What may follow a command: its subcommands, its options, whether it takes agent ids, and
/// which of its options take an id or a state as their value.
struct CompletionNode {
    std::string path;  // "pulse add", "" for kiv itself
    std::vector<std::string> words;
    bool takes_ids = false;
    std::vector<std::string> id_options;     // --from, --agent, ...: the home's ids follow
    std::vector<std::string> state_options;  // --state: the states follow
};

// Single spaces part the states: bash and zsh take the text as it stands, while powershell_script
// cuts it at each space, so no state may contain one.
constexpr std::string_view kStates = "listening busy gone stopped signed-off crashed";

// An empty group is how CLI11 hides a command from its help; the same test keeps it and its
// subcommands out of the scripts.
bool visible(const CLI::App& command) { return !command.get_group().empty(); }

// Walks the command tree depth first and appends one node per visible command, the parent ahead of
// its children: "" for kiv itself, then "pulse", then "pulse add".
void collect(const CLI::App& command, const std::string& path, std::vector<CompletionNode>& nodes) {
    CompletionNode node{path, {}, false, {}, {}};
    // The empty filter makes CLI11 return every defined subcommand; the overload without an
    // argument returns only those parsed from this command line.
    for (const auto* sub : command.get_subcommands({})) {
        if (visible(*sub)) node.words.push_back(sub->get_name());
    }
    for (const auto* option : command.get_options()) {
        if (option->get_positional()) {
            const std::string& name = option->get_name();
            // A positional is recognised by its name alone; one match is enough, and later
            // positionals do not undo it.
            node.takes_ids = node.takes_ids || name == "id" || name == "to";
            continue;
        }
        // The declared type name, compared exactly, picks the list for the option's spellings; for
        // other types the pointer stays null and they go into words only.
        std::vector<std::string>* value_kind = option->get_type_name() == "ID"      ? &node.id_options
                                               : option->get_type_name() == "STATE" ? &node.state_options
                                                                                     : nullptr;
        for (const auto& name : option->get_lnames()) {
            node.words.push_back("--" + name);
            if (value_kind) value_kind->push_back("--" + name);
        }
        for (const auto& name : option->get_snames()) {
            node.words.push_back("-" + name);
            if (value_kind) value_kind->push_back("-" + name);
        }
    }
    nodes.push_back(node);
    for (const auto* sub : command.get_subcommands({})) {
        if (visible(*sub)) collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), nodes);
    }
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : std::string(separator)) + word;
    return out;
}

// The script lengthens path only while the longer one is a known command. For `kiv pulse add beta
// --` it reaches "pulse add"; "pulse add beta" is no command, so path stays and the options of
// pulse add are offered.
std::string bash_script(const std::vector<CompletionNode>& nodes) {
    std::string paths, cases;
    for (const auto& node : nodes) {
        // The root's empty path can never equal a typed word, so it stays out of the pattern; its
        // case below still supplies the words offered right after kiv.
        if (!node.path.empty()) paths += std::string(paths.empty() ? "" : "|") + "\"" + node.path + "\"";
        // The option lists get a space at both ends so that the test for " $prev " matches whole
        // words: --id is not found inside --idle. Names go in unescaped and must hold nothing a
        // shell expands in double quotes.
        cases += "        \"" + node.path + "\") words=\"" + joined(node.words, " ") + "\"" +
                 (node.takes_ids ? "; ids=1" : "") + "; idopts=\" " + joined(node.id_options, " ") +
                 " \"; stateopts=\" " + joined(node.state_options, " ") + " \" ;;\n";
    }
    // The order of the tests matters: after an id or state option its values replace words, while
    // ids for a positional are added to them. COMP_WORDS[0] asks the same kiv that is being
    // completed, and a failed call adds no ids. sed takes one serial per output line, so
    // `"serial": 3` becomes #3.
    return "# bash completion for kiv, written by `kiv completion bash`.\n"
           "# Load it with: source <(kiv completion bash)\n"
           "_kiv() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" path=\"\" words=\"\" ids=\"\"\n"
           "    local idopts=\"\" stateopts=\"\" next i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        next=\"${path:+$path }${COMP_WORDS[i]}\"\n"
           "        case \"$next\" in\n"
           "            " + paths + ") path=\"$next\" ;;\n"
           "        esac\n"
           "    done\n"
           "    case \"$path\" in\n" + cases +
           "    esac\n"
           "    if [[ $idopts == *\" $prev \"* ]]; then\n"
           "        words=\"$(\"${COMP_WORDS[0]}\" agents -q 2>/dev/null)\"\n"
           "    elif [[ $stateopts == *\" $prev \"* ]]; then\n"
           "        words=\"" + std::string(kStates) + "\"\n"
           "    elif [[ $path == \"pulse cancel\" && $prev != cancel && $prev != -* ]]; then\n"
           "        # The pulses of the agent just named, as #N (inserted as \\#N: # starts a comment in a shell).\n"
           "        words=\"$(\"${COMP_WORDS[0]}\" pulse list \"$prev\" --json 2>/dev/null |\n"
           "            sed -n 's/.*\"serial\": *\\([0-9][0-9]*\\).*/#\\1/p')\"\n"
           "    elif [[ -n $ids && $cur != -* ]]; then\n"
           "        words=\"$words $(\"${COMP_WORDS[0]}\" agents -q 2>/dev/null)\"\n"
           "    fi\n"
           "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           "    COMPREPLY=(\"${COMPREPLY[@]/#\\#/\\\\#}\")\n"
           "}\n"
           "complete -F _kiv kiv\n";
}

// zsh counts words from 1, so words[1] is kiv and the walk starts at 2. The variable is path_
// because zsh ties path to PATH, and clearing that would leave sed unfindable.
std::string zsh_script(const std::vector<CompletionNode>& nodes) {
    std::string paths, cases;
    for (const auto& node : nodes) {
        if (!node.path.empty()) paths += std::string(paths.empty() ? "" : "|") + "'" + node.path + "'";
        cases += "        ('" + node.path + "') choices=(" + joined(node.words, " ") + ")" +
                 (node.takes_ids ? "; ids=1" : "") + "; idopts=' " + joined(node.id_options, " ") + " '; stateopts=' " +
                 joined(node.state_options, " ") + " ' ;;\n";
    }
    // The (f) flag splits output at line feeds, one choice per id, and compadd filters by the
    // typed prefix itself. The last line serves both ways of loading: an autoloaded file must
    // complete on its first call, a sourced one registers _kiv with compdef.
    return "#compdef kiv\n"
           "# zsh completion for kiv, written by `kiv completion zsh`.\n"
           "# Load it with: source <(kiv completion zsh), or save it as _kiv in a folder of $fpath.\n"
           "_kiv() {\n"
           "    local path_='' next ids='' idopts='' stateopts='' prev=${words[CURRENT-1]} i\n"
           "    local -a choices\n"
           "    for ((i = 2; i < CURRENT; i++)); do\n"
           "        next=\"${path_:+$path_ }${words[i]}\"\n"
           "        case \"$next\" in\n"
           "            (" + paths + ") path_=\"$next\" ;;\n"
           "        esac\n"
           "    done\n"
           "    case \"$path_\" in\n" + cases +
           "    esac\n"
           "    if [[ $idopts == *\" $prev \"* ]]; then\n"
           "        choices=(${(f)\"$(${words[1]} agents -q 2>/dev/null)\"})\n"
           "    elif [[ $stateopts == *\" $prev \"* ]]; then\n"
           "        choices=(" + std::string(kStates) + ")\n"
           "    elif [[ $path_ == 'pulse cancel' && $prev != cancel && $prev != -* ]]; then\n"
           "        choices=(${(f)\"$(${words[1]} pulse list $prev --json 2>/dev/null |\n"
           "            sed -n 's/.*\"serial\": *\\([0-9][0-9]*\\).*/#\\1/p')\"})\n"
           "    elif [[ -n $ids && $PREFIX != -* ]]; then\n"
           "        choices+=(${(f)\"$(${words[1]} agents -q 2>/dev/null)\"})\n"
           "    fi\n"
           "    compadd -- $choices\n"
           "}\n"
           "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then _kiv \"$@\"; else compdef _kiv kiv; fi\n";
}

// Writes a hash table keyed by command path where the other shells get case branches; -contains
// compares whole elements, so the option lists need no padding.
std::string powershell_script(const std::vector<CompletionNode>& nodes) {
    std::string table;
    for (const auto& node : nodes) {
        std::vector<std::string> quoted;
        for (const auto& word : node.words) quoted.push_back("'" + word + "'");
        std::vector<std::string> id_options, state_options;
        for (const auto& word : node.id_options) id_options.push_back("'" + word + "'");
        for (const auto& word : node.state_options) state_options.push_back("'" + word + "'");
        // The root's '' key is needed too: $path starts as '' and is looked up even when no
        // subcommand was typed.
        table += "    '" + node.path + "' = @{ Words = @(" + joined(quoted, ", ") + "); Ids = $" +
                 (node.takes_ids ? "true" : "false") + "; IdOptions = @(" + joined(id_options, ", ") +
                 "); StateOptions = @(" + joined(state_options, ", ") + ") }\n";
    }
    // A word being typed is also the last command element, so it is dropped before $path and
    // $previous are worked out: for `kiv peek al` the previous word is peek, not al.
    return "# PowerShell completion for kiv, written by `kiv completion powershell`.\n"
           "# Load it with: kiv completion powershell | Out-String | Invoke-Expression\n"
           "# (add that line to $PROFILE to keep it).\n"
           "Register-ArgumentCompleter -Native -CommandName kiv, kiv.exe -ScriptBlock {\n"
           "    param($wordToComplete, $commandAst, $cursorPosition)\n"
           "    $commands = @{\n" + table +
           "    }\n"
           "    $path = ''\n"
           "    $elements = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n"
           "    if ($wordToComplete -ne '' -and $elements.Count -gt 0) { $elements = @($elements | Select-Object -SkipLast 1) }\n"
           "    foreach ($word in $elements) {\n"
           "        $next = if ($path) { \"$path $word\" } else { $word }\n"
           "        if ($commands.ContainsKey($next)) { $path = $next }\n"
           "    }\n"
           "    $previous = if ($elements.Count -gt 0) { $elements[-1] } else { '' }\n"
           "    $choices = @($commands[$path].Words)\n"
           "    if ($commands[$path].IdOptions -contains $previous) {\n"
           "        $choices = @(& $commandAst.CommandElements[0].ToString() agents -q 2>$null)\n"
           "    } elseif ($commands[$path].StateOptions -contains $previous) {\n"
           "        $choices = @(" + [] {
               std::string list;
               for (std::size_t start = 0; start < kStates.size();) {
                   // After the last state find returns npos, which min turns into the size. The
                   // first pass finds 9, giving 'listening', and start moves to 10; after
                   // 'crashed' start is 47, past the size of 46, and the loop ends.
                   const std::size_t space = std::min(kStates.find(' ', start), kStates.size());
                   list += (list.empty() ? "'" : ", '") + std::string(kStates.substr(start, space - start)) + "'";
                   start = space + 1;
               }
               return list;
           }() + ")\n"
           "    } elseif ($commands[$path].Ids -and -not $wordToComplete.StartsWith('-')) {\n"
           "        $choices += @(& $commandAst.CommandElements[0].ToString() agents -q 2>$null)\n"
           "    }\n"
           "    $choices | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
           "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
           "    }\n"
           "}\n";
}

}  // namespace

void add_completion_command(CLI::App& app, Action& action) {
    // CLI11 writes the parsed word through the reference given to add_option, after this function
    // has returned; the captured copies keep the string alive until then.
    auto shell = std::make_shared<std::string>();
    auto* command = app.add_subcommand("completion", "print a shell completion script: bash, zsh or powershell");
    command->add_option("shell", *shell, "bash, zsh or powershell")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "powershell"}))
        ->type_name("SHELL");
    set_examples(*command,
                 "  source <(kiv completion bash)                          in ~/.bashrc\n"
                 "  source <(kiv completion zsh)                           in ~/.zshrc\n"
                 "  kiv completion powershell | Out-String | Invoke-Expression   in $PROFILE\n");
    command->callback([&action, &app, shell] {
        // The callback runs during parsing and only stores the work. Collecting later, inside the
        // action, sees every group registered on app in whatever order; app is held by reference
        // and must still exist then.
        action = [&app, shell] {
            std::vector<CompletionNode> nodes;
            collect(app, "", nodes);
            // IsMember has refused other words at parsing, so what is neither bash nor zsh is
            // powershell; a shell added to that list needs its own branch here.
            const std::string script = *shell == "bash" ? bash_script(nodes)
                                       : *shell == "zsh" ? zsh_script(nodes)
                                                         : powershell_script(nodes);
            return write_out(script) ? 0 : 1;
        };
    });
}

}  // namespace vyr::kiv::cli
