// The local quote pool: one ten-level record per instrument, kept up to date from the pushed
// quote items, plus the serial number of the last push frame applied.
//
// One writer (the callback thread) applies pushes and answers local lookups; other threads read
// records as registered readers (GetQuotCopy, GetAllLocaQuot). The writer holds the write flag
// for one item at a time and waits for registered readers to finish first.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "thread_safety.h"
#include "ZipData.h"
#include "luvocli.h"

namespace luvo {

inline constexpr int kQuotePushCode = wire::kQuotePush;
inline constexpr int kDataPushCode = wire::kDataPush;
inline constexpr int kLocalLookupCode = 0x12300;
inline constexpr int kRecordSize = int(sizeof(tagInfoQuot));
inline constexpr int kMaxDepth = 10;
inline constexpr char kClearAllKey[] = "@DELALL";

// Texts a push frame's body is replaced by when nothing is delivered (UTF-8, NUL included).
inline constexpr char kTextDataError[] = "数据错误！";
inline constexpr char kTextNoQuote[] = "没收到行情！";

// Reads values from a frame's body at its read position. A value is taken only when the body
// holds all of its bytes; otherwise nothing moves and the target keeps its content.
class CFrameReader {
 public:
  explicit CFrameReader(CZipData& frame);
  // Targets may be unaligned fields of packed records: values are stored with memcpy.
  bool Byte(void* out);
  bool Int32(void* out);
  bool Int16(void* out);
  bool Double(void* out);
  // A NUL-terminated string: `keep` characters at most go to `out` (size keep + 1, zero-filled
  // first when `zero` is set); the position moves past the NUL. Without a NUL in the body the
  // rest of the body is consumed and false is returned.
  bool String(char* out, int keep, bool zero);
  // A NUL-terminated string without copying; false (rest consumed) when no NUL follows.
  bool View(std::string_view* out);
  bool Skip(int n);
  int Left() const { return m_nLen - m_frame.m_nReadPos; }

 private:
  CZipData& m_frame;
  const char* m_pBody;
  int m_nLen;
};

// Five-level record of the older item layout (259 bytes, packed).
#pragma pack(push, 1)
struct tagQuotInfo5 {
  char szLeading[14];  // not written by the decoder
  char szExtraText[9];
  char cExtraByte1;
  int32_t nTradingDay;
  int32_t nPreOpenInterest;
  double dPreSettlementPrice;
  double dOpenPrice;
  double dUpperLimitPrice;
  double dLowerLimitPrice;
  double dExtraPriceA;
  double dPreExtraPrice;  // also where first-mask bit 0x20 lands
  char cExtraByte2;
  int16_t nUpdateMillisec;
  int32_t nUpdateTime;
  int32_t nOpenInterest;
  double dVolume;
  double dTurnover;
  double dLastPrice;
  double dAveragePrice;
  double dHighPrice;
  double dLowPrice;
  struct Level {
    double dPriceLow;  // low-nibble side
    int32_t nVolumeLow;
    double dPriceHigh;  // high-nibble side
    int32_t nVolumeHigh;
  } Levels[5];
};
#pragma pack(pop)
static_assert(sizeof(tagQuotInfo5) == 259, "five-level record is 259 bytes");
static_assert(offsetof(tagQuotInfo5, nUpdateMillisec) == 81 && offsetof(tagQuotInfo5, Levels) == 139,
              "five-level record offsets");

class CZqQuotCliPool {
 public:
  CZqQuotCliPool() = default;
  ~CZqQuotCliPool();
  CZqQuotCliPool(const CZqQuotCliPool&) = delete;
  CZqQuotCliPool& operator=(const CZqQuotCliPool&) = delete;

  // Dispatches a frame received from the server by its function code: quote pushes become whole
  // records (result: their count), data pushes are expanded (result: body length), others 0.
  int GetRecvbuf(CZipData& frame);
  void GetRecvbuf(const void* data, int length);
  int GetRecvFivQuotbuf(CZipData& frame);
  // Decodes the fields of one item at the frame's read position into `record`. Depth nibbles
  // above 10 are never stored; callers end the list at such an item (DepthValid).
  static void GetBufQuot10(CZipData& frame, char mask1, char mask2, char depth, tagInfoQuot* record);
  // The same for the older five-level layout; levels 5 and above are read past, not stored.
  static void GetBufOldQuot5(CZipData& frame, char mask1, char mask2, char depth, tagQuotInfo5* record);
  static bool DepthValid(char depth) { return (uint8_t(depth) >> 4) <= kMaxDepth && (depth & 0x0f) <= kMaxDepth; }
  // Answers the comma-separated pool keys in the body with copies of their records.
  int SearchLocaQuot(CZipData& frame);
  void GetAllLocaQuot(CZipData& frame);
  // Pointer into the pool; valid until the next clear-all item. Writer thread only.
  tagInfoQuot* GetQuot(const char* key);
  // Copies the pooled record of `key` as a registered reader; false when absent. Any thread.
  bool GetQuotCopy(const char* key, tagInfoQuot* out);
  uint64_t LastSNo() const { return m_nLastSNo.load(std::memory_order_acquire); }
  size_t Size();

 private:
  // A registered reader for its scope: the writer waits until no reader is registered before it
  // changes the maps, and a reader registers only while no writer holds the write word.
  class VEXA_SCOPED_CAPABILITY ReadGuard {
   public:
    explicit ReadGuard(CZqQuotCliPool& pool) VEXA_TSA(acquire_shared_capability(pool.m_maps));
    ~ReadGuard() VEXA_RELEASE();
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    CZqQuotCliPool& m_pool;
  };
  // Adds the record of `key` to both maps, or finds it; null only when memory ran out.
  tagInfoQuot* FindOrAdd(std::string_view key) VEXA_REQUIRES(m_nWriteFlag);
  void FreeAll();

  // Hash of a pool key, usable with string views (lookups without building a string).
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
  };

  // The maps belong to the writer thread (the one applying pushes), which reads them freely and
  // changes them holding the write word with no reader registered; other threads read them as
  // registered readers (ReadGuard).
  vexa::Role m_maps;
  std::map<std::string, std::unique_ptr<tagInfoQuot>, std::less<>> m_records
      VEXA_GUARDED_BY(m_maps);  // owns the records, in key order
  // The same records by hash: a push item finds its record without walking the ordered map.
  std::unordered_map<std::string, tagInfoQuot*, KeyHash, std::equal_to<>> m_index VEXA_GUARDED_BY(m_maps);
  vexa::SpinWord m_nWriteFlag;
  std::atomic<int32_t> m_nReaders{0};
  std::atomic<uint64_t> m_nLastSNo{0};
  std::vector<char> m_out;  // records of the frame being applied (writer only)
};

// Forms the pool key "%c%.31s" of a market code and instrument id.
std::string PoolKey(char market, std::string_view id);

}  // namespace luvo
