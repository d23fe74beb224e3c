// Large inputs from small ones: a fuzz input becomes the template of one result set (its name,
// column list and row, split at '\n'), repeated for thousands of sets, so that the readers are
// fuzzed over texts with many sets: any lookup or row search that runs to the end of the text for
// every set, well-formed or not, makes an input of 20,000 sets exceed the fuzzer's time-out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::fuzz {

inline std::string ManySets(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto part = [&in]() {
    size_t nl = in.find('\n');
    std::string_view p = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return std::string(p);
  };
  std::string name = part(), list = part(), row = part();
  const int sets = 20000;
  std::string text = "_CA=2.3";
  text.reserve(static_cast<size_t>(sets) * (name.size() + list.size() + row.size() + 40));
  for (int k = 1; k <= sets; ++k) {
    std::string n = std::to_string(k);
    text.append("&_RS_").append(n).append("=").append(name).append(";2;").append(list).append(";").append(n);
    text.append("&_").append(n).append("=").append(row).append("&_EORS_").append(n).append("=").append(n);
  }
  return text;
}

}  // namespace vexa::fuzz
