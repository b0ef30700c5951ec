#pragma once

// What a concern implements to carry out a control command (protocol/ControlCommands.h). Its
// header needs only this and a declaration of its commands' structs, so that a control kind added
// for another concern does not recompile the concern's readers.

namespace quillmere::control {

// Carries out one command. The concern that owns a command implements its handler, and the host's
// dispatcher calls it directly.
template <class Command>
class Handler {
 public:
  virtual void handle(const Command& command) = 0;

 protected:
  ~Handler() = default;
};

}  // namespace quillmere::control
