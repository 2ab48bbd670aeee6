#pragma once

#include "Kelderin/base/Geometry.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One node of a desktop application's accessibility tree, described in the role vocabulary the host's decisions
// are written in ("AXButton", "AXTextField", …): the adapter maps the toolkit's roles onto it in one table.
// Every read may fail (an application that does not answer in time, an element that went away): a failed read is
// none, an empty list or false, never an exception. Coordinates are screen pixels, origin at the top left.
class AXElement {
public:
    // Selected text as the host counts it: UTF-16 code units from the start of the text.
    struct TextRange {
        std::size_t location = 0;
        std::size_t length = 0;
        friend bool operator==(const TextRange&, const TextRange&) = default;
    };
    // A menu item's keyboard shortcut: the key's character and the menu modifier mask
    // (1 Shift, 2 Option, 4 Control, 8 no Command).
    struct Shortcut {
        std::string character;
        int modifiers = 0;
        friend bool operator==(const Shortcut&, const Shortcut&) = default;
    };

    virtual ~AXElement() = default;

    virtual std::optional<std::string> role() const = 0;
    // "AXSecureTextField" for a password field, else none.
    virtual std::optional<std::string> subrole() const = 0;
    virtual std::shared_ptr<AXElement> parent() const = 0;
    virtual std::vector<std::shared_ptr<AXElement>> children() const = 0;
    virtual std::optional<kelderin::Rect> frame() const = 0;
    // The process that shows the element; 0 when unknown.
    virtual int pid() const = 0;

    virtual std::optional<std::string> title() const = 0;
    virtual std::optional<std::string> description() const = 0;
    // The text a field or label holds. A secure field never gives its text.
    virtual std::optional<std::string> value() const = 0;
    virtual std::optional<std::string> help() const = 0;
    // None when the element does not say.
    virtual std::optional<bool> enabled() const = 0;
    virtual bool editable() const = 0;
    // Whether the text selection (and so the caret) can be set, as a text field's can.
    virtual bool selectionSettable() const = 0;
    virtual std::optional<TextRange> selectedRange() const = 0;
    virtual std::optional<Shortcut> shortcut() const = 0;

    virtual std::vector<std::string> actions() const = 0;
    virtual bool performAction(std::size_t index) = 0;

    // Whether both name the same node of the same application (two reads of the focus, say).
    virtual bool isSame(const AXElement& other) const = 0;
};

using AXElementPtr = std::shared_ptr<AXElement>;

}  // namespace platform
