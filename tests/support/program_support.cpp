/*
 * Gives whole-program tests their file helpers, menu scripts, screen comparison and a way to run
 * the built binary. A screen text is split by lines, cut by shownLines and compared line by line
 * through lineMatches, and screenMismatch turns a difference into a printable report. Carddump
 * sends the child's output to files in its own temporary directory, and wait reads them only after
 * the child has ended, so the text is complete.
 */
#include "support/program_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace progtest {

std::vector<uint8_t> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + p.string());
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::vector<uint8_t>& data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + p.string());
    }
}

void writeText(const fs::path& p, const std::string& text) {
    writeFile(p, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string keysToRow(int row) {
    std::string keys;
    for (int i = 0; i < row; ++i) {
        // Each step ends with a space, so repeated steps join into separate tokens: row 2 gives
        // "LDOWN . LDOWN . ", and row 0 gives an empty script.
        keys += "LDOWN . ";
    }
    return keys;
}

std::vector<std::string> lines(const std::string& screen) {
    std::vector<std::string> out;
    std::istringstream in(screen);
    // getline yields no extra entry for a final line break: "a\n\nb\n" gives "a", "" and "b".
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

std::string lastLine(const std::string& screen) {
    auto ls = lines(screen);
    for (auto it = ls.rbegin(); it != ls.rend(); ++it) {
        if (!it->empty()) {
            return *it;
        }
    }
    return "";
}

bool hasLine(const std::string& screen, const std::string& needle) {
    for (const auto& l : lines(screen)) {
        if (l == needle) {
            return true;
        }
    }
    return false;
}

bool lineMatches(const std::string& got, const std::string& want) {
    // The "~" form is tested first, so in "~ab*" the star is an ordinary character to be found.
    if (!want.empty() && want[0] == '~') {
        return got.find(want.substr(1)) != std::string::npos;
    }
    if (!want.empty() && want.back() == '*') {
        // Searching backwards from position 0 can only match at the start of the line; a lone "*"
        // therefore accepts every line.
        return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
    }
    return got == want;
}

std::vector<std::string> shownLines(const std::string& screen) {
    auto ls = lines(screen);
    while (!ls.empty() && ls.back().empty()) {
        ls.pop_back();
    }
    return ls;
}

std::string screenMismatch(const std::string& screen, const std::vector<std::string>& want) {
    auto got = shownLines(screen);
    bool same = got.size() == want.size();
    // The sizes are compared beforehand, so want[i] stays in range, and the loop ends at the first
    // difference.
    for (size_t i = 0; same && i < got.size(); ++i) {
        same = lineMatches(got[i], want[i]);
    }
    if (same) {
        return "";
    }
    std::string s = "screen:\n";
    for (const auto& l : got) {
        s += "  |" + l + "\n";
    }
    s += "expected:\n";
    for (const auto& l : want) {
        s += "  |" + l + "\n";
    }
    return s;
}

Carddump::Carddump(const std::vector<std::string>& args, const std::string& stdinPath)
    : outPath_((tmp_ / "stdout").string()), errPath_((tmp_ / "stderr").string()) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
    // Output goes to files rather than pipes, so a child that prints much never blocks on a
    // reader.
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv = {CARDDUMP_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) {
        // These pointers refer into the strings of argv, which must stay unchanged until the
        // spawn.
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    int rc = posix_spawn(&pid_, CARDDUMP_BIN, &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        throw std::runtime_error("cannot start " CARDDUMP_BIN);
    }
}

Carddump::~Carddump() {
    // wait sets pid_ to -1, so a child already reaped is not signalled again. This body runs
    // before tmp_ is destroyed, so the child is gone before its directory is.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

void Carddump::signal(int sig) {
    ::kill(pid_, sig);
}

ProcessResult Carddump::wait() {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0) {
    }
    pid_ = -1;
    ProcessResult r;
    // A program that exits with 3 gives status 3 and signal 0; one ended by SIGKILL gives -1 and
    // 9.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    auto o = readFile(outPath_), e = readFile(errPath_);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

ProcessResult runCarddump(const std::vector<std::string>& args, const std::string& stdinPath) {
    return Carddump(args, stdinPath).wait();
}

} // namespace progtest
