// The quote protocol's frame, written once: the 19-byte header (its offsets, sizes and codes),
// the limits, the function codes, the body's integer, double and string encodings, the login
// body, and whole-frame encoding and decoding. Internal to the quote client: libluvocli, the
// quote simulator and the `vexa quote` tools link it; nothing here is exported.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace luvo::wire {

// ---------------------------------------------------------------------------------------------
// Frame header

inline constexpr int kFrameHeadSize = 19;
// Largest frame (header plus body, plain or expanded) taken from the wire; a length field above
// it marks a corrupt header, and nothing is allocated from it.
inline constexpr int kMaxFrameLength = 64 * 1024 * 1024;
// Frames whose total length is at most this go out plain; longer ones are compressed.
inline constexpr int kPlainSendLimit = 5119;

// Offset and size of each header field. The three integers are big-endian when the byte-order
// byte is kOrderBig, in the sender's (little-endian) order when it is kOrderHost.
struct HeadField {
  int offset;
  int size;
};
inline constexpr HeadField kHeadCompression{0, 1};
inline constexpr HeadField kHeadByteOrder{1, 1};
inline constexpr HeadField kHeadLzmaProps{2, 5};
inline constexpr HeadField kHeadFuncCode{7, 4};
inline constexpr HeadField kHeadTotalLength{11, 4};
inline constexpr HeadField kHeadExpandLength{15, 4};
inline constexpr int kLzmaPropsSize = kHeadLzmaProps.size;
static_assert(kHeadExpandLength.offset + kHeadExpandLength.size == kFrameHeadSize, "header fields fill 19 bytes");

enum : uint8_t { kCompressNone = 0, kCompressZlib = 1, kCompressLzma = 2 };
enum : uint8_t { kOrderHost = 0, kOrderBig = 1 };

// ---------------------------------------------------------------------------------------------
// Function codes

inline constexpr int kLoginRequest = 221;
inline constexpr int kLoginAccepted = 170;
inline constexpr int kQuoteQuery = 203;
inline constexpr int kAddSubscription = 204;
inline constexpr int kReplaceSubscription = 205;
inline constexpr int kDeleteSubscription = 206;  // also the heartbeat, body kHeartbeatBody
inline constexpr int kKLineQuery = 207;
inline constexpr int kListLogin = 222;  // login carrying the subscription list; command
inline constexpr int kQuotePush = 0x12345;
inline constexpr int kDataPush = 0x54321;
// The heartbeat's body, its NUL included (8 bytes).
inline constexpr char kHeartbeatBody[] = "#@FFFFF";

struct FunctionCode {
  int code;
  const char* name;
};
// Every function code with its name, in code order of the protocol's description.
inline constexpr FunctionCode kFunctionCodes[] = {
    {kLoginRequest, "login"},
    {kLoginAccepted, "login accepted"},
    {kQuoteQuery, "quote query"},
    {kAddSubscription, "add subscription"},
    {kReplaceSubscription, "replace subscription"},
    {kDeleteSubscription, "delete subscription"},
    {kKLineQuery, "K-line query"},
    {kListLogin, "list login / command"},
    {kQuotePush, "quote push"},
    {kDataPush, "data push"},
};
// The name of a function code, or null for a code the protocol does not have.
const char* FunctionName(int code);

// ---------------------------------------------------------------------------------------------
// Integers and doubles in a body: integers big-endian, doubles in the sender's (little-endian)
// byte order, strings NUL-terminated.

inline uint16_t LoadBE16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}
inline uint32_t LoadBE32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint32_t Load32(const void* p, bool big) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return big ? __builtin_bswap32(v) : v;
}
inline void Store32(void* p, uint32_t v, bool big) {
  if (big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

void PutBE16(std::string* b, uint16_t v);
void PutBE32(std::string* b, uint32_t v);
void PutBE64(std::string* b, uint64_t v);
void PutDouble(std::string* b, double d);
void PutString(std::string* b, std::string_view s);  // the text and its NUL

// Reads a body front to back; every read checks that its bytes are there and leaves the
// position unchanged when they are not.
class BodyReader {
 public:
  BodyReader(const char* data, size_t size) : data_(data), size_(size) {}
  explicit BodyReader(std::string_view b) : BodyReader(b.data(), b.size()) {}
  bool Byte(uint8_t* v);
  bool Char(char* v) { return Byte(reinterpret_cast<uint8_t*>(v)); }
  bool BE16(int16_t* v);
  bool BE32(int32_t* v);
  bool BE32(uint32_t* v);
  bool BE64(uint64_t* v);
  bool Double(double* v);
  // A NUL-terminated text (without its NUL); false when no NUL follows.
  bool String(std::string* v);
  size_t Left() const { return size_ - pos_; }
  size_t Pos() const { return pos_; }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Header

struct FrameHead {
  uint8_t compression = kCompressNone;
  uint8_t byte_order = kOrderBig;
  uint8_t lzma_props[kLzmaPropsSize] = {};
  int32_t code = 0;
  int32_t total = kFrameHeadSize;  // header plus body as sent
  int32_t expand = 0;              // header plus body before compression
  bool big() const { return byte_order == kOrderBig; }
};
// Reads the 19 header bytes at p, integers in the frame's own byte order.
FrameHead ReadHead(const char* p);
// Writes the header's 19 bytes, integers in the order its byte-order byte names.
void WriteHead(const FrameHead& h, char out[kFrameHeadSize]);
std::string HeadBytes(const FrameHead& h);
// Bytes a frame of this header occupies on the wire: its total length, or the header alone
// for an empty frame (total length below 20).
inline int64_t WireLength(const FrameHead& h) { return h.total <= kFrameHeadSize ? kFrameHeadSize : h.total; }
// What the quote client accepts from a server: packing 0-2, big-endian, total length at most
// kMaxFrameLength and, for a compressed body, an expanded length from 0 to kMaxFrameLength.
bool ClientAccepts(const FrameHead& h);

// ---------------------------------------------------------------------------------------------
// Whole frames

// How a sender packs a body. kAuto: plain up to kPlainSendLimit, zlib above.
enum class Packing { kPlain, kZlib, kLzma, kAuto };

struct Frame {
  int code = 0;
  std::string body;         // expanded body
  uint8_t compression = 0;  // as received
  bool big_endian = true;   // as received
};

// Builds a frame as it goes on the wire. A body that does not compress goes plain.
std::string EncodeFrame(int code, std::string_view body, Packing packing, bool big_endian = true);

enum class Decode { kOk, kNeedMore, kInvalid };
// Decodes the first frame of data[0..n): kOk with *consumed bytes used, kNeedMore when the frame
// is incomplete, kInvalid for lengths beyond kMaxFrameLength or a body that does not expand.
Decode DecodeFrame(const char* data, size_t n, Frame* out, size_t* consumed);

// ---------------------------------------------------------------------------------------------
// K-line request (207): a 44-byte block of the market code, the instrument id (NUL-padded, at
// most 32 bytes), the request value big-endian at offset 34, and two request bytes at 43 and 42.
// Each bar of the reply is kKLineBarSize bytes: millisecond, time, open interest, seven doubles.

inline constexpr int kKLineRequestSize = 44;
inline constexpr int kKLineBarSize = 2 + 4 + 4 + 7 * 8;
struct KLineRequest {
  char market = 0;
  std::string id;
  int32_t value = 0;
  char byte1 = 0, byte2 = 0;
};
void EncodeKLineRequest(const KLineRequest& r, char out[kKLineRequestSize]);
// False for a block shorter than kKLineRequestSize.
bool DecodeKLineRequest(std::string_view block, KLineRequest* out);

// ---------------------------------------------------------------------------------------------
// Login body: six texts, the proxy kind, the proxy host, the proxy port (4 bytes in the
// client's own little-endian order), then for a plain login (221) the 8-byte big-endian serial
// number to resume after, or for a login carrying a request the request's body.

struct LoginFields {
  std::string client_id, correlation_id, user, password, program, mac;
  uint8_t proxy_kind = 0;
  std::string proxy_host;
  uint32_t proxy_port = 0;
};
// Appends the fields up to the proxy port (the caller adds the serial or the request).
void AppendLogin(std::string* body, const LoginFields& f);
// Reads the fields up to the proxy port; *pos is left at what follows. False for a body that
// ends early.
bool ReadLogin(std::string_view body, LoginFields* f, size_t* pos);

}  // namespace luvo::wire
