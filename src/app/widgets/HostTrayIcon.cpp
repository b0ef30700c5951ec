/*
 * Keeps a system tray icon and its menu in step with the coordinator. Coordinator changes and
 * palette changes lead to refresh(), which compares the new state with what was last shown and
 * redraws the picture or rebuilds the menu only where they differ. Settings changes take a
 * separate path to applyVisibility(), which shows or hides the icon. Chosen menu items leave
 * through env_.perform, and the alert presenter is lent a callback for the icon's position until
 * the destructor takes it back.
 */
#include "app/widgets/HostTrayIcon.h"

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>

#include <cstdlib>

#include "app/widgets/SecurityAlertPanel.h"
#include "app/widgets/WidgetSupport.h"
#include "host/HostSettings.h"

namespace quillmere {

namespace {

// The tray icons keep their own colours; a light panel gets the dark drawing and a dark one the
// light drawing.
QIcon trayIcon(bool streaming, bool dark) {
  // With both flags true this gives ":/icons/menubar-streaming-dark.svg".
  QString name = QStringLiteral(":/icons/menubar-") +
                 (streaming ? QStringLiteral("streaming-") : QStringLiteral("default-")) +
                 (dark ? QStringLiteral("dark") : QStringLiteral("light")) + QStringLiteral(".svg");
  QFile file(name);
  QIcon icon;
  // A drawing that cannot be opened gives an empty icon.
  if (!file.open(QIODevice::ReadOnly)) return icon;
  QSvgRenderer renderer(file.readAll());
  // The vector drawing is rendered once for each size, so a tray host that wants one of these gets
  // a sharp picture instead of a scaled one.
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    // The painter must let go of the pixmap before the icon takes it.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// Two cases pick an RGB value that is converted at the end; the other two already have a QColor
// and return directly.
QColor symbolColor(HostMenuBarSymbolColor color, bool dark) {
  RGBColor rgb;
  switch (color) {
    case HostMenuBarSymbolColor::mirroring:
      rgb = kMirroringIndicatorColor;
      break;
    case HostMenuBarSymbolColor::client:
      rgb = clientSymbolGray(dark);
      break;
    case HostMenuBarSymbolColor::warning:
      return systemOrange();
    case HostMenuBarSymbolColor::text:
      return namedColor(NamedColor::primary);
  }
  return QColor(rgb.red, rgb.green, rgb.blue);
}

// Where the icon is on screen. An X tray host that embeds the icon without telling it leaves the
// toolkit believing the icon sits at the origin, so on X the server is asked where the icon's
// window really is.
QRect nativeIconGeometry(const QSystemTrayIcon& icon) {
  QRect reported = icon.geometry();
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // Off X11 the interface is null, and the toolkit's own answer is used.
  if (reported.isEmpty() || !x11) return reported;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // The toolkit's tray window has a private class, so it can be recognised only by its class
    // name.
    if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") != 0 || !widget->isVisible()) continue;
    xcb_connection_t* connection = x11->connection();
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto* place = xcb_translate_coordinates_reply(connection,
                                                  xcb_translate_coordinates(connection,
                                                                            static_cast<xcb_window_t>(widget->winId()),
                                                                            root, 0, 0),
                                                  nullptr);
    // There is no reply when the request fails, for example because the window has just gone.
    if (!place) return reported;
    // The server answers in device pixels while Qt works in scaled points: at a ratio of 1.5, a
    // position of 3000 becomes 2000. Only the position is replaced; the size stays as Qt reported
    // it.
    double ratio = widget->devicePixelRatioF();
    QRect found(QPoint(static_cast<int>(place->dst_x / ratio), static_cast<int>(place->dst_y / ratio)),
                reported.size());
    // The caller owns an xcb reply and releases it with free().
    std::free(place);
    return found;
  }
  return reported;
}

}  // namespace

HostTrayIcon::HostTrayIcon(Environment environment) : env_(std::move(environment)) {
  menu_ = std::make_unique<QMenu>();
  menu_->setObjectName(QStringLiteral("trayMenu"));
  icon_ = std::make_unique<QSystemTrayIcon>();
  // The icon does not take ownership of the menu. The menu_ member comes before icon_, so the icon
  // is destroyed first and never points to a dead menu.
  icon_->setContextMenu(menu_.get());
  // A click opens the menu too, as a person expects of a status icon.
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  if (env_.alerts) {
    // The callback holds a bare pointer to this object, so the destructor has to replace it.
    env_.alerts->setAnchorSource([this] { return iconGeometry(); });
  }
  qApp->installEventFilter(this);
  adapter_ = std::make_unique<CoordinatorRefreshAdapter>(env_.mainExecutor, env_.coordinator, [this] { refresh(); });
  settingsObservation_ = env_.settings.observeChanges([this] { applyVisibility(); });
  // The picture is set before the icon is first made visible, so it does not appear without one.
  refresh();
  applyVisibility();
}

// Undoes each hookup that could still call into this object, before any member is destroyed.
HostTrayIcon::~HostTrayIcon() {
  settingsObservation_.cancel();
  if (env_.alerts) env_.alerts->setAnchorSource({});
  qApp->removeEventFilter(this);
  icon_->hide();
}

bool HostTrayIcon::eventFilter(QObject* watched, QEvent* event) {
  // The filter sees the events of every object in the application, so it picks out the one sent to
  // the application itself. The event is then passed on, not consumed.
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) refresh();
  return QObject::eventFilter(watched, event);
}

QRect HostTrayIcon::iconGeometry() const { return icon_->isVisible() ? nativeIconGeometry(*icon_) : QRect(); }

// The icon's own flag says only that it was asked to show, so the presence of a tray is checked as
// well.
bool HostTrayIcon::isShown() const { return icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); }

// Goes by the setting alone: if a tray appears later, Qt adds an icon that is already marked
// visible.
void HostTrayIcon::applyVisibility() { icon_->setVisible(settings::isMenuBarIconShown(env_.settings)); }

void HostTrayIcon::refresh() {
  bool dark = isDarkAppearance();
  streaming_ = isMenuBarStreaming(env_.coordinator.streamStatus(), env_.coordinator.frameServerStatus());
  // The remembered values start empty, and an empty optional equals no value, so the first call
  // sets the icon and builds the menu. shownDark_ is deliberately not updated in this block: the
  // menu test below still needs the old value to notice a theme change.
  if (shownStreaming_ != streaming_ || shownDark_ != dark) {
    icon_->setIcon(trayIcon(streaming_, dark));
    shownStreaming_ = streaming_;
  }
  auto items = hostMenuBarItems(env_.coordinator, env_.updateCheckAvailable);
  // A theme change rebuilds the menu even when the items are equal, because their symbols are
  // tinted for it.
  if (items != shownItems_ || shownDark_ != dark) {
    shownDark_ = dark;
    rebuildMenu(items);
  }
}

void HostTrayIcon::rebuildMenu(const std::vector<HostMenuBarItem>& items) {
  shownItems_ = items;
  // Deletes the old actions, which the menu owns, and their connections with them.
  menu_->clear();
  bool dark = isDarkAppearance(menu_.get());
  for (const auto& item : items) {
    if (item.kind == HostMenuBarItem::Kind::separator) {
      menu_->addSeparator();
      continue;
    }
    // A shortcut is shown, after a tab, not taken: the keys belong to the host window's menus,
    // and one key taken by two actions would do nothing.
    QString text = actionText(item.title);
    if (!item.shortcut.empty())
      text += QLatin1Char('\t') + QKeySequence(qs(item.shortcut)).toString(QKeySequence::NativeText);
    auto* action = menu_->addAction(text);
    if (!item.systemImage.empty()) action->setIcon(symbolIcon(item.systemImage, symbolColor(item.symbolColor, dark)));
    action->setEnabled(item.enabled);
    if (item.action) {
      // Copies the requested action, since the list of items belongs to the caller and is gone by
      // the time of a click.
      QObject::connect(action, &QAction::triggered, this, [this, what = *item.action] {
        if (env_.perform) env_.perform(what);
      });
    }
  }
}

}  // namespace quillmere
