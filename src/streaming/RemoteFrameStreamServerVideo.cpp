// The video side of the server as far as the connections need it. The encoder, the cached key
// frame, per-connection frame queues and key-frame recovery are added with frame delivery; these
// are the places where they join.

#include "streaming/RemoteFrameStreamServer.h"

namespace quillmere {

void RemoteFrameStreamServer::requestKeyFrame() {
  postWeak([](RemoteFrameStreamServer& self) { self.requestEncoderKeyFrame(); });
}

void RemoteFrameStreamServer::startVideoForNewClient(const std::string& id) {
  // Without a cached key frame the new client takes nothing until the next key frame.
  connectionsNeedingKeyFrame_.insert(id);
  startKeyFrameRecovery();
  requestEncoderKeyFrame();
}

void RemoteFrameStreamServer::keyFrameRequestedBy(const std::string& id) {
  connectionsNeedingKeyFrame_.insert(id);
  startKeyFrameRecovery();
  requestEncoderKeyFrame();
}

void RemoteFrameStreamServer::startKeyFrameRecovery() {}

void RemoteFrameStreamServer::requestEncoderKeyFrame() {}

void RemoteFrameStreamServer::dropVideoStateOnStop() {}

}  // namespace quillmere
