#pragma once

// Small pieces every widget of the application shares: text conversion that never lets outside
// text become markup or a mnemonic, the tinted symbols of the symbol catalog, the palette's
// named colours, and the clipboard.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QString>

#include <memory>
#include <string>
#include <string_view>

#include "app/EmptyContent.h"
#include "app/NamedColor.h"
#include "base/Image.h"

class QAbstractButton;
class QFont;
class QFrame;
class QLabel;
class QMessageBox;
class QVBoxLayout;
class QWidget;

namespace quillmere {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A label that shows `text` literally: no markup, no links, no images.
QLabel* plainLabel(std::string_view text, QWidget* parent = nullptr);
void setPlainText(QLabel* label, std::string_view text);
// For buttons and actions: every "&" doubled, so none becomes a mnemonic, and every tab a blank,
// so none starts the shortcut column of a menu item.
QString actionText(std::string_view text);
// A menu's or menu item's text with `mnemonic` (the letter that opens it) underlined, at its
// first place in the text whatever its case; none where the text lacks it. Otherwise as
// actionText.
QString mnemonicText(std::string_view text, char mnemonic);
// A tooltip that shows `text` literally.
QString plainToolTip(std::string_view text);
// Gives `widget` the tooltip `text`, shown literally, and the same text as its accessible
// description: a screen reader reads the description, and the tooltip's own form is markup.
void setPlainToolTip(QWidget* widget, std::string_view text);

// `format` with `name` in place of its "%@", the name shortened with "…" until the whole sentence
// fits in `lines` lines of `width` (wrapped at word boundaries, as a label wraps): a long name
// never pushes the rest of the sentence out of sight.
QString sentenceWithFittedName(std::string_view format, std::string_view name, const QFont& font, int width, int lines);
// A message box whose texts are all shown literally.
void makeMessageBoxPlain(QMessageBox& box);
// A question before something that cannot be undone: `destructiveTitle` (the button named
// `destructiveName`, handed back through `destructive`) and `cancelTitle` ("confirmCancel", the
// default). Texts are shown literally; the box deletes itself when closed and is not yet open.
QMessageBox* destructiveConfirmation(QWidget* parent, const QString& objectName, std::string_view title,
                                     std::string_view message, std::string_view destructiveTitle,
                                     const QString& destructiveName, std::string_view cancelTitle,
                                     QAbstractButton** destructive);

QColor namedColor(NamedColor color, const QWidget* widget = nullptr);
QColor accentColor(const QWidget* widget = nullptr);
QColor systemGreen();
QColor systemOrange();
QColor systemRed();
QColor systemGray();
bool isDarkAppearance(const QWidget* widget = nullptr);

// The catalog's icon for `symbolName`, drawn in `color`, `size` pixels square.
QPixmap symbolPixmap(std::string_view symbolName, int size, const QColor& color);
QIcon symbolIcon(std::string_view symbolName, const QColor& color);
// The same in a colour of the application's palette, taken afresh whenever the icon is drawn.
QIcon symbolIcon(std::string_view symbolName, QPalette::ColorRole role);

QFont systemFont(double pointSize, int weight = 400, bool monospaced = false);
// For the small texts inside panels: the given size scaled so that the smallest of them, 11,
// reads at the toolkit's body size and the others keep their proportions to it.
QFont panelFont(double pointSize, int weight = 400, bool monospaced = false);

// A copy of the picture in Qt's form; a null image for one Qt cannot show or that lacks rows.
QImage toQImage(const Image& image);
// The same picture over the image's own pixels, without a copy: the QImage, and every copy of
// it, keeps the pixels alive. Read-only; a write detaches a copy of its own.
QImage sharedQImage(const Image& image);

// A pane's title over its one-line description, as the tabs' headers show them; `subtitleLabel`,
// when given, receives the description's label.
QVBoxLayout* paneTitleBlock(std::string_view title, std::string_view subtitle, QWidget* parent,
                            QLabel** subtitleLabel = nullptr);
// The line under a pane's header.
QFrame* paneDivider(QWidget* parent);
// A pane's empty state: the symbol, the title and the description, centred in all the space.
QWidget* emptyStateView(const EmptyContent& content, QWidget* parent);

// Gives a flat button (a link-style or icon-only button, which draws no frame and so no focus of
// its own) a ring in the highlight colour while it holds the keyboard focus after Tab.
void showKeyboardFocus(QAbstractButton* button);

// Escape and Ctrl+W close `window`, as a secondary window closes on this desktop (a dialog has its
// own Escape already). A held key closes that one window, not the next that comes to the front.
void closeOnDesktopKeys(QWidget* window);

// Return and Enter press the button that holds the keyboard focus, in every window, as they do on
// this desktop (Qt does so only in dialogs, where they press the default button): for as long as
// the returned filter lives.
std::unique_ptr<QObject> pressFocusedButtonsOnReturn();

// Replaces the clipboard with one plain-text item. A secret (the pairing link) is marked so for
// clipboard managers, which then keep no history of it.
void copyToClipboard(const std::string& text, bool secret = false);

}  // namespace quillmere
