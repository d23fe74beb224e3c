// vexa._recording: quote recordings read in C++ into numpy arrays.
//
// A recording holds frames as a quote server sent them. Quote pushes carry only the fields that
// changed, so they are applied in order to a quote pool of the client library, which answers
// each item with the instrument's whole ten-level record; every such record becomes one row of
// a structured array (layout Row below, described to numpy by RowDtype).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "QuoteRecording.h"
#include "QuoteWire.h"
#include "ZipData.h"
#include "ZqQuotCliPool.h"
#include "luvocli.h"

namespace py = pybind11;
namespace wire = luvo::wire;

namespace {

constexpr int kLevels = 10;
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();  // numpy's NaT

// One quote record as the Python side sees it: naturally aligned, typed columns.
struct Row {
  int64_t time;           // arrival, microseconds since 1970-01-01 UTC
  int64_t exchange_time;  // trading day and update time, milliseconds since 1970 (NaT without a day)
  double pre_extra_price, open, last, high, low, volume, turnover, upper_limit, lower_limit, average;
  double pre_settlement, extra_price_a, extra_price_b;
  double bid_price[kLevels], ask_price[kLevels];
  int32_t bid_volume[kLevels], ask_volume[kLevels];
  int32_t pre_open_interest, open_interest, trading_day, update_time;
  int32_t frame;  // index of the frame record the row came from
  int16_t update_millisec;
  char market;
  uint8_t extra_byte1, extra_byte2;
  char instrument[32];
  char extra_text[32];
};

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The trading day YYYYMMDD with the update time HHMMSS and its milliseconds, in milliseconds
// since 1970; NaT for a day or time that is not a date.
int64_t ExchangeTime(int32_t day, int32_t hhmmss, int16_t ms) {
  const int y = day / 10000, m = day / 100 % 100, d = day % 100;
  const int hh = hhmmss / 10000, mm = hhmmss / 100 % 100, ss = hhmmss % 100;
  if (day <= 0 || m < 1 || m > 12 || d < 1 || d > 31 || hhmmss < 0 || hh > 23 || mm > 59 || ss > 60) return kNoTime;
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return ((days * 24 + hh) * 60 + mm) * 60000 + ss * 1000 + ms;
}

// Copies a NUL-terminated field of at most n characters (the rest zero).
void CopyText(char* dst, const char* src, size_t n) {
  const size_t len = ::strnlen(src, n);
  std::memcpy(dst, src, len);
  std::memset(dst + len, 0, n - len);
}

void ToRow(const tagInfoQuot& q, int64_t time, int32_t frame, Row* r) {
  r->time = time;
  r->pre_extra_price = q.dPreExtraPrice;
  r->open = q.dOpenPrice;
  r->last = q.dLastPrice;
  r->high = q.dHighPrice;
  r->low = q.dLowPrice;
  r->volume = q.dVolume;
  r->turnover = q.dTurnover;
  r->upper_limit = q.dUpperLimitPrice;
  r->lower_limit = q.dLowerLimitPrice;
  r->average = q.dAveragePrice;
  r->pre_settlement = q.dPreSettlementPrice;
  r->extra_price_a = q.dExtraPriceA;
  r->extra_price_b = q.dExtraPriceB;
  for (int i = 0; i < kLevels; ++i) {
    r->bid_price[i] = q.Bid[i].dPrice;
    r->bid_volume[i] = q.Bid[i].nVolume;
    r->ask_price[i] = q.Ask[i].dPrice;
    r->ask_volume[i] = q.Ask[i].nVolume;
  }
  r->pre_open_interest = q.nPreOpenInterest;
  r->open_interest = q.nOpenInterest;
  r->trading_day = q.nTradingDay;
  r->update_time = q.nUpdateTime;
  r->update_millisec = q.nUpdateMillisec;
  r->exchange_time = ExchangeTime(q.nTradingDay, q.nUpdateTime, q.nUpdateMillisec);
  r->frame = frame;
  r->market = q.cMarket;
  r->extra_byte1 = static_cast<uint8_t>(q.cExtraByte1);
  r->extra_byte2 = static_cast<uint8_t>(q.cExtraByte2);
  CopyText(r->instrument, q.szInstrumentId, sizeof r->instrument);
  CopyText(r->extra_text, q.szExtraText, sizeof r->extra_text);
}

// The numpy dtype of Row: every member by name, format and offset.
py::dtype RowDtype() {
  py::list names, formats, offsets;
  auto add = [&](const char* name, const std::string& format, size_t offset) {
    names.append(name);
    formats.append(format);
    offsets.append(offset);
  };
  add("time", "M8[us]", offsetof(Row, time));
  add("exchange_time", "M8[ms]", offsetof(Row, exchange_time));
  add("market", "S1", offsetof(Row, market));
  add("instrument", "S32", offsetof(Row, instrument));
  const std::pair<const char*, size_t> doubles[] = {{"pre_extra_price", offsetof(Row, pre_extra_price)},
                                                    {"open", offsetof(Row, open)},
                                                    {"last", offsetof(Row, last)},
                                                    {"high", offsetof(Row, high)},
                                                    {"low", offsetof(Row, low)},
                                                    {"volume", offsetof(Row, volume)},
                                                    {"turnover", offsetof(Row, turnover)},
                                                    {"upper_limit", offsetof(Row, upper_limit)},
                                                    {"lower_limit", offsetof(Row, lower_limit)},
                                                    {"average", offsetof(Row, average)},
                                                    {"pre_settlement", offsetof(Row, pre_settlement)},
                                                    {"extra_price_a", offsetof(Row, extra_price_a)},
                                                    {"extra_price_b", offsetof(Row, extra_price_b)}};
  for (const auto& [name, offset] : doubles) add(name, "<f8", offset);
  add("pre_open_interest", "<i4", offsetof(Row, pre_open_interest));
  add("open_interest", "<i4", offsetof(Row, open_interest));
  add("trading_day", "<i4", offsetof(Row, trading_day));
  add("update_time", "<i4", offsetof(Row, update_time));
  add("update_millisec", "<i2", offsetof(Row, update_millisec));
  add("bid_price", "(10,)<f8", offsetof(Row, bid_price));
  add("bid_volume", "(10,)<i4", offsetof(Row, bid_volume));
  add("ask_price", "(10,)<f8", offsetof(Row, ask_price));
  add("ask_volume", "(10,)<i4", offsetof(Row, ask_volume));
  add("extra_byte1", "u1", offsetof(Row, extra_byte1));
  add("extra_byte2", "u1", offsetof(Row, extra_byte2));
  add("extra_text", "S32", offsetof(Row, extra_text));
  add("frame", "<i4", offsetof(Row, frame));
  py::dict layout;
  layout["names"] = names;
  layout["formats"] = formats;
  layout["offsets"] = offsets;
  layout["itemsize"] = sizeof(Row);
  return py::dtype::from_args(layout);
}

// Rows in one buffer that grows by realloc: glibc moves a large block by remapping its pages,
// so rows are neither copied nor faulted in twice, and numpy takes the buffer over at the end.
class RowBuffer {
 public:
  RowBuffer() = default;
  ~RowBuffer() { std::free(rows_); }
  RowBuffer(RowBuffer&& o) noexcept : rows_(std::exchange(o.rows_, nullptr)), size_(o.size_), capacity_(o.capacity_) {}
  RowBuffer& operator=(RowBuffer&& o) noexcept {
    std::swap(rows_, o.rows_);
    size_ = o.size_;
    capacity_ = o.capacity_;
    return *this;
  }
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;

  Row* Add() {
    if (size_ == capacity_) {
      const size_t capacity = std::max<size_t>(capacity_ * 2, 1024);
      void* grown = std::realloc(rows_, capacity * sizeof(Row));
      if (!grown) throw std::bad_alloc();
      rows_ = static_cast<Row*>(grown);
      capacity_ = capacity;
    }
    return &rows_[size_++];
  }
  size_t size() const { return size_; }
  // Gives the buffer up (never null); the caller frees it with std::free.
  Row* Release() {
    Row* rows = rows_ ? rows_ : static_cast<Row*>(std::malloc(sizeof(Row)));
    if (!rows) throw std::bad_alloc();
    rows_ = nullptr;
    return rows;
  }

 private:
  Row* rows_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The rows as an array that numpy owns (it frees the buffer with the array).
py::array ToArray(RowBuffer* rows) {
  const auto n = static_cast<py::ssize_t>(rows->size());
  Row* owned = rows->Release();
  py::capsule free(owned, [](void* p) { std::free(p); });
  return py::array(RowDtype(), {n}, {static_cast<py::ssize_t>(sizeof(Row))}, owned, free);
}

// Applies frames to a quote pool and collects the records they deliver.
class Decoder {
 public:
  // Appends the rows of one frame (header and body as received); the number appended.
  size_t Apply(const std::string& bytes, int64_t time, int32_t frame, RowBuffer* out) {
    if (bytes.size() <= static_cast<size_t>(wire::kFrameHeadSize)) return 0;
    wire::FrameHead head = wire::ReadHead(bytes.data());
    if (head.code != wire::kQuotePush) return 0;
    frame_.clear();
    frame_.push_back(bytes.data() + wire::kFrameHeadSize, static_cast<int>(bytes.size()) - wire::kFrameHeadSize);
    head.total = static_cast<int32_t>(bytes.size());
    wire::WriteHead(head, frame_.m_pBuffer);
    const int count = pool_.GetRecvbuf(frame_);
    if (count <= 0 || frame_.BodyLength() < count * luvo::kRecordSize) return 0;
    const char* body = frame_.Body();
    for (int i = 0; i < count; ++i) {
      tagInfoQuot q;
      std::memcpy(&q, body + static_cast<ptrdiff_t>(i) * luvo::kRecordSize, sizeof q);
      ToRow(q, time, frame, out->Add());
    }
    return static_cast<size_t>(count);
  }

 private:
  luvo::CZipData frame_;
  luvo::CZqQuotCliPool pool_;
};

class RecordingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A recording read record by record (Python's Recording wraps it).
class Reader {
 public:
  explicit Reader(const std::string& path) {
    if (!reader_.Open(path)) throw RecordingError(path + ": " + reader_.error());
  }
  int version() const { return reader_.header().version; }
  int64_t start_us() const { return reader_.header().start_us; }
  py::bytes server() const { return reader_.header().server; }
  py::bytes subscriptions() const { return reader_.header().subscriptions; }
  bool truncated() const { return truncated_; }

  // The next record as (kind, arrival in microseconds since 1970, payload), or None at the end.
  py::object Next() {
    wire::RecordingReader::Next next;
    {
      py::gil_scoped_release unlocked;
      next = reader_.Read(&record_);
    }
    if (next == wire::RecordingReader::Next::kTruncated) truncated_ = true;
    if (next == wire::RecordingReader::Next::kError) throw RecordingError(reader_.error());
    if (next != wire::RecordingReader::Next::kRecord) return py::none();
    const int64_t time = reader_.header().start_us + static_cast<int64_t>(record_.offset_us);
    if (record_.kind == wire::RecordKind::kFrame) ++frames_;
    return py::make_tuple(static_cast<int>(record_.kind), time, py::bytes(record_.data));
  }

  // The quote records of a frame payload, applied to this reader's pool.
  py::array Quotes(const std::string& frame, int64_t time) {
    RowBuffer rows;
    decoder_.Apply(frame, time, frames_ - 1, &rows);
    return ToArray(&rows);
  }

 private:
  wire::RecordingReader reader_;
  wire::Record record_;
  Decoder decoder_;
  int32_t frames_ = 0;
  bool truncated_ = false;
};

struct Loaded {
  RowBuffer rows;
  int32_t frames = 0;
  bool truncated = false;
  std::string error;
};

// Reads a whole recording; rows of every quote push in file order. Runs without the GIL.
Loaded LoadAll(wire::RecordingReader* reader) {
  Loaded out;
  Decoder decoder;
  wire::Record record;
  for (;;) {
    const auto next = reader->Read(&record);
    if (next == wire::RecordingReader::Next::kTruncated) out.truncated = true;
    if (next == wire::RecordingReader::Next::kError) out.error = reader->error();
    if (next != wire::RecordingReader::Next::kRecord) break;
    if (record.kind != wire::RecordKind::kFrame) continue;
    const int64_t time = reader->header().start_us + static_cast<int64_t>(record.offset_us);
    decoder.Apply(record.data, time, out.frames++, &out.rows);
  }
  return out;
}

// load(path) -> (rows, frames, truncated): the whole recording as one structured array.
py::tuple Load(const std::string& path) {
  wire::RecordingReader reader;
  if (!reader.Open(path)) throw RecordingError(path + ": " + reader.error());
  Loaded loaded;
  {
    py::gil_scoped_release unlocked;
    loaded = LoadAll(&reader);
  }
  if (!loaded.error.empty()) throw RecordingError(path + ": " + loaded.error);
  return py::make_tuple(ToArray(&loaded.rows), loaded.frames, loaded.truncated);
}

}  // namespace

PYBIND11_MODULE(_recording, m) {
  m.doc() = "Quote recordings read in C++ (the Python interface is vexa.recording).";
  py::register_exception<RecordingError>(m, "RecordingError", PyExc_ValueError);
  m.def("row_dtype", &RowDtype, "The numpy dtype of one quote record row.");
  m.def("load", &Load, py::arg("path"), "(rows, frames, truncated) of a whole recording.");
  py::class_<Reader>(m, "Reader")
      .def(py::init<const std::string&>(), py::arg("path"))
      .def_property_readonly("version", &Reader::version)
      .def_property_readonly("start_us", &Reader::start_us)
      .def_property_readonly("server", &Reader::server)
      .def_property_readonly("subscriptions", &Reader::subscriptions)
      .def_property_readonly("truncated", &Reader::truncated)
      .def("next", &Reader::Next, "(kind, time_us, payload) of the next record, None at the end.")
      .def("quotes", &Reader::Quotes, py::arg("frame"), py::arg("time_us"),
           "The rows of a frame's quote records, applied to this reader's quote pool.");
  m.attr("RECORD_SIZE") = sizeof(tagInfoQuot);
}
