/*
 * Turns the CLI11 command tree into completion scripts for bash, zsh and fish, and builds the
 * completion and help commands. collect flattens the tree into one node per command, keyed by its
 * path below the root. For bash and zsh, shellData writes the nodes as small lookup functions, and
 * a fixed script follows that works out the path before the cursor and queries them; fish gets a
 * flat list of rules with conditions instead. Suggested values come from kFlagValues, kPathFlags
 * and settableKeys, not from the tree, so a new flag with a fixed set of values needs an entry
 * there.
 */
#include "internal/cli/completion.h"

#include <fmt/format.h>

#include <ostream>
#include <map>
#include <memory>
#include <set>

#include "internal/cli/config.h"
#include "internal/config/config.h"
#include "internal/sys/text.h"

namespace fenlo::cli {
namespace {

const std::vector<std::string> kShells{"bash", "zsh", "fish"};

// Values offered after a flag, and the flags that name a file.
const std::map<std::string, std::vector<std::string>> kFlagValues{{"--role", config::ValidRoles}};
// A flag listed here completes file names. The scripts test this set before looking up a flag's
// words, so it wins over an entry in kFlagValues.
const std::set<std::string> kPathFlags{"--config", "--token-file"};

// An empty list means there is nothing to suggest: shellData then writes no case for the key, and
// fish is offered just the key with its equals sign.
std::vector<std::string> configValues(const configKey& key) {
  if (key.kind == "bool") return {"true", "false"};
  return key.enum_;
}

// The scripts split the result at blanks again, so a word that itself holds a blank would come out
// as two candidates.
std::string join(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

// Takes vectors of pairs and maps alike and keeps their order; the second halves, help texts or
// settings, are dropped.
template <typename Pairs>
std::string firsts(const Pairs& pairs) {
  std::vector<std::string> names;
  names.reserve(pairs.size());
  for (const auto& p : pairs) names.push_back(p.first);
  return join(names);
}

// A text as one single-quoted shell word, for bash, zsh and fish alike.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  // A quote ends the quoted part, adds an escaped quote and opens a new part: it's becomes
  // 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// fish has no '\'' idiom inside quotes: it escapes the quote instead.
std::string fishQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A backslash is an escape inside fish's single quotes too, so it has to be doubled: it's
    // becomes 'it\'s' and a\b becomes 'a\\b'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Walks depth first and appends a node before its children, so out begins with the root. Paths
// leave out the program's name: the root is the empty string, followed by paths such as config and
// config set.
void collect(const CLI::App& app, const std::string& path, std::vector<completionNode>& out) {
  completionNode node{path, {}, {}, {}};
  for (const CLI::Option* opt : app.get_options()) {
    // Positionals aren't typed as flags, and an empty group is how CLI11 hides an option from the
    // help; neither is offered.
    if (!opt->nonpositional() || opt->get_group().empty()) continue;
    // A plain flag has a maximum of 0. Anything above means that the next word is the option's
    // value, which the scripts must not read as a subcommand.
    const bool takesValue = opt->get_expected_max() > 0;
    for (const std::string& s : opt->get_snames()) {
      node.flags.emplace_back("-" + s, opt->get_description());
      if (takesValue) node.valueFlags.push_back("-" + s);
    }
    // Short and long spellings are stored as separate entries with their dashes, because the
    // scripts compare whole words as typed.
    for (const std::string& l : opt->get_lnames()) {
      node.flags.emplace_back("--" + l, opt->get_description());
      if (takesValue) node.valueFlags.push_back("--" + l);
    }
  }
  // The filter that accepts everything is needed: without one, CLI11 returns just the subcommands
  // parsed in this run.
  const std::vector<const CLI::App*> subs = app.get_subcommands([](const CLI::App*) { return true; });
  for (const CLI::App* sub : subs) node.subcommands.emplace_back(sub->get_name(), sub->get_description());
  out.push_back(node);
  for (const CLI::App* sub : subs) collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
}

// The lookup functions both shell scripts share: a case per command path.
std::string caseFunction(const std::string& name, const std::vector<completionNode>& tree,
                         std::string (*words)(const completionNode&)) {
  std::string out = name + "() {\n  case $1 in\n";
  for (const completionNode& n : tree) {
    // A command without words gets no case; the function then prints nothing, which the scripts
    // take as no candidates.
    const std::string w = words(n);
    // Quoting keeps a path with a blank a single pattern, as in 'config set'), and lets the root
    // match as ''.
    if (!w.empty()) out += fmt::format("    {}) echo {} ;;\n", shellQuote(n.path), shellQuote(w));
  }
  return out + "  esac\n}\n";
}

// The names written here start with an underscore and the root's name, while kBashMain and
// kZshMain spell them out as _fenlo_; renaming the root means changing both scripts too.
std::string shellData(const CLI::App& root) {
  const std::vector<completionNode> tree = completionTree(root);
  const std::string p = "_" + root.get_name();
  std::string out;
  // caseFunction takes a plain function pointer, so these lambdas can't capture anything.
  out += caseFunction(p + "_subcommands", tree, [](const completionNode& n) { return firsts(n.subcommands); });
  out += caseFunction(p + "_flags", tree, [](const completionNode& n) { return firsts(n.flags); });
  out += caseFunction(p + "_value_flags", tree, [](const completionNode& n) { return join(n.valueFlags); });
  out += p + "_flag_values() {\n  case $1 in\n";
  for (const auto& [flag, values] : kFlagValues) out += fmt::format("    {}) echo {} ;;\n", flag, shellQuote(join(values)));
  out += "  esac\n}\n";
  out += p + "_config_values() {\n  case $1 in\n";
  for (const auto& [key, setting] : settableKeys) {
    if (!configValues(setting).empty()) out += fmt::format("    {}) echo {} ;;\n", key, shellQuote(join(configValues(setting))));
  }
  out += "  esac\n}\n";
  std::vector<std::string> pathFlags(kPathFlags.begin(), kPathFlags.end());
  // The blanks inside the quotes let the scripts search for a flag with a blank on both sides and
  // so match whole words: --conf is not found in ' --config --token-file '.
  out += fmt::format("{}_path_flags=' {} '\n", p, join(pathFlags));
  out += fmt::format("{}_config_keys={}\n", p, shellQuote(firsts(settableKeys)));
  out += fmt::format("{}_shells={}\n", p, shellQuote(join(kShells)));
  return out;
}

// The second loop walks the rejoined words to learn the command path; skip holds a flag still
// waiting for its value, so if it is set at the end, the cursor is on that value. For fenlo config
// set role=la, bash supplies role, = and la. They join to cur role=la, path becomes config set,
// and keep becomes role=, which is cut off the candidates because bash replaces just la. Flag
// values are tested before the path, so they complete under every command.
constexpr const char* kBashMain = R"sh(
# The words before the cursor, with the parts bash splits at "=" joined
# again ("--role=la", "role=la"); the last one is the word being completed.
_fenlo() {
  local i w cur path='' skip='' flag keep
  local -a words=() args=() cands=()
  local joinnext=''
  for ((i = 1; i <= COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ $w == = && ${#words[@]} -gt 0 ]]; then
      words[-1]+='='
      joinnext=1
    elif [[ -n $joinnext ]]; then
      words[-1]+=$w
      joinnext=''
    else
      words+=("$w")
    fi
  done
  cur=${words[-1]}
  unset 'words[-1]'
  for w in "${words[@]}"; do
    if [[ -n $skip ]]; then skip=''; continue; fi
    if [[ " $(_fenlo_value_flags "$path") " == *" $w "* ]]; then skip=$w; continue; fi
    [[ $w == -* ]] && continue
    if [[ " $(_fenlo_subcommands "$path") " == *" $w "* ]]; then
      path=${path:+$path }$w
    else
      args+=("$w")
    fi
  done
  # What bash replaces is only the word under the cursor; the rest of a
  # joined word is kept and taken off each candidate.
  keep=${cur%"${COMP_WORDS[COMP_CWORD]}"}
  [[ ${COMP_WORDS[COMP_CWORD]} == = ]] && keep=${cur%=}
  if [[ -n $skip ]]; then
    if [[ $_fenlo_path_flags == *" $skip "* ]]; then
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
    fi
    mapfile -t COMPREPLY < <(compgen -W "$(_fenlo_flag_values "$skip")" -- "$cur")
  elif [[ $cur == --*=* ]]; then
    flag=${cur%%=*}
    if [[ $_fenlo_path_flags == *" $flag "* ]]; then
      mapfile -t cands < <(compgen -f -- "${cur#*=}")
    else
      mapfile -t cands < <(compgen -W "$(_fenlo_flag_values "$flag")" -- "${cur#*=}")
    fi
    COMPREPLY=("${cands[@]/#/$flag=}")
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_fenlo_flags "$path")" -- "$cur")
  elif [[ $path == 'config set' && $cur == *=* ]]; then
    mapfile -t cands < <(compgen -W "$(_fenlo_config_values "${cur%%=*}")" -- "${cur#*=}")
    COMPREPLY=("${cands[@]/#/${cur%%=*}=}")
  elif [[ $path == 'config set' ]]; then
    mapfile -t COMPREPLY < <(compgen -S = -W "$_fenlo_config_keys" -- "$cur")
    compopt -o nospace 2>/dev/null
  elif [[ $path == completion ]]; then
    ((${#args[@]} == 0)) && mapfile -t COMPREPLY < <(compgen -W "$_fenlo_shells" -- "$cur")
  elif [[ $path == help ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_fenlo_subcommands "${args[*]}")" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "$(_fenlo_subcommands "$path")" -- "$cur")
  fi
  [[ -n $keep ]] && COMPREPLY=("${COMPREPLY[@]#"$keep"}")
  return 0
}
complete -F _fenlo fenlo
)sh";

// The script is the body of an autoloaded function, so local and return can stand at its top
// level. zsh leaves role=la as one word, so nothing is rejoined; compset -P sets the part up to
// the equals sign aside and the candidates are matched against the rest. zsh doesn't split
// expansions by itself, hence the = in ${=...}, which makes an array of the blank-separated
// answer. The path walk and the order of branches mirror kBashMain, so change them together.
constexpr const char* kZshMain = R"sh(
local cur=${words[CURRENT]} p='' skip='' w
local -a args cands
for w in "${(@)words[2,CURRENT-1]}"; do
  if [[ -n $skip ]]; then skip=''; continue; fi
  if [[ " $(_fenlo_value_flags "$p") " == *" $w "* ]]; then skip=$w; continue; fi
  [[ $w == -* ]] && continue
  if [[ " $(_fenlo_subcommands "$p") " == *" $w "* ]]; then
    p=${p:+$p }$w
  else
    args+=("$w")
  fi
done
if [[ -n $skip ]]; then
  if [[ $_fenlo_path_flags == *" $skip "* ]]; then _files; return; fi
  cands=(${=$(_fenlo_flag_values "$skip")})
  compadd -a cands
elif [[ $cur == --*=* ]]; then
  local flag=${cur%%=*}
  compset -P '*='
  if [[ $_fenlo_path_flags == *" $flag "* ]]; then _files; return; fi
  cands=(${=$(_fenlo_flag_values "$flag")})
  compadd -a cands
elif [[ $cur == -* ]]; then
  cands=(${=$(_fenlo_flags "$p")})
  compadd -a cands
elif [[ $p == 'config set' && $cur == *=* ]]; then
  local key=${cur%%=*}
  compset -P '*='
  cands=(${=$(_fenlo_config_values "$key")})
  compadd -a cands
elif [[ $p == 'config set' ]]; then
  cands=(${=_fenlo_config_keys})
  compadd -S = -a cands
elif [[ $p == completion ]]; then
  (( ${#args} == 0 )) && { cands=(${=_fenlo_shells}); compadd -a cands; }
elif [[ $p == help ]]; then
  cands=(${=$(_fenlo_subcommands "${args[*]}")})
  compadd -a cands
else
  cands=(${=$(_fenlo_subcommands "$p")})
  compadd -a cands
fi
)sh";

sys::Status printCompletion(std::ostream& out, const CLI::App& root, const std::vector<std::string>& args) {
  // The option is a vector and accepts several words, so the count is checked here: completion
  // bash zsh fails with "received 2" before anything is printed.
  if (args.size() != 1) return sys::Error(fmt::format("accepts 1 arg(s), received {}", args.size()));
  const std::string& shell = args[0];
  if (shell == "bash") {
    out << bashCompletion(root);
  } else if (shell == "zsh") {
    out << zshCompletion(root);
  } else if (shell == "fish") {
    out << fishCompletion(root);
  } else {
    return sys::Error(fmt::format("unknown shell {}; must be one of {}", sys::Quote(shell), sys::FormatList(kShells)));
  }
  return sys::Ok();
}

// The command the words name below root, or nullptr.
const CLI::App* findCommand(const CLI::App& root, const std::vector<std::string>& words) {
  // With no words the loop doesn't run and the root itself is the answer.
  const CLI::App* app = &root;
  for (const std::string& w : words) {
    const std::vector<const CLI::App*> subs = app->get_subcommands([&w](const CLI::App* s) { return s->get_name() == w; });
    // One unknown word fails the whole path: config followed by an unknown name gives nullptr, not
    // config.
    if (subs.empty()) return nullptr;
    app = subs.front();
  }
  return app;
}

}  // namespace

std::vector<completionNode> completionTree(const CLI::App& root) {
  std::vector<completionNode> out;
  collect(root, "", out);
  return out;
}

// The lookup functions and variables must exist by the time _fenlo runs; the last line of
// kBashMain registers it with complete.
std::string bashCompletion(const CLI::App& root) {
  return fmt::format("# bash completion for {0}; generated by `{0} completion bash`.\n", root.get_name()) +
         shellData(root) + kBashMain;
}

std::string zshCompletion(const CLI::App& root) {
  // The #compdef tag has to be the very first line, where zsh's compinit looks for it to bind the
  // file to the command.
  return fmt::format("#compdef {0}\n# zsh completion for {0}; generated by `{0} completion zsh`.\n", root.get_name()) +
         shellData(root) + kZshMain;
}

// shellData isn't used here: the condition on a rule takes the place of the path walk. The -f in
// the first rule turns file names off for the whole command, so a flag that wants files has to
// turn them on again.
std::string fishCompletion(const CLI::App& root) {
  const std::string& prog = root.get_name();
  std::string out = fmt::format("# fish completion for {0}; generated by `{0} completion fish`.\ncomplete -c {0} -f\n", prog);
  for (const completionNode& n : completionTree(root)) {
    // The words of a path are unique in this tree, so its last word tells
    // where the command line is; the root is where no subcommand was seen.
    const std::string last = n.path.substr(n.path.rfind(' ') + 1);
    // For a path without a blank, rfind gives npos and npos + 1 wraps to 0, so config stays whole,
    // while config set is cut to set and gets the condition __fish_seen_subcommand_from set.
    std::string cond = n.path.empty() ? "__fish_use_subcommand" : "__fish_seen_subcommand_from " + last;
    // Once a child is on the line, the parent's subcommands and flags are no longer offered: after
    // config set, the rules of config don't hold. The root needs no such clause, as
    // __fish_use_subcommand already fails by then.
    if (!n.subcommands.empty() && !n.path.empty()) {
      cond += "; and not __fish_seen_subcommand_from " + firsts(n.subcommands);
    }
    for (const auto& [name, help] : n.subcommands) {
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", prog, fishQuote(cond), name, fishQuote(help));
    }
    for (const auto& [flag, help] : n.flags) {
      const bool value = std::find(n.valueFlags.begin(), n.valueFlags.end(), flag) != n.valueFlags.end();
      // fish wants the names without dashes: --role becomes -l role, and -h becomes -s h.
      std::string option = flag.starts_with("--") ? "-l " + flag.substr(2) : "-s " + flag.substr(1);
      // -r requires an argument and -F brings file names back for it. -x is -r with file names
      // off, so on its own it takes a value and suggests none.
      if (kPathFlags.contains(flag)) {
        option += " -rF";
      } else if (kFlagValues.contains(flag)) {
        option += " -xa " + fishQuote(join(kFlagValues.at(flag)));
      } else if (value) {
        option += " -x";
      }
      out += fmt::format("complete -c {} -n {} {} -d {}\n", prog, fishQuote(cond), option, fishQuote(help));
    }
  }
  std::vector<std::string> pairs;
  for (const auto& [key, setting] : settableKeys) {
    // The bare key serves settings with free values. A bool setting adds key=true and key=false as
    // whole words, since key and value form one argument.
    pairs.push_back(key + "=");
    for (const std::string& v : configValues(setting)) {
      std::string pair = key;
      pair += '=';
      pair += v;
      pairs.push_back(std::move(pair));
    }
  }
  out += fmt::format("complete -c {} -n {} -xa {}\n", prog, fishQuote("__fish_seen_subcommand_from set"),
                     fishQuote(join(pairs)));
  out += fmt::format("complete -c {} -n {} -xa {}\n", prog, fishQuote("__fish_seen_subcommand_from completion"),
                     fishQuote(join(kShells)));
  // fish offers these top-level names however many words follow help; the bash and zsh scripts
  // look up the next level from the words given so far.
  std::vector<std::string> top;
  for (const CLI::App* sub : root.get_subcommands([](const CLI::App*) { return true; })) top.push_back(sub->get_name());
  out += fmt::format("complete -c {} -n {} -xa {}\n", prog, fishQuote("__fish_seen_subcommand_from help"),
                     fishQuote(join(top)));
  return out;
}

// run keeps a reference to root, so the root must outlive this command. The tree is read when the
// command runs, so subcommands attached after this call are still included.
Command newCompletionCmd(const CLI::App& root) {
  Command cmd = newCommand("completion", "Print a shell completion script (bash, zsh or fish)");
  cmd.app->footer(fmt::format(
      "Load it in the running shell with, for example:\n  source <({0} completion bash)\n"
      "Installed packages put the scripts where each shell finds them.",
      root.get_name()));
  // CLI11 keeps a reference to the vector and fills it while parsing; the pointer copied into run
  // keeps the vector alive after this function returns.
  auto args = std::make_shared<std::vector<std::string>>();
  cmd.app->add_option("shell", *args, "bash, zsh or fish");
  cmd.run = [&root, args](const Invocation& io) { return printCompletion(io.out, root, *args); };
  return cmd;
}

// Besides building its own node, this sets a limit on root, so calling it affects how the whole
// program parses.
Command newHelpCmd(CLI::App& root) {
  // One command per run. Without this limit the parser would take a
  // command's name after "help" for a second command to run.
  root.require_subcommand(0, 1);
  Command cmd = newCommand("help", "Help about any command");
  // Shared with run so that it outlives this call; being a vector, it takes a whole path, and
  // config set arrives as two words.
  auto words = std::make_shared<std::vector<std::string>>();
  cmd.app->add_option("command", *words, "the command to describe, for example: config set");
  cmd.run = [&root, words](const Invocation& io) -> sys::Status {
    const CLI::App* app = findCommand(root, *words);
    if (app == nullptr) {
      // The words are joined for the message, so a bad path is reported whole and not by its first
      // unknown word.
      return sys::Error(fmt::format("unknown command {} for \"{} help\"", sys::Quote(join(*words)), root.get_name()));
    }
    // The parent path goes first, as in the usage line of `COMMAND --help`.
    std::string prev = root.get_name();
    // Stops before the last word, because help adds that command's own name: for config set, prev
    // ends as fenlo config. Comparing i + 1 with the size avoids the wraparound that size() - 1
    // would have on an empty list.
    for (size_t i = 0; i + 1 < words->size(); ++i) prev += " " + (*words)[i];
    // The root's own help() would describe the command that was parsed,
    // which is this one, so its text comes from the formatter directly.
    io.out << (words->empty() ? root.get_formatter()->make_help(&root, root.get_name(), CLI::AppFormatMode::Normal)
                              : app->help(prev));
    return sys::Ok();
  };
  return cmd;
}

}  // namespace fenlo::cli
