// Libraries the tool opens when a command first calls into them rather than at its start: the
// quote client (the quote commands) and the encryption library (`vexa crypt`). A process loads
// every library it is linked with before main, and each costs it time and memory; a `vexa call`
// or `vexa queue` never needs these two.
#pragma once

namespace vexa::tool {

// The address of function `symbol` of library `soname`, opened on first use (found by the tool's
// run path, as a linked library is). A library or function that cannot be found ends the tool
// with exit status 1 and says why.
void* OnDemandSymbol(const char* soname, const char* symbol);

// Opens every library opened on demand that can be opened: before business programs are
// loaded (they may be linked with them and expect their host to have them), and for
// `vexa --version`.
void OpenOnDemandLibraries();

}  // namespace vexa::tool

// The function `fn` (declared by its library's header) of the library `soname`, looked up once.
#define VEXA_ON_DEMAND(soname, fn)                                                                           \
  ([] {                                                                                                      \
    static auto* const found = reinterpret_cast<decltype(&::fn)>(::vexa::tool::OnDemandSymbol(soname, #fn)); \
    return found;                                                                                            \
  }())
