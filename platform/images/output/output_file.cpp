/*
 * Writes a file so that its final name appears only once the data is synced. The caller runs
 * create(), writes through fd(), then calls publish() or publishReplacing(); the destructor
 * removes a temporary name that is still left. An empty tempName_ after create() means the file is
 * unnamed and is reached through procPath_, and both publishing methods choose their way by it.
 * Each change of the temporary name is made with signals held, together with the matching change
 * in SignalPolicy, so the handler's view does not lag behind the directory.
 */
#include "images/output/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace cardimages {

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Holds the three signals back while the temporary file is created or published and the handler's view of
// it is brought up to date; a signal that came meanwhile is taken when this ends.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : kSignals) {
            sigaddset(&set, s);
        }
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    // Puts the saved mask back instead of unblocking the three, so a signal the caller had blocked
    // already stays blocked.
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t old_;
};

void armTemporary(int dir, const std::string& name) {
    SignalPolicy::removeOnExit(dir, name.c_str());
}

void disarmTemporary() {
    SignalPolicy::keepOnExit();
}

// Gives six characters out of 36 for a temporary name. The array's size includes its terminating
// zero, hence the minus one: a byte of 37 gives 37 % 36 = 1, the letter b.
std::string randomSuffix() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    // A failure's -1 turns into a huge unsigned value in this comparison, so an error and a short
    // read both take the fallback.
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
        // The name only has to differ from other runs' names; O_EXCL takes care of the rest.
        const unsigned v = unsigned(::getpid()) ^ unsigned(reinterpret_cast<uintptr_t>(&bytes));
        for (size_t i = 0; i < sizeof bytes; i++) {
            bytes[i] = static_cast<unsigned char>(v >> (i * 5));
        }
    }
    std::string s;
    for (const unsigned char b : bytes) {
        s += letters[b % (sizeof letters - 1)];
    }
    return s;
}

} // namespace

// An unnamed file that was never linked vanishes with its last descriptor, so closing is enough. A
// temporary name has to be unlinked, and it is disarmed under the same hold so that the handler
// does not act on a name already gone.
OutputFile::~OutputFile() {
    if (fd_.valid()) {
        io::close(fd_);
    }
    if (!tempName_.empty()) {
        const SignalsHeld held;
        disarmTemporary();
        io::unlinkAt(place_.dir.get(), tempName_);
    }
}

bool OutputFile::create(std::string& err) {
    const int dir = place_.dir.get();
    // An unnamed file leaves nothing behind however the process ends, but it takes /proc to be linked.
    io::UniqueFd fd;
    const int e = io::openAt(dir, ".", O_TMPFILE | O_RDWR, fd, 0644);
    if (e == 0) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
        struct stat st;
        // Linking later goes through this /proc name, so it is tried now, before anything is
        // written; if it cannot be reached, the named way below is taken.
        if (io::statAt(AT_FDCWD, proc, st) == 0 && io::stat(fd.get(), st_) == 0) {
            procPath_ = proc;
            fd_ = std::move(fd);
            return true;
        }
        // These three errors are taken to mean that unnamed files are not supported here, and the
        // named way follows; any other error ends the attempt.
        fd.reset();
    } else if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) {
        err = std::strerror(e);
        return false;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string name = tempPrefix_ + randomSuffix() + ".tmp";
        // Held from before the file exists until it is armed, as a signal in between would leave
        // it behind. The hold ends with each attempt, so pending signals are not kept waiting
        // through all the retries.
        const SignalsHeld held;
        const int c = io::openAt(dir, name, O_RDWR | O_CREAT | O_EXCL, fd, 0644);
        if (c == EEXIST) {
            continue;
        }
        if (c != 0) {
            err = std::strerror(c);
            return false;
        }
        // Recorded before the stat below, so that the destructor removes the file if that step
        // fails.
        tempName_ = name;
        armTemporary(dir, name);
        fd_ = std::move(fd);
        if (const int s = io::stat(fd_.get(), st_)) {
            err = std::strerror(s);
            return false;
        }
        return true;
    }
    err = "no free temporary name";
    return false;
}

bool OutputFile::publish(std::string& err, bool& exists) {
    exists = false;
    const int dir = place_.dir.get();
    // The common way out: a failure after the name was given also takes that name away again.
    auto failed = [&](const std::string& what, int e) {
        err = what + ": " + std::strerror(e);
        exists = e == EEXIST;
        if (published_) {
            unpublish();
        }
        return false;
    };
    // The data must be on disk before the name is, or a power cut could leave the final name on an
    // incomplete file.
    if (const int e = io::sync(fd_.get())) {
        return failed("cannot write", e);
    }
    {
        const SignalsHeld held;
        if (tempName_.empty()) {
            // The /proc entry is a symbolic link, so it must be followed for the link to reach the
            // file itself. The call fails with EEXIST if the name is taken.
            if (const int e = io::link(AT_FDCWD, procPath_, dir, place_.name, AT_SYMLINK_FOLLOW)) {
                return failed("cannot create", e);
            }
            published_ = true;
        } else {
            int e = io::renameNoReplace(dir, tempName_, place_.name);
            if (e == 0) {
                published_ = true;
                disarmTemporary();
                tempName_.clear();
            } else if (e == EINVAL) {
                // No exclusive rename on this file system: a hard link never replaces a file either.
                if ((e = io::link(dir, tempName_, dir, place_.name, 0)) != 0) {
                    return failed("cannot create", e);
                }
                // Set before the unlink: if that fails, the final name is withdrawn, and tempName_
                // is still there for the destructor to try again.
                published_ = true;
                if ((e = io::unlinkAt(dir, tempName_)) != 0) {
                    return failed("cannot remove the temporary file " + tempName_, e);
                }
                disarmTemporary();
                tempName_.clear();
            } else {
                return failed("cannot create", e);
            }
        }
    }
    // The new directory entry is durable only after the directory itself is synced.
    if (const int e = io::sync(dir)) {
        return failed("cannot sync the directory", e);
    }
    if (const int e = io::close(fd_)) {
        return failed("cannot write", e);
    }
    return true;
}

// Links an unnamed file under a temporary name beside its name.
bool OutputFile::nameTemporary(std::string& err) {
    const int dir = place_.dir.get();
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string name = tempPrefix_ + randomSuffix() + ".tmp";
        const SignalsHeld held;
        const int e = io::link(AT_FDCWD, procPath_, dir, name, AT_SYMLINK_FOLLOW);
        if (e == EEXIST) {
            continue;
        }
        if (e != 0) {
            err = std::string("cannot create: ") + std::strerror(e);
            return false;
        }
        tempName_ = name;
        armTemporary(dir, name);
        return true;
    }
    err = "no free temporary name";
    return false;
}

bool OutputFile::publishReplacing(std::string& err) {
    const int dir = place_.dir.get();
    if (const int e = io::sync(fd_.get())) {
        err = std::string("cannot write: ") + std::strerror(e);
        return false;
    }
    // A rename needs a name to start from, so an unnamed file gets a temporary one first.
    if (tempName_.empty() && !nameTemporary(err)) {
        return false;
    }
    {
        const SignalsHeld held;
        if (const int e = io::renameOver(dir, tempName_, place_.name)) {
            err = std::string("cannot replace: ") + std::strerror(e);
            return false;
        }
        published_ = true;
        disarmTemporary();
        tempName_.clear();
    }
    // From here on a failure is reported without unpublish(): the old file has been replaced, and
    // removing the name would leave neither.
    if (const int e = io::sync(dir)) {
        err = std::string("cannot sync the directory: ") + std::strerror(e);
        return false;
    }
    if (const int e = io::close(fd_)) {
        err = std::string("cannot write: ") + std::strerror(e);
        return false;
    }
    return true;
}

// Takes the published name away again, when it still names this file.
void OutputFile::unpublish() {
    struct stat st;
    // Device and inode are compared with those taken in create(), so a file that someone else has
    // since put under the name is left alone. It works after fd_ is closed too.
    if (io::statAt(place_.dir.get(), place_.name, st, false) == 0 && st.st_dev == st_.st_dev &&
        st.st_ino == st_.st_ino) {
        io::unlinkAt(place_.dir.get(), place_.name);
        io::sync(place_.dir.get());
    }
    published_ = false;
}

} // namespace cardimages
