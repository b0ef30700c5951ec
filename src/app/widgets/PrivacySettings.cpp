/*
 * Turns the explanation chosen for a pane, its permission state and the desktop named by the
 * environment into a message box that opens without blocking the caller.
 */
#include "app/widgets/PrivacySettings.h"

#include <QMessageBox>

#include "app/HostSettingsModel.h"
#include "app/widgets/WidgetSupport.h"

namespace quillmere {

QMessageBox* openPrivacySettings(std::string_view paneName, bool granted, QWidget* parent, bool inputGranted) {
  auto explanation = privacySettingsExplanation(paneName, granted, qgetenv("XDG_CURRENT_DESKTOP").toStdString(),
                                                inputGranted);
  if (!explanation) return nullptr;
  auto* box = new QMessageBox(parent);
  box->setObjectName(QStringLiteral("privacyExplanation"));
  box->setIcon(QMessageBox::Information);
  box->setWindowTitle(qs(explanation->title));
  box->setText(qs(explanation->title));
  box->setInformativeText(qs(explanation->message));
  box->setStandardButtons(QMessageBox::Ok);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  makeMessageBoxPlain(*box);
  box->setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 440px; }"));
  // open() returns while the box is still up, so the box has to free itself; the returned pointer
  // is dead once the person closes it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
  return box;
}

}  // namespace quillmere
