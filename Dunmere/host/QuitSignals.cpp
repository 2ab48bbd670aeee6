#include "Dunmere/host/QuitSignals.h"

#include "Dunmere/HostApi.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace dunmere {

namespace {

// The pipe's ends: the handler writes to [1], the main thread reads [0].
int signalPipe[2] = {-1, -1};

void writeSignal(int number) {
    const int saved = errno;
    const char byte = char(number);
    (void)!::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("QuitSignals: no pipe; SIGTERM, SIGINT and SIGHUP end the app without lifting its curtain");
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        char numbers[16];
        const auto count = ::read(signalPipe[0], numbers, sizeof numbers);
        for (ssize_t i = 0; i < count; ++i) onSignal_(numbers[i]);
    });
    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(handled); ++i) ::sigaction(handled[i], &action, &previous_[i]);
}

QuitSignals::~QuitSignals() {
    if (!notifier_) return;
    for (std::size_t i = 0; i < std::size(handled); ++i) ::sigaction(handled[i], &previous_[i], nullptr);
    notifier_.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void QuitSignals::quitAfterBye(HostApi& host) {
    const auto inSession = [&host] {
        const auto state = host.state();
        return state == kelderin::ConnectionState::connected || state == kelderin::ConnectionState::handshaking;
    };
    if (!inSession()) return QCoreApplication::quit();
    QObject::connect(&host, &HostApi::stateChanged, qApp, [inSession] {
        if (!inSession()) QCoreApplication::quit();
    });
    // A peer that never lets the bye through does not hold the app.
    QTimer::singleShot(2000, qApp, &QCoreApplication::quit);
    host.closePeer(byeReason);
}

}  // namespace dunmere
