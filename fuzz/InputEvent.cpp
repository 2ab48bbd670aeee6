// A viewer's input event as JSON: refused, or decoded to an event that encodes and decodes back to an equal
// event; judging its validity never fails.
#include "Harness.h"

#include "Kelderin/protocol/InputEvent.h"

#include <string_view>

using namespace kelderin;

bool fuzzing::fuzzOne(ByteView input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    std::optional<InputEvent> event;
    try {
        event = Json::decode<InputEvent>(text);
    } catch (const JsonError&) {
        return false;
    }
    static_cast<void>(event->isValid());
    std::string encoded;
    try {
        encoded = Json::encode(*event);
    } catch (const JsonError& error) {
        fail(std::string("a decoded event does not encode: ") + error.what());
    }
    try {
        check(Json::decode<InputEvent>(encoded) == *event, "the encoding decodes to another event");
    } catch (const JsonError& error) {
        fail(std::string("the encoding of a decoded event does not decode: ") + error.what());
    }
    return true;
}
