// An outside program built against the installed omraxa with pkg-config.
#include <omraxa.h>

#include <cstdio>
#include <cstring>

int main() {
  const VEXA_xa_switch_t* sw = VEXA_OMRAXA();
  if (!sw || std::strlen(sw->name) == 0) return 1;
  void* h = nullptr;
  if (sw->xa_init_entry(&h) != 0 || !h) return 1;
  sw->xa_exit_entry(h);
  std::printf("omraxa consumer: switch '%s'\n", sw->name);
  return 0;
}
