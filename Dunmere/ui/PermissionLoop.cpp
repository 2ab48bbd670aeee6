#include "Dunmere/ui/PermissionLoop.h"

#include "Dunmere/ui/AppLocation.h"

namespace dunmere {

PermissionLoop::PermissionLoop(Checks checks, QObject* parent) : QObject(parent), checks_(std::move(checks)) {
    screenOK_ = checks_.screen();
    axOK_ = checks_.control();
}

PermissionLoop::~PermissionLoop() { stop(); }

void PermissionLoop::start(Launch launch) {
    stop();
    launch_ = std::move(launch);
    if (!launch_.queue) launch_.queue = &kelderin::Queue::main();
    if (launch_.startHost) launch_.startHost();
    // The one-time step: with no system prompt here, it only remembers the path it ran for.
    if (launch_.defaults &&
        OnboardingRules::promptsOnce(AppLocation::permissionsAskedHere(*launch_.defaults, launch_.programPath),
                                     screenOK_, axOK_)) {
        launch_.defaults->set(AppLocation::permissionsAskedAtKey, launch_.programPath);
    }
    running_ = true;
    pass();
}

void PermissionLoop::stop() {
    running_ = false;
    if (timer_) timer_->cancel();
    timer_.reset();
}

void PermissionLoop::pass() {
    refresh();
    if (!running_) return;  // stopped by whoever heard the change
    const bool usable =
        launch_.screenUsable && opening_ == Permission::screen && !screenOK_ && launch_.screenUsable();
    if (OnboardingRules::relaunches(opening_, screenOK_, usable)) {
        stop();
        relaunch();
        return;
    }
    timer_ = launch_.queue->postAfter(1.0, [this] { pass(); });
}

void PermissionLoop::refresh() {
    screenOK_ = checks_.screen();
    axOK_ = checks_.control();
    opening_ = OnboardingRules::refreshedOpening(opening_, screenOK_, axOK_);
    Q_EMIT changed();
}

void PermissionLoop::ask(Permission permission) {
    opening_ = permission;
    refresh();
    const bool holds = permission == Permission::screen ? screenOK_ : axOK_;
    if (!holds) Q_EMIT explain(permission);
}

void PermissionLoop::relaunch() {
    if (launch_.relaunch) launch_.relaunch();
    else AppLocation::relaunch();
}

}  // namespace dunmere
