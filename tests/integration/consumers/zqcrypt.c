/* An outside program built against the installed zqcrypt with pkg-config. */
#include <stdio.h>
#include <string.h>
#include <zqcrypt.h>

int main(void) {
  char text[64], back[64];
  int n = ZQEncode(ZQ_METHOD_BASE64, "Order 4711", 10, text, sizeof text, NULL, 0);
  if (n <= 0) return 1;
  int m = ZQDecode(ZQ_METHOD_BASE64, text, n, back, sizeof back, NULL, 0);
  if (m != 10 || memcmp(back, "Order 4711", 10) != 0) return 1;
  printf("zqcrypt consumer: %s\n", text);
  return 0;
}
