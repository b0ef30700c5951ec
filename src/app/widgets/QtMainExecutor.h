#pragma once

#include <QObject>
#include <QPointer>

#include "base/Executor.h"

namespace quillmere {

// The application's main executor: the Qt event loop of the thread that made it. Tasks posted
// after the context object is gone are dropped.
class QtMainExecutor final : public Executor {
 public:
  QtMainExecutor();
  ~QtMainExecutor() override;

  void post(std::function<void()> task) override;
  TaskHandle postAfter(double seconds, std::function<void()> task) override;
  bool isCurrent() const override;

 private:
  QObject* context_;
};

}  // namespace quillmere
