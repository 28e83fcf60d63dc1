// Output files written under a temporary name beside their target and
// renamed over it only when complete.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "kvhost.hpp"

namespace kvhost {

namespace {

namespace fs = std::filesystem;

// The temporary file being written, removed if the run is interrupted.
char gTempPath[4096] = "";
void removeTempAndDie(int sig) {
    if (gTempPath[0]) unlink(gTempPath);
    signal(sig, SIG_DFL);
    raise(sig);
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
    std::string temp = (folder / ("." + target.filename().string() + ".kvhost-XXXXXX")).string();
    p->fd_ = mkstemp(temp.data());
    if (p->fd_ < 0)
        return fileError("write", path, "cannot make a file in " + folder.string() + ": " + std::strerror(errno));
    p->temp_ = temp;
    std::snprintf(gTempPath, sizeof gTempPath, "%s", temp.c_str());
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, removeTempAndDie);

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
