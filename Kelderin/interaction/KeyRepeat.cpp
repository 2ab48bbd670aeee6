#include "Kelderin/interaction/KeyRepeat.h"

namespace kelderin::KeyRepeat {

bool repeats(const InputEvent& event) {
    if (const auto* key = std::get_if<InputEvent::Key>(&event.value))
        return !key->modifiers.contains(Modifiers::command);
    if (const auto* text = std::get_if<InputEvent::Text>(&event.value)) return !text->text.empty();
    return false;
}

}  // namespace kelderin::KeyRepeat
