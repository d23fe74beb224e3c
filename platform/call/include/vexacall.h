/* vexacall: calls the services that `vexa serve` runs, from any program, over the queue.
 *
 * A client is one connection to a queue manager, for one request queue and one answer queue. A
 * call sends a request packet (the fields and result sets of a packet handle of the packet
 * library) to a service and waits for its answer: its comm area, _ERRNO and _ERRMSG. Calls may be
 * started from several threads and many may be in flight on one client; each answer goes to its
 * own call. A call that is cancelled or runs out of time takes its request back when no server
 * has taken it yet; when one has, its answer is taken and dropped when it comes.
 *
 * Threads: every function may be called from any thread; one call object is waited on, cancelled
 * or freed by one thread at a time. The client runs one thread of its own that takes answers.
 */
#ifndef VEXACALL_H
#define VEXACALL_H

#include <stddef.h>

#if defined(__GNUC__)
#define VEXACALL_API __attribute__((visibility("default")))
#else
#define VEXACALL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a call (and of vexacall_open). Every failure has its own code; vexacall_why tells the
 * cause in words. */
#define VEXACALL_OK 0            /* answered, _ERRNO 0 */
#define VEXACALL_PENDING 1       /* vexacall_wait: no answer yet, the call goes on */
#define VEXACALL_ERROR_ANSWER 2  /* answered with _ERRNO set: the program's or the server's error */
#define VEXACALL_BAD_ARGUMENT -1 /* a null or empty argument, a service longer than 8 bytes, ... */
#define VEXACALL_NO_MEMORY -2    /* out of memory */
#define VEXACALL_UNREACHABLE -3  /* the queue manager or a queue cannot be opened */
#define VEXACALL_NO_SERVER -4    /* no live server reads the request queue (see VEXACALL_QUEUE_ANYWAY) */
#define VEXACALL_SEND_FAILED -5  /* the request could not be put on the request queue */
#define VEXACALL_TIMED_OUT -6    /* no answer within the call's time */
#define VEXACALL_CANCELLED -7    /* vexacall_cancel or vexacall_free before the answer came */
#define VEXACALL_BAD_ANSWER -8   /* what came back with the request's id is not its answer */
#define VEXACALL_CLOSED -9       /* the client was closed while the call waited */
#define VEXACALL_BAD_REQUEST -10 /* no packet could be taken from the request handle */

/* Flags of vexacall_start. */
#define VEXACALL_QUEUE_ANYWAY 1 /* send even when no live server reads the request queue */

typedef struct vexacall_client vexacall_client;
typedef struct vexacall_call vexacall_call;

/* An answer, owned by its call and valid until vexacall_free. */
typedef struct vexacall_answer {
  const char* comm_area;  /* the joined comm area, terminated: give it to VEXAOP_SetCommArea */
  size_t comm_area_len;   /* its length */
  int error_number;       /* _ERRNO (0 when absent) */
  const char* error_text; /* _ERRMSG ("" when absent) */
  const char* header;     /* the first piece's 126-byte packet header (not terminated) */
  int pieces;             /* pieces the answer came in */
  int last_eop;           /* the end mark of its last piece */
} vexacall_answer;

/* Opens a client on queue manager qmgr (a name of $OMRAMQ_CONFIG, or address:port of a
 * PostgreSQL-backed one) for request_queue and answer_queue; user may be null (a password comes
 * enciphered from VEXA_QUEUE_ENCIPHERED). VEXACALL_OK and *client, or a failure code with its cause
 * in why (why_size bytes, terminated; why may be null). */
VEXACALL_API int vexacall_open(const char* qmgr, const char* request_queue, const char* answer_queue, const char* user,
                               vexacall_client** client, char* why, size_t why_size);
/* Ends every call still waiting with VEXACALL_CLOSED (taking back requests no server took) and
 * closes the client. Calls must still be freed. Null is ignored. */
VEXACALL_API void vexacall_close(vexacall_client* client);

/* Starts a call of service with the packet written on request (a packet-library handle after
 * VEXAOP_EndWrite; its header's service and serial are set by the call, the handle is not
 * changed); null sends an empty request. timeout_ms: how long the answer is waited for and the
 * request lives on the queue (at least 1). A handle not written sends an empty request. *call is set whenever memory
 * allowed, failed or not: VEXACALL_PENDING, or the failure code (vexacall_why tells why; free the call). */
VEXACALL_API int vexacall_start(vexacall_client* client, const char* service, void* request, int timeout_ms, int flags,
                                vexacall_call** call);
/* vexacall_start, with the request's lifetime on the queue apart from the wait: lifetime_s
 * seconds (0: it never expires; -1: the time-out, rounded up to seconds). */
VEXACALL_API int vexacall_start_for(vexacall_client* client, const char* service, void* request, int timeout_ms,
                                    int lifetime_s, int flags, vexacall_call** call);
/* Waits up to wait_ms (-1: until the call ends) for the call to end: VEXACALL_PENDING when it has
 * not, else its status (the same on every later wait). */
VEXACALL_API int vexacall_wait(vexacall_call* call, int wait_ms);
/* Starts a call and waits for its end: its status. */
VEXACALL_API int vexacall_invoke(vexacall_client* client, const char* service, void* request, int timeout_ms, int flags,
                                 vexacall_call** call);
/* Ends a waiting call with VEXACALL_CANCELLED; a call already ended keeps its status. */
VEXACALL_API int vexacall_cancel(vexacall_call* call);
/* The call's status: VEXACALL_PENDING while it waits. */
VEXACALL_API int vexacall_status(const vexacall_call* call);
/* The answer of an answered call (VEXACALL_OK or VEXACALL_ERROR_ANSWER), else null. */
VEXACALL_API const vexacall_answer* vexacall_answer_of(const vexacall_call* call);
/* The call's status in words with its cause ("" while it waits). */
VEXACALL_API const char* vexacall_why(const vexacall_call* call);
/* The request's serial (header) and message id (on the queues), "" before it was sent. */
VEXACALL_API const char* vexacall_serial(const vexacall_call* call);
VEXACALL_API const char* vexacall_msg_id(const vexacall_call* call);
/* The request packet as sent (header and comm area, whole); *len its length. */
VEXACALL_API const char* vexacall_request_packet(const vexacall_call* call, size_t* len);
/* Cancels the call if it still waits and frees it. Null is ignored. */
VEXACALL_API void vexacall_free(vexacall_call* call);
/* A status code's meaning, never null. */
VEXACALL_API const char* vexacall_strerror(int status);

#ifdef __cplusplus
}

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace vexa::call {

/* A call of the C++ layer: the C call, freed with its scope. */
class Call {
 public:
  explicit Call(vexacall_call* c = nullptr) : c_(c) {}
  int Wait(int waitMs = -1) { return vexacall_wait(c_.get(), waitMs); }
  int Cancel() { return vexacall_cancel(c_.get()); }
  int Status() const { return vexacall_status(c_.get()); }
  bool Answered() const { return vexacall_answer_of(c_.get()) != nullptr; }
  /* The answer; throws std::logic_error when there is none. */
  const vexacall_answer& Answer() const {
    const vexacall_answer* a = vexacall_answer_of(c_.get());
    if (!a) throw std::logic_error(std::string("no answer: ") + Why());
    return *a;
  }
  std::string Why() const { return vexacall_why(c_.get()); }
  std::string Serial() const { return vexacall_serial(c_.get()); }
  vexacall_call* get() const { return c_.get(); }

 private:
  struct Free {
    void operator()(vexacall_call* c) const { vexacall_free(c); }
  };
  std::unique_ptr<vexacall_call, Free> c_;
};

/* A client: vexacall_open, closed with its scope. Open throws std::runtime_error with the cause. */
class Client {
 public:
  Client(const std::string& qmgr, const std::string& requestQueue, const std::string& answerQueue,
         const std::string& user = "") {
    char why[512] = "";
    vexacall_client* c = nullptr;
    if (vexacall_open(qmgr.c_str(), requestQueue.c_str(), answerQueue.c_str(), user.c_str(), &c, why, sizeof why) !=
        VEXACALL_OK)
      throw std::runtime_error(why);
    c_.reset(c);
  }
  /* Starts a call; its status tells whether it started (VEXACALL_PENDING). */
  Call Start(const std::string& service, void* request, int timeoutMs, int flags = 0) {
    vexacall_call* c = nullptr;
    vexacall_start(c_.get(), service.c_str(), request, timeoutMs, flags, &c);
    if (!c) throw std::bad_alloc();
    return Call(c);
  }
  /* Calls and waits for the end. */
  Call Invoke(const std::string& service, void* request, int timeoutMs, int flags = 0) {
    Call c = Start(service, request, timeoutMs, flags);
    c.Wait();
    return c;
  }
  vexacall_client* get() const { return c_.get(); }

 private:
  struct Close {
    void operator()(vexacall_client* c) const { vexacall_close(c); }
  };
  std::unique_ptr<vexacall_client, Close> c_;
};

}  // namespace vexa::call
#endif

#endif /* VEXACALL_H */
