#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "base/Executor.h"
#include "handoff/HttpTransport.h"

namespace quillmere::test {

// Keeps every request until the test answers it; answers go to the completion executor, as the
// real transport posts them.
class RecordingHttpTransport final : public HttpTransport {
 public:
  struct Sent {
    HttpRequest request;
    HttpCompletion completion;
  };

  explicit RecordingHttpTransport(std::shared_ptr<Executor> completions) : completions_(std::move(completions)) {}

  void send(HttpRequest request, HttpCompletion completion) override {
    sent.push_back({std::move(request), std::move(completion)});
  }

  void answer(std::size_t index, HttpOutcome outcome) {
    completions_->post([completion = sent.at(index).completion, outcome = std::move(outcome)] { completion(outcome); });
  }

  std::vector<Sent> sent;

 private:
  std::shared_ptr<Executor> completions_;
};

}  // namespace quillmere::test
