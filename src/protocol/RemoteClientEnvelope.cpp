#include "protocol/RemoteClientEnvelope.h"

namespace quillmere {

namespace {

ClientBody classify(std::string_view body) {
  // The parser stops at a NUL byte as if the text ended there, which would accept a valid body
  // followed by anything. JSON text never holds a raw NUL, not even inside a string.
  if (body.find('\0') != std::string_view::npos) return InvalidClientBody{"NUL byte in JSON text"};
  // Parsed into the client JSON type, whose memory is wiped when it is freed.
  auto json = parseClientJson(body);
  if (!json) return InvalidClientBody{json.error().message};

  auto envelope = fromJson<RemoteClientEnvelope>(*json);
  if (envelope) return std::move(envelope).value();
  auto control = fromJson<RemoteControlMessage>(*json);
  if (control) return std::move(control).value();
  return InvalidClientBody{envelope.error().message + "; " + control.error().message};
}

}  // namespace

ClientBody classifyClientBody(std::string_view body) noexcept {
  try {
    return classify(body);
  } catch (...) {
    // Decoding does not throw; this keeps an allocation failure from crossing the server's queue.
    // The reason is short enough to need no allocation of its own.
    return InvalidClientBody{"unreadable body"};
  }
}

}  // namespace quillmere
