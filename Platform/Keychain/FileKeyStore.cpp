#include "Platform/Keychain/FileKeyStore.h"

#include "Platform/Keychain/KeychainError.h"

#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// A stored blob is a key or a short list; anything larger is not ours.
constexpr off_t maxBlobSize = 16 * 1024 * 1024;

[[noreturn]] void fail(int error, const std::string& what) {
    throw KeychainError(error, "key file store: " + what + ": " + std::strerror(error));
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, so the caller sees a failed close (a write lost on a full disk).
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

bool plainFileName(std::string_view name) {
    // A leading dot is refused too: that is where the temporary files of a save live.
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Makes the folder and any missing parent, each 0700, and narrows the folder itself to 0700.
void makePrivateFolder(const std::string& folder) {
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string prefix = folder.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "cannot create its folder");
        if (slash == std::string::npos) break;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) fail(errno, "cannot inspect its folder");
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) fail(ENOTDIR, "its folder is not a folder of this user");
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) fail(errno, "cannot restrict its folder");
}

void writeAll(int fd, kelderin::ByteView bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "cannot write");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

FileKeyStore::FileKeyStore(std::string folder, std::string account)
    : folder_(std::move(folder)), account_(std::move(account)) {
    if (!plainFileName(account_)) fail(EINVAL, "account is not a plain file name");
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
    path_ = folder_ + "/" + account_;
}

std::string FileKeyStore::defaultFolder(std::string_view service) {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.toStdString() + "/ostrel/keys/" + std::string(service);
}

std::optional<kelderin::Bytes> FileKeyStore::load() {
    Descriptor fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno, "cannot open " + account_);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail(errno, "cannot inspect " + account_);
    if (!S_ISREG(info.st_mode)) fail(EINVAL, account_ + " is not a regular file");
    if (info.st_size > maxBlobSize) fail(EFBIG, account_ + " is too large");
    kelderin::Bytes blob(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < blob.size()) {
        const ssize_t n = ::read(fd.get(), blob.data() + done, blob.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "cannot read " + account_);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    blob.resize(done);
    return blob;
}

void FileKeyStore::save(kelderin::ByteView blob) {
    makePrivateFolder(folder_);
    // Written beside the old file and renamed over it: a crash leaves the old blob or the new one, whole.
    std::string temporary = folder_ + "/." + account_ + ".XXXXXX";
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mkostemp creates the file 0600
    if (fd.get() < 0) fail(errno, "cannot create a temporary file");
    try {
        writeAll(fd.get(), blob);
        if (::fsync(fd.get()) != 0) fail(errno, "cannot flush");
        if (fd.close() != 0) fail(errno, "cannot close");
        if (::rename(temporary.c_str(), path_.c_str()) != 0) fail(errno, "cannot replace " + account_);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    Descriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());  // makes the rename itself durable
}

void FileKeyStore::remove() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot remove " + account_);
}

}  // namespace platform
