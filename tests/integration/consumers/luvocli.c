/* An outside program built against the installed luvocli with pkg-config: it loads the quote
 * client, sets its parameters and reads its state without connecting anywhere. */
#include <luvocli.h>
#include <stdio.h>

int main(void) {
  if (sizeof(tagInfoQuot) != 447) return 1;
  if (SetLinkParam('0', "127.0.0.1", 1) != 0) return 1;
  if (SetLogTimeOut(2) != 0) return 1;
  if (IsConneced() > 0) return 1; /* nothing started: not connected */
  printf("luvocli consumer: not connected, address list set\n");
  return 0;
}
