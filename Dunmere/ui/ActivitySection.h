#pragma once

#include "Dunmere/HostApi.h"

#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace dunmere {

class Card;

// "Activity": the host's five newest log lines, newest at the bottom, each marked as a problem, a success or
// information; a click on any row opens the whole log in the Advanced sheet.
class ActivitySection : public QWidget {
    Q_OBJECT
public:
    ActivitySection(HostApi& host, std::function<void()> openAdvanced, QWidget* parent = nullptr);

private:
    void showLines();

    HostApi& host_;
    std::function<void()> openAdvanced_;
    Card* card_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
};

}  // namespace dunmere
