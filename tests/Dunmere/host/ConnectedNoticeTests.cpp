#include "Dunmere/host/ConnectedNotice.h"

#include <gtest/gtest.h>

TEST(ConnectedNotice, NamesThePeerAsGivenOncePerSession) {
    platform::FakeNotifier notifier;
    dunmere::notifyConnected(notifier, "Ana's <b>phone</b>");
    dunmere::notifyConnected(notifier, "Ana's <b>phone</b>");
    ASSERT_EQ(notifier.notices.size(), 2u);
    EXPECT_EQ(notifier.notices[0].title, "Ostrel");
    EXPECT_EQ(notifier.notices[0].body, "Ana's <b>phone</b> connected to this Mac.");
}

TEST(ConnectedNotice, MarkupInAPeerChosenNameIsEscaped) {
    EXPECT_EQ(platform::DBusNotifier::escapeMarkup("A&B <i>x</i> > y \xc3\xa9"),
              "A&amp;B &lt;i&gt;x&lt;/i&gt; &gt; y \xc3\xa9");
}
