#include "Dunmere/Curtain.h"

#include "Platform/Capture/DisplayGamma.h"
#include "Platform/Events/LocalInputGrab.h"
#include "Platform/Workspace/Session.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>
#include <QtGlobal>

namespace dunmere {

Curtain::Curtain(kelderin::Queue& queue, const kelderin::Clock& clock, const char* display, Cover cover)
    : queue_(queue),
      clock_(clock),
      cover_(cover),
      grab_(platform::LocalInputGrab::open(display)),
      lastAlive_(clock.monotonic()),
      self_(std::make_shared<Curtain*>(this)) {
    if (cover == Cover::gamma) gamma_ = platform::DisplayGamma::open(display);
    if (gamma_) {
        const platform::RuntimeFolder folder = platform::privateRuntimeFolder(recordFolder);
        if (!folder.folder) {
            // Screens made black with no record of their colours would stay black if this process died.
            noGammaReason_ = "no private folder to record the screens' colour ramps in: " + folder.passedOver;
            gamma_.reset();
        } else if (!folder.passedOver.empty()) {
            qWarning("Curtain: the screens' colour ramps are recorded in %s, because %s",
                     folder.folder->path().c_str(), folder.passedOver.c_str());
        }
        if (gamma_) gamma_->keepRecord(recordIn(*folder.folder, display));
    }
    if (gamma_) {
        // A host that died with its curtain up left the screens black: they come back now.
        if (const std::size_t mended = gamma_->mendRecorded())
            qInfo("Curtain: put back %zu screen colour ramps left black by a host that ended without lifting its curtain",
                  mended);
    }
    if (grab_ && QCoreApplication::instance()) {
        notifier_ = std::make_unique<QSocketNotifier>(grab_->fd(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readInput(); });
    }
}

Curtain::~Curtain() {
    *self_ = nullptr;
    hide();
}

std::string Curtain::recordIn(const platform::PrivateFolder& folder, const char* display) {
    return (folder.path() / ("ramps-" + platform::sessionTag(display))).string();
}

std::string Curtain::rampRecord(const char* display) {
    const platform::RuntimeFolder folder = platform::privateRuntimeFolder(recordFolder);
    return folder.folder ? recordIn(*folder.folder, display) : std::string();
}

void Curtain::show() {
    if (shown_) return;
    shown_ = true;
    if (!gamma_) {
        qWarning("Curtain: black windows cover the screens (%s), and the phone sees them too", noGammaReason_.c_str());
        showWindows();
    } else if (!gamma_->darken()) {
        qWarning("Curtain: black windows cover the screens (the server refused a colour ramp, or the record of "
                 "the ramps could not be written), and the phone sees them too");
        showWindows();
    }
    startBlocking();
    if (!watchdog_) scheduleWatchdog();
}

void Curtain::hide() {
    if (watchdog_) watchdog_->cancel();
    watchdog_.reset();
    stopBlocking();
    if (gamma_) gamma_->restore();
    windows_.clear();
    shown_ = false;
}

void Curtain::touch() { lastAlive_ = clock_.monotonic(); }

bool Curtain::isBlocking() const { return grab_ && grab_->holding(); }

void Curtain::startBlocking() {
    if (!grab_ || grab_->holding()) return;
    keyboard_.clear();
    grab_->grab();
    lastAlive_ = clock_.monotonic();
}

void Curtain::stopBlocking() {
    if (grab_) grab_->release();
    keyboard_.clear();
}

// Each tick while the curtain is up: local input comes back once the peer has been silent too long, and ramps that
// another program (a night-light tool) set while the screens should be black go black again. It stops when there
// is neither left to watch.
void Curtain::scheduleWatchdog() {
    const bool gammaDark = gamma_ && gamma_->dark();
    if (!shown_ || (!isBlocking() && !gammaDark)) {
        watchdog_.reset();
        return;
    }
    watchdog_ = queue_.postAfter(CurtainRules::watchdogInterval, [weak = std::weak_ptr(self_)] {
        const auto self = weak.lock();
        if (!self || !*self) return;
        Curtain& curtain = **self;
        if (curtain.isBlocking() && CurtainRules::peerSilent(curtain.clock_.monotonic(), curtain.lastAlive_))
            curtain.stopBlocking();
        if (curtain.gamma_ && curtain.gamma_->keepDark())
            qInfo("Curtain: another program changed the screens' colour ramps; they are black again");
        curtain.scheduleWatchdog();
    });
}

void Curtain::readInput() {
    if (!grab_) return;
    for (const platform::LocalInputGrab::Key& key : grab_->read()) {
        if (!grab_->holding()) continue;
        if (keyboard_.feed(key.keycode, key.keysym, key.press) == CurtainRules::Verdict::lift) {
            queue_.post([weak = std::weak_ptr(self_)] {
                if (const auto self = weak.lock(); self && *self) (*self)->liftAtMac();
            });
        }
    }
}

void Curtain::liftAtMac() {
    if (!shown_) return;
    hide();
    if (onLiftedAtMac) onLiftedAtMac();
}

void Curtain::showWindows() {
    // Widgets need the widget application on a real display; without one the screens stay as they are.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) ||
        QGuiApplication::platformName() == QLatin1String("offscreen")) {
        return;
    }
    for (QScreen* screen : QGuiApplication::screens()) {
        auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint |
                                                             Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                                                             Qt::WindowDoesNotAcceptFocus |
                                                             Qt::X11BypassWindowManagerHint);
        window->setObjectName(QStringLiteral("curtainWindow"));
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->setStyleSheet(QStringLiteral("background: black;"));
        const QRect frame = screen->geometry();
        window->setGeometry(frame);

        auto* text = new QLabel(QString::fromUtf8(label.data(), qsizetype(label.size())), window.get());
        text->setObjectName(QStringLiteral("curtainLabel"));
        QFont font = text->font();
        font.setPointSize(15);
        font.setWeight(QFont::Medium);
        text->setFont(font);
        text->setStyleSheet(QStringLiteral("color: rgb(89, 89, 89); background: transparent;"));
        text->adjustSize();
        // Centred across; its bottom edge on the screen's middle line.
        text->move((frame.width() - text->width()) / 2, frame.height() / 2 - text->height());

        window->show();
        window->raise();
        windows_.push_back(std::move(window));
    }
}

}  // namespace dunmere
