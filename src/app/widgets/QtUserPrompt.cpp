/*
 * Shows a question as a free-standing message box and reports the index of the pressed button, or
 * nothing when the box is destroyed first. The box is built in a task on the main executor, so
 * ask() returns before the person can answer.
 */
#include "app/widgets/QtUserPrompt.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <vector>

#include "app/widgets/WidgetSupport.h"

namespace quillmere {

void QtUserPrompt::ask(UserPromptRequest request, std::function<void(std::optional<std::size_t>)> completion) {
  mainExecutor_->post([request = std::move(request), completion = std::move(completion)] {
    auto* box = new QMessageBox;
    box->setObjectName(QStringLiteral("userPrompt"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setWindowTitle(QString::fromStdString(request.messageText));
    box->setText(QString::fromStdString(request.messageText));
    box->setInformativeText(QString::fromStdString(request.informativeText));
    std::vector<QAbstractButton*> buttons;
    for (const auto& title : request.buttons) {
      // With several buttons, all in the accept role, Qt finds no escape button, so neither Escape
      // nor the window's close button dismisses the question.
      auto* button = box->addButton(actionText(title), QMessageBox::AcceptRole);
      if (buttons.empty()) box->setDefaultButton(button);
      buttons.push_back(button);
    }
    auto answered = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [buttons, completion, answered](QAbstractButton* pressed) {
      for (std::size_t index = 0; index < buttons.size(); ++index) {
        if (buttons[index] == pressed && !*answered) {
          *answered = true;
          completion(index);
        }
      }
    });
    // Closing after a button press destroys the box too; the shared flag then keeps completion
    // from running a second time.
    QObject::connect(box, &QObject::destroyed, [completion, answered] {
      if (*answered) return;
      *answered = true;
      completion(std::nullopt);
    });
    makeMessageBoxPlain(*box);
    box->show();
    box->raise();
    box->activateWindow();
  });
}

}  // namespace quillmere
