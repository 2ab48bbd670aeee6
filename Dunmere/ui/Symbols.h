#pragma once

#include "Dunmere/ui/HostPage.h"

#include <QColor>
#include <QIcon>

#include <string_view>

class QWidget;

namespace dunmere {

// The window's named symbols as icons, drawn from our own SVG pictures in the colour asked for (none: the
// window's text colour). A symbol shown without a colour takes the desktop theme's icon where the theme has
// one of the same meaning; a colour says something (on, off, a problem), which a theme icon cannot.
// A widget showing a symbol keeps its name in the property "symbol".
QIcon symbolIcon(std::string_view symbol, const QColor& colour = QColor());
// Ours alone, never the theme's: for the tray, whose picture tells the session's state.
QIcon ownSymbolIcon(std::string_view symbol, const QColor& colour = QColor());
// Whether we have a picture for the symbol.
bool hasSymbolPicture(std::string_view symbol);
void setSymbol(QWidget* widget, std::string_view symbol);

// The shared colours of the window's sections.
QColor paletteColour(HostPage::Colour colour);

}  // namespace dunmere
