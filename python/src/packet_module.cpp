// vexa._packet: a packet object's fields and result sets into Python objects, one call each.
//
// The packet object is the one vexa.packet made through libpacketop (its handle is passed as an
// address), and everything is read through the functions that library exports: the comm-area
// text, the value-level unescaping and the result-set cursor. Walking the fields here, once, and
// building the dict directly replaces a per-field round of calls from Python (by index, then by
// name), which cost far more than the text itself.
//
// Fields give exactly what the per-field reading of vexa.packet gives. Texts it reads in a way
// this walk does not reproduce (a field without '=', an empty name, an escape or an over-long
// name, the "_ENDIAN" marker, a text whose length the object sees otherwise) are left to it:
// fields() then answers None.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "packetop.h"

namespace py = pybind11;

namespace {

constexpr size_t kIndexFieldMax = 4000;  // a field as the library reads it by index
constexpr size_t kNameMax = 255;         // names read by index into vexa.packet's buffer
constexpr size_t kLookupNameMax = 100;   // longest name the library looks up
constexpr int kText = 65536;             // largest cell text read back, as vexa.packet's
constexpr int kShortText = 255;          // set and column names

// The library's texts as str: UTF-8, bytes that are not kept as surrogates.
py::str Text(const char* s, size_t n) {
  PyObject* o = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "surrogateescape");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

py::str Text(const char* s) { return Text(s, std::strlen(s)); }

// The packet object at `handle`; a closed one (0) is refused as cffi refuses a null handle.
void* Handle(uintptr_t handle) {
  if (handle == 0) throw py::type_error("the packet is closed");
  return reinterpret_cast<void*>(handle);
}

// What to do with one field of the walk.
enum class Name { kRead, kSkip, kUnsure };

// The name of a field (escaped text up to '='), as the library's reading by index sees it.
Name Classify(std::string_view field, std::string_view* name) {
  const size_t cut = field.size() < kIndexFieldMax ? field.size() : kIndexFieldMax;
  const size_t eq = field.substr(0, cut).find('=');
  *name = field.substr(0, eq == std::string_view::npos ? cut : eq);
  if (name->size() > kNameMax) return Name::kSkip;  // refused by the index reading: left out
  if (eq == std::string_view::npos || name->empty() || name->size() > kLookupNameMax) return Name::kUnsure;
  // With no '@' or '%' the name is its own escaped form, so the lookup by name finds this field.
  if (name->find_first_of("@%") != std::string_view::npos) return Name::kUnsure;
  if ((*name)[0] == '_' && *name != "_ERRNO" && *name != "_ERRMSG") return Name::kSkip;
  return Name::kRead;
}

// (fields, binary names) of the packet object at `handle`, or None for the per-field reading.
// Fields are the fields of the text but its first and last, in order, the first of each name
// winning; the library's own ("_...") are left out but _ERRNO and _ERRMSG. Binary fields are in
// the dict with their reference text and named in the list: their bytes are read by name.
py::object Fields(uintptr_t handle) {
  void* h = Handle(handle);
  void* p = nullptr;
  int commLen = 0;
  VEXAOP_GetCommArea(h, &p);
  VEXAOP_GetCommLen(h, &commLen);
  py::dict out;
  py::list binary;
  if (!p) return py::make_tuple(out, binary);
  const std::string_view text(static_cast<const char*>(p));
  if (text.size() != static_cast<size_t>(commLen) || text.find("&_ENDIAN=") != std::string_view::npos)
    return py::none();
  std::string plain;
  size_t at = text.find('&');
  while (at != std::string_view::npos) {
    const size_t start = at + 1;
    at = text.find('&', start);
    if (at == std::string_view::npos) break;  // the last field is not read
    const std::string_view field = text.substr(start, at - start);
    std::string_view name;
    const Name kind = Classify(field, &name);
    if (kind == Name::kUnsure) return py::none();
    if (kind == Name::kSkip) continue;
    py::str key = Text(name.data(), name.size());
    if (out.contains(key)) continue;
    std::string_view value = field.substr(name.size() + 1);
    if (value.find('@') != std::string_view::npos) {
      plain.resize(value.size() + 1);
      API_Decode(value.data(), plain.data(), static_cast<int>(value.size()));
      value = std::string_view(plain.data(), std::strlen(plain.data()));
    }
    if (value.size() == 8 + name.size() && value.substr(0, 8) == "_BASE64_" && value.substr(8) == name)
      binary.append(key);
    out[key] = Text(value.data(), value.size());
  }
  return py::make_tuple(out, binary);
}

// One result set at the cursor: (name, columns, rows), or the failing call and its code.
py::object ReadSet(void* h, char* text, py::object* error) {
  VEXAOP_RsGetCursorName(h, text, kShortText);
  py::str name = Text(text);
  int ncols = 0;
  if (int rc = VEXAOP_RsGetColNum(h, &ncols); rc != 0) {
    *error = py::make_tuple("VEXAOP_RsGetColNum", rc);
    return py::none();
  }
  py::list cols;
  for (int c = 1; c <= ncols; ++c) {
    VEXAOP_RsGetColName(h, c, text, kShortText);  // a failure repeats the text before, as it did
    cols.append(Text(text));
  }
  py::list rows;
  int fetched = VEXAOP_RsFetchRow(h);
  while (fetched == 0) {
    py::list row(ncols);
    for (int c = 1; c <= ncols; ++c) {
      if (int rc = VEXAOP_RsGetColByIndex(h, c, text, kText); rc != 0) {
        *error = py::make_tuple("VEXAOP_RsGetColByIndex", rc);
        return py::none();
      }
      PyList_SET_ITEM(row.ptr(), c - 1, Text(text).release().ptr());
    }
    rows.append(row);
    fetched = VEXAOP_RsFetchRow(h);
  }
  if (fetched != 1 && fetched != 5) {  // 5: a set written without rows
    *error = py::make_tuple("VEXAOP_RsFetchRow", fetched);
    return py::none();
  }
  return py::make_tuple(name, cols, rows);
}

// (sets, error) of the packet object at `handle`: every result set as (name, columns, rows), in
// order, and None; or what was read and the (function, code) of the call that failed.
py::tuple Tables(uintptr_t handle) {
  void* h = Handle(handle);
  py::list sets;
  py::object error = py::none();
  int rc = VEXAOP_RsOpen(h);
  std::unique_ptr<char[]> text;
  if (rc == 0) {
    text.reset(new char[kText + 1]);
    text[0] = '\0';
  }
  while (rc == 0) {
    py::object set = ReadSet(h, text.get(), &error);
    if (!error.is_none()) break;
    sets.append(set);
    rc = VEXAOP_RsMore(h);
  }
  return py::make_tuple(sets, error);
}

}  // namespace

PYBIND11_MODULE(_packet, m) {
  m.doc() = "Packet fields and result sets read in C++ (the Python interface is vexa.packet).";
  m.def("fields", &Fields, py::arg("handle"),
        "(fields, binary field names) of a packet object, or None when the text needs reading field by field.");
  m.def("tables", &Tables, py::arg("handle"), "(result sets as (name, columns, rows), None or (function, code)).");
}
