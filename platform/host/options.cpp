#include "host/options.h"

namespace hzn::host {

std::optional<Options> parseOptions(std::span<const std::string> args, std::string& err) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        // An option takes its value from "--name=value" or from the next argument.
        std::string_view arg = args[i];
        std::string_view name = arg;
        std::optional<std::string> inlineValue;
        if (arg.starts_with("--")) {
            if (auto eq = arg.find('='); eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                inlineValue = std::string(arg.substr(eq + 1));
            }
        }
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 >= args.size()) {
                err = "option " + std::string(name) + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        auto flag = [&](bool& target) {
            if (inlineValue) {
                err = "option " + std::string(name) + " takes no value";
                return false;
            }
            target = true;
            return true;
        };
        auto once = [&](std::optional<std::string>& target) {
            if (target) {
                err = "option " + std::string(name) + " given twice";
                return false;
            }
            auto v = value();
            if (!v)
                return false;
            if (v->empty() && name != "--keys") {
                err = "option " + std::string(name) + " needs a non-empty value";
                return false;
            }
            target = std::move(v);
            return true;
        };
        // A value that must not be empty; `what` says what it names, for the error.
        auto nonEmpty = [&](const char* what) -> std::optional<std::string> {
            auto v = value();
            if (v && v->empty()) {
                err = "option " + std::string(name) + " needs " + what;
                return std::nullopt;
            }
            return v;
        };
        // A value that is one of two words, each standing for one setting of `target`.
        auto either = [&]<class Target, class T>(Target& target, const char* a, T forA, const char* b,
                                                 T forB) {
            auto v = value();
            if (!v)
                return false;
            if (*v == a) {
                target = forA;
            } else if (*v == b) {
                target = forB;
            } else {
                err = std::string(name) + " must be " + a + " or " + b + ", not '" + *v + "'";
                return false;
            }
            return true;
        };

        if (name == "--card") {
            auto v = nonEmpty("a path");
            if (!v)
                return std::nullopt;
            o.cards.push_back(std::move(*v));
        } else if (name == "--no-card") {
            if (!flag(o.noCard))
                return std::nullopt;
        } else if (name == "--sd") {
            auto v = nonEmpty("a directory");
            if (!v)
                return std::nullopt;
            o.sdDir = std::move(*v);
        } else if (name == "--sd-fat32") {
            if (!flag(o.sdFat32))
                return std::nullopt;
        } else if (name == "--script") {
            if (!once(o.script))
                return std::nullopt;
        } else if (name == "--keys") {
            if (!once(o.keys))
                return std::nullopt;
        } else if (name == "--screen") {
            if (!once(o.screen))
                return std::nullopt;
        } else if (name == "--screen-format") {
            if (!either(o.screenFormat, "text", ScreenFormat::Text, "ansi", ScreenFormat::Ansi))
                return std::nullopt;
        } else if (name == "--screenshot") {
            if (!once(o.screenshot))
                return std::nullopt;
        } else if (name == "--vsync") {
            if (!either(o.vsync, "real", os::VsyncMode::Real, "instant", os::VsyncMode::Instant))
                return std::nullopt;
        } else if (name == "--fault") {
            auto v = value();
            if (!v)
                return std::nullopt;
            std::string why;
            auto fault = os::parseFault(*v, why);
            if (!fault) {
                err = "bad fault '" + *v + "'" + (why.empty() ? "" : ": " + why);
                return std::nullopt;
            }
            o.faults.push_back(*fault);
        } else if (name == "--help" || name == "-h") {
            if (!flag(o.help))
                return std::nullopt;
        } else if (name == "--version") {
            if (!flag(o.version))
                return std::nullopt;
        } else if (arg.starts_with("-")) {
            err = "unknown option '" + std::string(arg) + "'";
            return std::nullopt;
        } else {
            err = "unexpected argument '" + std::string(arg) + "'";
            return std::nullopt;
        }
    }
    if (o.script && o.keys) {
        err = "give --script or --keys, not both";
        return std::nullopt;
    }
    return o;
}

std::string usageText() {
    return R"(Usage: carddump [OPTION]...
Game card dump tool on an emulated console. Without --script or --keys it runs in this terminal
with the demo card inserted and ./sdcard as the SD card.

Options:
  --card PATH           insert this card (image file or card directory) at start; repeatable
  --no-card             start with the slot empty (the cards can be inserted later)
  --sd DIR              the SD card's root directory (default ./sdcard, created when missing)
  --sd-fat32            the SD card behaves as FAT32: no file grows past 4294967295 bytes
  --script FILE         headless: the controller follows the script in FILE ('-' is standard input)
  --keys TOKENS         headless: the controller follows TOKENS
  --screen FILE         at exit, write the final screen to FILE ('-' is standard output, the headless
                        default)
  --screen-format FMT   text (default) or ansi (each run of attributes with its SGR sequence)
  --screenshot FILE     at exit, write the final screen as an SVG picture
  --vsync MODE          real (60 Hz, the terminal's default) or instant (the headless default)
  --fault SPEC          add a fault to the plan; repeatable
  --help                show this help
  --version             show the version

Script tokens, separated by blanks or newlines, one per input scan:
  BUTTON[+BUTTON...]    the buttons held at that scan: A B X Y L R ZL ZR PLUS MINUS DUP DDOWN DLEFT
                        DRIGHT LSTICK RSTICK LUP LDOWN LLEFT LRIGHT RUP RDOWN RLEFT RRIGHT SL SR
  .                     no button
  TOKEN*N               the token N times
  eject, insert, insert:N
                        act on the card slot before the next scan (N counts the --card cards from 0)
  # ...                 a comment up to the end of the line

Faults (=R sets the result code, hexadecimal):
  open-device-operator[=R]
  card-handle[=R] update-info[=R] open-storage[=R] storage-size[=R] mount-card[=R]   (@N: Nth only)
  storage-read@OFFSET[=R]  file-read@N[=R]  file-read@N+[=R]  eject@N  sd-free=BYTES

Terminal keys:
  arrows  left stick        Enter  A          Esc, Backspace  B        +  PLUS      -  MINUS
  x y     X Y               [ ]    L R        { }  ZL ZR               n m  stick clicks
  w a s d d-pad             i j k l  right stick                       , .  SL SR
  e       eject or insert the card            0-9  insert that card    Ctrl-C  quit

Exit status: the tool's result (255 for -1); 1 when a card or the SD card cannot be used;
2 for a bad option or script.
)";
}

} // namespace hzn::host
