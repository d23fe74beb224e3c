// `vexa crypt`: encode, decode and re-encode a text with the zqcrypt methods, and make the
// 24-digit password form. Keys are taken from an environment variable or a file (or, for quick
// trials, the command line) and are never printed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "file_util.h"
#include "zqcrypt.h"

namespace {

const char kCmd[] = "crypt";

const char kUsage[] =
    "usage: vexa crypt encode   -m METHOD [KEY] TEXT\n"
    "       vexa crypt decode   -m METHOD [KEY] INPUT\n"
    "       vexa crypt reencode --from METHOD [FROM-KEY] --to METHOD [TO-KEY] INPUT\n"
    "       vexa crypt password [-m METHOD [KEY]] [--pair A,B] INPUT\n"
    "\n"
    "Methods: 1 DES, 2 MD5v digest (encode only), 3 AES, 4 Base64, 5 simple method,\n"
    "         6 complex method.\n"
    "Binary results (methods 1, 2, 3) are printed in hexadecimal, and binary inputs of\n"
    "methods 1 and 3 are read in hexadecimal; the other methods read and print text. A decoded\n"
    "result that is not printable text is printed in hexadecimal.\n"
    "\n"
    "KEY is one of:\n"
    "  --key-env VAR     the key is the value of environment variable VAR\n"
    "  --key-file FILE   the key is the content of FILE (one trailing newline dropped)\n"
    "  -k KEY            the key itself (visible to other users of the machine: for trials)\n"
    "For reencode the options are --from-key-env/--from-key-file/--from-key and\n"
    "--to-key-env/--to-key-file/--to-key. Methods 1 and 3 without a key use the built-in key\n"
    "(ZQCRYPT_DES_KEY, ZQCRYPT_AES_KEY); methods 5 and 6 need a key, and an empty key is refused.\n"
    "\n"
    "password: INPUT is decoded with METHOD (default: INPUT is the password text itself) and\n"
    "the first 8 characters become 24 digits; --pair sets the key pair (two 32-bit numbers),\n"
    "otherwise the built-in pair is used.\n"
    "\n"
    "\n"
    "The library's methods are kept for the data and peers that rely on them; none of them\n"
    "protects a password well, and encode, reencode and password say so on standard error.\n"
    "\n"
    "Exit status: 0 done, 1 the library refused the input, 2 bad arguments.\n";

struct KeyArg {
  bool given = false;
  std::string value;
};

std::string Hex(const char* p, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Hexadecimal digits, two per byte; false for anything else (signs and spaces included).
bool FromHex(const std::string& h, std::string& out) {
  if (h.size() % 2 != 0) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    int hi = digit(h[i]), lo = digit(h[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// The usage error for a binary input that is not hexadecimal.
int NotHex(int method, const std::string& input) {
  std::string shown = input.size() > 40 ? input.substr(0, 37) + "..." : input;
  return vexa::tool::UsageError(kCmd, "INPUT '" + vexa::tool::Escaped(shown) + "': method " + std::to_string(method) +
                                          " reads hexadecimal, an even number of digits 0-9 and a-f");
}

bool BinaryOutput(int method) { return method >= 1 && method <= 3; }
bool BinaryInput(int method) { return method == 1 || method == 3; }

// Reads METHOD (the value of `option`): true, or false with *rc set to the usage error naming
// the value and the methods allowed.
bool ParseMethod(const std::string& option, const std::string& s, int& method, int* rc, bool digestAllowed = true) {
  if (s.size() == 1 && s[0] >= '1' && s[0] <= '6' && (digestAllowed || s[0] != '2')) {
    method = s[0] - '0';
    return true;
  }
  *rc = vexa::tool::UsageError(kCmd, option + " " + vexa::tool::Escaped(s) + ": expected a method " +
                                         (digestAllowed ? "from 1 to 6" : "1 or 3 to 6"));
  return false;
}

// Methods whose key the library takes as given, with no built-in key behind an empty one.
bool NeedsKey(int method) { return method == 5 || method == 6; }

// The usage error for a method that needs a key when none (or an empty one) is given; 0 when
// the key is fine. prefix: "" or "from-"/"to-", as in the key options.
int CheckKey(int method, const KeyArg& key, const std::string& prefix) {
  if (!NeedsKey(method) || (key.given && !key.value.empty())) return 0;
  const char* name = method == 5 ? "the simple method" : "the complex method";
  std::string options = prefix.empty()
                            ? "--key-env VAR, --key-file FILE or -k KEY"
                            : "--" + prefix + "key-env VAR, --" + prefix + "key-file FILE or --" + prefix + "key KEY";
  return vexa::tool::UsageError(kCmd, "method " + std::to_string(method) + " (" + name + ") needs a key" +
                                          (key.given ? ", and the key given is empty" : "") + ": give " + options);
}

// Reads a key option at args[i] (and its value at args[i + 1]); prefix is "" or "from-"/"to-".
// Returns 1 when consumed, 0 when args[i] is not such an option, -1 on error (message set).
int TakeKey(const std::vector<std::string>& args, size_t& i, const std::string& prefix, KeyArg& key, std::string& err) {
  const std::string& a = args[i];
  const bool plain = prefix.empty();
  const bool is_env = a == "--" + prefix + "key-env", is_file = a == "--" + prefix + "key-file",
             is_literal = plain ? a == "-k" : a == "--" + prefix + "key";
  if (!is_env && !is_file && !is_literal) return 0;
  if (i + 1 >= args.size()) {
    err = a + " needs a value";
    return -1;
  }
  const std::string& v = args[++i];
  if (key.given) {
    err = "more than one key given";
    return -1;
  }
  key.given = true;
  if (is_literal) {
    key.value = v;
  } else if (is_env) {
    const char* e = std::getenv(v.c_str());
    if (e == nullptr) {
      err = "environment variable " + v + " is not set";
      return -1;
    }
    key.value = e;
  } else {
    std::string error;
    if (!vexa::tool::ReadFile(v, &key.value, &error)) {
      err = "key file: " + error;
      return -1;
    }
    if (!key.value.empty() && key.value.back() == '\n') key.value.pop_back();
  }
  return 1;
}

// Converts the command-line input of a method into the bytes the library takes.
bool InputBytes(int method, bool decoding, const std::string& arg, std::string& bytes) {
  if (decoding && BinaryInput(method)) return FromHex(arg, bytes);
  bytes = arg;
  return true;
}

bool Printable(const char* p, int n) {
  for (int i = 0; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) < 0x20 || static_cast<unsigned char>(p[i]) > 0x7e) return false;
  return true;
}

void PrintResult(int method, bool encoded, const char* out, int n) {
  if (encoded ? BinaryOutput(method) : !Printable(out, n))
    std::printf("%s\n", Hex(out, n).c_str());
  else
    std::printf("%.*s\n", n, out);
}

// The library's schemes are kept as they are for the data and peers that depend on them; none
// of them is sound protection for a password. A command that protects a text with one says so
// on standard error (what each withstands and what not: the zqcrypt README); its result and exit
// status stay as they are.
const char* Weakness(int method) {
  switch (method) {
    case 1: return "method 1 (DES) has a 56-bit key, enciphers equal blocks alike and falls back on the built-in key";
    case 2:
      return "method 2 (MD5v) is a fast digest without salt: equal passwords give equal digests and guesses are "
             "cheap to check";
    case 3: return "method 3 (AES) enciphers equal blocks alike, without an IV, and falls back on the built-in key";
    case 4: return "method 4 (Base64) is an encoding: anyone reads the text back";
    case 5: return "method 5 (the simple method) is a keyed scramble that one known text and its result give away";
    case 6:
      return "method 6 (the complex method) takes key and IV from one fast digest of the key: equal texts give "
             "equal results and guessed keys are cheap to try";
    default: return nullptr;
  }
}

void WarnWeak(const char* weakness) {
  if (weakness)
    std::fprintf(stderr,
                 "vexa crypt: warning: %s; it does not protect a password against a determined reader (see the "
                 "zqcrypt README)\n",
                 weakness);
}

const char kPasswordMakerWeakness[] =
    "the password maker uses only the first 8 characters, and anyone with its key pair (built in unless --pair "
    "is given) turns the digits back";

int Refused(const char* what, int code) {
  std::fprintf(stderr, "vexa crypt: %s refused the input (code %d)\n", what, code);
  return 1;
}

int OutSize(size_t n) { return static_cast<int>(n * 2 + 64); }

int EncodeOrDecode(const std::vector<std::string>& args, bool decode) {
  int method = 0;
  KeyArg key;
  std::string input, err;
  bool have_input = false;
  for (size_t i = 1; i < args.size(); ++i) {
    int k = TakeKey(args, i, "", key, err);
    if (k < 0) return vexa::tool::UsageError(kCmd, err);
    if (k > 0) continue;
    int rc = 0;
    if (args[i] == "-m" && i + 1 < args.size()) {
      if (!ParseMethod("-m", args[++i], method, &rc)) return rc;
    } else if (!have_input && (args[i].empty() || args[i][0] != '-')) {
      input = args[i];
      have_input = true;
    } else {
      return vexa::tool::UsageError(kCmd, "unexpected argument '" + vexa::tool::Escaped(args[i]) + "'");
    }
  }
  if (method == 0) return vexa::tool::UsageError(kCmd, "-m METHOD is required");
  if (decode && method == 2) return vexa::tool::UsageError(kCmd, "a digest (method 2) cannot be decoded");
  if (int rc = CheckKey(method, key, "")) return rc;
  if (!have_input) return vexa::tool::UsageError(kCmd, "the input text is missing");
  std::string bytes;
  if (!InputBytes(method, decode, input, bytes)) return NotHex(method, input);
  std::vector<char> out(OutSize(bytes.size()), 0);
  const char* k = key.given ? key.value.data() : "";
  int klen = static_cast<int>(key.value.size());
  int r = decode ? ZQDecode(method, bytes.data(), static_cast<int>(bytes.size()), out.data(),
                            static_cast<int>(out.size()), k, klen)
                 : ZQEncode(method, bytes.data(), static_cast<int>(bytes.size()), out.data(),
                            static_cast<int>(out.size()), k, klen);
  if (r < 0) return Refused(decode ? "decode" : "encode", r);
  if (!decode) WarnWeak(Weakness(method));
  PrintResult(method, !decode, out.data(), r);
  return 0;
}

int ReEncode(const std::vector<std::string>& args) {
  int from = 0, to = 0;
  KeyArg kfrom, kto;
  std::string input, err;
  bool have_input = false;
  for (size_t i = 1; i < args.size(); ++i) {
    int k = TakeKey(args, i, "from-", kfrom, err);
    if (k == 0) k = TakeKey(args, i, "to-", kto, err);
    if (k < 0) return vexa::tool::UsageError(kCmd, err);
    if (k > 0) continue;
    int rc = 0;
    if ((args[i] == "--from" || args[i] == "--to") && i + 1 < args.size()) {
      int& m = args[i] == "--from" ? from : to;
      const std::string& option = args[i];
      if (!ParseMethod(option, args[++i], m, &rc)) return rc;
    } else if (!have_input && (args[i].empty() || args[i][0] != '-')) {
      input = args[i];
      have_input = true;
    } else {
      return vexa::tool::UsageError(kCmd, "unexpected argument '" + vexa::tool::Escaped(args[i]) + "'");
    }
  }
  if (from == 0 || to == 0) return vexa::tool::UsageError(kCmd, "--from and --to are required");
  if (from == 2) return vexa::tool::UsageError(kCmd, "a digest (method 2) cannot be decoded");
  if (int rc = CheckKey(from, kfrom, "from-")) return rc;
  if (int rc = CheckKey(to, kto, "to-")) return rc;
  if (!have_input) return vexa::tool::UsageError(kCmd, "the input text is missing");
  std::string bytes;
  if (!InputBytes(from, true, input, bytes)) return NotHex(from, input);
  std::vector<char> out(OutSize(bytes.size()), 0);
  int r = ZQReEncode(bytes.data(), static_cast<int>(bytes.size()), out.data(), static_cast<int>(out.size()), from,
                     kfrom.value.data(), static_cast<int>(kfrom.value.size()), to, kto.value.data(),
                     static_cast<int>(kto.value.size()));
  if (r < 0) return Refused("reencode", r);
  WarnWeak(Weakness(to));
  PrintResult(to, true, out.data(), r);
  return 0;
}

bool ParsePair(const std::string& s, uint32_t pair[2]) {
  size_t comma = s.find(',');
  if (comma == std::string::npos) return false;
  std::string parts[2] = {s.substr(0, comma), s.substr(comma + 1)};
  for (int i = 0; i < 2; ++i) {
    if (parts[i].empty() || parts[i][0] < '0' || parts[i][0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(parts[i].c_str(), &end, 0);
    if (errno != 0 || *end != 0 || v > 0xFFFFFFFFull) return false;
    pair[i] = static_cast<uint32_t>(v);
  }
  return true;
}

int Password(const std::vector<std::string>& args) {
  int method = 0;
  KeyArg key;
  uint32_t pair[2];
  bool have_pair = false, have_input = false;
  std::string input, err;
  for (size_t i = 1; i < args.size(); ++i) {
    int k = TakeKey(args, i, "", key, err);
    if (k < 0) return vexa::tool::UsageError(kCmd, err);
    if (k > 0) continue;
    int rc = 0;
    if (args[i] == "-m" && i + 1 < args.size()) {
      if (!ParseMethod("-m", args[++i], method, &rc, false)) return rc;
    } else if (args[i] == "--pair" && i + 1 < args.size()) {
      ++i;
      if (!ParsePair(args[i], pair))
        return vexa::tool::UsageError(kCmd, "--pair " + vexa::tool::Escaped(args[i]) +
                                                ": expected two 32-bit numbers (decimal or 0x hexadecimal) as A,B");
      have_pair = true;
    } else if (!have_input && (args[i].empty() || args[i][0] != '-')) {
      input = args[i];
      have_input = true;
    } else {
      return vexa::tool::UsageError(kCmd, "unexpected argument '" + vexa::tool::Escaped(args[i]) + "'");
    }
  }
  if (method != 0)
    if (int rc = CheckKey(method, key, "")) return rc;
  if (!have_input) return vexa::tool::UsageError(kCmd, "the input text is missing");
  std::string bytes;
  if (method == 0) {
    // A plain password goes through Base64 so that the library's own path decodes it.
    std::vector<char> b64(input.size() * 2 + 8);
    EncodeBase64(reinterpret_cast<const unsigned char*>(input.data()), b64.data(), static_cast<int>(input.size()));
    bytes = b64.data();
    method = 4;
  } else if (!InputBytes(method, true, input, bytes)) {
    return NotHex(method, input);
  }
  std::vector<char> out(OutSize(bytes.size()), 0);
  int r = ZQ2HsReEncodeExt(bytes.data(), static_cast<int>(bytes.size()), out.data(), static_cast<int>(out.size()),
                           method, key.value.data(), static_cast<int>(key.value.size()), have_pair ? pair : nullptr);
  if (r < 0) return Refused("password", r);
  WarnWeak(kPasswordMakerWeakness);
  std::printf("%s\n", out.data());
  return 0;
}

int Crypt(const std::vector<std::string>& args) {
  if (int rc = vexa::tool::CheckSubCommand(kCmd, args, {"encode", "decode", "reencode", "password"})) return rc;
  const std::string& sub = args[0];
  if (sub == "encode") return EncodeOrDecode(args, false);
  if (sub == "decode") return EncodeOrDecode(args, true);
  if (sub == "reencode") return ReEncode(args);
  return Password(args);
}

vexa::tool::Command reg(kCmd, "encode, decode and re-encode texts; make password digits", kUsage, Crypt);

}  // namespace
