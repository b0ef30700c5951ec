#pragma once

#include <string_view>

class QMessageBox;
class QWidget;

namespace quillmere {

// The permission buttons' action. This system has no privacy panes to open, so it explains, in a
// window-modal message over `parent`, how the permission comes about on the desktop in use, for
// the permission as it stands (`granted`, and whether input works all the same). Nothing for a pane
// name it does not know. The message deletes itself when closed.
QMessageBox* openPrivacySettings(std::string_view paneName, bool granted, QWidget* parent, bool inputGranted = false);

}  // namespace quillmere
