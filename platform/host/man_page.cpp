/*
 * Builds the manual page as one roff string, section by section, from the documentation tables of
 * the options, fault forms, keys and image commands. Text from those tables is escaped on its way
 * in, whereas the literals here already contain their macros and escapes and must not be escaped
 * again.
 */
#include "host/man_page.h"

#include <string_view>

#include "images/commands/image_command.h"
#include "host/key_map.h"
#include "host/options.h"
#include "os/fault_plan.h"

namespace hzn::host {

namespace {

// Text as roff prints it: backslashes and hyphens escaped, no line starting with a control character.
std::string roff(std::string_view text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        // roff takes a line that starts with a dot or an apostrophe as a request. The zero-width
        // \& in front keeps it text, so "./sdcard" at a line start becomes "\&./sdcard".
        if (lineStart && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        lineStart = c == '\n';
    }
    return out;
}

// Text filled into one paragraph: the line breaks of --help are for its 110 columns only.
std::string filled(std::string_view text) {
    std::string out(text);
    // Line breaks go before the escaping, so only the first character of the paragraph counts as a
    // line start.
    for (char& c : out) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return roff(out);
}

std::string optionEntries(const std::vector<cli::OptionDoc>& options) {
    std::string out;
    for (const cli::OptionDoc& o : options) {
        // .TP takes the next line as the tag and what follows as its indented text, so name, alias
        // and value must stay on one line.
        out += ".TP\n\\fB" + roff(o.name) + "\\fR";
        if (!o.alias.empty()) {
            out += ", \\fB" + roff(o.alias) + "\\fR";
        }
        if (!o.value.empty()) {
            out += " \\fI" + roff(o.value) + "\\fR";
        }
        out += "\n" + filled(o.help) + "\n";
    }
    return out;
}

} // namespace

std::string manPage() {
    // The version is joined by literal concatenation, so the macro must expand to a string
    // literal.
    std::string out = ".TH CARDDUMP 1 \"\" \"carddump " CARDDUMP_VERSION "\" \"User Commands\"\n"
                      ".SH NAME\ncarddump \\- game card dump tool on an emulated console\n"
                      ".SH SYNOPSIS\n\\fBcarddump\\fR [\\fIOPTION\\fR]...\n";
    for (const cardimages::ImageCommandDoc& c : cardimages::imageCommandDocs()) {
        out += ".br\n\\fBcarddump\\fR " + roff(c.usage) + "\n";
    }
    out +=
        ".SH DESCRIPTION\n"
        "Without \\fB\\-\\-script\\fR or \\fB\\-\\-keys\\fR the tool runs in the terminal with the demo card "
        "inserted and ./sdcard as the SD card. \\fBcarddump \\-\\-help\\fR also lists the script tokens "
        "and the exit statuses.\n"
        ".SH OPTIONS\n" +
        optionEntries(consoleOptionDocs());

    out +=
        ".SH FAULTS\n"
        "\\fB\\-\\-fault\\fR \\fIFAULT\\fR takes one of these forms. @N fails only the Nth time, @N+ the Nth "
        "and every later time; =R sets the result code (hexadecimal) in place of the form's own.\n";
    for (const os::FaultForm& form : os::faultForms()) {
        out += ".TP\n\\fB" + roff(os::faultSyntax(form)) + "\\fR\n" + filled(form.help) + "\n";
    }

    // .nf stops filling so that the key list keeps its own lines and columns; that is why it goes
    // through roff and not filled, and .fi has to follow.
    out += ".SH KEYS\nIn the terminal:\n.PP\n.nf\n" + roff(keyHelp()) + ".fi\n";

    out += ".SH IMAGE COMMANDS\n" + filled(cardimages::imageNote()) + "\n";
    for (const cardimages::ImageCommandDoc& c : cardimages::imageCommandDocs()) {
        out += ".SS carddump " + roff(c.usage) + "\n" + roff(c.summary) + "\n" + optionEntries(c.options);
    }
    return out;
}

} // namespace hzn::host
