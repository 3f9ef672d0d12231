#include "cli/command_line.h"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "cli/quote.h"

namespace cli {

namespace {

constexpr size_t kHelpColumn = 24; // where the descriptions of --help start

const BoundOption* findOption(std::span<const BoundOption> options, std::string_view spelling) {
    for (const BoundOption& o : options) {
        if (spelling == o.name || (!o.alias.empty() && spelling == o.alias)) {
            return &o;
        }
    }
    return nullptr;
}

std::string names(const BoundOption& o) {
    return std::string(o.name) + (o.alias.empty() ? "" : "," + std::string(o.alias));
}

// CLI11 reads two spellings otherwise than this command line does, and has no setting for either: it
// takes "--name=" as "--name" with the next argument for its value, where an empty value was written, and
// it takes "--flag=true" (or "--flag={}") as the flag, where a flag takes no value. So the arguments are
// settled before CLI11 sees them: "--name=" becomes "--name" and an empty argument, "--flag=..." is
// refused. A value keeps its spelling, whatever it looks like.
bool settle(std::span<const BoundOption> options, std::span<const std::string> args,
            std::vector<std::string>& out, std::string& err) {
    bool isValue = false; // the previous argument was an option that takes the next one as its value
    for (const std::string& arg : args) {
        if (isValue) {
            isValue = false;
            out.push_back(arg);
            continue;
        }
        const size_t eq = arg.starts_with("--") ? arg.find('=') : std::string::npos;
        const BoundOption* o = findOption(options, std::string_view(arg).substr(0, eq));
        if (o && eq == std::string::npos) {
            isValue = !o->value.empty();
        } else if (o && o->value.empty()) {
            err = "option " + std::string(o->name) + " takes no value";
            return false;
        } else if (o && eq + 1 == arg.size()) {
            out.push_back(arg.substr(0, eq));
            out.emplace_back();
            continue;
        }
        out.push_back(arg);
    }
    return true;
}

} // namespace

bool parseCommandLine(std::span<const BoundOption> options, std::span<const std::string> args,
                      std::vector<std::string>* positionals, std::string& err) {
    CLI::App app;
    app.set_help_flag(); // --help is a row of the table like any other
    app.allow_extras();  // what is left over is judged below, in order
    for (const BoundOption& o : options) {
        CLI::Option* opt = nullptr;
        if (o.value.empty()) {
            opt = app.add_flag(names(o), [&o](std::int64_t) { o.apply(o.name, std::string()); });
            opt->disable_flag_override();
        } else {
            opt = app.add_option(names(o), [&o](const CLI::results_t& r) {
                o.apply(o.name, r.empty() ? std::string() : r.front());
                return true;
            });
            opt->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        }
        opt->trigger_on_parse(); // each occurrence in its turn: the first bad one is the one reported
    }

    std::vector<std::string> settled;
    if (!settle(options, args, settled, err)) {
        return false;
    }
    // CLI11's parse of a vector takes the arguments last first.
    std::vector<std::string> lastFirst(settled.rbegin(), settled.rend());
    try {
        app.parse(lastFirst);
    } catch (const BadOption& e) {
        err = e.what();
        return false;
    } catch (const CLI::ArgumentMismatch& e) {
        // A value option given last, without its value.
        const BoundOption* last = args.empty() ? nullptr : findOption(options, args.back());
        err = last ? "option " + std::string(last->name) + " needs a value" : printable(e.what());
        return false;
    } catch (const CLI::ParseError& e) {
        // Its message may hold what was typed.
        err = printable(e.what());
        return false;
    }
    for (const std::string& arg : app.remaining()) {
        if (arg.starts_with("-")) {
            err = "unknown option " + quoted(arg, 200);
            return false;
        }
        if (!positionals) {
            err = "unexpected argument " + quoted(arg, 200);
            return false;
        }
        positionals->push_back(arg);
    }
    return true;
}

void setOnce(std::optional<std::string>& target, std::string_view name, std::string value,
             bool emptyAllowed) {
    if (target) {
        throw BadOption("option " + std::string(name) + " given twice");
    }
    if (value.empty() && !emptyAllowed) {
        throw BadOption("option " + std::string(name) + " needs a non-empty value");
    }
    target = std::move(value);
}

std::string optionHelpEntry(std::string_view name, std::string_view value, std::string_view help) {
    std::string term(name);
    if (!value.empty()) {
        term += " " + std::string(value);
    }
    return helpEntry(term, help, kHelpColumn);
}

std::string helpEntry(std::string_view term, std::string_view help, size_t column) {
    std::string out = "  " + std::string(term);
    out.resize(std::max(out.size() + 1, column), ' ');
    for (size_t start = 0;;) {
        const size_t end = help.find('\n', start);
        out += help.substr(start, end - start);
        out += '\n';
        if (end == std::string_view::npos) {
            return out;
        }
        out.append(column, ' ');
        start = end + 1;
    }
}

} // namespace cli
