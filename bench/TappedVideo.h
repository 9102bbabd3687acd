// A big-video media datagram as the loopback relay's media tap shows it, read
// for the benches' traces of where a frame's time goes.
#pragma once

#include <string>

#include "qumo/src/DownStream/QumoDownStream.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "qumo/src/UDT/UdtPkgParser.h"

namespace zomirel::bench {

struct TappedVideo {
  MediaDatagram media;
  RtpPackHead rtp;
  // A resend of the sender's or a copy from the relay's store.
  bool resent = false;
};

// False for anything but a well-formed media datagram of stream type 2.
inline bool ReadTappedVideo(const std::string& datagram, TappedVideo* out) {
  MediaDatagram& m = out->media;
  if (UdtPkgParser::ReadMediaDatagram(reinterpret_cast<const uint8_t*>(datagram.data()),
                                      datagram.size(), &m) != UdtPkgParser::kMediaOk ||
      m.control.stream_type != 2 || m.payload_length < 3 ||
      UdtPkgParser::ReadRtpPackHead(m.payload, m.payload_length, &out->rtp) != UdtPkgParser::kOk) {
    return false;
  }
  out->resent = m.packet_type == UdtPackHelper::kTypeCopy ||
                QumoDownStream::IsRetransmittedType(m.packet_type);
  return true;
}

}  // namespace zomirel::bench
