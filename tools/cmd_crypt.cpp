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
#include "on_demand.h"
#include "zqcrypt.h"

// The encryption library, opened by the first `vexa crypt` that calls into it.
#define ZQ(fn) VEXA_ON_DEMAND(VEXA_ZQCRYPT_SONAME, fn)

namespace {

// The command's name. It also prefixes every message passed to UsageError, Failed and PrintError
// in this file.
constexpr char kCmd[] = "crypt";

using vexa::tool::ArgKind;
using vexa::tool::Parsed;

// The options of a key: prefix "" (-k KEY) or "from-"/"to-" (--from-key KEY) for reencode.
#define VEXA_CRYPT_KEY_OPTIONS(prefix, literal, takers, which)                                              \
  {.name = "--" prefix "key-env",                                                                           \
   .kind = ArgKind::kText,                                                                                  \
   .placeholder = "VAR",                                                                                    \
   .help = "the " which "key is the value of environment variable VAR",                                     \
   .verbs = takers,                                                                                         \
   .repeatable = true},                                                                                     \
      {.name = "--" prefix "key-file",                                                                      \
       .kind = ArgKind::kFile,                                                                              \
       .placeholder = "FILE",                                                                               \
       .help = "the " which "key is the content of FILE (one trailing newline dropped)",                    \
       .verbs = takers,                                                                                     \
       .repeatable = true},                                                                                 \
  {                                                                                                         \
    .name = literal, .kind = ArgKind::kText, .placeholder = "KEY",                                          \
    .help = "the " which "key itself (visible to other users of the machine: for trials)", .verbs = takers, \
    .repeatable = true                                                                                      \
  }

// ParseArgs checks verbs, options and choices against this declaration. -m is declared twice with
// different verb sets so that password offers no method 2. The key options are expanded three
// times and are repeatable, so every occurrence reaches ReadKey, which refuses more than one key
// with its own message.
const vexa::tool::CommandDecl kDecl = {
    .name = kCmd,
    .summary = "encode, decode and re-encode texts; make password digits",
    .verbs = {{"encode", "-m METHOD [KEY] TEXT"},
              {"decode", "-m METHOD [KEY] INPUT"},
              {"reencode", "--from METHOD [FROM-KEY] --to METHOD [TO-KEY] INPUT"},
              {"password", "[-m METHOD [KEY]] [--pair A,B] INPUT",
               "INPUT is decoded with METHOD (default: INPUT is the password text itself) and the first 8 "
               "characters become 24 digits; --pair sets the key pair (two 32-bit numbers), otherwise the "
               "built-in pair is used."}},
    .about =
        "Methods: 1 DES, 2 MD5v digest (encode only), 3 AES, 4 Base64, 5 simple method, 6 complex method.\n"
        "\n"
        "Binary results (methods 1, 2, 3) are printed in hexadecimal, and binary inputs of methods 1 and 3 are "
        "read in hexadecimal; the other methods read and print text. A decoded result that is not printable "
        "text is printed in hexadecimal.\n"
        "\n"
        "KEY is one of --key-env VAR, --key-file FILE or -k KEY; for reencode FROM-KEY and TO-KEY are the same "
        "with --from-key-env/--from-key-file/--from-key and --to-key-env/--to-key-file/--to-key. Keys are "
        "never printed. Methods 1 and 3 without a key use the built-in key (ZQCRYPT_DES_KEY, "
        "ZQCRYPT_AES_KEY); methods 5 and 6 need a key, and an empty key is refused.\n"
        "\n"
        "The library's methods are kept for the data and peers that rely on them; none of them protects a "
        "password well, and encode, reencode and password say so on standard error.",
    .options = {{.name = "-m",
                 .kind = ArgKind::kChoice,
                 .placeholder = "METHOD",
                 .help = "the method, 1 to 6",
                 .verbs = "encode|decode",
                 .choices = "1|2|3|4|5|6",
                 .expected = "a method from 1 to 6"},
                {.name = "-m",
                 .kind = ArgKind::kChoice,
                 .placeholder = "METHOD",
                 .help = "the method INPUT is decoded with: 1 or 3 to 6",
                 .verbs = "password",
                 .choices = "1|3|4|5|6",
                 .expected = "a method 1 or 3 to 6"},
                VEXA_CRYPT_KEY_OPTIONS("", "-k", "encode|decode|password", ""),
                {.name = "--from",
                 .kind = ArgKind::kChoice,
                 .placeholder = "METHOD",
                 .help = "the method INPUT is decoded with",
                 .verbs = "reencode",
                 .choices = "1|2|3|4|5|6",
                 .expected = "a method from 1 to 6"},
                {.name = "--to",
                 .kind = ArgKind::kChoice,
                 .placeholder = "METHOD",
                 .help = "the method the text is encoded with",
                 .verbs = "reencode",
                 .choices = "1|2|3|4|5|6",
                 .expected = "a method from 1 to 6"},
                VEXA_CRYPT_KEY_OPTIONS("from-", "--from-key", "reencode", "--from "),
                VEXA_CRYPT_KEY_OPTIONS("to-", "--to-key", "reencode", "--to "),
                {.name = "--pair",
                 .kind = ArgKind::kText,
                 .placeholder = "A,B",
                 .help = "the key pair: two 32-bit numbers (decimal or 0x hexadecimal)",
                 .verbs = "password"}},
    .exitNotes = "The library refusing the input is status 1.",
};

// A key as read from the options. given tells "no key option" apart from an option whose value is
// empty, and CheckKey words those two cases differently.
struct KeyArg {
  bool given = false;
  std::string value;
};

// Lowercase hexadecimal, high digit first: byte 0xA5 gives "a5". The cast to unsigned char keeps
// bytes above 0x7f from shifting in as negative values.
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
  // An odd length is refused before the loop, so h[i + 1] always stays in range.
  if (h.size() % 2 != 0) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  // On false, out holds the bytes decoded before the bad pair.
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    int hi = digit(h[i]), lo = digit(h[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "A5" becomes 10*16 + 5 = 165.
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// The usage error for a binary input that is not hexadecimal.
int NotHex(int method, const std::string& input) {
  // Inputs longer than 40 characters are shown as their first 37 plus "...", which is 40 in all.
  std::string shown = input.size() > 40 ? input.substr(0, 37) + "..." : input;
  return vexa::tool::UsageError(kCmd, "INPUT '" + vexa::tool::Escaped(shown) + "': method " + std::to_string(method) +
                                          " reads hexadecimal, an even number of digits 0-9 and a-f");
}

// Methods 1 to 3 produce bytes that are printed in hexadecimal. Only 1 and 3 read hexadecimal when
// decoding, because the digest, method 2, is never decoded.
bool BinaryOutput(int method) { return method >= 1 && method <= 3; }
bool BinaryInput(int method) { return method == 1 || method == 3; }

// Methods whose key the library takes as given, with no built-in key behind an empty one.
bool NeedsKey(int method) { return method == 5 || method == 6; }

// The usage error for a method that needs a key when none (or an empty one) is given; 0 when
// the key is fine. prefix: "" or "from-"/"to-", as in the key options.
int CheckKey(int method, const KeyArg& key, const std::string& prefix) {
  // Methods 1 to 4 pass whatever the key. Methods 5 and 6 pass only with a key that was given and
  // is not empty.
  if (!NeedsKey(method) || (key.given && !key.value.empty())) return 0;
  const char* name = method == 5 ? "the simple method" : "the complex method";
  // The option names in the message follow prefix: "from-" gives "--from-key-env VAR,
  // --from-key-file FILE or --from-key KEY".
  std::string options = prefix.empty()
                            ? "--key-env VAR, --key-file FILE or -k KEY"
                            : "--" + prefix + "key-env VAR, --" + prefix + "key-file FILE or --" + prefix + "key KEY";
  return vexa::tool::UsageError(kCmd, "method " + std::to_string(method) + " (" + name + ") needs a key" +
                                          (key.given ? ", and the key given is empty" : "") + ": give " + options);
}

// The key given by the options of prefix ("" or "from-"/"to-", as in the key options): 0 with
// *key set (not given: key->given false), else the usage error.
int ReadKey(const Parsed& p, const std::string& prefix, KeyArg* key) {
  // The literal form is -k without a prefix and --from-key or --to-key with one.
  const std::string env = "--" + prefix + "key-env", file = "--" + prefix + "key-file",
                    literal = prefix.empty() ? "-k" : "--" + prefix + "key";
  // All three forms are counted together, so "-k a -k b" and "-k a --key-env V" are both refused.
  size_t given = p.All(env).size() + p.All(file).size() + p.All(literal).size();
  if (given > 1) return vexa::tool::UsageError(kCmd, "more than one key given");
  // No key option leaves *key as it was: given false and value empty.
  if (given == 0) return 0;
  key->given = true;
  if (p.Has(literal)) {
    key->value = p.Text(literal);
  } else if (p.Has(env)) {
    // A variable that is set but empty gives an empty key, which CheckKey then refuses for methods
    // 5 and 6.
    const char* e = std::getenv(p.Text(env).c_str());
    if (e == nullptr) return vexa::tool::UsageError(kCmd, "environment variable " + p.Text(env) + " is not set");
    key->value = e;
  } else {
    std::string error;
    if (!vexa::tool::ReadFile(p.Text(file), &key->value, &error))
      return vexa::tool::UsageError(kCmd, "key file: " + error);
    // Only one trailing newline is dropped: "k\n\n" leaves "k\n", and a "\r" before the newline
    // stays in the key.
    if (!key->value.empty() && key->value.back() == '\n') key->value.pop_back();
  }
  return 0;
}

// The one INPUT (or TEXT) of a sub-command: 0 with *input set, else the usage error.
int ReadInput(const Parsed& p, std::string* input) {
  // An extra argument is reported, naming the second positional, before a missing one is checked.
  if (p.pos.size() > 1)
    return vexa::tool::UsageError(kCmd, "unexpected argument '" + vexa::tool::Escaped(p.pos[1]) + "'");
  if (p.pos.empty()) return vexa::tool::UsageError(kCmd, "the input text is missing");
  *input = p.pos[0];
  return 0;
}

// Converts the command-line input of a method into the bytes the library takes.
bool InputBytes(int method, bool decoding, const std::string& arg, std::string& bytes) {
  // Only decoding with method 1 or 3 reads hexadecimal. Encoding, and decoding with methods 4 to
  // 6, take the argument's bytes unchanged.
  if (decoding && BinaryInput(method)) return FromHex(arg, bytes);
  bytes = arg;
  return true;
}

// Only bytes 0x20 to 0x7e count as printable, so a tab or a newline sends the result to
// hexadecimal. Zero bytes are printable.
bool Printable(const char* p, int n) {
  for (int i = 0; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) < 0x20 || static_cast<unsigned char>(p[i]) > 0x7e) return false;
  return true;
}

void PrintResult(int method, bool encoded, const char* out, int n) {
  // Encoded results of methods 1 to 3 are always hexadecimal, and decoded results only when they
  // are not printable. Text is printed as exactly n bytes with %.*s, so it does not depend on a
  // terminator.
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
  // Returns nullptr for any other number, and WarnWeak then prints nothing.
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

// The warning goes to standard error, so the result on standard output is unchanged.
void WarnWeak(const char* weakness) {
  if (weakness)
    vexa::tool::PrintError(kCmd, std::string("warning: ") + weakness +
                                     "; it does not protect a password against a determined reader (see the "
                                     "zqcrypt README)");
}

// The warning for the password verb, whichever decoding method came first.
const char kPasswordMakerWeakness[] =
    "the password maker uses only the first 8 characters, and anyone with its key pair (built in unless --pair "
    "is given) turns the digits back";

// Any negative code from the library becomes a failure that shows that code.
int Refused(const char* what, int code) {
  return vexa::tool::Failed(kCmd, std::string(what) + " refused the input: code " + std::to_string(code));
}

// The output buffer size passed to the library with the buffer: twice the input plus 64, so 10
// bytes give 84.
int OutSize(size_t n) { return static_cast<int>(n * 2 + 64); }

// The checks run in a fixed order: key options, then the method, then the digest that cannot be
// decoded, then the key, then the input. A command line with several faults therefore gets the
// first of these messages.
int EncodeOrDecode(const Parsed& p, bool decode) {
  // An absent -m reads as 0, which is caught below.
  int method = p.Number("-m");
  KeyArg key;
  std::string input;
  if (int rc = ReadKey(p, "", &key)) return rc;
  if (method == 0) return vexa::tool::UsageError(kCmd, "-m METHOD is required");
  if (decode && method == 2) return vexa::tool::UsageError(kCmd, "a digest (method 2) cannot be decoded");
  if (int rc = CheckKey(method, key, "")) return rc;
  if (int rc = ReadInput(p, &input)) return rc;
  std::string bytes;
  if (!InputBytes(method, decode, input, bytes)) return NotHex(method, input);
  std::vector<char> out(OutSize(bytes.size()), 0);
  // Without a key the library gets "" with length 0, which for methods 1 and 3 stands for the
  // built-in key as the help describes.
  const char* k = key.given ? key.value.data() : "";
  int klen = static_cast<int>(key.value.size());
  int r = decode ? ZQ(ZQDecode)(method, bytes.data(), static_cast<int>(bytes.size()), out.data(),
                                static_cast<int>(out.size()), k, klen)
                 : ZQ(ZQEncode)(method, bytes.data(), static_cast<int>(bytes.size()), out.data(),
                                static_cast<int>(out.size()), k, klen);
  // The warning comes only after a successful encode, and decode prints none.
  if (r < 0) return Refused(decode ? "decode" : "encode", r);
  if (!decode) WarnWeak(Weakness(method));
  PrintResult(method, !decode, out.data(), r);
  return 0;
}

int ReEncode(const Parsed& p) {
  // Both methods read 0 when absent.
  int from = p.Number("--from"), to = p.Number("--to");
  KeyArg kfrom, kto;
  std::string input;
  if (int rc = ReadKey(p, "from-", &kfrom)) return rc;
  if (int rc = ReadKey(p, "to-", &kto)) return rc;
  if (from == 0 || to == 0) return vexa::tool::UsageError(kCmd, "--from and --to are required");
  // Only the source method may not be the digest. --to 2 is allowed and produces a digest.
  if (from == 2) return vexa::tool::UsageError(kCmd, "a digest (method 2) cannot be decoded");
  if (int rc = CheckKey(from, kfrom, "from-")) return rc;
  if (int rc = CheckKey(to, kto, "to-")) return rc;
  if (int rc = ReadInput(p, &input)) return rc;
  std::string bytes;
  // The input is always read as a decoding input, so it is hexadecimal for --from 1 or 3.
  if (!InputBytes(from, true, input, bytes)) return NotHex(from, input);
  std::vector<char> out(OutSize(bytes.size()), 0);
  // One library call decodes with from and encodes with to. A key that was not given goes in as
  // its empty value with length 0.
  int r = ZQ(ZQReEncode)(bytes.data(), static_cast<int>(bytes.size()), out.data(), static_cast<int>(out.size()), from,
                         kfrom.value.data(), static_cast<int>(kfrom.value.size()), to, kto.value.data(),
                         static_cast<int>(kto.value.size()));
  if (r < 0) return Refused("reencode", r);
  // The warning and the printed form both follow the target method.
  WarnWeak(Weakness(to));
  PrintResult(to, true, out.data(), r);
  return 0;
}

// Expects "A,B". Each part must start with a digit, which refuses "-1", " 1" and "+1" that
// strtoull would accept.
bool ParsePair(const std::string& s, uint32_t pair[2]) {
  size_t comma = s.find(',');
  if (comma == std::string::npos) return false;
  std::string parts[2] = {s.substr(0, comma), s.substr(comma + 1)};
  for (int i = 0; i < 2; ++i) {
    if (parts[i].empty() || parts[i][0] < '0' || parts[i][0] > '9') return false;
    char* end = nullptr;
    // errno is cleared so that an ERANGE seen afterwards comes from this call.
    errno = 0;
    // Base 0 reads "0x10" as 16 but also a leading 0 as octal: "010" gives 8.
    unsigned long long v = std::strtoull(parts[i].c_str(), &end, 0);
    // The whole part must be read, so "1,2,3" fails on its second part "2,3". Values above
    // 0xFFFFFFFF are refused.
    if (errno != 0 || *end != 0 || v > 0xFFFFFFFFull) return false;
    pair[i] = static_cast<uint32_t>(v);
  }
  return true;
}

int Password(const Parsed& p) {
  int method = p.Number("-m");
  KeyArg key;
  uint32_t pair[2];
  bool havePair = p.Has("--pair");
  std::string input;
  if (int rc = ReadKey(p, "", &key)) return rc;
  // A malformed --pair is reported before the key and the input are checked.
  if (havePair && !ParsePair(p.Text("--pair"), pair))
    return vexa::tool::UsageError(kCmd, "--pair " + vexa::tool::Escaped(p.Text("--pair")) +
                                            ": expected two 32-bit numbers (decimal or 0x hexadecimal) as A,B");
  // Without -m the input is the password text itself, so a key is only checked when a method is
  // given.
  if (method != 0)
    if (int rc = CheckKey(method, key, "")) return rc;
  if (int rc = ReadInput(p, &input)) return rc;
  std::string bytes;
  if (method == 0) {
    // A plain password goes through Base64 so that the library's own path decodes it.
    std::vector<char> b64(input.size() * 2 + 8);
    ZQ(EncodeBase64)(reinterpret_cast<const unsigned char*>(input.data()), b64.data(), static_cast<int>(input.size()));
    bytes = b64.data();
    // The library is told the input is Base64, so it gets the original text back.
    method = 4;
  } else if (!InputBytes(method, true, input, bytes)) {
    return NotHex(method, input);
  }
  std::vector<char> out(OutSize(bytes.size()), 0);
  // Without --pair a null pair is passed, which the help describes as the built-in pair.
  int r = ZQ(ZQ2HsReEncodeExt)(bytes.data(), static_cast<int>(bytes.size()), out.data(), static_cast<int>(out.size()),
                               method, key.value.data(), static_cast<int>(key.value.size()), havePair ? pair : nullptr);
  if (r < 0) return Refused("password", r);
  WarnWeak(kPasswordMakerWeakness);
  // The digits are printed as a terminated string from the zero-filled buffer.
  std::printf("%s\n", out.data());
  return 0;
}

// ParseArgs has already refused unknown verbs and options. encode, decode and reencode are matched
// by name, and anything else goes to Password.
int Crypt(const std::vector<std::string>& args) {
  Parsed p;
  if (int rc = vexa::tool::ParseArgs(kDecl, args, &p)) return rc;
  if (p.verb == "encode") return EncodeOrDecode(p, false);
  if (p.verb == "decode") return EncodeOrDecode(p, true);
  if (p.verb == "reencode") return ReEncode(p);
  return Password(p);
}

// A namespace-scope object, so the command is registered with its declaration during static
// initialization.
vexa::tool::Command reg(kDecl, Crypt);

}  // namespace
