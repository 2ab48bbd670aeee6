#include "Dunmere/capture/AccessibilityThread.h"

namespace dunmere {

AccessibilityThread::AccessibilityThread(Factory factory)
    : factory_(std::move(factory)), queue_(std::make_unique<kelderin::SerialQueue>("farlink.accessibility")) {}

AccessibilityThread::~AccessibilityThread() {
    // The connection belongs to the walk thread: let it go there, then end the thread.
    std::promise<void> released;
    queue_->post([this, &released] {
        accessibility_.reset();
        released.set_value();
    });
    released.get_future().wait();
    queue_.reset();
}

void AccessibilityThread::post(kelderin::Queue::Work work) { queue_->post(std::move(work)); }

platform::Accessibility* AccessibilityThread::accessibility() {
    if (!accessibility_) accessibility_ = factory_();
    return accessibility_.get();
}

}  // namespace dunmere
