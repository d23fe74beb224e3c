// Turns an allocation failure inside a call into that call's documented code, so that no
// exception leaves a library through its C interface.
#pragma once
#include <new>

namespace vexa {

template <typename Body>
int NoThrow(int code, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return code;
  }
}

}  // namespace vexa
