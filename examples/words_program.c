/* words_program: a business program written in C with the flat VEXA_ interface of liblbmapi.
 *
 * WORDS reads the request field "text", splits it at blanks, and answers the field "count" and
 * a result set "words" with one row per word (its position, the word, its length). A request
 * without a text is answered with the error fields "_ERRNO" and "_ERRMSG".
 *
 * Build it as a shared object against an installed tree, and run it through the reference host:
 *   cc -std=c11 -shared -fPIC words_program.c -o libvexa_words.so $(pkg-config --cflags --libs lbmapi)
 *   vexa host run ./libvexa_words.so:WORDS 'text=to be or not'
 *
 * Every VEXA_ function returns an int: 0 for success, another number for the step that failed
 * (lbmapi.h lists them per function).
 */
#include <stdio.h>
#include <string.h>

#include <lbmapi.h>

/* Answers an error instead of a result. VEXA_Abort would end the program with a C++ exception,
 * which must not unwind through C code that was not compiled for it, so a C program writes the
 * error fields itself. */
static void AnswerError(LBMHANDLE h, int code, const char* message) {
  char number[16];
  snprintf(number, sizeof number, "%d", code);
  /* Nothing else can be reported when these fail: the host gets what was written. */
  if (VEXA_BeginWrite(h) == 0 && VEXA_SetValue(h, "_ERRNO", number) == 0) VEXA_SetValue(h, "_ERRMSG", message);
  VEXA_Exit(h);
}

/* Adds one row to the current result set: 0, or the code of the call that failed. */
static int AddWordRow(LBMHANDLE h, int position, const char* word) {
  char number[16];
  int rc = VEXA_RsAddRow(h);
  snprintf(number, sizeof number, "%d", position);
  if (rc == 0) rc = VEXA_RsSetCol(h, 1, number); /* columns by number, from 1 */
  if (rc == 0) rc = VEXA_RsSetColByName(h, "word", word);
  snprintf(number, sizeof number, "%d", (int)strlen(word)); /* at most 4095 */
  if (rc == 0) rc = VEXA_RsSetColByName(h, "length", number);
  if (rc == 0) rc = VEXA_RsSaveRow(h); /* 2: the row is too long to be stored */
  return rc;
}

/* The host runs the program by this name: vexa host run lib.so:WORDS. */
VEXA_PROGRAM(WORDS) {
  /* VEXA_Init copies the request out of the context and returns the handle of every other
   * call; null when out of memory, when nothing can be answered at all. */
  LBMHANDLE h = VEXA_Init(pLBMCA);
  if (!h) return;

  /* VEXA_GetValue fills a 4096-byte buffer with the trimmed value: 0 read, 1 no such field,
   * 10 the value holds a single quote, 100 the value was cut. */
  char text[4096];
  int rc = VEXA_GetValue(h, "text", text);
  if (rc != 0 || text[0] == '\0') {
    AnswerError(h, 1001,
                rc == 10    ? "text must not hold a single quote"
                : rc == 100 ? "text is longer than 4095 characters"
                            : "text is missing");
    return;
  }
  /* Cut the text into words in place: at most one word per two characters. */
  char* words[sizeof text / 2];
  int count = 0;
  for (char* p = text; *p;) {
    while (*p == ' ') *p++ = '\0';
    if (*p) words[count++] = p;
    while (*p && *p != ' ') ++p;
  }

  /* The answer replaces the request: read everything needed before VEXA_BeginWrite. Fields go
   * first, then the result sets. */
  char number[16];
  snprintf(number, sizeof number, "%d", count);
  rc = VEXA_BeginWrite(h);
  if (rc == 0) rc = VEXA_SetValue(h, "count", number);
  /* One result set of three columns; further sets would start with VEXA_RsNewTable. */
  if (rc == 0) rc = VEXA_RsCreate(h, "words", 3, "pos,word,length");
  for (int i = 0; i < count && rc == 0; ++i) rc = AddWordRow(h, i + 1, words[i]);
  if (rc != 0) {
    AnswerError(h, 1002, "the answer could not be written");
    return;
  }
  /* A status line in the host's log; the answer does not depend on it. */
  (void)VEXA_PrintStatus(h, "%d words", count);
  /* VEXA_Exit closes the result set, adds the trailer, hands the answer to the host and
   * destroys the handle: 0, or 1 for a null handle. */
  (void)VEXA_Exit(h);
}
