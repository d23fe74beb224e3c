// The simulator's scenario control: the misbehaviours it shows on request (Fault) and the
// packings it sends with.
#include <chrono>

#include "ServerConn.h"

namespace quotesim {
namespace {

// A plain big-endian header with the given lengths, true or not.
std::string Head(int code, int32_t total, int32_t expand) {
  // The lengths are written exactly as given, with no check against the bytes that follow, so a
  // fault can claim sizes that the frame does not have.
  luvo::wire::FrameHead h;
  h.code = code;
  h.total = total;
  h.expand = expand;
  return luvo::wire::HeadBytes(h);
}

}  // namespace

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kDrop: return "drop";
    case Fault::kStallMidBody: return "stall";
    case Fault::kEmptyFrame: return "empty";
    case Fault::kBadByteOrder: return "bad-order";
    case Fault::kBadCompression: return "bad-compression";
    case Fault::kHugeLength: return "huge-length";
    case Fault::kNegativeLength: return "negative-length";
  }
  return "?";
}

// The match is made on the names FaultName returns, so a new Fault must be added both to that
// switch and to this list before it can be parsed.
bool ParseFault(const std::string& name, Fault* out) {
  for (Fault f : {Fault::kNone, Fault::kDrop, Fault::kStallMidBody, Fault::kEmptyFrame, Fault::kBadByteOrder,
                  Fault::kBadCompression, Fault::kHugeLength, Fault::kNegativeLength})
    if (name == FaultName(f)) {
      *out = f;
      return true;
    }
  return false;
}

bool ParsePacking(const std::string& name, Packing* out) {
  if (name == "plain")
    *out = Packing::kPlain;
  else if (name == "zlib")
    *out = Packing::kZlib;
  else if (name == "lzma")
    *out = Packing::kLzma;
  else if (name == "auto")
    *out = Packing::kAuto;
  else
    return false;
  return true;
}

// The frame is always encoded plain, whatever packing the caller chose, so every fault works on
// uncompressed bytes. A false return makes the caller treat the connection as failed, and kDrop
// sends nothing and returns false.
bool Server::SendFaulty(Conn& c, Fault f, int code, const std::string& body) {
  std::string wire = EncodeFrame(code, body, Packing::kPlain);
  switch (f) {
    case Fault::kDrop: return false;
    case Fault::kStallMidBody: {
      // The header and half of the body go out first. For a 10-byte body, cut is the header size
      // plus 5. The rest follows after stall_ms, waited in 10 ms steps that stop early if the
      // server stops or the connection closes.
      size_t cut = kHeadSize + body.size() / 2;
      if (!SendAll(c.fd, wire.data(), cut)) return false;
      for (int waited = 0; waited < opt_.stall_ms && running_ && c.open; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return SendAll(c.fd, wire.data() + cut, wire.size() - cut);
    }
    case Fault::kEmptyFrame: {
      // An empty frame, whose total is just its header, is sent before the real frame, so the
      // client has to skip a frame that has no body.
      std::string empty = Head(code, kHeadSize, kHeadSize);
      return SendAll(c.fd, empty.data(), empty.size()) && SendAll(c.fd, wire.data(), wire.size());
    }
    case Fault::kBadByteOrder:
      wire = EncodeFrame(code, body, Packing::kPlain, false);
      return SendAll(c.fd, wire.data(), wire.size());
    case Fault::kBadCompression:
      // The compression byte is set to 3 while the body stays plain.
      wire[luvo::wire::kHeadCompression.offset] = 3;
      return SendAll(c.fd, wire.data(), wire.size());
    case Fault::kHugeLength: {
      // The header claims 0x7fffffff bytes, but only the body follows, so the client either waits
      // for bytes that never come or rejects the length.
      std::string h = Head(code, 0x7fffffff, 0x7fffffff) + body;
      return SendAll(c.fd, h.data(), h.size());
    }
    case Fault::kNegativeLength: {
      // A header with -1 lengths comes first, and the intact frame follows it.
      std::string h = Head(code, -1, -1);
      return SendAll(c.fd, h.data(), h.size()) && SendAll(c.fd, wire.data(), wire.size());
    }
    case Fault::kNone: break;
  }
  return SendAll(c.fd, wire.data(), wire.size());
}

}  // namespace quotesim
