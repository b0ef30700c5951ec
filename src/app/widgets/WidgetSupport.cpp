/*
 * Builds the labels, fonts, colours, symbols, images and keyboard behaviour that windows and panes
 * are put together from. Text arrives as UTF-8, is converted with qs and is then set as plain text
 * or escaped for the place that shows it. Symbols run from an SVG resource through a tinting step
 * into Qt's pixmap cache, and icons are made from those pixmaps. Widgets made here belong to their
 * Qt parent, while the application-wide key filter belongs to the caller. Most of this works on
 * QWidget, QPixmap or the clipboard, so it needs a running QApplication and its GUI thread.
 */
#include "app/widgets/WidgetSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QEvent>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QIconEngine>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPalette>
#include <QPixmapCache>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSvgRenderer>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/HostAccentColor.h"
#include "app/SymbolCatalog.h"

namespace quillmere {

QLabel* plainLabel(std::string_view text, QWidget* parent) {
  auto* label = new QLabel(parent);
  setPlainText(label, text);
  return label;
}

// The format is set before the text, so the label never gets to guess from the content whether the
// new text is markup.
void setPlainText(QLabel* label, std::string_view text) {
  label->setTextFormat(Qt::PlainText);
  label->setOpenExternalLinks(false);
  label->setText(qs(text));
}

// Turns "A&B", a tab and "C" into "A&&B C"; Qt then draws the doubled ampersand as a single one.
QString actionText(std::string_view text) {
  return qs(text).replace(QLatin1Char('&'), QLatin1String("&&")).replace(QLatin1Char('\t'), QLatin1Char(' '));
}

// Searches the text after actionText has escaped it, so the only single "&" in the result is the
// one inserted here. "Save & Exit" with 'e' becomes "Sav&e && Exit": the first match wins, even
// inside a word. A mnemonic of 0 asks for none.
QString mnemonicText(std::string_view text, char mnemonic) {
  QString shown = actionText(text);
  if (mnemonic == 0) return shown;
  for (qsizetype at = 0; at < shown.size(); ++at) {
    if (shown[at] == QLatin1Char('&')) {
      // Together with the loop's own step this passes both characters of the pair, so the marker
      // can't land between them and break the escape.
      ++at;  // an escaped "&&"
    } else if (shown[at].toCaseFolded() == QChar(QLatin1Char(mnemonic)).toCaseFolded()) {
      return shown.insert(at, QLatin1Char('&'));
    }
  }
  return shown;
}

QString plainToolTip(std::string_view text) {
  // A tooltip is shown as rich text when it looks like markup; wrapping the escaped text in an
  // element makes it always rich text, so the escapes always apply. Text that cannot look like
  // markup stays as it is, which is also what tools that read the tooltip (a screen reader's
  // description of a toolbar button) get.
  const QString plain = qs(text);
  // "Save as" comes back unchanged, while "<b>x</b>" becomes "<span>&lt;b&gt;x&lt;/b&gt;</span>"
  // and is displayed with its tags visible.
  if (!Qt::mightBeRichText(plain)) return plain;
  return QStringLiteral("<span>") + plain.toHtmlEscaped() + QStringLiteral("</span>");
}

void setPlainToolTip(QWidget* widget, std::string_view text) {
  widget->setToolTip(plainToolTip(text));
  widget->setAccessibleDescription(qs(text));
}

namespace {

// Whether `text` wraps into at most `lines` lines of `width`, none wider than that.
bool fitsInLines(const QString& text, const QFont& font, int width, int lines) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  int count = 0;
  bool fits = true;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width has to be set before the next createLine, because it decides how much text this
    // line takes and where the next one starts.
    line.setLineWidth(width);
    // The count goes up only while everything so far has fitted; after the first failure the
    // result stays false.
    fits = fits && line.naturalTextWidth() <= width && ++count <= lines;
  }
  layout.endLayout();
  return fits;
}

}  // namespace

// Tries the whole name first, then ever shorter elided forms, and returns the first sentence that
// fits. Each try lays out the complete sentence, because where the words wrap depends on the text
// around the name as well.
QString sentenceWithFittedName(std::string_view format, std::string_view name, const QFont& font, int width,
                               int lines) {
  const QString sentence = qs(format);
  const auto at = sentence.indexOf(QStringLiteral("%@"));
  const QString before = at < 0 ? QString() : sentence.left(at);
  const QString after = at < 0 ? sentence : sentence.mid(at + 2);
  const QString full = qs(name);
  if (fitsInLines(before + full + after, font, width, lines)) return before + full + after;
  const QFontMetrics metrics(font);
  // At least 1, since a step of 0 would keep the loop below from ending.
  const int step = std::max(1, metrics.averageCharWidth());
  // With a name 200 pixels wide and a step of 7, the widths tried are 193, 186, 179 and so on, so
  // the first fit is within about one average character of the longest possible.
  for (int room = metrics.horizontalAdvance(full) - step; room > 0; room -= step) {
    QString shortened = before + metrics.elidedText(full, Qt::ElideRight, room) + after;
    if (fitsInLines(shortened, font, width, lines)) return shortened;
  }
  // The last resort is returned without a check: if the fixed words alone are too long, the result
  // still exceeds the limit.
  return before + QStringLiteral("\u2026") + after;
}

// Call this after the texts are set. QMessageBox creates the label for its informative text only
// when that text is given, and the loop reaches only labels that already exist.
void makeMessageBoxPlain(QMessageBox& box) {
  box.setTextFormat(Qt::PlainText);
  for (auto* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

// The caller opens the box and connects to the button it gets back. Both pointers are good only
// until the box closes, as the box owns its buttons and deletes itself.
QMessageBox* destructiveConfirmation(QWidget* parent, const QString& objectName, std::string_view title,
                                     std::string_view message, std::string_view destructiveTitle,
                                     const QString& destructiveName, std::string_view cancelTitle,
                                     QAbstractButton** destructive) {
  auto* box = new QMessageBox(parent);
  box->setObjectName(objectName);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(qs(title));
  box->setText(qs(title));
  box->setInformativeText(qs(message));
  auto* confirm = box->addButton(actionText(destructiveTitle), QMessageBox::DestructiveRole);
  confirm->setObjectName(destructiveName);
  // As the only button with the reject role, this is also the one QMessageBox picks for Escape and
  // for closing the window.
  auto* cancel = box->addButton(actionText(cancelTitle), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("confirmCancel"));
  // Return pressed without thinking therefore cancels instead of destroying something.
  box->setDefaultButton(cancel);
  makeMessageBoxPlain(*box);
  // The two selectors are the object names Qt gives its own labels in a message box. The minimum
  // width keeps a short title from squeezing the message into a narrow column.
  box->setStyleSheet(QStringLiteral("QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel { min-width: 340px; }"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  if (destructive) *destructive = confirm;
  return box;
}

// Judges by the window background, whose lightness runs from 0 to 255: a grey of 32 counts as dark
// and one of 240 as light. Without a widget the application's palette decides.
bool isDarkAppearance(const QWidget* widget) {
  auto palette = widget ? widget->palette() : QGuiApplication::palette();
  return palette.color(QPalette::Window).lightness() < 128;
}

QColor accentColor(const QWidget* widget) {
  auto rgb = hostAccentColor(isDarkAppearance(widget));
  return QColor(rgb.red, rgb.green, rgb.blue);
}

QColor systemGreen() { return QColor(40, 167, 69); }
QColor systemOrange() { return QColor(230, 126, 0); }
QColor systemRed() { return QColor(224, 49, 49); }
QColor systemGray() { return QColor(142, 142, 147); }

// The primary and secondary colours come from the palette and so differ between light and dark,
// while the others are fixed. The result is a plain colour that doesn't follow a later palette
// change.
QColor namedColor(NamedColor color, const QWidget* widget) {
  auto palette = widget ? widget->palette() : QGuiApplication::palette();
  switch (color) {
    case NamedColor::primary:
      return palette.color(QPalette::WindowText);
    case NamedColor::secondary:
      return palette.color(QPalette::PlaceholderText);
    case NamedColor::green:
      return systemGreen();
    case NamedColor::orange:
      return systemOrange();
    case NamedColor::blue:
      return QColor(0, 122, 255);
    case NamedColor::red:
      return systemRed();
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new enumerator isn't handled.
  return palette.color(QPalette::WindowText);
}

namespace {

QPixmap drawSymbolPixmap(std::string_view symbolName, int size, const QColor& color) {
  QPixmap pixmap(size, size);
  // A new pixmap's content is undefined, and the tinting below relies on zero alpha wherever the
  // icon draws nothing.
  pixmap.fill(Qt::transparent);
  QFile file(QStringLiteral(":/icons/") + qs(SymbolCatalog::iconName(symbolName)) + QStringLiteral(".svg"));
  // An icon that can't be opened gives an empty, transparent square of the requested size, so the
  // layout around it doesn't shift. symbolPixmap caches that square like any other.
  if (!file.open(QIODevice::ReadOnly)) return pixmap;
  QSvgRenderer renderer(file.readAll());
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, size, size));
  // The icons are drawn in one colour; keep their shape and paint it in the wanted one.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  // SourceIn multiplies the fill by the alpha already drawn, so soft edges stay soft and the
  // icon's own colour disappears.
  painter.fillRect(pixmap.rect(), color);
  return pixmap;
}

}  // namespace

QPixmap symbolPixmap(std::string_view symbolName, int size, const QColor& color) {
  // Panes set their symbols again on every refresh, several times a second while a stream's
  // preview changes; reading and drawing the SVG each time was over a quarter of the refresh's
  // cost. A drawn symbol is kept in Qt's pixmap cache.
  const QString key = QStringLiteral("quillmere-symbol:%1:%2:%3")
                          .arg(qs(symbolName))
                          .arg(size)
                          .arg(color.rgba(), 8, 16, QLatin1Char('0'));
  QPixmap pixmap;
  // The cache has a size limit and may drop entries, so a miss can also happen for a symbol drawn
  // before; it is simply drawn again.
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  pixmap = drawSymbolPixmap(symbolName, size, color);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

// The colour is fixed when the icon is made. Four sizes are supplied so that QIcon can choose a
// close one instead of scaling a single pixmap.
QIcon symbolIcon(std::string_view symbolName, const QColor& color) {
  QIcon icon;
  for (int size : {16, 24, 32, 48}) icon.addPixmap(symbolPixmap(symbolName, size, color));
  return icon;
}

namespace {

// Draws the symbol in a colour of the application's palette as it is when drawn, so a desktop
// that turns dark while the host runs does not leave dark symbols on a dark window.
class PaletteSymbolIconEngine final : public QIconEngine {
 public:
  PaletteSymbolIconEngine(std::string symbolName, QPalette::ColorRole role)
      : symbolName_(std::move(symbolName)), role_(role) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // `rect` is in logical units. At a ratio of 2, a 16 by 16 rectangle asks for 32 pixels, and
    // marking the pixmap with the same ratio keeps it sharp at its logical size.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
    drawn.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect, drawn);
  }

  // Looks up the palette on each call, which is how a theme change reaches icons that already
  // exist. Only the disabled mode has its own colour group; the other modes share the active one,
  // and the on/off state makes no difference.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    const auto group = mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active;
    const QColor color = QGuiApplication::palette().color(group, role_);
    const int side = std::max(size.width(), size.height());
    // With the colour in the key, a changed palette misses the old entry and gets a new drawing.
    // Earlier entries stay until the engine is destroyed.
    const auto key = std::pair(side, color.rgba());
    auto found = drawn_.find(key);
    if (found == drawn_.end()) found = drawn_.emplace(key, symbolPixmap(symbolName_, side, color)).first;
    return found->second;
  }

  // QIcon asks for a clone when a shared icon has to detach. The copy starts with an empty map,
  // but its symbols can still come from the shared pixmap cache.
  QIconEngine* clone() const override { return new PaletteSymbolIconEngine(symbolName_, role_); }

 private:
  std::string symbolName_;
  QPalette::ColorRole role_;
  std::map<std::pair<int, QRgb>, QPixmap> drawn_;
};

}  // namespace

QIcon symbolIcon(std::string_view symbolName, QPalette::ColorRole role) {
  // QIcon takes ownership of the engine. The name is copied into a std::string because the engine
  // outlives the view passed in.
  return QIcon(new PaletteSymbolIconEngine(std::string(symbolName), role));
}

// Takes the family from the desktop's fixed-width font or the application font, then overrides
// size and weight. Weights use Qt's scale, where 400 is normal and 600 is semi-bold.
QFont systemFont(double pointSize, int weight, bool monospaced) {
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  font.setPointSizeF(pointSize);
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

QFont panelFont(double pointSize, int weight, bool monospaced) {
  // pointSizeF gives -1 for a font whose size was set in pixels, hence the fallback of 9. With a
  // body size of 10, a request for 11 yields 10 and one for 13 yields about 11.8.
  double body = QApplication::font().pointSizeF();
  return systemFont(pointSize * (body > 0 ? body : 9.0) / 11.0, weight, monospaced);
}

namespace {

// B, G, R, A in memory is Qt's 32-bit ARGB on this little-endian machine.
QImage::Format qtFormat(const Image& image) {
  if (image.alpha == AlphaInfo::premultipliedFirst || image.alpha == AlphaInfo::premultipliedLast) {
    return QImage::Format_ARGB32_Premultiplied;
  }
  return image.hasAlpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
}

// The row length is checked because QImage takes it as a signed number, and a larger value would
// turn negative in the cast.
bool isShowable(const Image& image) {
  return image.isWellFormed() && image.format == PixelFormat::bgra32 &&
         image.bytesPerRow <= static_cast<std::size_t>(std::numeric_limits<qsizetype>::max());
}

}  // namespace

QImage toQImage(const Image& image) {
  if (!isShowable(image)) return {};
  QImage view(image.pixels->data(), image.width, image.height, static_cast<qsizetype>(image.bytesPerRow),
              qtFormat(image));
  // `view` only borrows the image's bytes; the deep copy lets the result outlive them.
  return view.copy();
}

QImage sharedQImage(const Image& image) {
  if (!isShowable(image)) return {};
  using Pixels = std::shared_ptr<const PixelBytes>;
  // A shared_ptr on the heap holds one more reference to the pixels. Qt hands it to the cleanup
  // function when the last QImage sharing this data goes away, and that releases the reference.
  auto* keeper = new Pixels(image.pixels);
  QImage view(
      image.pixels->data(), image.width, image.height, static_cast<qsizetype>(image.bytesPerRow), qtFormat(image),
      [](void* held) { delete static_cast<Pixels*>(held); }, keeper);
  // A picture Qt refuses never takes the keeper.
  if (view.isNull()) delete keeper;
  return view;
}

// The layout comes back without a parent, so the caller must add it to a layout or set it on a
// widget. The labels are children of `parent` from the start.
QVBoxLayout* paneTitleBlock(std::string_view title, std::string_view subtitle, QWidget* parent,
                            QLabel** subtitleLabel) {
  auto* block = new QVBoxLayout;
  block->setSpacing(4);
  auto* heading = plainLabel(title, parent);
  heading->setFont(systemFont(17, 600));
  block->addWidget(heading);
  auto* description = plainLabel(subtitle, parent);
  description->setFont(systemFont(12));
  // A colour role, unlike a fixed colour, follows the palette when the theme changes.
  description->setForegroundRole(QPalette::PlaceholderText);
  block->addWidget(description);
  if (subtitleLabel) *subtitleLabel = description;
  return block;
}

QFrame* paneDivider(QWidget* parent) {
  auto* divider = new QFrame(parent);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  return divider;
}

QWidget* emptyStateView(const EmptyContent& content, QWidget* parent) {
  auto* empty = new QWidget(parent);
  empty->setObjectName(QStringLiteral("emptyState"));
  auto* column = new QVBoxLayout(empty);
  column->setSpacing(8);
  // This stretch and the equal one at the end share the spare height, which keeps the content
  // vertically centred.
  column->addStretch(1);
  auto* icon = new QLabel(empty);
  // The tint is taken from the palette now and stays, whereas the description below follows the
  // palette through its role.
  icon->setPixmap(symbolPixmap(content.symbolName, 48, namedColor(NamedColor::secondary, parent)));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  auto* title = plainLabel(content.title, empty);
  title->setObjectName(QStringLiteral("emptyTitle"));
  title->setFont(systemFont(17, 600));
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  auto* description = plainLabel(content.description, empty);
  description->setObjectName(QStringLiteral("emptyDescription"));
  description->setFont(systemFont(12));
  description->setForegroundRole(QPalette::PlaceholderText);
  description->setAlignment(Qt::AlignCenter);
  description->setWordWrap(true);
  column->addWidget(description);
  column->addStretch(1);
  return empty;
}

namespace {

// Drawn over the button it rings, which it follows; never takes a click.
class KeyboardFocusRing final : public QWidget {
 public:
  // Being a child of the button, the ring is deleted with it and uses its coordinates. It stays
  // hidden until an event shows that the button has keyboard focus.
  explicit KeyboardFocusRing(QAbstractButton* button) : QWidget(button), button_(button) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    button->installEventFilter(this);
  }

 protected:
  // The event serves only as a signal: follow reads the button's current state, so one call suits
  // all four types. Returning false lets the button handle the event as usual.
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::FocusIn:
      case QEvent::FocusOut:
      case QEvent::Resize:
      case QEvent::Show:
        follow();
        break;
      default:
        break;
    }
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    // A pen 2 wide reaches 1 to either side of its path, so insetting by 1 keeps the whole stroke
    // inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
  }

 private:
  void follow() {
    setGeometry(button_->rect());
    // As the toolkit's own frames do: after Tab, not after a click.
    setVisible(button_->hasFocus() && button_->window()->testAttribute(Qt::WA_KeyboardFocusChange));
    raise();
  }

  QAbstractButton* button_;
};

}  // namespace

// The ring's parent is the button, which therefore owns it. Call this once per button, as each
// call adds another ring.
void showKeyboardFocus(QAbstractButton* button) { new KeyboardFocusRing(button); }

// The shortcuts belong to `window` and work only while it is the active window. They go through
// QWidget::close, so a closeEvent handler can still refuse.
void closeOnDesktopKeys(QWidget* window) {
  std::vector<QKeySequence> keys{QKeySequence(Qt::CTRL | Qt::Key_W)};
  if (!qobject_cast<QDialog*>(window)) keys.emplace_back(Qt::Key_Escape);
  for (const auto& key : keys) {
    auto* shortcut = new QShortcut(key, window);
    shortcut->setContext(Qt::WindowShortcut);
    shortcut->setAutoRepeat(false);
    QObject::connect(shortcut, &QShortcut::activated, window, &QWidget::close);
  }
}

namespace {

class ReturnPressesFocusedButton final : public QObject {
 public:
  // Installed on the application, this sees the events of all its objects, so the cheap type check
  // comes first; it also makes the cast to QKeyEvent valid.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
      return false;
    }
    auto* button = qobject_cast<QAbstractButton*>(watched);
    // Check boxes and radio buttons change with Space alone; a dialog's push buttons take Return
    // themselves.
    if (!button || !button->hasFocus() || !button->isEnabled() || qobject_cast<QCheckBox*>(button) ||
        qobject_cast<QRadioButton*>(button)) {
      return false;
    }
    // Such a button already reacts to Return on its own, as push buttons in a dialog do by
    // default.
    if (auto* push = qobject_cast<QPushButton*>(button); push && push->autoDefault()) return false;
    button->click();
    // The key is used up here; passed on, it could trigger something else in a parent widget.
    return true;
  }
};

}  // namespace

// Installing a filter doesn't transfer ownership. The caller must keep the result, because
// destroying it removes the filter and ends the behaviour at once.
std::unique_ptr<QObject> pressFocusedButtonsOnReturn() {
  auto filter = std::make_unique<ReturnPressesFocusedButton>();
  qApp->installEventFilter(filter.get());
  return filter;
}

void copyToClipboard(const std::string& text, bool secret) {
  // The clipboard takes ownership in setMimeData, so this is not deleted here. Text and hint
  // travel in the same object and are replaced together.
  auto* mime = new QMimeData;
  mime->setText(qs(text));
  if (secret) mime->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  QGuiApplication::clipboard()->setMimeData(mime);
}

}  // namespace quillmere
