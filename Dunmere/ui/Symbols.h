#pragma once

#include "Dunmere/ui/HostPage.h"

#include <QColor>
#include <QIcon>

#include <string_view>

class QWidget;

namespace dunmere {

// The window's named symbols as icons: the desktop theme's icon for the symbol where it has one, else a small
// drawing of our own. A widget showing a symbol keeps its name in the property "symbol".
QIcon symbolIcon(std::string_view symbol, const QColor& colour = QColor());
void setSymbol(QWidget* widget, std::string_view symbol);

// The shared colours of the window's sections.
QColor paletteColour(HostPage::Colour colour);

}  // namespace dunmere
