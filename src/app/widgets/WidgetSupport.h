#pragma once

// Small pieces every widget of the application shares: text conversion that never lets outside
// text become markup or a mnemonic, the tinted symbols of the symbol catalog, the palette's
// named colours, and the clipboard.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <string>
#include <string_view>

#include "app/NamedColor.h"

class QFont;
class QLabel;
class QMessageBox;
class QWidget;

namespace quillmere {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A label that shows `text` literally: no markup, no links, no images.
QLabel* plainLabel(std::string_view text, QWidget* parent = nullptr);
void setPlainText(QLabel* label, std::string_view text);
// For buttons and actions: every "&" doubled, so none becomes a mnemonic.
QString actionText(std::string_view text);
// A tooltip that shows `text` literally.
QString plainToolTip(std::string_view text);
// A message box whose texts are all shown literally.
void makeMessageBoxPlain(QMessageBox& box);

QColor namedColor(NamedColor color, const QWidget* widget = nullptr);
QColor accentColor(const QWidget* widget = nullptr);
QColor systemGreen();
QColor systemOrange();
bool isDarkAppearance(const QWidget* widget = nullptr);

// The catalog's icon for `symbolName`, drawn in `color`, `size` pixels square.
QPixmap symbolPixmap(std::string_view symbolName, int size, const QColor& color);
QIcon symbolIcon(std::string_view symbolName, const QColor& color);

QFont systemFont(double pointSize, int weight = 400, bool monospaced = false);

// Replaces the clipboard with one plain-text item. A secret (the pairing link) is marked so for
// clipboard managers, which then keep no history of it.
void copyToClipboard(const std::string& text, bool secret = false);

}  // namespace quillmere
