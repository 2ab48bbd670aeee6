#include "Dunmere/ui/HostFooter.h"

#include "Dunmere/ui/Addresses.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/SectionRules.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace dunmere {

HostFooter::HostFooter(HostView& view, std::unique_ptr<platform::Workspace> workspace, QWidget* parent)
    : QWidget(parent), workspace_(std::move(workspace)) {
    setObjectName(ObjectNames::footerLinks);
    // Never squeezed below what it needs: the page scrolls instead.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    const auto link = [&](const QString& title, const char* name) {
        auto* button = new QPushButton(title, this);
        button->setObjectName(name);
        button->setFlat(true);
        QFont small = button->font();
        small.setPointSizeF(small.pointSizeF() * 0.88);
        button->setFont(small);
        // Link blue while it can act; a disabled link keeps the palette's disabled grey.
        QPalette blue = button->palette();
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            blue.setColor(group, QPalette::ButtonText, QColor(0x00, 0x7A, 0xFF));
        }
        button->setPalette(blue);
        return button;
    };
    QPushButton* advanced = link("Advanced\u2026", ObjectNames::footerAdvanced);
    advanced->setCursor(Qt::PointingHandCursor);
    connect(advanced, &QPushButton::clicked, &view, &HostView::showAdvanced);
    row->addWidget(advanced);
    row->addStretch(1);

    const std::string privacy(Addresses::privacy);
    QPushButton* privacyLink = link("Privacy", ObjectNames::footerPrivacy);
    privacyLink->setEnabled(!privacy.empty());
    if (privacyLink->isEnabled()) privacyLink->setCursor(Qt::PointingHandCursor);
    privacyLink->setToolTip(QString::fromStdString(privacy));
    connect(privacyLink, &QPushButton::clicked, this, [this, privacy] { workspace_->openLink(privacy); });
    row->addWidget(privacyLink);

    const std::string feedback = SectionRules::feedbackLink(Addresses::feedback);
    QPushButton* feedbackLink = link("Feedback", ObjectNames::footerFeedback);
    feedbackLink->setEnabled(!feedback.empty());
    if (feedbackLink->isEnabled()) feedbackLink->setCursor(Qt::PointingHandCursor);
    feedbackLink->setToolTip(QString::fromStdString(feedback));
    connect(feedbackLink, &QPushButton::clicked, this, [this, feedback] { workspace_->openLink(feedback); });
    row->addWidget(feedbackLink);
}

HostFooter::~HostFooter() = default;

}  // namespace dunmere
