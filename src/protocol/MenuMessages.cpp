/*
 * Converts menu shortcuts, menu nodes, whole menu trees and command results to and from JSON
 * through their jsonFields() tables.
 */
#include "protocol/MenuMessages.h"

namespace quillmere {

Result<RemoteMenuShortcut, DecodeError> RemoteMenuShortcut::fromJson(const Json& json) {
  return readJsonFields<RemoteMenuShortcut>(json, "RemoteMenuShortcut");
}

Json RemoteMenuShortcut::toJson() const { return writeJsonFields(*this); }

// A node's `children` are nodes themselves, so one call covers the whole subtree below it, and a
// leaf ends the descent with an empty list.
Result<RemoteMenuNode, DecodeError> RemoteMenuNode::fromJson(const Json& json) {
  return readJsonFields<RemoteMenuNode>(json, "RemoteMenuNode");
}

Json RemoteMenuNode::toJson() const { return writeJsonFields(*this); }

// Status and items are read independently; nothing here checks that an unavailable menu has no
// items.
Result<RemoteMenuTreeMessage, DecodeError> RemoteMenuTreeMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteMenuTreeMessage>(json, "RemoteMenuTreeMessage");
}

Json RemoteMenuTreeMessage::toJson() const { return writeJsonFields(*this); }

Result<RemoteMenuCommandResultMessage, DecodeError> RemoteMenuCommandResultMessage::fromJson(const Json& json) {
  return readJsonFields<RemoteMenuCommandResultMessage>(json, "RemoteMenuCommandResultMessage");
}

Json RemoteMenuCommandResultMessage::toJson() const { return writeJsonFields(*this); }

}  // namespace quillmere
