/*
 * Derives each on flag as available and not muted, so a mute set earlier still holds when the
 * stream becomes available. The setters update the tile before they emit, and they emit even when
 * the value is unchanged.
 */
#include "QumoUserConfig.h"

QumoUserConfig::~QumoUserConfig() {
  // The QPointer turns null when a parent widget has already deleted the tile, so it is not
  // deleted twice.
  if (renderView_ && !renderView_->parent()) delete renderView_;
}

void QumoUserConfig::setIsAudioAvailable(bool value) {
  isAudioAvailable_ = value;
  isAudioOn_ = isAudioAvailable_ && !isAudioMuted_;
  if (renderView_) renderView_->setAudioOn(isAudioOn_);
  emit isAudioAvailableChanged(value);
}

void QumoUserConfig::setIsAudioMuted(bool value) {
  isAudioMuted_ = value;
  if (renderView_) renderView_->setAudioMuted(value);
  isAudioOn_ = isAudioAvailable_ && !isAudioMuted_;
  if (renderView_) renderView_->setAudioOn(isAudioOn_);
  emit isAudioMutedChanged(value);
}

void QumoUserConfig::setIsVideoAvailable(bool value) {
  isVideoAvailable_ = value;
  isVideoOn_ = isVideoAvailable_ && !isVideoMuted_;
  if (renderView_) renderView_->setVideoOn(isVideoOn_);
  emit isVideoAvailableChanged(value);
}

void QumoUserConfig::setIsVideoMuted(bool value) {
  isVideoMuted_ = value;
  if (renderView_) renderView_->setVideoMuted(value);
  isVideoOn_ = isVideoAvailable_ && !isVideoMuted_;
  if (renderView_) renderView_->setVideoOn(isVideoOn_);
  emit isVideoMutedChanged(value);
}
