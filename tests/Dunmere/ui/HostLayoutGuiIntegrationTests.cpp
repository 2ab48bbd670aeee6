// The host window's layout on the test services' X server, with its own fonts and a real window: the same
// checks as offscreen (HostLayoutChecks.h).
#include "Dunmere/ui/HostLayoutChecks.h"

namespace {

using namespace hostlayout;

class HostLayoutOnX : public HostLayout {
protected:
    void SetUp() override {
        ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "needs the test X server";
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        HostLayout::SetUp();
    }
};

TEST_F(HostLayoutOnX, NoRowIsWiderThanTheWindow) { checkNoRowWiderThanTheWindow(view_, scroll()); }

TEST_F(HostLayoutOnX, TheAccessPopoverHoldsItsContents) {
    checkPopoverHoldsItsContents(view_->findChild<IPhonesSection*>(), host_->trusted()[0]);
}

TEST_F(HostLayoutOnX, AJumpScrollsTheTargetIntoView) { checkJumpScrollsTheTargetIntoView(view_, scroll()); }

}  // namespace
