#include "Kelderin/interaction/TapCounter.h"

namespace kelderin {

std::int64_t TapCounter::registerTap(double time) {
    const bool continues = last && time - *last <= window;
    count = continues && count <= 2 ? count + 1 : 1;
    last = time;
    return count;
}

}  // namespace kelderin
