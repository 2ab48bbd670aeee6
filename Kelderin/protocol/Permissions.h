#pragma once

#include "Kelderin/base/OptionSet.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kelderin {

// What a paired viewer may do on the host; stored per device and travelling as the bare number.
class Permissions : public OptionSet<Permissions, std::uint32_t> {
public:
    using OptionSet::OptionSet;

    static const Permissions screen;     // 1: stream and preview the screen
    static const Permissions control;    // 2: input, controls, menus, links, agent answers, curtain
    static const Permissions files;      // 4: file search and fetch, the files channel, incoming offers
    static const Permissions sound;      // 8: sound on the audio channel
    static const Permissions terminal;   // 16: the terminal channel
    static const Permissions console;    // 32: the console channel
    static const Permissions viewdrive;  // 64: the viewdrive channel
    // What a device without stored permissions gets; terminal, console and viewdrive are granted explicitly.
    static const Permissions standard;

    using Title = std::pair<Permissions, std::string_view>;
    // The seven members with the titles the host reports, in bit order.
    static const std::array<Title, 7>& titles();
};

inline constexpr Permissions Permissions::screen{1};
inline constexpr Permissions Permissions::control{2};
inline constexpr Permissions Permissions::files{4};
inline constexpr Permissions Permissions::sound{8};
inline constexpr Permissions Permissions::terminal{16};
inline constexpr Permissions Permissions::console{32};
inline constexpr Permissions Permissions::viewdrive{64};
inline constexpr Permissions Permissions::standard{15};

inline const std::array<Permissions::Title, 7>& Permissions::titles() {
    static constexpr std::array<Title, 7> list{{
        {screen, "See the screen"},
        {control, "Control"},
        {files, "Files"},
        {sound, "Sound"},
        {terminal, "Terminal"},
        {console, "Agents (Console)"},
        {viewdrive, "ViewDrive"},
    }};
    return list;
}

}  // namespace kelderin
