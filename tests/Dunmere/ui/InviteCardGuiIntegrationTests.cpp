#include "Dunmere/FakeHost.h"
#include "Dunmere/ui/InviteCard.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/security/DeviceIdentity.h"
#include "Kelderin/security/KeyStore.h"

#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace dunmere;

namespace {

// Runs a tool while this process keeps serving its window and its clipboard.
QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForStarted(5000)) << program.toStdString() << " is missing";
    EXPECT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 15000))
        << program.toStdString() << " did not finish";
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

std::string longName() {
    // 64 characters with spaces, "+", "&" and letters outside ASCII.
    std::string name = "Zo\u00EB & \u00C5sa's Mac + Caf\u00E9 Z\u00FCrich Stra\u00DFe \u00D1and\u00FA \u00C6r\u00F8 ";
    while (kelderin::Unicode::scalarCount(name) < kelderin::PairingInvite::maxNameCharacters) name += "\u00F0";
    return name;
}

class InviteCardIntegration : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "needs the test X server"; }

    QTemporaryDir files_;
    FakeHost host_{files_.path().toStdString()};
    kelderin::FakeClock clock_;
    kelderin::ManualQueue queue_{clock_};
    kelderin::MemoryKeyStore keys_;
    kelderin::DeviceIdentity identity_ = kelderin::DeviceIdentity::load(keys_, false);
};

TEST_F(InviteCardIntegration, AQRReaderDecodesTheExactLinkFromTheCard) {
    ASSERT_EQ(kelderin::Unicode::scalarCount(longName()), 64u);
    InviteCard card(host_, queue_, clock_);
    card.show();
    for (const std::string& name : {std::string("Studio Mac"), longName(), std::string("A+B&C=D?%#")}) {
        host_.setInvite(kelderin::PairingInvite(identity_, name, kelderin::Date::now(clock_)));
        const std::string url = host_.invite()->url();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
        QApplication::processEvents();
        const QString picture = files_.filePath("card.png");
        ASSERT_TRUE(card.grab().save(picture));
        EXPECT_EQ(run("zbarimg", {"-q", "--raw", picture}).trimmed().toStdString(), url) << name;
        EXPECT_EQ(kelderin::PairingInvite::fromURL(url)->hostName, name);
    }
}

TEST_F(InviteCardIntegration, CopyPairingLinkPutsTheLinkOnTheDesktopsClipboardAsASecret) {
    host_.setInvite(kelderin::PairingInvite(identity_, longName(), kelderin::Date::now(clock_)));
    InviteCard card(host_, queue_, clock_);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    card.findChild<QPushButton*>(ObjectNames::copyPairingLink)->click();
    EXPECT_EQ(run("xclip", {"-selection", "clipboard", "-o"}).toStdString(), host_.invite()->url());
    EXPECT_TRUE(run("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"}).contains("x-kde-passwordManagerHint"));
}

}  // namespace
