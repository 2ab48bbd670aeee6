#include "Dunmere/ui/SettingsSection.h"

#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/shared/SectionParts.h"
#include "Dunmere/ui/Symbols.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace dunmere {

using namespace SectionParts;
using SectionRules::SettingsRow;

namespace {

QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

struct Binding {
    SettingsRow row;
    const char* name;
    bool (HostApi::*get)() const;
    void (HostApi::*set)(bool);
    void (HostApi::*changed)();
};

constexpr Binding bindings[] = {
    {SettingsRow::keepAwake, ObjectNames::keepAwakeSwitch, &HostApi::keepAwake, &HostApi::setKeepAwake,
     &HostApi::keepAwakeChanged},
    {SettingsRow::stayAvailable, ObjectNames::stayAvailableSwitch, &HostApi::stayAvailable,
     &HostApi::setStayAvailable, &HostApi::stayAvailableChanged},
    {SettingsRow::remoteEnabled, ObjectNames::remoteEnabledSwitch, &HostApi::remoteEnabled,
     &HostApi::setRemoteEnabled, &HostApi::remoteEnabledChanged},
    {SettingsRow::relayEnabled, ObjectNames::relayEnabledSwitch, &HostApi::relayEnabled, &HostApi::setRelayEnabled,
     &HostApi::relayEnabledChanged},
};

}  // namespace

SettingsSection::SettingsSection(HostApi& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(ObjectNames::settingsSection);
    // Never squeezed below what it needs: the page scrolls instead.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(headline("Settings", this));
    QVBoxLayout* column = nullptr;
    QFrame* box = card(this, 10, 14, &column);
    outer->addWidget(box);

    const auto addSwitch = [&](const Binding& binding) {
        const SectionRules::SwitchText label = SectionRules::switchText(binding.row);
        QCheckBox* toggle = nullptr;
        QWidget* row = switchRow(text(label.title), text(label.detail), binding.name, box, &toggle);
        connect(toggle, &QCheckBox::toggled, this, [this, binding](bool on) {
            (host_.*binding.set)(on);
            refresh();
        });
        connect(&host_, binding.changed, this, [this] { refresh(); });
        column->addWidget(row);
        rows_[binding.row] = row;
        switches_[binding.row] = toggle;
    };
    for (int i = 0; i < 3; ++i) addSwitch(bindings[i]);

    // The hint sits between the third switch and the relay switch.
    auto* hint = new QWidget(box);
    hint->setObjectName(ObjectNames::wakeHint);
    auto* line = new QHBoxLayout(hint);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* moon = new QLabel(hint);
    moon->setPixmap(symbolIcon("moon.zzz", paletteColour(HostPage::Colour::problem)).pixmap(18, 18));
    setSymbol(moon, "moon.zzz");
    line->addWidget(moon, 0, Qt::AlignTop);
    auto* words = plainLabel(text(SectionRules::wakeHintText), hint);
    words->setWordWrap(true);
    line->addWidget(words, 1);
    column->addWidget(hint);
    rows_[SettingsRow::wakeHint] = hint;

    addSwitch(bindings[3]);
    connect(&host_, &HostApi::wakeForNetworkChanged, this, [this] { refresh(); });
    refresh();
}

void SettingsSection::refresh() {
    const auto shown = SectionRules::settingsRows(host_.remoteEnabled(), host_.wakeForNetwork(), host_.stayAvailable());
    for (const auto& [row, widget] : rows_) {
        widget->setVisible(std::find(shown.begin(), shown.end(), row) != shown.end());
    }
    for (const Binding& binding : bindings) {
        QCheckBox* toggle = switches_.at(binding.row);
        const QSignalBlocker quiet(toggle);
        toggle->setChecked((host_.*binding.get)());
    }
}

}  // namespace dunmere
