#include "protocol/RemoteClientEnvelope.h"

#include "protocol/RemoteControlMessage.h"

namespace quillmere {

namespace {

template <JsonType J>
bool readBoxedControl(const J& value, Boxed<RemoteControlMessage>& out, std::string& error) {
  RemoteControlMessage message;
  if (!JsonValue<RemoteControlMessage>::read(value, message, error)) return false;
  out = std::move(message);
  return true;
}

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

bool JsonValue<Boxed<RemoteControlMessage>>::read(const Json& value, Boxed<RemoteControlMessage>& out,
                                                  std::string& error) {
  return readBoxedControl(value, out, error);
}

bool JsonValue<Boxed<RemoteControlMessage>>::read(const ClientJson& value, Boxed<RemoteControlMessage>& out,
                                                  std::string& error) {
  return readBoxedControl(value, out, error);
}

Json JsonValue<Boxed<RemoteControlMessage>>::write(const Boxed<RemoteControlMessage>& value) {
  return JsonValue<RemoteControlMessage>::write(*value);
}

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
