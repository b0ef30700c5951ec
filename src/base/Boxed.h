#pragma once

// A value on the heap that a class can hold, copy, move, compare and destroy where the value's
// type is only declared: what needs the type's definition is taken once, where a value is boxed.
// So a header can hold a record without including the record's header, and its readers are not
// recompiled when the record changes.

#include <utility>

namespace quillmere {

template <class T>
class Boxed {
 public:
  // These two need T's definition, as reading the value does.
  Boxed() : Boxed(T{}) {}
  Boxed(T value) : value_(new T(std::move(value))), operations_(operationsOfT()) {}

  Boxed(const Boxed& other)
      : value_(other.value_ ? other.operations_->copy(*other.value_) : nullptr), operations_(other.operations_) {}
  Boxed(Boxed&& other) noexcept : value_(std::exchange(other.value_, nullptr)), operations_(other.operations_) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) *this = Boxed(other);
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept {
    std::swap(value_, other.value_);
    std::swap(operations_, other.operations_);
    return *this;
  }
  ~Boxed() {
    if (value_) operations_->destroy(value_);
  }

  // A moved-from box holds nothing; reading it is an error, as with a moved-from pointer.
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_; }
  const T* operator->() const { return value_; }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.value_ || !b.value_) return a.value_ == b.value_;
    return a.operations_->equal(*a.value_, *b.value_);
  }

 private:
  struct Operations {
    T* (*copy)(const T&);
    void (*destroy)(T*);
    bool (*equal)(const T&, const T&);
  };
  // Instantiated only with the constructor that boxes a value, where T is defined.
  static const Operations* operationsOfT() {
    static constexpr Operations operations{
        [](const T& value) { return new T(value); },
        [](T* value) { delete value; },
        [](const T& a, const T& b) -> bool { return a == b; },
    };
    return &operations;
  }

  T* value_;
  const Operations* operations_;
};

}  // namespace quillmere
