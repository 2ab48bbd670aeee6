#include "Dunmere/TerminalHost.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <locale.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>

namespace dunmere {

using kelderin::Bytes;
using kelderin::ByteView;
using kelderin::TerminalMessage;

namespace {

int openPidfd(pid_t pid) {
    // pidfd_open sets close-on-exec itself.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void setWindowSize(int fd, int cols, int rows) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(fd, TIOCSWINSZ, &size);
}

std::string homePath() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir) return account->pw_dir;
    return "/";
}

std::string loginName() {
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_name) return account->pw_name;
    if (const char* user = std::getenv("USER")) return user;
    return "";
}

bool isExecutable(const char* path) { return ::access(path, X_OK) == 0; }

// Null-terminated C arrays over strings made before the fork: the child may call nothing that allocates.
struct CStrings {
    explicit CStrings(const std::vector<std::string>& strings) {
        for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
        pointers.push_back(nullptr);
    }
    std::vector<char*> pointers;
};

}  // namespace

// One shell: its process, the pty's master side, and the keystrokes that wait for the shell to read.
class TerminalHost::Session {
public:
    Session(pid_t pid, int fd, int pidfd) : pid(pid), fd(fd), pidfd(pidfd) {}
    ~Session() {
        if (idleTimer) idleTimer->cancel();
        if (drainTimer) drainTimer->cancel();
        // Notifiers may be deleted from inside their own signal: leave that to the event loop.
        for (QSocketNotifier* notifier : {reader, writer, exitWatch}) {
            if (!notifier) continue;
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
        ::close(fd);
        if (pidfd >= 0) ::close(pidfd);
    }

    // Writes what the shell takes now and keeps the rest for when the pty is writable again.
    // Returns false when keystrokes had to be dropped.
    bool write(ByteView bytes) {
        if (pending.empty()) {
            const std::size_t written = writeSome(bytes);
            if (written == bytes.size() || broken) return !broken;
            bytes = bytes.subspan(written);
        }
        if (pendingBytes + bytes.size() > maxPendingInput) return false;
        pending.emplace_back(bytes.begin(), bytes.end());
        pendingBytes += bytes.size();
        writer->setEnabled(true);
        return true;
    }

    void flush() {
        while (!pending.empty() && !broken) {
            Bytes& front = pending.front();
            const ByteView rest = ByteView(front).subspan(pendingOffset);
            const std::size_t written = writeSome(rest);
            pendingOffset += written;
            pendingBytes -= written;
            if (written < rest.size()) break;
            pending.pop_front();
            pendingOffset = 0;
        }
        if (broken) {
            pending.clear();
            pendingBytes = 0;
            pendingOffset = 0;
            broken = false;
        }
        writer->setEnabled(!pending.empty());
    }

    // As much as the non-blocking pty takes; a hard error (not EINTR or EAGAIN) marks the input broken,
    // which drops the rest of what waits, as a failed write of one message always did.
    std::size_t writeSome(ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                broken = true;
                break;
            }
        }
        return done;
    }

    const pid_t pid;
    const int fd;
    int pidfd;
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;
    QSocketNotifier* exitWatch = nullptr;  // only once the output ended and the shell was not yet collectable
    kelderin::ReplayBuffer replay{replayCap};
    std::shared_ptr<kelderin::QueueTimer> idleTimer;
    std::shared_ptr<kelderin::QueueTimer> drainTimer;  // set while the output is paused
    std::deque<Bytes> pending;
    std::size_t pendingOffset = 0;
    std::size_t pendingBytes = 0;
    bool broken = false;
    bool droppedInput = false;
};

// Collects a shell after SIGHUP once it has ended, so it never stays a zombie.
class TerminalHost::Reaper {
public:
    Reaper(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {
        if (collect()) return;
        notifier_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read);
        QObject::connect(notifier_, &QSocketNotifier::activated, [this] {
            if (collect()) notifier_->setEnabled(false);
        });
    }
    ~Reaper() {
        if (notifier_) {
            notifier_->setEnabled(false);
            notifier_->deleteLater();
        }
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    bool done() const { return done_; }

private:
    bool collect() {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        done_ = r == pid_ || (r < 0 && errno == ECHILD);
        return done_;
    }

    pid_t pid_;
    int pidfd_;
    QSocketNotifier* notifier_ = nullptr;
    bool done_ = false;
};

TerminalHost::TerminalHost(kelderin::Queue& queue) : queue_(queue) {}

TerminalHost::~TerminalHost() {
    for (auto& [peer, session] : sessions_) ::kill(session->pid, SIGHUP);
    sessions_.clear();
}

std::optional<pid_t> TerminalHost::shellPid(const std::string& peer) const {
    const auto found = sessions_.find(peer);
    if (found == sessions_.end()) return std::nullopt;
    return found->second->pid;
}

std::string TerminalHost::shellPath() {
    if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
    if (const passwd* account = ::getpwuid(::getuid());
        account && account->pw_shell && *account->pw_shell && isExecutable(account->pw_shell)) {
        return account->pw_shell;
    }
    return isExecutable("/bin/bash") ? "/bin/bash" : "/bin/sh";
}

std::vector<std::string> TerminalHost::shellEnvironment(const std::string& shell) {
    std::string lang;
    if (const char* hostLang = std::getenv("LANG")) {
        lang = hostLang;
    } else if (locale_t locale = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", locale_t(nullptr))) {
        ::freelocale(locale);
        lang = "en_US.UTF-8";
    } else {
        // Debian installs no en_US locale by default; C.UTF-8 is always there.
        lang = "C.UTF-8";
    }
    const std::string user = loginName();
    return {
        "TERM=xterm-256color",
        "LANG=" + lang,
        "HOME=" + homePath(),
        "SHELL=" + shell,
        "USER=" + user,
        "LOGNAME=" + user,
        "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
    };
}

void TerminalHost::handle(const TerminalMessage& message, const std::string& peer) {
    const auto found = sessions_.find(peer);
    Session* session = found == sessions_.end() ? nullptr : found->second.get();

    if (const auto* open = std::get_if<TerminalMessage::Open>(&message.value)) {
        if (session) {
            if (session->idleTimer) session->idleTimer->cancel();
            session->idleTimer.reset();
            setWindowSize(session->fd, open->cols, open->rows);
            for (Bytes& chunk : session->replay.chunks()) deliver(peer, {TerminalMessage::Data{std::move(chunk)}});
            return;
        }
        auto started = startSession(open->cols, open->rows, peer);
        if (!started) {
            deliver(peer, {TerminalMessage::Exited{-1}});
            return;
        }
        sessions_.emplace(peer, std::move(started));
        note("Terminal opened for " + peer);
    } else if (const auto* data = std::get_if<TerminalMessage::Data>(&message.value)) {
        if (!session) return;
        if (!session->write(data->bytes) && !session->droppedInput) {
            session->droppedInput = true;
            note("Terminal input for " + peer + " dropped: the shell is not reading");
        }
    } else if (const auto* resize = std::get_if<TerminalMessage::Resize>(&message.value)) {
        if (session) setWindowSize(session->fd, resize->cols, resize->rows);
    } else if (std::holds_alternative<TerminalMessage::Close>(message.value)) {
        close(peer);
    }
    // exited only ever travels from the host.
}

std::unique_ptr<TerminalHost::Session> TerminalHost::startSession(int cols, int rows, const std::string& peer) {
    const std::string shell = shellPath();
    const std::vector<std::string> arguments{shell, "-l"};
    const std::vector<std::string> environment = shellEnvironment(shell);
    const std::string home = homePath();
    CStrings argv(arguments);
    CStrings envp(environment);

    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return nullptr;
    if (pid == 0) {
        // The child inherits every descriptor of the host: another device's pty master among them.
        ::close_range(3, ~0U, 0);
        // An ignored signal and the signal mask survive execve: the host ignores SIGPIPE, and a shell that
        // inherited that would report "Broken pipe" where a pipeline should end quietly.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::chdir(home.c_str()) != 0) {
            // Start wherever we are; the shell still works.
        }
        ::execve(shell.c_str(), argv.pointers.data(), envp.pointers.data());
        ::_exit(127);
    }
    // Later children (other devices' shells) must not inherit this master.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    auto session = std::make_unique<Session>(pid, master, openPidfd(pid));
    session->reader = new QSocketNotifier(master, QSocketNotifier::Read);
    session->writer = new QSocketNotifier(master, QSocketNotifier::Write);
    session->writer->setEnabled(false);
    Session* raw = session.get();
    QObject::connect(session->reader, &QSocketNotifier::activated, [this, peer] { readOutput(peer); });
    QObject::connect(session->writer, &QSocketNotifier::activated, [raw] { raw->flush(); });
    return session;
}

void TerminalHost::readOutput(const std::string& peer) {
    const auto found = sessions_.find(peer);
    if (found == sessions_.end()) return;
    Session& session = *found->second;

    Bytes buffer(readSize);
    const ssize_t n = ::read(session.fd, buffer.data(), buffer.size());
    if (n > 0) {
        buffer.resize(static_cast<std::size_t>(n));
        session.replay.append(buffer);
        deliver(peer, {TerminalMessage::Data{std::move(buffer)}});
        if (outputBacklogged(peer)) {
            session.reader->setEnabled(false);
            waitForDrain(peer);
        }
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;

    // End of output (EIO once the shell is gone): report its wait status.
    session.reader->setEnabled(false);
    session.writer->setEnabled(false);
    int status = 0;
    if (::waitpid(session.pid, &status, WNOHANG) == session.pid || session.pidfd < 0) {
        shellEnded(peer, status);
        return;
    }
    // The pty closes a moment before the shell can be collected: wait for it to end, so the viewer gets the
    // real status rather than 0.
    session.exitWatch = new QSocketNotifier(session.pidfd, QSocketNotifier::Read);
    const pid_t pid = session.pid;
    QObject::connect(session.exitWatch, &QSocketNotifier::activated, [this, peer, pid] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) shellEnded(peer, status);
    });
}

bool TerminalHost::outputBacklogged(const std::string& peer) const {
    return unsent && unsent(peer) > maxUnsentOutput;
}

bool TerminalHost::outputPaused(const std::string& peer) const {
    const auto found = sessions_.find(peer);
    return found != sessions_.end() && found->second->drainTimer != nullptr;
}

void TerminalHost::waitForDrain(const std::string& peer) {
    Session& session = *sessions_.at(peer);
    std::weak_ptr<bool> alive = alive_;
    session.drainTimer = queue_.postAfter(drainCheckSeconds, [this, alive, peer] {
        if (!alive.lock()) return;
        const auto found = sessions_.find(peer);
        if (found == sessions_.end()) return;
        Session& session = *found->second;
        session.drainTimer.reset();
        if (outputBacklogged(peer)) return waitForDrain(peer);
        session.reader->setEnabled(true);
    });
}

void TerminalHost::shellEnded(const std::string& peer, int status) {
    // Dropping the session also stops an idle timer it may have, which would otherwise close a later shell.
    sessions_.erase(peer);
    deliver(peer, {TerminalMessage::Exited{status}});
}

void TerminalHost::close(const std::string& peer) {
    const auto found = sessions_.find(peer);
    if (found == sessions_.end()) return;
    std::unique_ptr<Session> session = std::move(found->second);
    sessions_.erase(found);
    ::kill(session->pid, SIGHUP);
    reapLater(session->pid, std::exchange(session->pidfd, -1));
    session.reset();
    note("Terminal closed for " + peer);
}

void TerminalHost::detach(const std::string& peer) {
    const auto found = sessions_.find(peer);
    if (found == sessions_.end()) return;
    Session& session = *found->second;
    if (session.idleTimer) session.idleTimer->cancel();
    std::weak_ptr<bool> alive = alive_;
    session.idleTimer = queue_.postAfter(idleSeconds, [this, alive, peer] {
        if (alive.lock()) idleExpired(peer);
    });
}

void TerminalHost::idleExpired(const std::string& peer) { close(peer); }

void TerminalHost::reapLater(pid_t pid, int pidfd) {
    std::erase_if(reapers_, [](const auto& reaper) { return reaper->done(); });
    if (pidfd < 0) {
        int status = 0;
        ::waitpid(pid, &status, WNOHANG);
        return;
    }
    auto reaper = std::make_unique<Reaper>(pid, pidfd);
    if (!reaper->done()) reapers_.push_back(std::move(reaper));
}

void TerminalHost::deliver(const std::string& peer, TerminalMessage message) {
    if (send) send(peer, message);
}

void TerminalHost::note(const std::string& line) {
    if (log) log(line);
}

}  // namespace dunmere
