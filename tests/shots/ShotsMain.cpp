// ostrel-shots: renders the host window's named scenarios (fake host state, a fixed clock) to one PNG per
// top-level window, so a person can look at what the interface shows; --live NAME keeps one on screen.
#include "Dunmere/DunmereApp.h"
#include "Dunmere/FakeHost.h"
#include "Dunmere/ui/HostTray.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/ui/InviteCard.h"
#include "Dunmere/ui/StatusCard.h"
#include "Kelderin/base/Clock.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <map>

using namespace dunmere;

namespace {

// 2026-12-16 09:30 UTC: a morning.
kelderin::FakeClock clock_(1'797'413'400.0);

kelderin::TrustedDevice device(const std::string& name, std::uint8_t seed) {
    kelderin::Bytes key(65, seed);
    key[0] = 4;
    return kelderin::TrustedDevice(key, name, kelderin::Date::now(clock_));
}

// A pairing invite of fixed bytes, 95.4 s from its expiry.
kelderin::PairingInvite invite(const std::string& hostName) {
    kelderin::Bytes secret(16), hash(16);
    for (std::uint8_t i = 0; i < 16; ++i) {
        secret[i] = static_cast<std::uint8_t>(0x3C + 7 * i);
        hash[i] = static_cast<std::uint8_t>(0xA1 ^ (13 * i));
    }
    return kelderin::PairingInvite(secret, hash, hostName, {kelderin::Date::now(clock_).sinceReference + 95.4});
}

struct Scene {
    FakeHost& host;
    HostView& view;
    QMainWindow& window;
    std::unique_ptr<HostTray>& tray;
};

const std::map<QString, std::function<void(Scene&)>>& scenarios() {
    static const std::map<QString, std::function<void(Scene&)>> all{
        {"fresh", [](Scene& s) { s.host.setListening(true); }},
        {"pairing-code",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setInvite(invite("Studio Mac"));
         }},
        {"guest-code",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.host.setGuestPairing(true);
             s.host.setInvite(invite("Studio Mac"));
         }},
        {"offer-approval",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.host.setState(kelderin::ConnectionState::connected);
             s.host.setAuthorized(true);
             s.host.setPeerName(std::string("Ana's iPhone"));
             s.host.setPeerRoute(HostApi::Route::wifi);
             s.host.setFileOffer(HostApi::FileOffer{{}, "Quarterly report.pdf", 4'200'000, [](bool) {}});
             s.host.setApproval(HostApi::ApprovalRequest{"5F2A-91C3", "Leo's iPhone", "482 913"});
         }},
        {"connected-relay",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.host.setState(kelderin::ConnectionState::connected);
             s.host.setAuthorized(true);
             s.host.setPeerName(std::string("Ana's iPhone"));
             s.host.setStreaming(true);
             s.host.setPeerRoute(HostApi::Route::relay);
             QApplication::processEvents();
             s.view.findChild<StatusCard*>()->openRoute();
         }},
        {"activity",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.host.setLog({"09:12:40  Listening on port 20000", "09:14:02  Paired with Ana's iPhone",
                            "09:20:11  Session authorized for Ana's iPhone",
                            "09:24:56  Saved Quarterly report with a rather long name that will not fit on one "
                            "line of the card.pdf",
                            "09:27:30  Connection failed: the router refused the mapping",
                            "09:28:03  iPhone disconnected"});
             s.view.jump(HostPage::Spot::activity);
         }},
        {"remove-confirm",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1), device("<b>A&B</b>", 2)});
             s.view.confirmRemoval(s.host.trusted()[1]);
         }},
        {"tray-controlling",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.host.setAuthorized(true);
             s.host.setPeerName(std::string("Ana's iPhone"));
             s.host.setControlling(true);
             s.tray = std::make_unique<HostTray>(s.host);
         }},
    };
    return all;
}

bool save(QWidget* widget, const QDir& out, const QString& name) {
    const QString path = out.filePath(name + ".png");
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QFont font("DejaVu Sans");
    font.setPointSize(10);
    QApplication::setFont(font);

    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption outOption("out", "Folder for the pictures.", "folder", "build/shots");
    QCommandLineOption liveOption("live", "Keep this scenario on screen.", "name");
    parser.addOption(outOption);
    parser.addOption(liveOption);
    parser.addPositionalArgument("scenario", "Scenarios to render (default: all).");
    parser.process(application);

    const QString live = parser.value(liveOption);
    QStringList names = live.isEmpty() ? parser.positionalArguments() : QStringList{live};
    if (names.isEmpty()) {
        for (const auto& [name, build] : scenarios()) names << name;
    }
    QDir out(parser.value(outOption));
    QDir().mkpath(out.path());

    int failures = 0;
    for (const QString& name : names) {
        const auto found = scenarios().find(name);
        if (found == scenarios().end()) {
            std::fprintf(stderr, "no scenario named %s\n", qPrintable(name));
            return 2;
        }
        QTemporaryDir files;
        FakeHost host(files.path().toStdString());
        QMainWindow window;
        window.setWindowTitle("Ostrel Host");
        auto* view = new HostView(host, [] { return true; }, [] { return true; }, clock_, &window);
        window.setCentralWidget(view);
        window.resize(view->sizeHint().width(), HostView::idealHeight);
        window.show();
        std::unique_ptr<HostTray> tray;
        Scene scene{host, *view, window, tray};
        found->second(scene);
        QApplication::processEvents();

        if (!live.isEmpty()) {
            // The screen centre of each named control, once the window manager has placed the window.
            QTimer::singleShot(500, [] {
                for (QWidget* widget : QApplication::allWidgets()) {
                    if (widget->objectName().isEmpty() || !widget->isVisible()) continue;
                    const QPoint centre = widget->mapToGlobal(widget->rect().center());
                    std::printf("%s %d %d\n", qPrintable(widget->objectName()), centre.x(), centre.y());
                }
                std::fflush(stdout);
            });
            return application.exec();
        }

        failures += !save(&window, out, name);
        if (auto* card = view->findChild<InviteCard*>(); card && card->isVisible()) {
            // The link the picture shows, to compare with what a QR reader decodes from it.
            QFile link(out.filePath(name + ".link"));
            failures += !(link.open(QIODevice::WriteOnly) && link.write(card->link().toUtf8()) >= 0);
        }
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top == &window || !top->isVisible()) continue;
            failures += !save(top, out, name + "-" + top->objectName());
        }
        if (tray) {
            tray->menu()->popup(QPoint(0, 0));
            QApplication::processEvents();
            failures += !save(tray->menu(), out, name + "-trayMenu");
            tray->menu()->hide();
        }
    }
    return failures == 0 ? 0 : 1;
}
