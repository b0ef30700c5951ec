/*
 * Runs tasks on the event loop of the thread that made the executor, by sending them to a context
 * object that lives there.
 */
#include "app/widgets/QtMainExecutor.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <memory>

namespace quillmere {

QtMainExecutor::QtMainExecutor() : context_(new QObject) {}

QtMainExecutor::~QtMainExecutor() { delete context_; }

void QtMainExecutor::post(std::function<void()> task) {
  // Queued even when the caller is already on that thread, so a task never runs inside post()
  // itself.
  QMetaObject::invokeMethod(
      context_, [task = std::move(task)] { runTask(task, "main"); }, Qt::QueuedConnection);
}

TaskHandle QtMainExecutor::postAfter(double seconds, std::function<void()> task) {
  auto delayed = std::make_shared<DelayedTask>(std::move(task));
  // Rounding up keeps a task from coming early: 0.0101 s becomes 11 ms. The cap of 2.0e9 stays
  // below the largest int.
  auto milliseconds = static_cast<int>(std::min(std::ceil(clampDelay(seconds) * 1000.0), 2.0e9));
  // Timers belong to the context's thread; a call from another thread hops there first.
  QMetaObject::invokeMethod(
      context_,
      [context = context_, delayed, milliseconds] {
        QTimer::singleShot(std::chrono::milliseconds(milliseconds), context, [delayed] {
          if (auto work = delayed->take()) runTask(work, "main");
        });
      },
      Qt::AutoConnection);
  return TaskHandle(delayed);
}

bool QtMainExecutor::isCurrent() const { return QThread::currentThread() == context_->thread(); }

}  // namespace quillmere
