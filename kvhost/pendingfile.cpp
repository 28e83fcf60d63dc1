// Output files written under a temporary name beside their target and
// renamed over it only when complete.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "kvhost.hpp"

namespace kvhost {

namespace {

namespace fs = std::filesystem;

// The temporary file being written, removed if the run is stopped by a
// signal: those that end a process by default (SIGPIPE is ignored in
// main, so a closed stderr fails a write instead), and faults. The
// signal's earlier disposition is put back and the signal raised again, so
// the process ends as it would have (a fault recurs on return).
char gTempPath[4096] = "";
constexpr int kFatalSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                 SIGXCPU, SIGPROF, SIGVTALRM, SIGPOLL, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                                 SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kFromOutside = 12;  // the first ones, which arrive from outside the program
static_assert(kFatalSignals[kFromOutside] == SIGSEGV, "the faults follow the signals from outside");
struct sigaction gBefore[std::size(kFatalSignals)];

void removeTempAndStop(int sig) {
    if (gTempPath[0]) unlink(gTempPath);
    gTempPath[0] = '\0';
    for (size_t k = 0; k < std::size(kFatalSignals); ++k)
        if (kFatalSignals[k] == sig) sigaction(sig, &gBefore[k], nullptr);
    raise(sig);
}

void removeTempOnSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction remove {};
    remove.sa_handler = removeTempAndStop;
    sigemptyset(&remove.sa_mask);
    for (size_t k = 0; k < std::size(kFatalSignals); ++k) {
        sigaction(kFatalSignals[k], nullptr, &gBefore[k]);
        if (gBefore[k].sa_handler != SIG_IGN) sigaction(kFatalSignals[k], &remove, nullptr);
    }
}

// The temporary's name: ".NAME.kvhost-XXXXXX", NAME cut (on a character
// boundary) so that the whole fits the folder's limit on a name.
std::string temporaryName(const fs::path& folder, const std::string& name) {
    const std::string suffix = ".kvhost-XXXXXX";
    long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = NAME_MAX;
    size_t keep = std::min(name.size(), static_cast<size_t>(std::max<long>(limit - 1 - static_cast<long>(suffix.size()), 1)));
    while (keep > 1 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return "." + name.substr(0, keep) + suffix;
}

}  // namespace

Outcome fileError(const std::string& what, const std::string& path, const std::string& why) {
    return fail(kFile, "cannot " + what + " " + path + ": " + why);
}

Outcome PendingFile::open(const std::string& path, std::unique_ptr<PendingFile>* out) {
    std::unique_ptr<PendingFile> p(new PendingFile);
    // A link is written through: the file it names is replaced.
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        target = fs::weakly_canonical(target, ec);
        if (ec) return fileError("write", path, ec.message());
    }
    p->target_ = target.string();
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::string temp = (folder / temporaryName(folder, target.filename().string())).string();
    // The handlers stand before the file exists, and a signal from outside
    // waits while the file is made and its name kept: one that came in
    // between would end the run and leave the file behind.
    removeTempOnSignals();
    sigset_t outside, before;
    sigemptyset(&outside);
    for (size_t k = 0; k < kFromOutside; ++k) sigaddset(&outside, kFatalSignals[k]);
    pthread_sigmask(SIG_BLOCK, &outside, &before);
    p->fd_ = mkstemp(temp.data());
    const int made = errno;
    if (p->fd_ >= 0) std::snprintf(gTempPath, sizeof gTempPath, "%s", temp.c_str());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (p->fd_ < 0)
        return fileError("write", path, "cannot make a file in " + folder.string() + ": " + std::strerror(made));
    p->temp_ = temp;

    // The permissions a new file gets, or those of the file replaced.
    struct stat old {};
    mode_t mask = umask(0);
    umask(mask);
    fchmod(p->fd_, stat(p->target_.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~mask));
    *out = std::move(p);
    return {};
}

int PendingFile::releaseFd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        gTempPath[0] = '\0';
    }
}

Outcome PendingFile::commit() {
    // No fsync: the rename makes the file whole or absent, and waiting for
    // the disk would double a long run (sox and cp do not wait either).
    if (fd_ >= 0 && close(releaseFd()) != 0) return fileError("write", target_, std::strerror(errno));
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) return fileError("write", target_, std::strerror(errno));
    temp_.clear();
    gTempPath[0] = '\0';
    return {};
}

}  // namespace kvhost
