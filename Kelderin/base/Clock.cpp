#include "Kelderin/base/Clock.h"

namespace kelderin {

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace kelderin
