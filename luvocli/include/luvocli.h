/* luvocli.h: the quote client library, libluvocli.so.
 *
 * One process-wide client object exists while the library is loaded. A host sets server
 * addresses, an optional proxy, login data and two callbacks, calls InitComm to connect, then
 * subscribes to instruments and runs queries. Quotes and status messages arrive on the library's
 * own callback thread, one call at a time; a callback may call the functions below.
 *
 * Conventions: functions returning int return 0 on success and -1 on failure unless stated.
 * Setters of addresses, proxy and login data fail with -1 (and message -238) while the client
 * runs. Returned text pointers stay valid while the library is loaded; their text changes in
 * place. Status texts are UTF-8 or GBK bytes as the library stores them.
 */
#ifndef LUVOCLI_H
#define LUVOCLI_H

#include <stddef.h>
#include <stdint.h>

/* Marks the library's exported functions (the build hides everything else). */
#if defined(__GNUC__)
#define LUVOCLI_API __attribute__((visibility("default")))
#else
#define LUVOCLI_API
#endif

#ifdef __cplusplus
extern "C" {
#define LUVOCLI_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define LUVOCLI_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#pragma pack(push, 1)

/* One order-book level: price, then volume. */
typedef struct tagQuotLevel {
  double dPrice;
  int32_t nVolume;
} tagQuotLevel;

/* Ten-level quote record of one instrument (447 bytes, packed, host byte order). */
typedef struct tagInfoQuot {
  char cMarket;            /* market code, '0'..'z' */
  char szInstrumentId[33]; /* NUL-terminated */
  char szExtraText[33];
  double dPreExtraPrice; /* previous-day extra price */
  double dOpenPrice;
  double dLastPrice;
  double dHighPrice;
  double dLowPrice;
  double dVolume;
  double dTurnover;
  double dUpperLimitPrice;
  double dLowerLimitPrice;
  double dAveragePrice;
  tagQuotLevel Bid[10]; /* level 0 first */
  tagQuotLevel Ask[10];
  char cExtraByte1;
  int32_t nPreOpenInterest;
  int32_t nOpenInterest;
  double dExtraPriceA;
  double dPreSettlementPrice;
  double dExtraPriceB;
  char cExtraByte2;
  int32_t nTradingDay;
  int32_t nUpdateTime;
  int16_t nUpdateMillisec;
  char szReserved[16]; /* always zero */
} tagInfoQuot;

/* One K-line bar (104 bytes, packed, host byte order). */
typedef struct tagKLineBar {
  char cMarket;
  char szInstrumentId[33];
  int32_t nTradingDay;
  int32_t nUpdateTime;
  int16_t nUpdateMillisec;
  int32_t nOpenInterest;
  double dVolume;
  double dTurnover;
  double dOpenPrice;
  double dLastPrice;
  double dAveragePrice;
  double dHighPrice;
  double dLowPrice;
} tagKLineBar;

#pragma pack(pop)

LUVOCLI_STATIC_ASSERT(sizeof(tagQuotLevel) == 12, "price level is 12 bytes");
LUVOCLI_STATIC_ASSERT(sizeof(tagInfoQuot) == 447, "quote record is 447 bytes");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, szInstrumentId) == 1, "instrument id");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, szExtraText) == 34, "extra text");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dPreExtraPrice) == 67, "previous-day extra price");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dOpenPrice) == 75, "open price");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dLastPrice) == 83, "last price");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dHighPrice) == 91, "high price");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dLowPrice) == 99, "low price");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dVolume) == 107, "volume");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dTurnover) == 115, "turnover");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dUpperLimitPrice) == 123, "upper limit");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dLowerLimitPrice) == 131, "lower limit");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dAveragePrice) == 139, "average price");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, Bid) == 147, "bid levels");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, Ask) == 267, "ask levels");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, cExtraByte1) == 387, "extra byte 1");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, nPreOpenInterest) == 388, "previous open interest");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, nOpenInterest) == 392, "open interest");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dExtraPriceA) == 396, "extra price A");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dPreSettlementPrice) == 404, "previous settlement");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, dExtraPriceB) == 412, "extra price B");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, cExtraByte2) == 420, "extra byte 2");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, nTradingDay) == 421, "trading day");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, nUpdateTime) == 425, "update time");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, nUpdateMillisec) == 429, "update millisecond");
LUVOCLI_STATIC_ASSERT(offsetof(tagInfoQuot, szReserved) == 431, "reserved");
LUVOCLI_STATIC_ASSERT(sizeof(tagKLineBar) == 104, "K-line bar is 104 bytes");
LUVOCLI_STATIC_ASSERT(offsetof(tagKLineBar, nTradingDay) == 34, "K-line trading day");
LUVOCLI_STATIC_ASSERT(offsetof(tagKLineBar, nUpdateMillisec) == 42, "K-line millisecond");
LUVOCLI_STATIC_ASSERT(offsetof(tagKLineBar, dVolume) == 48, "K-line volume");
LUVOCLI_STATIC_ASSERT(offsetof(tagKLineBar, dLowPrice) == 96, "K-line low price");

/* Status messages: code (0 information, 16 reconnected, 32 log line, 255 receive thread ended,
 * -126 address failed, -205 connection lost / reconnect given up, -222 receive failure,
 * -238 error), NUL-terminated text, user data. The result is ignored. */
typedef int (*LuvoOnErr)(int code, const char* text, void* user);
/* Data: quote pushes and local lookups deliver `count` tagInfoQuot records; raw data pushes
 * deliver `count` body bytes. The data is valid only during the call. The result is ignored. */
typedef int (*LuvoOnRecv)(const char* data, int count, void* user);
/* Reply of SendCmd / GetKDataQuot, called once on the calling thread: result -238 with a message
 * and no data, or result 0, message "", the request code and `length` bytes of reply (K-line:
 * length / 104 tagKLineBar records). The data is valid only during the call. */
typedef int (*LuvoOnRequest)(int result, const char* message, int code, char* data, int length, void* user);

/* Starts the callback thread and logs in over the address list (blocks). 0 or -1. */
int InitComm(void);
/* Stops the receive thread (waits at most about a second). Always 0. */
int ExitComm(void);
/* Replaces the address list by one address. kind is carried to the server. */
int SetLinkParam(char kind, const char* host, int port);
/* Appends an address; duplicates, empty hosts and ports <= 0 are ignored (0). */
int AddLinkParam(char kind, const char* host, int port);
/* Proxy kinds of SetProxyParam; any other value: no proxy. */
enum {
  LUVO_PROXY_NONE = 0,
  LUVO_PROXY_SOCKS4 = 1,
  LUVO_PROXY_SOCKS5 = 2,
  LUVO_PROXY_HTTP = 3 /* HTTP CONNECT */
};
/* kind: one of LUVO_PROXY_*. */
int SetProxyParam(char kind, const char* host, int port, const char* user, const char* password);
int SetLogInfo(const char* user, const char* password);
/* Connect/login time-out and heartbeat interval in seconds; 0 keeps the previous value. */
int SetLogTimeOut(unsigned seconds);
/* Reconnect attempts before the receive thread gives up; -1 retries without end. */
void SetFailTryCount(int count);
int SetOnErr(LuvoOnErr callback, void* user);
int SetOnFtmdRecv(LuvoOnRecv callback, void* user);
/* Non-zero low byte: open the debug file "./LuvoCliQuot_<address>.log"; zero: close it. */
void OpenDebug(int on);
/* Waits at most `milliseconds` for the callback thread to end. */
void Luvo_WaitJoin(int milliseconds);
/* 0 connected, -1 not connected, 1 reconnecting. */
int IsConneced(void);
/* "host:port" of the address in use, empty when none. */
const char* GetConnAddr(void);
/* The 12-digit MAC text sent at login. */
const char* GetLocAddrInf(void);
/* Receive rate text, empty until more than 5 seconds after the first receive. */
const char* TrafficStr(void);
/* Instrument lists: ids of [0-9 a-z A-Z * & /], separated by any other characters. */
int AddSubScribe(const char* ids);
int DelSubScribe(const char* ids);
int ReSubScribe(const char* ids);
/* Logs in again with the whole subscription list. */
int SubScribeAll(void);
/* Quote query: one tagInfoQuot per answered instrument into `out` (pass a zeroed buffer with
 * room for one record per instrument plus one; the list ends at the first market code 0). */
int SearchInstrId(const char* list, void* out);
int SendCmd(int code, const char* data, int length, LuvoOnRequest callback, void* user);
int GetKDataQuot(int market, const char* instrument, LuvoOnRequest callback, void* user, int value, int byte1,
                 int byte2);

#ifdef __cplusplus
}
#endif

#endif /* LUVOCLI_H */
