// A command line described by a table with one row per option: the table drives the parser (CLI11
// underneath) and the option list of --help.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

/// Thrown by an option's action when it refuses the value; what() says why.
struct BadOption : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// One option of a command line whose settings are held in a `Target`.
template <class Target> struct OptionRow {
    std::string_view name;  ///< "--name"
    std::string_view alias; ///< another spelling ("-h"), or empty; not shown in --help
    std::string_view value; ///< the value's name in --help; empty for a flag, which takes no value
    std::string_view help;  ///< the description in --help; each '\n' goes on under the description
    /// Takes one occurrence of the option (`name` is the row's name; a flag's value is empty); throws
    /// BadOption to refuse it.
    void (*apply)(Target& target, std::string_view name, std::string value);
};

/// An option as the documentation shows it (--help's option list, the manual page).
struct OptionDoc {
    std::string_view name, alias, value, help;
};

/// The documentation of each row of `rows`, in their order.
template <class Target> std::vector<OptionDoc> optionDocs(std::span<const OptionRow<Target>> rows) {
    std::vector<OptionDoc> docs;
    for (const OptionRow<Target>& r : rows) {
        docs.push_back({r.name, r.alias, r.value, r.help});
    }
    return docs;
}

/// A row with its target bound: what the parser works with.
struct BoundOption {
    std::string_view name, alias, value;
    std::function<void(std::string_view name, std::string value)> apply;
};

/// Parses `args` (without the program name) in their order: "--name value" and "--name=value" alike.
/// Arguments that are not options go to `positionals`, or are refused when it is null. On a bad argument
/// returns false and says why in `err`.
bool parseCommandLine(std::span<const BoundOption> options, std::span<const std::string> args,
                      std::vector<std::string>* positionals, std::string& err);

/// Parses `args` into `target` by the table `rows`; see parseCommandLine.
template <class Target>
bool parseOptionRows(std::span<const OptionRow<Target>> rows, std::span<const std::string> args,
                     Target& target, std::vector<std::string>* positionals, std::string& err) {
    std::vector<BoundOption> bound;
    for (const OptionRow<Target>& r : rows) {
        bound.push_back(
            {r.name, r.alias, r.value, [&target, apply = r.apply](std::string_view name, std::string v) {
                 apply(target, name, std::move(v));
             }});
    }
    return parseCommandLine(bound, args, positionals, err);
}

/// Takes the value of an option that may be given once; refuses a second one, and an empty value unless
/// `emptyAllowed`.
void setOnce(std::optional<std::string>& target, std::string_view name, std::string value,
             bool emptyAllowed = false);

/// One entry of --help's option list: "  --name VALUE", then the description from column 25 on.
std::string optionHelpEntry(std::string_view name, std::string_view value, std::string_view help);

/// One entry of a list in --help: "  TERM", then the description from `column` (0-based) on; each '\n'
/// of `help` goes on in that column on the next line.
std::string helpEntry(std::string_view term, std::string_view help, size_t column);

/// The option list of --help, one entry per row.
template <class Target> std::string optionList(std::span<const OptionRow<Target>> rows) {
    std::string out;
    for (const OptionRow<Target>& r : rows) {
        out += optionHelpEntry(r.name, r.value, r.help);
    }
    return out;
}

} // namespace cli
