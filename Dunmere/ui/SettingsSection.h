#pragma once

#include "Dunmere/HostApi.h"
#include "Dunmere/ui/SectionRules.h"

#include <QWidget>

#include <map>

class QCheckBox;

namespace dunmere {

// "Settings": the host's four everyday switches, written straight through to the host, with the wake hint
// under the third while this computer would not wake for the phone. The relay switch is removed (not greyed)
// while away access is off; its setting keeps its value.
class SettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsSection(HostApi& host, QWidget* parent = nullptr);

private:
    void refresh();

    HostApi& host_;
    std::map<SectionRules::SettingsRow, QWidget*> rows_;
    std::map<SectionRules::SettingsRow, QCheckBox*> switches_;
};

}  // namespace dunmere
