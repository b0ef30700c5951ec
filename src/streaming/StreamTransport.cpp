/*
 * Tells an occupied address from other failures by errno code.
 */
#include "streaming/StreamTransport.h"

#include <cerrno>

namespace quillmere {

bool TransportError::isAddressInUse() const { return code == EADDRINUSE; }

}  // namespace quillmere
