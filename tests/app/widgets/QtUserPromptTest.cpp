// Questions to the person at the computer, answered without blocking the application.

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/widgets/QtUserPrompt.h"
#include "app/widgets/WidgetTestSupport.h"

namespace quillmere {
namespace {

using apptest::processEvents;

// Finds the visible box by its object name among the top-level widgets. Null means no question is
// on screen, both before one has opened and after it was answered.
QMessageBox* openPrompt() {
  for (auto* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->objectName() == QStringLiteral("userPrompt") && box->isVisible()) return box;
  }
  return nullptr;
}

// Matches the whole button text and returns null when no button bears it, so the title must be
// exactly the one given to ask().
QAbstractButton* button(QMessageBox* box, const QString& title) {
  for (auto* candidate : box->buttons()) {
    if (candidate->text() == title) return candidate;
  }
  return nullptr;
}

TEST(QtUserPromptTest, AnswersOnceWithThePressedButtonOrNothingWhenItGoesAway) {
  apptest::application();
  VirtualScheduler scheduler;
  apptest::VirtualTimeQtExecutor executor(scheduler);
  // The executor lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would delete a local variable.
  QtUserPrompt prompt(std::shared_ptr<Executor>(&executor, [](Executor*) {}));
  std::vector<std::optional<std::size_t>> answers;
  auto record = [&](std::optional<std::size_t> answer) { answers.push_back(answer); };

  prompt.ask({"Send <b>Documents</b>?", "A picture in <img src=\"/etc/hosts\">", {"Allow", "Not Now"}}, record);
  EXPECT_EQ(openPrompt(), nullptr);  // never inside the call
  processEvents();
  QMessageBox* box = openPrompt();
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->isModal());
  // With plain text, the bold and image tags in the question appear as typed characters and the
  // image path is never loaded.
  for (auto* label : box->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Allow"));
  button(box, QStringLiteral("Not Now"))->click();
  processEvents();
  EXPECT_EQ(openPrompt(), nullptr);
  // The answer is the button's index in the list passed to ask(): "Not Now" is second, hence 1.
  EXPECT_EQ(answers, (std::vector<std::optional<std::size_t>>{1}));

  prompt.ask({"Again?", "", {"Allow", "Not Now"}}, record);
  processEvents();
  box = openPrompt();
  ASSERT_NE(box, nullptr);
  // Only a button answers; a question that goes away with the application answers nothing.
  box->close();
  processEvents();
  EXPECT_EQ(openPrompt(), box);
  // Destroying the box answers with nullopt at once, with no event turn in between.
  delete box;
  EXPECT_EQ(answers, (std::vector<std::optional<std::size_t>>{1, std::nullopt}));
}

}  // namespace
}  // namespace quillmere
