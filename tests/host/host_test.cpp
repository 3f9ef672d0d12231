// The host program's exit status and outputs, run in-process.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

namespace hzn::host {
namespace {

namespace fs = std::filesystem;

// Runs the command-line program through runHost and checks its exit status, its two output streams
// and the files it leaves in a temporary directory. The fixture's run() works inside the test
// process and stores the captured streams in out and err, which the next call overwrites, so a
// test has to check or copy them first. Cases that need a file size limit or might block go
// through runChild instead, which uses a child process with a deadline and sends standard error to
// a file. Tables of cases pair an argument list with the status and message it must give.
class Host : public ::testing::Test {
  protected:
    int run(std::vector<std::string> args) {
        // The program name has to be argument 0. args is a by-value copy, so the caller's list
        // stays as it was; {"--help"} becomes two entries and argc is 2.
        args.insert(args.begin(), "carddump");
        std::vector<char*> argv;
        for (auto& a : args) {
            // These pointers lead into the strings of args, so args must not grow or change after
            // this loop. That is why the name is inserted before it.
            argv.push_back(a.data());
        }
        // The C convention ends argv with a null pointer that argc does not count; argc is
        // therefore taken from args and not from argv.
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The status is kept while both captures are collected, so the real streams are back in
        // place before an assertion prints anything.
        const int status = runHost(int(args.size()), argv.data());
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return status;
    }

    static std::string slurp(const fs::path& p) {
        // Binary mode keeps PNG bytes unchanged. A file that cannot be opened reads as an empty
        // string, so the caller's content check is what reports it.
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    testsupport::TempDir tmp;
    // Initialised from tmp, so it must stay declared after it: members are built in declaration
    // order.
    const fs::path dir = tmp.path();
    std::string out, err;
};

TEST_F(Host, HostProblemsGiveAMessageAndAStatusBelow128) {
    const std::string sd = (dir / "sd").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        // A piece of the message that is specific to the cause, so that the right status for the
        // wrong reason still fails the case.
        const char* mentions;
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, 2, "--bogus"},
        {{"--sd", sd, "--keys", "A+NOPE"}, 2, "NOPE"},
        {{"--sd", sd, "--keys", "insert:1"}, 2, "insert:1"},
        {{"--sd", sd, "--script", (dir / "missing.txt").string()}, 2, "missing.txt"},
        {{"--sd", sd, "--card", (dir / "missing.xci").string(), "--keys", "."}, 1, "missing.xci"},
        {{"--sd", sd, "--card", "synthetic:6T", "--keys", "."},
         2,
         "'synthetic:6T': synthetic:SIZE[:SEED]: SIZE"},
        {{"--sd", sd, "--report", (dir / "report.json").string()}, 2, "--report"},
        {{"--sd", sd, "--keys", ".", "--screen", (dir / "screen.txt").string(), "--report",
          (dir / "none" / "report.json").string()},
         1,
         "cannot write the report"},
        // What was typed is shown escaped, never as a control sequence.
        {{"--bogus\x1b[2J"}, 2, "unknown option '--bogus\\x1b[2J'"},
        {{"--sd", sd, "--keys", ".", "stray\x9b"}, 2, "unexpected argument 'stray\\x9b'"},
        {{"--vsync", "x\x1b"}, 2, "not 'x\\x1b'"},
        {{"--sd", (dir / "no\x1b" / "sd").string(), "--keys", "."}, 1, "no\\x1b/sd' as the SD card"},
        {{"--sd", sd, "--keys", ".", "--screen", (dir / "no\x1b" / "s.txt").string()},
         1,
         "cannot write the screen to '"},
        {{"--sd", sd, "--keys", ".", "--screen", "/dev/null", "--screenshot",
          (dir / "no\x1b" / "s.svg").string()},
         1,
         "no\\x1b/s.svg'"},
    };
    // A regular file stands where the cases below need a directory, so creating anything under it
    // fails, and its name puts an escape character into the path that the message quotes. The
    // unnamed stream closes at the end of the statement, before the first run.
    std::ofstream(dir / "no\x1b") << "a file, no directory";
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), c.status) << c.args[0];
        EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
        // Neither ESC nor 0x9b, the one-byte form of ESC [, may reach the terminal raw; the
        // expected messages hold them as the four visible characters \x1b and \x9b.
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
        EXPECT_EQ(err.find('\x9b'), std::string::npos) << err;
        EXPECT_EQ(out, "") << c.args[0];
    }
}

TEST_F(Host, HelpAndVersionGoToStandardOutput) {
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_NE(out.find("Usage: carddump"), std::string::npos);
    EXPECT_EQ(run({"--version"}), 0);
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test.
    EXPECT_EQ(out.rfind("carddump ", 0), 0u);
}

// What each command's help promises: a usage line naming every option the help lists, the exit statuses,
// and the same usage in the program's own help.
TEST_F(Host, HelpShowsEveryOptionInTheUsageLineAndTheExitStatuses) {
    EXPECT_EQ(run({"--help"}), 0);
    // Copied because the runs in the loop overwrite out.
    const std::string mainHelp = out;
    EXPECT_NE(mainHelp.find("Exit status:"), std::string::npos);
    for (const char* command : {"info", "check", "trim", "ls", "extract", "mount"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(run({command, "--help"}), 0);
        std::istringstream lines(out);
        std::string usage, line;
        std::getline(lines, usage);
        ASSERT_EQ(usage.rfind("Usage: carddump ", 0), 0u) << usage;
        // Dropping the 7 characters of "Usage: " leaves the command line, which the main help must
        // show indented by two blanks. The newline at the end makes a main help line that goes on
        // with further text fail.
        EXPECT_NE(mainHelp.find("  " + usage.substr(7) + "\n"), std::string::npos)
            << "carddump --help shows another usage than " << usage;
        EXPECT_NE(out.find("Exit status:"), std::string::npos) << out;
        bool inOptions = false;
        int options = 0;
        while (std::getline(lines, line)) {
            // Stays true once the heading has been seen, so lines starting with a hyphen in the
            // text above it are not taken for options.
            inOptions = inOptions || line == "Options:";
            if (!inOptions || !line.starts_with("  -")) {
                continue;
            }
            // The name runs from column 2 to the next blank: in "  --help  text" the blank is at
            // 8, so 6 characters are taken. With no blank the count is huge and substr stops at
            // the end of the line.
            const std::string option = line.substr(2, line.find(' ', 2) - 2);
            ++options;
            if (option != "--help") {
                EXPECT_NE(usage.find(option), std::string::npos) << option << " is not in " << usage;
            }
        }
        // Guards against a loop that checked nothing: without the heading or its entries the count
        // stays 0, and --help alone gives 1.
        EXPECT_GE(options, 2) << out;
    }
}

TEST_F(Host, ImageCommandsExitWithTheStatusesTheirHelpNames) {
    const std::string notAnImage = (dir / "zeros.xci").string();
    // Exists and can be read, but holds nothing except zero bytes. That separates status 1, for
    // content that is no image, from status 2, for a missing path or a bad option.
    std::ofstream(notAnImage, std::ios::binary) << std::string(70000, '\0');
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{"info", notAnImage}, 1},
        {{"info", (dir / "missing.xci").string()}, 2},
        {{"info", notAnImage, "--bogus"}, 2},
        {{"trim", notAnImage, "-o", (dir / "out.xci").string()}, 1},
        {{"trim", (dir / "missing.xci").string(), "--in-place"}, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), c.status) << testing::PrintToString(c.args) << err;
        EXPECT_FALSE(err.empty());
    }
    // The trim case that named this output was refused, and must not leave a file behind.
    EXPECT_FALSE(fs::exists(dir / "out.xci"));
}

TEST_F(Host, HeadlessRunWritesTheScreenWhereAsked) {
    const std::string sd = (dir / "sd").string();
    // With --keys and no --screen, the final screen goes to standard output.
    EXPECT_EQ(run({"--sd", sd, "--keys", "LDOWN"}), 0);
    EXPECT_EQ(err, "") << "no leaked handle, no complaint";
    EXPECT_EQ(out.substr(0, out.find('\n')), "Game Card dump tool");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 45);
    EXPECT_TRUE(fs::is_directory(sd)) << "the SD card's directory is created";

    const fs::path screen = dir / "screen.txt", shot = dir / "shot.svg";
    EXPECT_EQ(run({"--sd", sd, "--keys", "LDOWN", "--screen", screen.string(), "--screen-format", "ansi",
                   "--screenshot", shot.string()}),
              0);
    EXPECT_EQ(out, "") << "the screen went to the file";
    // Reverse video has to cover the whole selected entry and be switched off before the newline.
    EXPECT_NE(
        slurp(screen).find("\x1b[7m[QORB] Dump Game Cartridge (Full without Certificate exfat)\x1b[0m\n"),
        std::string::npos);
    EXPECT_NE(slurp(shot).find("</svg>"), std::string::npos);

    const fs::path png = dir / "shot.png";
    EXPECT_EQ(run({"--sd", sd, "--keys", "LDOWN", "--screenshot", png.string()}), 0);
    // The 8-byte signature that every PNG file starts with.
    EXPECT_EQ(slurp(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(Host, WindowWithoutADisplaySaysSo) {
    // Removes a variable for the length of the test and puts it back when the scope ends, so later
    // tests in this process see the environment they started with.
    struct SavedVariable {
        const char* name;
        std::optional<std::string> value;
        explicit SavedVariable(const char* n) : name(n) {
            // The text is copied because the pointer from getenv need not stay valid once the
            // variable is removed.
            if (const char* v = std::getenv(n)) {
                value = v;
            }
            ::unsetenv(n);
        }
        ~SavedVariable() {
            // An empty value means the variable was not set before, so it is left unset rather
            // than restored as an empty string.
            if (value) {
                ::setenv(name, value->c_str(), 1);
            }
        }
    } display("DISPLAY"), wayland("WAYLAND_DISPLAY");
    // Both variables are gone here, so neither an X11 nor a Wayland display is announced.
    EXPECT_EQ(run({"--sd", (dir / "sd").string(), "--window"}), 1);
    EXPECT_NE(err.find("--window needs a display"), std::string::npos) << err;
    EXPECT_EQ(out, "");
}

/// Runs the host with `args` in a child process, its standard error in `errPath` and its files limited to
/// `maxFileBytes` (writes past it fail with EFBIG): its exit status, or -1 when it still runs after 20 s
/// (it is then killed).
int runChild(std::vector<std::string> args, const fs::path& errPath, rlim_t maxFileBytes = RLIM_INFINITY) {
    // The lambda runs in the child, and what it returns becomes the exit status collected below.
    const pid_t pid = testsupport::startChild([&] {
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default; ignoring it
        // first turns the event into a failed write that the program can report. This belongs in
        // the child because an unprivileged process cannot raise a lowered hard limit again. The
        // limit covers the error file too.
        if (maxFileBytes != RLIM_INFINITY) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{maxFileBytes, maxFileBytes};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        args.insert(args.begin(), "carddump");
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        return runHost(int(args.size()), argv.data());
    });
    // The steady clock keeps the 20 seconds right even if the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int w = 0;
    // With WNOHANG, 0 means the child is still running; once it has ended, the call reaps it and
    // fills w.
    while (::waitpid(pid, &w, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &w, 0);
            // The killed child has been reaped by now, so no zombie remains. No exit status is
            // negative, so -1 cannot be mistaken for one.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, would give 137. A
    // crash therefore cannot pass for the expected 1 or 2.
    return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
}

/// The names in `d` that begin with `prefix`.
std::vector<std::string> namesIn(const fs::path& d, const std::string& prefix) {
    std::vector<std::string> names;
    // The iterator's order is unspecified, so compare the result with more than one name only
    // after sorting it.
    for (const auto& e : fs::directory_iterator(d)) {
        if (e.path().filename().string().starts_with(prefix)) {
            names.push_back(e.path().filename().string());
        }
    }
    return names;
}

// --report and --trace replace FILE only with a whole new file: a full disk leaves the old one as it was
// (status 1) and no temporary; a FILE that is a link or no regular file (FIFO, directory) is refused before
// anything runs (status 2), without blocking and without touching what a link names.
TEST_F(Host, ReportAndTraceReplaceTheirFileOnlyWhole) {
    const std::string sd = (dir / "sd").string();
    const std::string old = "{\"status\": 0, \"operations\": []}\n";
    for (const char* option : {"--report", "--trace"}) {
        SCOPED_TRACE(option);
        // Hides the fixture's out inside the loop; here it is the path given to the option.
        const fs::path out = dir / "out.json";
        // Written again for each option, because the first round ends with the file replaced.
        std::ofstream(out) << old;
        // A certificate dump (its 512 bytes do not fit either): the report and the trace outgrow the limit,
        // the message does not.
        EXPECT_EQ(runChild({"--sd", sd, "--keys", "LDOWN^4 A", "--screen", "/dev/null", option, out.string()},
                           dir / "err.txt", 200),
                  1);
        EXPECT_NE(slurp(dir / "err.txt").find("cannot write the"), std::string::npos)
            << slurp(dir / "err.txt");
        EXPECT_EQ(slurp(out), old) << "the old file stays as it was";
        // A temporary would show up in the same directory under this prefix.
        EXPECT_EQ(namesIn(dir, "carddump-"), std::vector<std::string>{}) << "no temporary is left";

        // Written whole when it fits, over the old file.
        EXPECT_EQ(run({"--sd", sd, "--keys", ".", option, out.string()}), 0) << err;
        EXPECT_NE(slurp(out), old);
        EXPECT_EQ(slurp(out).back(), '\n');
    }

    struct Refused {
        // Serves both as the label in a failure and as the name of the entry created in the
        // directory.
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* why;
    };
    const fs::path target = dir / "target.json";
    const std::vector<Refused> refused = {
        {"link", [&](const fs::path& p) { fs::create_symlink(target, p); }, "it is a symbolic link"},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); },
         "it is a symbolic link"},
        {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); }, "it is not a regular file"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "it is not a regular file"},
    };
    for (const char* option : {"--report", "--trace"}) {
        for (const Refused& c : refused) {
            SCOPED_TRACE(std::string(option) + " " + c.name);
            const fs::path out = dir / c.name;
            // Set afresh each round, so a write through the link in this round would show as
            // changed content.
            std::ofstream(target) << old;
            c.make(out);
            // A normal run creates its SD directory, so its absence afterwards proves that the
            // refusal came first. Both options can use the same name, since neither may create it.
            const fs::path freshSd = dir / (std::string("sd-") + c.name);
            EXPECT_EQ(
                runChild({"--sd", freshSd.string(), "--keys", ".", option, out.string()}, dir / "err.txt"),
                2);
            const std::string err = slurp(dir / "err.txt");
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
            EXPECT_FALSE(fs::exists(freshSd)) << "nothing ran";
            EXPECT_EQ(slurp(target), old);
            // Following the dangling link would have created its target.
            EXPECT_FALSE(fs::exists(dir / "nowhere"));
            // Removes the link itself and not what it names, which frees the name for the next
            // option's round.
            fs::remove(out);
        }
    }
}

// An injected fault makes the tool itself fail, and its 255 comes back unchanged, apart from the
// host's own statuses below 128.
TEST_F(Host, ExitStatusIsTheToolsResult) {
    EXPECT_EQ(run({"--sd", (dir / "sd").string(), "--fault", "open-device-operator", "--keys", "."}), 255);
    EXPECT_EQ(out.substr(0, out.find('\n')), "Failed to open device operator");
}

} // namespace
} // namespace hzn::host
