// Arbitrary text through the comm-area decoders and lookups: no crash, no read or write outside
// the buffers, and value-level escaping round-trips.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Misc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the codec works on NUL-terminated texts
  std::vector<char> out(3 * text.size() + 4);
  API_DecodeStr(text.c_str(), out.data());
  API_DecodeStr_(text.c_str(), out.data());
  API_PbDecode(text.c_str(), out.data());
  API_PbEncode(text.c_str(), out.data());

  std::vector<char> enc(3 * text.size() + 1), dec(3 * text.size() + 1);
  API_EncodeStr(text.c_str(), enc.data());
  API_DecodeStr(enc.data(), dec.data());
  if (std::strcmp(dec.data(), text.c_str()) != 0) __builtin_trap();

  // Use the first bytes as a name and look it up in the rest, with a small buffer.
  size_t split = text.size() < 8 ? text.size() : static_cast<size_t>(data[0] % 8);
  std::string name = text.substr(0, split);
  const char* comm = text.c_str() + split;
  char small[9];
  API_GetValue(name.c_str(), small, 8, comm, 0);
  API_GetValue(name.c_str(), small, 8, comm, 1);
  char* v;
  int len;
  if (API_FindValueByName(name.c_str(), &v, &len, comm) == 0 && (v < comm || v + len > comm + std::strlen(comm)))
    __builtin_trap();
  std::vector<char> buf(text.size() + 1);
  std::memcpy(buf.data(), comm, std::strlen(comm) + 1);
  API_DelKey(name.c_str(), buf.data());
  char field[16];
  API_ReadField(comm, data[0] % 5 + 1, field, 15, '&');
  std::vector<char> blank(buf.begin(), buf.end());
  API_FilterComment(blank.data(), "/*", "*/");
  API_SearchKeyName(comm, name.c_str());
  std::vector<unsigned char> bin(text.size() + 3);
  API_AsciiToBinary(text.c_str(), bin.data());
  return 0;
}
