#pragma once

namespace quillmere {

// One visitor from several lambdas, for std::visit: each alternative goes to the lambda that
// takes it, and an alternative that none takes does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace quillmere
