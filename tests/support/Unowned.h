#pragma once

// An object a test owns, handed to code that takes a shared_ptr: the pointer shares no ownership,
// so the test must keep the object alive for as long as that code may use it.

#include <memory>

namespace quillmere::test {

template <class T>
std::shared_ptr<T> unowned(T& object) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

}  // namespace quillmere::test
