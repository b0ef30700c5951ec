// Video delivery: admission of captured frames, frame intake with the window mask, the hand-over
// to the encoder, per-connection frame queues under backpressure and key-frame recovery; and the
// adaptive stream: resets, diagnostics windows and the step that moves bit rate, quality and
// frame rate.

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/Localized.h"
#include "streaming/RemoteFrameStreamServer.h"

namespace quillmere {

namespace {

using Reason = RemoteAdaptiveStreamSettingsChange::Reason;

// Sent over encoded frames below this, or any congestion drop, make a window congested.
constexpr double kCongestedSendRatio = 0.82;
constexpr int kCleanWindowsBeforeRaise = 4;

}  // namespace

RemoteAdaptiveStreamSettings RemoteFrameStreamServer::initialStreamSettings(bool cellular) {
  if (cellular) return RemoteAdaptiveStreamSettings{3'000'000, 0.55, 30};
  return RemoteAdaptiveStreamSettings{12'000'000, 0.72, 60};
}

// Admission.

bool RemoteFrameStreamServer::admitFrame() {
  std::lock_guard lock(frameAdmissionLock_);
  return frameAdmission_.admit(now());
}

void RemoteFrameStreamServer::resetAdmission(double frameRate) {
  std::lock_guard lock(frameAdmissionLock_);
  frameAdmission_.reset(frameRate);
}

// Frame intake.

void RemoteFrameStreamServer::submitFrame(LiveCaptureFrame frame, bool sendsMask, bool alreadyAdmitted) {
  if (!alreadyAdmitted && !admitFrame()) return;
  postWeak([frame = std::move(frame), sendsMask](RemoteFrameStreamServer& self) {
    self.processSubmittedFrame(frame, sendsMask);
  });
}

void RemoteFrameStreamServer::processSubmittedFrame(const LiveCaptureFrame& frame, bool sendsMask) {
  const std::uint64_t generation = streamGeneration_;
  // A frame with an image is judged by its image alone.
  const Image* picture = frame.image ? &*frame.image : frame.pixelBuffer ? &*frame.pixelBuffer : nullptr;
  if (!picture || picture->isEmpty()) return;
  const PixelSize size{picture->width, picture->height};

  recordCaptureStatistics(frame.timing, size);
  lastSourceFrame_ = frame;
  lastSourceFrameGeneration_ = generation;
  updateMask(frame, size, sendsMask);
  encodeSourceFrame(frame, generation);
}

void RemoteFrameStreamServer::recordCaptureStatistics(const LiveCaptureFrameTiming& timing, PixelSize size) {
  ++window_.capturedFrameCount;
  lastCaptureSize_ = size;
  window_.capturePrepMilliseconds += timing.totalMilliseconds;
  window_.cgImageMilliseconds += timing.cgImageMilliseconds;
  window_.cropMilliseconds += timing.cropMilliseconds;
  window_.materializeMilliseconds += timing.materializeMilliseconds;
  if (timing.usesDirectPixelBuffer) ++window_.directFrameCount;
}

void RemoteFrameStreamServer::updateMask(const LiveCaptureFrame& frame, PixelSize size, bool sendsMask) {
  if (!sendsMask) {
    if (!storedPacket(RemotePacketKind::videoMask) && videoMaskSize_ == PixelSize{}) return;
    storedPacket(RemotePacketKind::videoMask).reset();
    videoMaskSize_ = {};
    broadcastPacket(makeEmptyMaskPacket());
    return;
  }
  // The mask follows the window's shape, which changes with its size only.
  if (size == videoMaskSize_) return;
  storedPacket(RemotePacketKind::videoMask).reset();
  videoMaskSize_ = size;
  // The mask covers the picture the client decodes, which has the padding of an odd size.
  const std::int64_t maskWidth = h264PictureSide(size.width);
  const std::int64_t maskHeight = h264PictureSide(size.height);
  std::optional<Packet> mask;
  if (frame.image && frame.image->hasAlpha()) {
    mask = maskFromImage(*frame.image, maskWidth, maskHeight);
  } else if (frame.pixelBuffer) {
    mask = maskFromPixelBuffer(*frame.pixelBuffer, maskWidth, maskHeight);
  } else if (frame.image) {
    mask = maskFromImage(*frame.image, maskWidth, maskHeight);
  }
  if (mask) {
    publishStored(std::move(mask), &storedPacket(RemotePacketKind::videoMask));
  } else {
    broadcastPacket(makeEmptyMaskPacket());
  }
}

void RemoteFrameStreamServer::encodeSourceFrame(const LiveCaptureFrame& frame, std::uint64_t generation) {
  const Image& picture = frame.image ? *frame.image : *frame.pixelBuffer;
  const PixelSize size{picture.width, picture.height};
  // Runs on the encoder's thread: the packet is built there, once, and only then handed to this
  // queue. The server is not held there, so it never ends on that thread.
  auto completion = [weak = weak_from_this(), queue = queue_, generation, size](RemoteVideoEncoderOutput& output) {
    auto prepared = std::make_shared<EncodedOutput>();
    if (const RemoteVideoFormatMessage* format = output.format()) {
      prepared->formatPacket = makeMessagePacket(RemotePacketKind::videoFormat, *format);
      if (!prepared->formatPacket) return;
    } else if (const RemoteVideoEncoderOutput::Frame* frame = output.frame()) {
      std::optional<Packet> built = makeFramePacket(frame->message);
      if (!built) return;
      prepared->framePacket = std::make_shared<const Packet>(std::move(*built));
      prepared->isKeyFrame = frame->message.isKeyFrame;
      prepared->dataByteCount = static_cast<std::int64_t>(frame->message.data.size());
      prepared->timing = frame->timing;
    } else {
      return;
    }
    queue->post([weak, prepared, generation, size] {
      if (auto self = weak.lock()) self->handleEncoderOutput(*prepared, generation, size);
    });
  };
  if (frame.pixelBuffer) {
    videoEncoder_->encodePixelBuffer(*frame.pixelBuffer, std::move(completion), frame.change);
  } else {
    videoEncoder_->encodeImage(*frame.image, std::move(completion));
  }
}

void RemoteFrameStreamServer::handleEncoderOutput(EncodedOutput& output, std::uint64_t generation, PixelSize size) {
  if (generation != streamGeneration_) return;

  if (output.formatPacket) {
    // Written at once, not through the frame queues: the key frame that follows needs it first.
    publishStored(std::move(output.formatPacket), &storedPacket(RemotePacketKind::videoFormat));
    return;
  }
  if (!output.framePacket) return;
  const SharedPacket packet = output.framePacket;
  const bool isKeyFrame = output.isKeyFrame;

  {
    std::lock_guard lock(frameAdmissionLock_);
    frameAdmission_.encoderTook((output.timing.pixelBufferMilliseconds + output.timing.encodeMilliseconds) / 1000);
  }
  ++window_.encodedFrameCount;
  window_.encodedByteCount += output.dataByteCount;
  window_.pixelBufferMilliseconds += output.timing.pixelBufferMilliseconds;
  window_.encodeMilliseconds += output.timing.encodeMilliseconds;
  window_.encoderQueueMilliseconds += output.timing.queueWaitMilliseconds;
  lastEncodedSize_ = size;
  lastPacket_ = PendingFramePacket{packet, isKeyFrame};

  const std::vector<std::string> audience(readyConnectionIDs_.begin(), readyConnectionIDs_.end());
  for (const auto& id : audience) enqueueFramePacket(packet, isKeyFrame, id);
  evaluateStreamDiagnostics();
}

// Per-connection queues: one frame in flight and one pending.

void RemoteFrameStreamServer::enqueueFramePacket(const SharedPacket& packet, bool isKeyFrame, const std::string& id) {
  if (!connections_.contains(id)) {
    forgetVanishedConnection(id);
    return;
  }
  // After a drop only a key frame decodes on the client.
  if (connectionsNeedingKeyFrame_.contains(id) && !isKeyFrame) {
    ++window_.droppedFrameCount;
    requestBackpressureKeyFrame(now());
    return;
  }
  if (auto pending = pendingFramePackets_.find(id); pending != pendingFramePackets_.end()) {
    ++window_.droppedFrameCount;
    ++window_.congestionDroppedFrameCount;
    window_.congestedConnectionIDs.insert(id);
    if (auto started = frameSendStartTimes_.find(id); started != frameSendStartTimes_.end()) {
      window_.longestCongestedSendSeconds = std::max(window_.longestCongestedSendSeconds, now() - started->second);
    }
    connectionsNeedingKeyFrame_.insert(id);
    startKeyFrameRecovery();
    requestBackpressureKeyFrame(now());
    if (!isKeyFrame) return;
    connectionsNeedingKeyFrame_.erase(id);
    pending->second = PendingFramePacket{packet, true};
    sendNextFramePacket(id);
    return;
  }
  if (isKeyFrame) connectionsNeedingKeyFrame_.erase(id);
  pendingFramePackets_[id] = PendingFramePacket{packet, isKeyFrame};
  sendNextFramePacket(id);
}

void RemoteFrameStreamServer::requestBackpressureKeyFrame(double time) {
  if (lastBackpressureKeyFrameRequestTime_ &&
      time - *lastBackpressureKeyFrameRequestTime_ < kBackpressureKeyFrameIntervalSeconds) {
    return;
  }
  lastBackpressureKeyFrameRequestTime_ = time;
  ++window_.backpressureKeyFrameRequestCount;
  videoEncoder_->requestKeyFrame();
}

void RemoteFrameStreamServer::sendNextFramePacket(const std::string& id) {
  if (frameSendInFlightIDs_.contains(id)) return;
  auto pending = pendingFramePackets_.find(id);
  if (pending == pendingFramePackets_.end()) return;
  const PendingFramePacket packet = std::move(pending->second);
  pendingFramePackets_.erase(pending);

  auto connection = connections_.find(id);
  if (connection == connections_.end() || !connection->second) return;
  // Only a connection closing after a stop has lost its box; video never leaves in clear.
  auto box = sessionCrypto_.find(id);
  if (box == sessionCrypto_.end()) return;
  auto bytes = prepareOutboundPacket(*packet.data, box->second.get(), true);
  if (!bytes) {
    removeConnection(id, localized("Could not prepare outbound frame packet."));
    return;
  }

  frameSendInFlightIDs_.insert(id);
  frameSendStartTimes_[id] = now();
  ++window_.sentFrameCount;
  // The transport calls back on this queue. Taken at once, not behind the frames the encoder
  // handed over meanwhile: when this queue runs late, those would otherwise find this send still
  // under way and count as the phone's backlog.
  connection->second->send(std::move(*bytes), [weak = weak_from_this(), id](std::optional<TransportError> error) {
    if (auto self = weak.lock()) self->frameSendCompleted(id, error);
  });
}

void RemoteFrameStreamServer::frameSendCompleted(const std::string& id, const std::optional<TransportError>& error) {
  frameSendInFlightIDs_.erase(id);
  frameSendStartTimes_.erase(id);
  if (!error) {
    sendNextFramePacket(id);
    return;
  }
  // A closing connection is removed by its close, with the reason that close was given.
  if (closingConnectionIDs_.contains(id)) return;
  removeConnection(id, error->description);
}

void RemoteFrameStreamServer::forgetVanishedConnection(const std::string& id) {
  readyConnectionIDs_.erase(id);
  frameSendInFlightIDs_.erase(id);
  frameSendStartTimes_.erase(id);
  pendingFramePackets_.erase(id);
  connectionsNeedingKeyFrame_.erase(id);
  publishOnline();
}

// Key frames for connections that wait for one.

void RemoteFrameStreamServer::startVideoForNewClient(const std::string& id) {
  if (lastPacket_ && lastPacket_->isKeyFrame) {
    const SharedPacket keyFrame = lastPacket_->data;
    enqueueFramePacket(keyFrame, true, id);
  } else {
    // Without a cached key frame the new client takes nothing until the next key frame.
    connectionsNeedingKeyFrame_.insert(id);
    startKeyFrameRecovery();
  }
  requestEncoderKeyFrame();
}

void RemoteFrameStreamServer::keyFrameRequestedBy(const std::string& id) {
  connectionsNeedingKeyFrame_.insert(id);
  startKeyFrameRecovery();
  requestEncoderKeyFrame();
}

void RemoteFrameStreamServer::requestKeyFrame() {
  postWeak([](RemoteFrameStreamServer& self) { self.requestEncoderKeyFrame(); });
}

void RemoteFrameStreamServer::requestEncoderKeyFrame() { videoEncoder_->requestKeyFrame(); }

void RemoteFrameStreamServer::startKeyFrameRecovery() {
  // A recovery under way keeps its count of attempts.
  if (keyFrameRecovery_) return;
  keyFrameRecoveryAttempts_ = 0;
  scheduleKeyFrameRecovery();
}

void RemoteFrameStreamServer::scheduleKeyFrameRecovery() {
  keyFrameRecovery_ = queue_->postAfter(kKeyFrameRecoveryIntervalSeconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runKeyFrameRecovery();
  });
}

void RemoteFrameStreamServer::cancelKeyFrameRecovery() {
  if (keyFrameRecovery_) {
    keyFrameRecovery_->cancel();
    keyFrameRecovery_.reset();
  }
  keyFrameRecoveryAttempts_ = 0;
}

void RemoteFrameStreamServer::runKeyFrameRecovery() {
  keyFrameRecovery_.reset();
  if (connectionsNeedingKeyFrame_.empty() || keyFrameRecoveryAttempts_ >= kMaximumKeyFrameRecoveryAttempts ||
      !lastSourceFrame_ || lastSourceFrameGeneration_ != streamGeneration_) {
    return;
  }
  ++keyFrameRecoveryAttempts_;
  lastBackpressureKeyFrameRequestTime_ = now();
  ++window_.backpressureKeyFrameRequestCount;
  videoEncoder_->requestKeyFrame();
  // The capture may be idle (a still window), so the last picture is encoded again.
  const LiveCaptureFrame frame = *lastSourceFrame_;
  encodeSourceFrame(frame, streamGeneration_);
  scheduleKeyFrameRecovery();
}

// Resets and stop.

void RemoteFrameStreamServer::resetStream(bool cellular, RemoteAdaptiveStreamSettingsChange::Reason reason,
                                          std::function<void()> released) {
  // Admission runs at the profile's rate at once, also when the settings stay as they are.
  resetAdmission(initialStreamSettings(cellular).frameRate);
  postWeak([cellular, reason = std::move(reason), released = std::move(released)](RemoteFrameStreamServer& self) {
    self.resetStreamOnQueue(cellular, reason, released);
  });
}

void RemoteFrameStreamServer::resetStreamOnQueue(bool cellular,
                                                 const RemoteAdaptiveStreamSettingsChange::Reason& reason,
                                                 std::function<void()> released) {
  ++streamGeneration_;
  lastPacket_.reset();
  storedPacket(RemotePacketKind::videoFormat).reset();
  storedPacket(RemotePacketKind::videoMask).reset();
  videoMaskSize_ = {};
  pendingFramePackets_.clear();
  connectionsNeedingKeyFrame_.clear();
  cancelKeyFrameRecovery();
  lastSourceFrame_.reset();

  const RemoteAdaptiveStreamSettings settings = initialStreamSettings(cellular);
  resetAdmission(settings.frameRate);
  lastBackpressureKeyFrameRequestTime_.reset();
  cleanAdaptiveWindowCount_ = 0;
  applyStreamSettings(settings.bitRate, reason, settings.quality, settings.frameRate);
  clearDiagnosticsWindow();
  videoEncoder_->reset(std::move(released));

  // A send under way finishes first; the clients then start over and wait for the new format.
  const std::optional<Packet> streamReset = makeEmptyPacket(RemotePacketKind::streamReset);
  const Packet emptyMask = makeEmptyMaskPacket();
  const std::vector<std::string> audience(readyConnectionIDs_.begin(), readyConnectionIDs_.end());
  for (const auto& id : audience) {
    if (streamReset) sendPacket(*streamReset, id, true);
    sendPacket(emptyMask, id, true);
  }
}

void RemoteFrameStreamServer::dropVideoStateOnStop() {
  frameSendInFlightIDs_.clear();
  frameSendStartTimes_.clear();
  pendingFramePackets_.clear();
  connectionsNeedingKeyFrame_.clear();
  cancelKeyFrameRecovery();
  lastSourceFrame_.reset();
  lastPacket_.reset();
  storedPacket(RemotePacketKind::videoFormat).reset();
  storedPacket(RemotePacketKind::videoMask).reset();
  videoMaskSize_ = {};

  ++streamGeneration_;
  const RemoteAdaptiveStreamSettings standard = initialStreamSettings(false);
  resetAdmission(standard.frameRate);
  lastBackpressureKeyFrameRequestTime_.reset();
  cleanAdaptiveWindowCount_ = 0;
  applyStreamSettings(standard.bitRate, RemoteAdaptiveStreamSettingsChange::Reset{}, standard.quality,
                      standard.frameRate);
  clearDiagnosticsWindow();
  videoEncoder_->reset();
}

// Diagnostics and the adaptive step.

void RemoteFrameStreamServer::clearDiagnosticsWindow() {
  diagnosticsWindowStartTime_ = now();
  lastDiagnosticsTime_.reset();
  window_ = {};
  encoderDropsBeforeWindow_ = videoEncoder_->droppedFrameCount();
  lastCaptureSize_ = {};
  lastEncodedSize_ = {};
}

void RemoteFrameStreamServer::evaluateStreamDiagnostics() {
  const double time = now();
  if (lastDiagnosticsTime_ && time - *lastDiagnosticsTime_ < kDiagnosticsWindowSeconds) return;
  const double elapsed = std::max(0.001, time - diagnosticsWindowStartTime_);
  const auto captured = static_cast<double>(window_.capturedFrameCount);
  const auto encoded = static_cast<double>(window_.encodedFrameCount);
  const double encodedFPS = encoded / elapsed;
  const double sentFPS = static_cast<double>(window_.sentFrameCount) / elapsed;
  // Frames the encoder skipped while busy are the host's own load, not the clients' links: they
  // lower nothing, but keep the window from counting as clean, so nothing is raised on top of that
  // load. The first window after a start or reset closes with the stream's first frame, whose
  // encoding included opening the codec; a frame skipped meanwhile says nothing about the load.
  const std::uint64_t encoderDropsSoFar = videoEncoder_->droppedFrameCount();
  const auto encoderDrops = static_cast<std::int64_t>(encoderDropsSoFar - encoderDropsBeforeWindow_);
  const bool encoderBehind = lastDiagnosticsTime_ && encoderDrops > 0;

  RemoteAdaptiveStreamSettingsChange::Congestion congestion;
  congestion.droppedFrames = window_.congestionDroppedFrameCount;
  congestion.encodedFPS = encodedFPS;
  congestion.sentFPS = sentFPS;
  congestion.sendRatio = encodedFPS > 0 ? sentFPS / encodedFPS : 1;
  congestion.congestedConnections = static_cast<std::int64_t>(window_.congestedConnectionIDs.size());
  congestion.longestSendMilliseconds = window_.longestCongestedSendSeconds * 1000;
  congestion.readyConnections = static_cast<std::int64_t>(readyConnectionIDs_.size());
  adaptStreamSettings(congestion, encoderBehind);

  const double capturedAtLeastOne = std::max(1.0, captured);
  const double encodedAtLeastOne = std::max(1.0, encoded);
  RemoteStreamDiagnosticsMessage message;
  message.captureWidth = lastCaptureSize_.width;
  message.captureHeight = lastCaptureSize_.height;
  message.encodedWidth = lastEncodedSize_.width;
  message.encodedHeight = lastEncodedSize_.height;
  message.captureFPS = captured / elapsed;
  message.encodedFPS = encodedFPS;
  message.sentFPS = sentFPS;
  message.bitrateMbps = static_cast<double>(window_.encodedByteCount) * 8 / elapsed / 1'000'000;
  message.configuredBitrateMbps = static_cast<double>(adaptiveSettings_.bitRate) / 1'000'000;
  message.targetFPS = adaptiveSettings_.frameRate;
  message.videoQuality = adaptiveSettings_.quality;
  message.droppedFrames = window_.droppedFrameCount + encoderDrops;
  message.backpressureKeyFrames = window_.backpressureKeyFrameRequestCount;
  message.keyFrameInterval = videoKeyFrameInterval;
  message.codec = "H.264";
  message.capturePrepMS = window_.capturePrepMilliseconds / capturedAtLeastOne;
  message.cgImageMS = window_.cgImageMilliseconds / capturedAtLeastOne;
  message.cropMS = window_.cropMilliseconds / capturedAtLeastOne;
  message.materializeMS = window_.materializeMilliseconds / capturedAtLeastOne;
  message.pixelBufferMS = window_.pixelBufferMilliseconds / encodedAtLeastOne;
  message.encodeMS = window_.encodeMilliseconds / encodedAtLeastOne;
  message.encoderQueueMS = window_.encoderQueueMilliseconds / encodedAtLeastOne;
  message.directFramePercent = static_cast<double>(window_.directFrameCount) / capturedAtLeastOne * 100;

  std::optional<Packet> packet = makeMessagePacket(RemotePacketKind::streamDiagnostics, message);
  if (!packet) return;
  broadcastPacket(*packet);

  lastDiagnosticsTime_ = time;
  diagnosticsWindowStartTime_ = time;
  window_ = {};
  encoderDropsBeforeWindow_ = encoderDropsSoFar;
}

void RemoteFrameStreamServer::adaptStreamSettings(const RemoteAdaptiveStreamSettingsChange::Congestion& window,
                                                  bool encoderBehind) {
  const RemoteAdaptiveStreamSettings current = adaptiveSettings_;

  if (window.droppedFrames > 0 || window.sendRatio < kCongestedSendRatio) {
    cleanAdaptiveWindowCount_ = 0;
    const auto bitRate = std::max(kMinimumBitRate,
                                  static_cast<std::int64_t>(static_cast<double>(current.bitRate) * 0.72));
    const double quality = std::max(kMinimumQuality, current.quality - 0.06);
    const double frameRate = std::max(kMinimumFrameRate, std::floor(current.frameRate * 0.82));
    applyStreamSettings(bitRate, window, quality, frameRate);
    return;
  }

  if (encoderBehind) {
    cleanAdaptiveWindowCount_ = 0;
    return;
  }
  if (++cleanAdaptiveWindowCount_ < kCleanWindowsBeforeRaise) return;
  cleanAdaptiveWindowCount_ = 0;
  const auto bitRate = std::min(kMaximumBitRate,
                                static_cast<std::int64_t>(static_cast<double>(current.bitRate) * 1.14));
  const double quality = current.quality + 0.025 < kMaximumQuality ? current.quality + 0.025 : kMaximumQuality;
  const double frameRate = current.frameRate + 4 < kMaximumFrameRate ? current.frameRate + 4 : kMaximumFrameRate;
  applyStreamSettings(bitRate,
                      RemoteAdaptiveStreamSettingsChange::Recovery{window.encodedFPS, window.sentFPS,
                                                                   kCleanWindowsBeforeRaise},
                      quality, frameRate);
}

void RemoteFrameStreamServer::applyStreamSettings(std::int64_t bitRate, const Reason& reason, double quality,
                                                  double frameRate) {
  const RemoteAdaptiveStreamSettings next{
      std::min(std::max(bitRate, kMinimumBitRate), kMaximumBitRate),
      std::min(std::max(quality, kMinimumQuality), kMaximumQuality),
      std::min(std::max(frameRate, kMinimumFrameRate), kMaximumFrameRate),
  };
  if (next == adaptiveSettings_) return;
  const RemoteAdaptiveStreamSettings previous = adaptiveSettings_;
  adaptiveSettings_ = next;
  {
    std::lock_guard lock(frameAdmissionLock_);
    frameAdmission_.setFrameRate(next.frameRate);
  }
  videoEncoder_->updateSettings(next.bitRate, next.quality, next.frameRate);
  if (handlers_.adaptiveStreamSettingsChangedHandler) {
    const RemoteAdaptiveStreamSettingsChange change{previous, next, reason};
    callHandler("adaptiveStreamSettingsChanged", [&] { handlers_.adaptiveStreamSettingsChangedHandler(change); });
  }
}

}  // namespace quillmere
