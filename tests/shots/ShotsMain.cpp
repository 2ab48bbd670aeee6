// ostrel-shots: renders the host window's named scenarios (fake host state, a fixed clock) to one PNG per
// top-level window, so a person can look at what the interface shows; --live NAME keeps one on screen.
#include "Dunmere/DunmereApp.h"
#include "Dunmere/FakeHost.h"
#include "Dunmere/ui/HostTray.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/ui/InviteCard.h"
#include "Dunmere/ui/StatusCard.h"
#include "Dunmere/ui/IPhonesSection.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/LongNames.h"
#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/base/Clock.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QMessageBox>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTimer>

#include <deque>
#include <fstream>

#include <cstdio>
#include <functional>
#include <map>

using namespace dunmere;

namespace {

// 2026-12-16 09:30 UTC: a morning.
kelderin::FakeClock clock_(1'797'413'400.0);
// What the window's two permission checks answer; a scenario may say no and read them again.
bool screenAllowed = true;
bool controlAllowed = true;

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

// Lets nested layouts with wrapped captions settle: each pass lays out one more level.
void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Three paired phones: the connected one (without a link key), one plainly paired, one without a link key.
void threeDevices(Scene& s) {
    s.host.setListening(true);
    auto ana = device("Ana's iPhone", 1);
    auto ben = device("Ben's iPhone", 2);
    ben.linkKey = kelderin::Bytes(32, 7);
    auto guest = device("Guest iPhone", 3);
    s.host.setTrusted({ana, ben, guest});
    s.host.setPeerID(ana.id());
    s.host.setAuthorized(true);
    settle();
}

// A finished-transfer history of n entries in the desk's folder, every third a failure, the newest a
// received file still on disk; written before the desk reads it.
void writeHistory(const std::filesystem::path& folder, int n) {
    const std::filesystem::path saved = folder / "Receipt.pdf";
    std::ofstream(saved) << "receipt";
    std::vector<kelderin::FileDesk::HistoryEntry> entries;
    for (int i = 0; i < n; ++i) {
        kelderin::FileDesk::HistoryEntry entry;
        entry.id = kelderin::UUID::random();
        entry.name = i == 0 ? "Receipt.pdf" : "Photo " + std::to_string(n - i) + ".heic";
        entry.size = 1000 * (i + 1);
        entry.outgoing = i % 2 == 1;
        entry.ok = i % 3 != 2;
        entry.note = !entry.ok ? "Cancelled" : entry.outgoing ? "Sent" : "Saved";
        entry.date = kelderin::Date{kelderin::Date::now(clock_).sinceReference - 600.0 * i * i};
        if (i == 0) entry.path = saved.string();
        entries.push_back(entry);
    }
    std::ofstream(folder / kelderin::FileDesk::historyFileName) << kelderin::Json::encode(entries);
}

using longnames::longFile;
using longnames::longPhone;

// A history whose newest entry has the long file name, five minutes old by the scenarios' clock.
void writeLongHistory(const std::filesystem::path& folder) {
    longnames::writeLongHistory(folder, kelderin::Date{kelderin::Date::now(clock_).sinceReference - 300.0});
}

// The long-named phone paired, connected and sending a file, beside a short-named one.
void longNames(Scene& s) {
    s.host.setListening(true);
    s.host.setTrusted({device(longPhone, 1), device("Ben's iPhone", 2)});
    s.host.setPeerID(s.host.trusted()[0].id());
    s.host.setState(kelderin::ConnectionState::connected);
    s.host.setAuthorized(true);
    s.host.setPeerName(longPhone);
    s.host.setPeerRoute(HostApi::Route::wifi);
    s.view.findChild<QToolButton*>(ObjectNames::historyToggle)->setChecked(true);
    settle();
}

// Two sends to a phone desk joined in memory, stopped part-way: one row sending with its bar, one waiting.
void liveTransfers(Scene& s) {
    static QTemporaryDir phoneFolder, outbox;
    static kelderin::FileDesk phone(phoneFolder.path().toStdString());
    static std::deque<std::pair<bool, kelderin::Bytes>> wire;  // (to the phone, message)
    s.host.setListening(true);
    s.host.setTrusted({device("Ana's iPhone", 1)});
    s.host.setPeerID(s.host.trusted()[0].id());
    s.host.setAuthorized(true);
    s.host.setPeerAllowed(kelderin::Permissions::standard);
    kelderin::FileDesk& desk = s.host.files();
    for (const char* name : {"Holiday video.mov", "Slides.key"}) {
        const std::filesystem::path path = std::filesystem::path(outbox.path().toStdString()) / name;
        std::ofstream(path) << std::string(std::string_view(name) == "Slides.key" ? 9'000'000 : 2'000'000, 'x');
        desk.sendFile(path);
        QDeadlineTimer deadline(10000);
        while (desk.preparing() && !deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    desk.attach([](kelderin::Bytes m) { wire.emplace_back(true, std::move(m)); }, "phone");
    phone.attach([](kelderin::Bytes m) { wire.emplace_back(false, std::move(m)); }, "host");
    const auto partway = [&] {
        for (const auto& row : desk.transfers()) {
            if (row.state.kind == kelderin::TransferProgress::State::Kind::sending && row.fraction() > 0.3) return true;
        }
        return false;
    };
    QDeadlineTimer deadline(10000);
    while (!partway() && !deadline.hasExpired()) {
        QApplication::processEvents();
        if (wire.empty()) continue;
        auto [toPhone, message] = std::move(wire.front());
        wire.pop_front();
        (toPhone ? phone : desk).handle(message);
    }
    // Stopped here: what is still on the wire is never delivered.
}

// The Advanced sheet over a host whose remote access runs: listening, mapped, with a public address.
QDialog* advancedWithRemote(Scene& s) {
    s.host.setListening(true);
    s.host.setTrusted({device("Ana's iPhone", 1)});
    s.host.setRemoteListening(true);
    s.host.setRouterMapping("Router maps port 20000");
    s.host.setRemoteAddress(std::string("203.0.113.24:20000"));
    s.host.setDdnsDomain("studio-mac");
    s.host.setDdnsStatus("Hostname points at 203.0.113.24");
    s.view.showAdvanced();
    return s.view.advancedSheet();
}

// Opens "Set up a direct route" and scrolls the sheet to the named control.
void openDirectRoute(QDialog* sheet, const char* showing) {
    sheet->findChild<QToolButton*>(ObjectNames::directRouteToggle)->setChecked(true);
    settle();
    sheet->findChild<QScrollArea*>()->ensureWidgetVisible(sheet->findChild<QWidget*>(showing), 0, 40);
    settle();
}

void typeAndSave(QDialog* sheet, const char* field, const QString& typed, const char* save) {
    sheet->findChild<QLineEdit*>(field)->setText(typed);
    sheet->findChild<QPushButton*>(save)->click();
    settle();
}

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
        {"three-devices", threeDevices},
        {"files-live", liveTransfers},
        {"access-popover",
         [](Scene& s) {
             threeDevices(s);
             auto ana = s.host.trusted()[0];
             ana.permissions = kelderin::Permissions::standard | kelderin::Permissions::terminal;
             s.host.setTrusted({ana, s.host.trusted()[1], s.host.trusted()[2]});
             s.view.jump(HostPage::Spot::iphones);
             s.view.findChild<IPhonesSection*>()->openAccess(s.host.trusted()[1]);
             settle();
         }},
        {"history-45",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.view.findChild<QToolButton*>(ObjectNames::historyToggle)->setChecked(true);
             settle();
         }},
        {"settings-remote-off",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.host.setRemoteEnabled(false);
             s.host.setRelayEnabled(true);
             s.view.jump(HostPage::Spot::settings);
             settle();
         }},
        {"wake-hint",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.host.setStayAvailable(false);
             s.host.setWakeForNetwork(false);
             s.view.jump(HostPage::Spot::settings);
             settle();
         }},
        {"remove-confirm",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1), device("<b>A&B</b>", 2)});
             s.view.confirmRemoval(s.host.trusted()[1]);
         }},
        {"onboarding-missing",
         [](Scene& s) {
             s.host.setListening(true);
             screenAllowed = true;
             controlAllowed = false;
             s.view.refreshPermissions();
             settle();
         }},
        {"onboarding-pair",
         [](Scene& s) {
             s.host.setListening(true);
             settle();
         }},
        {"search-iphone",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Work iPhone", 1)});
             s.host.setAuthorized(true);
             s.host.setPeerName(std::string("Work iPhone"));
             s.view.setQuery("iphone");
             settle();
         }},
        {"search-nomatch",
         [](Scene& s) {
             s.host.setListening(true);
             s.view.setQuery("  Zebra");
             settle();
         }},

        {"advanced-relay",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.host.setState(kelderin::ConnectionState::connected);
             s.host.setAuthorized(true);
             s.host.setPeerName(std::string("Ana's iPhone"));
             s.host.setPeerRoute(HostApi::Route::relay);
             s.host.setRemoteListening(true);
             s.host.setRouterMapping("Router refused the port mapping");
             s.view.showAdvanced();
             settle();
         }},
        {"advanced-remote-off",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setRemoteEnabled(false);
             s.host.setDeviceID("7F3A9C21D04B86E5");
             std::vector<std::string> lines;
             for (int i = 0; i < 12; ++i)
                 lines.push_back("09:" + std::to_string(10 + i) + ":05  " +
                                 (i % 3 == 0 ? "Listening on port 20000" : "iPhone disconnected"));
             s.host.setLog(lines);
             s.view.showAdvanced();
             QDialog* sheet = s.view.advancedSheet();
             sheet->findChild<QToolButton*>(ObjectNames::thisMacToggle)->setChecked(true);
             sheet->findChild<QToolButton*>(ObjectNames::activityLogToggle)->setChecked(true);
             settle();
         }},
        {"direct-route-open",
         [](Scene& s) {
             s.host.globalIPv6 = "2a02:8071:2b84:1f00::5";
             openDirectRoute(advancedWithRemote(s), ObjectNames::dynamicDNSSettings);
         }},
        {"ipv6-error",
         [](Scene& s) {
             s.host.globalIPv6 = "2a02:8071:2b84:1f00::5";
             QDialog* sheet = advancedWithRemote(s);
             openDirectRoute(sheet, ObjectNames::ipv6Field);
             typeAndSave(sheet, ObjectNames::ipv6Field, "[fe80::1]:20000", ObjectNames::ipv6Save);
         }},
        {"ipv6-override",
         [](Scene& s) {
             QDialog* sheet = advancedWithRemote(s);
             openDirectRoute(sheet, ObjectNames::ipv6Field);
             typeAndSave(sheet, ObjectNames::ipv6Field, "[2600::1]", ObjectNames::ipv6Save);
         }},
        {"ddns-token-saved",
         [](Scene& s) {
             QDialog* sheet = advancedWithRemote(s);
             openDirectRoute(sheet, ObjectNames::ddnsStatus);
             typeAndSave(sheet, ObjectNames::ddnsTokenField, "a-token-typed-here", ObjectNames::ddnsSave);
         }},
        {"advanced-icloud",
         [](Scene& s) {
             QDialog* sheet = advancedWithRemote(s);
             s.host.setRendezvousMode(kelderin::RendezvousMode::iCloud);
             s.host.setRendezvousStatus("iCloud unavailable: needs a paid Apple Developer account");
             openDirectRoute(sheet, ObjectNames::rendezvousStatus);
         }},
        {"long-names", longNames},
        {"long-names-files",
         [](Scene& s) {
             longNames(s);
             s.view.findChild<QScrollArea*>(ObjectNames::pageScroll)
                 ->ensureWidgetVisible(s.view.findChild<QWidget*>(ObjectNames::historyList), 0, 40);
             settle();
         }},
        {"long-names-search",
         [](Scene& s) {
             longNames(s);
             s.view.setQuery("alex");
             settle();
         }},
        {"access-popover-long",
         [](Scene& s) {
             longNames(s);
             s.view.jump(HostPage::Spot::iphones);
             s.view.findChild<IPhonesSection*>()->openAccess(s.host.trusted()[0]);
             settle();
         }},
        {"search-pages-unset",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.view.setQuery("o");
             settle();
         }},
        {"advanced-relay-unset",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.host.relayIsSetUp = false;
             s.view.showAdvanced();
             settle();
         }},
        {"ddns-token-stored",
         [](Scene& s) {
             s.host.dynamicDNSTokenStored = true;
             openDirectRoute(advancedWithRemote(s), ObjectNames::ddnsStatus);
         }},
        {"tray-idle",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.tray = std::make_unique<HostTray>(s.host);
         }},
        {"tray-connected",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.host.setAuthorized(true);
             s.host.setPeerName(std::string("Ana's iPhone"));
             s.tray = std::make_unique<HostTray>(s.host);
         }},
        {"tray-streaming",
         [](Scene& s) {
             s.host.setListening(true);
             s.host.setTrusted({device("Ana's iPhone", 1)});
             s.host.setAuthorized(true);
             s.host.setPeerName(std::string("Ana's iPhone"));
             s.host.setStreaming(true);
             s.tray = std::make_unique<HostTray>(s.host);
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
        if (name == "history-45") writeHistory(files.path().toStdString(), 45);
        if (name.startsWith("long-names") || name == "access-popover-long") writeLongHistory(files.path().toStdString());
        FakeHost host(files.path().toStdString());
        QMainWindow window;
        window.setWindowTitle("Ostrel Host");
        screenAllowed = controlAllowed = true;
        auto* view = new HostView(host, [] { return screenAllowed; }, [] { return controlAllowed; }, clock_, &window);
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
            // The tray's picture as a panel would show it, large enough to look at.
            const QString icon = out.filePath(name + "-trayIcon.png");
            if (tray->icon()->icon().pixmap(64, 64).save(icon)) std::printf("%s\n", qPrintable(icon));
            else failures += 1;
            tray->menu()->popup(QPoint(0, 0));
            QApplication::processEvents();
            failures += !save(tray->menu(), out, name + "-trayMenu");
            tray->menu()->hide();
        }
    }
    return failures == 0 ? 0 : 1;
}
