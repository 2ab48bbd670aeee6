#include "Kelderin/link/Reachability.h"

#include <QNetworkInformation>
#include <QObject>

namespace kelderin {

namespace {

class SystemReachability final : public Reachability {
public:
    explicit SystemReachability(QNetworkInformation* information) : information_(information) {}

    std::shared_ptr<void> watch(Watcher watcher) override {
        // Direct connection: the watcher runs on the thread that emits and posts to its own queue.
        auto connection = std::make_shared<QMetaObject::Connection>(QObject::connect(
            information_, &QNetworkInformation::reachabilityChanged, [watcher = std::move(watcher)](auto reachability) {
                watcher(reachability != QNetworkInformation::Reachability::Disconnected);
            }));
        return std::shared_ptr<void>(connection.get(), [connection](void*) { QObject::disconnect(*connection); });
    }

private:
    QNetworkInformation* information_;
};

}  // namespace

std::shared_ptr<Reachability> Reachability::system() {
    static const std::shared_ptr<Reachability> shared = []() -> std::shared_ptr<Reachability> {
        if (!QNetworkInformation::instance() &&
            !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
            return nullptr;
        return std::make_shared<SystemReachability>(QNetworkInformation::instance());
    }();
    return shared;
}

std::shared_ptr<void> ManualReachability::watch(Watcher watcher) {
    auto entry = std::make_shared<Watcher>(std::move(watcher));
    std::lock_guard lock(mutex_);
    std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
    watchers_.push_back(entry);
    return entry;
}

void ManualReachability::set(bool viable) {
    std::vector<std::shared_ptr<Watcher>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& w : watchers_)
            if (auto entry = w.lock()) live.push_back(std::move(entry));
    }
    for (const auto& watcher : live) (*watcher)(viable);
}

}  // namespace kelderin
