// vexa._quotes: quote records handed over from the quote client's callback thread to Python.
//
// The library calls Receive on its own thread with each delivery (count records of 447 bytes).
// Receive copies the delivery into a bounded buffer under a mutex and never touches Python: the
// library's thread neither takes the GIL nor waits for Python, and a full buffer loses its oldest
// delivery (counted). Python takes what is buffered in one call (Take), waiting with the GIL
// released, and the records become vexa.quotes.Quote objects here, in one pass.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "luvocli.h"

namespace py = pybind11;

namespace {

constexpr size_t kRecord = sizeof(tagInfoQuot);
constexpr int kLevels = 10;

py::object Steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// A NUL-terminated field of at most n bytes as str (UTF-8, bad bytes replaced).
py::object Text(const char* s, size_t n) {
  return Steal(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(::strnlen(s, n)), "replace"));
}

py::object Float(double v) { return Steal(PyFloat_FromDouble(v)); }
py::object Int(long v) { return Steal(PyLong_FromLong(v)); }

// Quote objects of the dataclass vexa.quotes.Quote, made without its __init__: the instance's
// dict is filled directly, in the order of the class's fields (the frozen class refuses
// attribute assignment, not its dict).
class QuoteMaker {
 public:
  explicit QuoteMaker(py::object cls)
      : cls_(std::move(cls)), empty_(py::reinterpret_steal<py::object>(PyTuple_New(0))) {
    if (!PyType_Check(cls_.ptr())) throw py::type_error("the quote class must be a class");
    for (const char* name :
         {"market",      "instrument",  "extra_text",     "pre_extra_price",   "open",          "last",
          "high",        "low",         "volume",         "turnover",          "upper_limit",   "lower_limit",
          "average",     "bids",        "asks",           "pre_open_interest", "open_interest", "pre_settlement",
          "trading_day", "update_time", "update_millisec"}) {
      PyObject* s = PyUnicode_InternFromString(name);
      if (!s) throw py::error_already_set();
      names_.push_back(py::reinterpret_steal<py::object>(s));
    }
  }

  py::object Make(const char* record) const {
    tagInfoQuot q;
    std::memcpy(&q, record, sizeof q);
    auto* type = reinterpret_cast<PyTypeObject*>(cls_.ptr());
    py::object o = Steal(type->tp_new(type, empty_.ptr(), nullptr));
    py::object dict = Steal(PyObject_GenericGetDict(o.ptr(), nullptr));
    size_t i = 0;
    auto set = [&](py::object v) {
      if (PyDict_SetItem(dict.ptr(), names_[i++].ptr(), v.ptr()) != 0) throw py::error_already_set();
    };
    set(Steal(PyUnicode_DecodeLatin1(&q.cMarket, 1, nullptr)));
    set(Text(q.szInstrumentId, sizeof q.szInstrumentId));
    set(Text(q.szExtraText, sizeof q.szExtraText));
    for (double v : {q.dPreExtraPrice, q.dOpenPrice, q.dLastPrice, q.dHighPrice, q.dLowPrice, q.dVolume, q.dTurnover,
                     q.dUpperLimitPrice, q.dLowerLimitPrice, q.dAveragePrice})
      set(Float(v));
    set(Levels(q.Bid));
    set(Levels(q.Ask));
    set(Int(q.nPreOpenInterest));
    set(Int(q.nOpenInterest));
    set(Float(q.dPreSettlementPrice));
    set(Int(q.nTradingDay));
    set(Int(q.nUpdateTime));
    set(Int(q.nUpdateMillisec));
    return o;
  }

 private:
  // Ten (price, volume) pairs, best first. Tuples of numbers cannot take part in a cycle, so they
  // leave the garbage collector's lists at once (as a collection would leave them): twenty-two of
  // them a quote would otherwise set off a collection every few dozen quotes.
  static py::object Levels(const tagQuotLevel* levels) {
    py::object out = Steal(PyTuple_New(kLevels));
    for (int i = 0; i < kLevels; ++i) {
      py::object pair = Steal(PyTuple_New(2));
      PyTuple_SET_ITEM(pair.ptr(), 0, Float(levels[i].dPrice).release().ptr());
      PyTuple_SET_ITEM(pair.ptr(), 1, Int(levels[i].nVolume).release().ptr());
      PyObject_GC_UnTrack(pair.ptr());
      PyTuple_SET_ITEM(out.ptr(), i, pair.release().ptr());
    }
    PyObject_GC_UnTrack(out.ptr());
    return out;
  }

  py::object cls_, empty_;
  std::vector<py::object> names_;
};

// The bounded buffer of deliveries between the library's thread and Python.
class Buffer {
 public:
  Buffer(size_t capacity, py::object quote_class)
      : capacity_(capacity ? capacity : 1), maker_(std::move(quote_class)) {}

  // The library's data callback (user: the buffer).
  static int Receive(const char* data, int count, void* user) {
    if (data && count > 0 && user) static_cast<Buffer*>(user)->Put(data, static_cast<size_t>(count) * kRecord);
    return 0;
  }

  // Keeps a delivery of n bytes (whole records); the oldest goes when the buffer is full.
  void Put(const char* data, size_t n) noexcept {
    try {
      std::string chunk(data, n - n % kRecord);
      std::lock_guard<std::mutex> lock(mu_);
      while (chunks_.size() >= capacity_) {
        chunks_.pop_front();
        ++dropped_;
      }
      chunks_.push_back(std::move(chunk));
    } catch (...) {  // no memory for the copy: the delivery is lost, and counted
      std::lock_guard<std::mutex> lock(mu_);
      ++dropped_;
      return;
    }
    ready_.notify_one();
  }

  void PutBytes(const py::bytes& data) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &p, &n) != 0) throw py::error_already_set();
    Put(p, static_cast<size_t>(n));
  }

  // The quotes of the buffered deliveries, whole deliveries until at least `limit` quotes, after
  // waiting at most `timeout` seconds (GIL released) for one; an empty list when none came.
  py::list Take(double timeout, size_t limit) {
    std::vector<std::string> got;
    size_t count = 0;
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(mu_);
      if (chunks_.empty() && timeout > 0)
        ready_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return !chunks_.empty(); });
      while (!chunks_.empty() && (got.empty() || count < limit)) {
        count += chunks_.front().size() / kRecord;
        got.push_back(std::move(chunks_.front()));
        chunks_.pop_front();
      }
    }
    py::list out(count);
    size_t i = 0;
    for (const std::string& chunk : got)
      for (size_t at = 0; at < chunk.size(); at += kRecord)
        PyList_SET_ITEM(out.ptr(), i++, maker_.Make(chunk.data() + at).release().ptr());
    return out;
  }

  // The quotes of records as received (n x 447 bytes), without buffering them.
  py::list Make(const py::bytes& data) const {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &p, &n) != 0) throw py::error_already_set();
    const size_t count = static_cast<size_t>(n) / kRecord;
    py::list out(count);
    for (size_t i = 0; i < count; ++i) PyList_SET_ITEM(out.ptr(), i, maker_.Make(p + i * kRecord).release().ptr());
    return out;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return chunks_.size();
  }

  unsigned long long Dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;
  const size_t capacity_;
  unsigned long long dropped_ = 0;
  QuoteMaker maker_;
};

}  // namespace

PYBIND11_MODULE(_quotes, m) {
  m.doc() = "Quote hand-over from the quote client's thread (the Python interface is vexa.quotes).";
  m.def(
      "receiver", [] { return reinterpret_cast<uintptr_t>(&Buffer::Receive); },
      "Address of the data callback to give the library, with a buffer's address as its user data.");
  py::class_<Buffer>(m, "Buffer")
      .def(py::init<size_t, py::object>(), py::arg("capacity"), py::arg("quote_class"))
      .def_property_readonly(
          "address", [](Buffer& b) { return reinterpret_cast<uintptr_t>(&b); }, "The user data of the callback.")
      .def("put", &Buffer::PutBytes, py::arg("data"), "Keeps a delivery (whole records), as the callback does.")
      .def("take", &Buffer::Take, py::arg("timeout"), py::arg("limit"),
           "Quotes of buffered deliveries (at least `limit` when there are), waiting up to `timeout` s for one.")
      .def("make", &Buffer::Make, py::arg("data"), "Quotes of records, not buffered.")
      .def("qsize", &Buffer::Size, "Deliveries buffered.")
      .def_property_readonly("dropped", &Buffer::Dropped, "Deliveries lost to a full buffer.");
  m.attr("RECORD_SIZE") = kRecord;
}
