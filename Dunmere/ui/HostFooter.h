#pragma once

#include "Platform/Workspace/Workspace.h"

#include <QWidget>

#include <memory>

namespace dunmere {

class HostView;

// The page's last row: "Advanced…" on the left, the "Privacy" and "Feedback" links on the right. A link whose
// address the build left empty is shown disabled.
class HostFooter : public QWidget {
    Q_OBJECT
public:
    HostFooter(HostView& view, std::unique_ptr<platform::Workspace> workspace, QWidget* parent = nullptr);
    ~HostFooter() override;

private:
    std::unique_ptr<platform::Workspace> workspace_;
};

}  // namespace dunmere
