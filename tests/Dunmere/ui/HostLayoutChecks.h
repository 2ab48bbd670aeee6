#pragma once

// What the host window's layout must hold whatever the platform draws with: run offscreen by the widget tests
// and on the test services' X server by the integration tests, whose fonts and window manager differ.
#include "Dunmere/FakeHost.h"
#include "Dunmere/ui/ElidedLabel.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/ui/IPhonesSection.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/LongNames.h"
#include "Dunmere/ui/WidgetTestSupport.h"
#include "Kelderin/channels/FileDesk.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <string>

namespace hostlayout {

using namespace dunmere;

using longnames::longFile;
using longnames::longPhone;

// Lets nested layouts with wrapped lines settle: each pass lays out one more level.
inline void settle() {
    for (int i = 0; i < 6; ++i) QApplication::processEvents();
}

// The whole window in its busiest state: a session with the long-named phone, three paired phones, a file
// offer and an approval naming it, and a history whose newest file has the long name, opened.
class HostLayout : public ::testing::Test {
protected:
    void SetUp() override {
        longnames::writeLongHistory(files_.path().toStdString());
        host_ = std::make_unique<FakeHost>(files_.path().toStdString());
        host_->setListening(true);
        host_->setTrusted({widgettest::device(longPhone, 1), widgettest::device("Ben's iPhone", 2),
                           widgettest::device("Guest iPhone", 3)});
        host_->setPeerID(host_->trusted()[0].id());
        host_->setState(kelderin::ConnectionState::connected);
        host_->setAuthorized(true);
        host_->setPeerName(longPhone);
        host_->setPeerRoute(HostApi::Route::relay);
        host_->setFileOffer(HostApi::FileOffer{{}, longFile, 4'200'000, [](bool) {}});
        host_->setApproval(HostApi::ApprovalRequest{"5F2A-91C3", longPhone, "482 913"});
        std::vector<std::string> log;
        for (int i = 0; i < 8; ++i) log.push_back("09:1" + std::to_string(i) + ":00  Saved " + longFile);
        host_->setLog(log);

        view_ = new HostView(*host_, [] { return true; }, [] { return true; });
        window_.setCentralWidget(view_);
        window_.resize(view_->sizeHint().width(), HostView::idealHeight);
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
        widgettest::named<QToolButton>(view_, ObjectNames::historyToggle)->setChecked(true);
        settle();
    }

    QScrollArea* scroll() { return widgettest::named<QScrollArea>(view_, ObjectNames::pageScroll); }

    QTemporaryDir files_;
    std::unique_ptr<FakeHost> host_;
    QMainWindow window_;
    HostView* view_ = nullptr;
};

// Every widget on the page ends within the scroll area's visible width (horizontal scrolling is off).
inline void expectEveryRowWithinTheWindow(QScrollArea* scroll, const char* when) {
    SCOPED_TRACE(when);
    QWidget* page = scroll->widget();
    const int room = scroll->viewport()->width();
    EXPECT_LE(page->width(), room);
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(page)) continue;
        const int right = widget->mapTo(page, QPoint(widget->width(), 0)).x();
        EXPECT_LE(right, room) << widget->metaObject()->className() << " " << widget->objectName().toStdString();
    }
}

// A name shows whole where it fits; where it does not, it gives way in the middle and the tooltip holds it
// whole. Returns how many rows had to cut it.
inline int expectNamesWholeOrElided(QWidget* root, const std::string& name) {
    int found = 0, cut = 0;
    for (auto* label : root->findChildren<ElidedLabel*>()) {
        if (label->text().toStdString() != name || !label->isVisible()) continue;
        ++found;
        const bool fits = label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width();
        EXPECT_EQ(label->isElided(), !fits) << name;
        if (fits) {
            EXPECT_EQ(label->shownText(), label->text());
            EXPECT_TRUE(label->toolTip().isEmpty());
        } else {
            ++cut;
            EXPECT_TRUE(label->shownText().contains(QChar(0x2026)));
            EXPECT_TRUE(label->shownText().startsWith(label->text().left(3))) << "the start stays";
            EXPECT_TRUE(label->shownText().endsWith(label->text().right(3))) << "the end stays";
            EXPECT_EQ(label->toolTip().toStdString(), name);
        }
    }
    EXPECT_GT(found, 0) << "no row shows " << name;
    return cut;
}

inline void checkNoRowWiderThanTheWindow(HostView* view, QScrollArea* scroll) {
    expectEveryRowWithinTheWindow(scroll, "the home page");
    expectNamesWholeOrElided(view, longPhone);
    EXPECT_GT(expectNamesWholeOrElided(view, longFile), 0) << "103 characters never fit";
    view->setQuery(QString::fromStdString(longPhone.substr(0, 6)));
    settle();
    expectEveryRowWithinTheWindow(scroll, "the search results");
    expectNamesWholeOrElided(view, longPhone);
}

// Every part of the popover lies inside it, and every wrapped line has the height its text needs.
inline void checkPopoverHoldsItsContents(IPhonesSection* section, const kelderin::TrustedDevice& device) {
    section->openAccess(device);
    settle();
    QWidget* popover = section->accessPopover();
    ASSERT_NE(popover, nullptr);
    ASSERT_TRUE(popover->isVisible());
    EXPECT_EQ(popover->width(), 340);
    auto* headline = widgettest::named<QLabel>(popover, "headline");
    ASSERT_NE(headline, nullptr);
    EXPECT_TRUE(headline->wordWrap());
    EXPECT_GT(headline->heightForWidth(headline->width()), headline->fontMetrics().height() * 3 / 2)
        << "the long name's headline takes two lines";
    EXPECT_GE(popover->height(), popover->layout()->totalHeightForWidth(popover->width()));
    const QRect inside = popover->contentsRect();
    for (QWidget* widget : popover->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(popover)) continue;
        const QRect at(widget->mapTo(popover, QPoint(0, 0)), widget->size());
        EXPECT_TRUE(inside.contains(at)) << widget->metaObject()->className() << " "
                                         << widget->objectName().toStdString();
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
    }
    popover->close();
}

// After a search, a rail button brings its section into the visible part of the page.
inline void checkJumpScrollsTheTargetIntoView(HostView* view, QScrollArea* scroll) {
    const std::pair<const char*, const char*> jumps[] = {
        {"railButton-activity", "section-activity"},
        {"railButton-iphones", "section-iphones"},
        {"railButton-settings", "section-settings"},
    };
    for (const auto& [button, target] : jumps) {
        SCOPED_TRACE(button);
        view->setQuery("pair");
        settle();
        widgettest::named<QToolButton>(view, button)->click();
        // No settling here: the page must already be where the section is.
        QWidget* section = widgettest::named<QWidget>(view, target);
        ASSERT_NE(section, nullptr);
        const int top = section->mapTo(scroll->viewport(), QPoint(0, 0)).y();
        EXPECT_GE(top, 0);
        EXPECT_LT(top + 20, scroll->viewport()->height()) << "the section's start is on screen";
        // At the top of the view, unless the page ends first.
        if (scroll->verticalScrollBar()->value() < scroll->verticalScrollBar()->maximum()) {
            EXPECT_EQ(top, 0);
        }
        settle();
        EXPECT_EQ(section->mapTo(scroll->viewport(), QPoint(0, 0)).y(), top) << "and stays there";
    }
}

}  // namespace hostlayout
