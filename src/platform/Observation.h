#pragma once

#include <functional>
#include <utility>

namespace quillmere {

// Keeps one observer registered; the observer is removed when this is cancelled or destroyed. Once
// cancel() returns, the observer is not called again. Move-only.
class Observation {
 public:
  Observation() = default;
  explicit Observation(std::function<void()> remove) : remove_(std::move(remove)) {}
  ~Observation() { cancel(); }
  Observation(Observation&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
  Observation& operator=(Observation&& other) noexcept {
    if (this != &other) {
      cancel();
      remove_ = std::exchange(other.remove_, nullptr);
    }
    return *this;
  }
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

  void cancel() {
    if (auto remove = std::exchange(remove_, nullptr)) remove();
  }

 private:
  std::function<void()> remove_;
};

}  // namespace quillmere
