// ZQDecode and ZQDecryptText with every method, key and declared size: no write beyond the
// declared size (the buffer has exactly that many bytes), no crash.
#include "fuzz_util.h"
#include "zqcrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 4096) return 0;
  int method = data[0] % 8;
  bool text_form = data[1] & 1;
  int declared = data[2];  // output sizes from 0 to 255
  data += 3, size -= 3;
  std::string key = TakePiece(data, size, 40);
  std::vector<char> in(data, data + size);
  in.push_back(0);  // a terminated copy; n below still says where the input ends
  int n = static_cast<int>(size);
  std::vector<char> out = Exact(declared);
  int r;
  if (text_form)
    r = ZQDecryptText(method, in.data(), n, out.data(), declared, key.data(), static_cast<int>(key.size()));
  else
    r = ZQDecode(method, in.data(), n, out.data(), declared, key.data(), static_cast<int>(key.size()));
  ZQ_FUZZ_ASSERT(r <= declared || r == -10000);
  return 0;
}
