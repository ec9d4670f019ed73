/* Calvorent client library: holds a seat of a licensed product for as long as a program
 * runs.
 *
 * A session checks out a lease from a license server, keeps it alive with heartbeats on
 * a background thread of its own, recovers from server restarts, lost leases and server
 * failover by itself, and checks the lease in when it is closed. The library never
 * ends, aborts or signals the program that uses it.
 *
 * Conventions:
 * - Every string is UTF-8 and NUL-terminated.
 * - Every call returns a calvorent_status; on anything but CALVORENT_OK,
 *   calvorent_last_error() holds a text that says what went wrong. That text belongs to
 *   the calling thread and stays valid until that thread's next call into the library.
 * - All calls are thread-safe: a session may be used from any number of threads.
 * - The event callback runs on the library's own thread, never on a thread of the
 *   program. It may read the session (state, lease ID, ...) but must not close it or
 *   free it, and should return quickly: heartbeats wait while it runs.
 */
#ifndef CALVORENT_CLIENT_H
#define CALVORENT_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(CALVORENT_CLIENT_BUILD)
#define CALVORENT_API __declspec(dllexport)
#elif defined(CALVORENT_CLIENT_STATIC)
#define CALVORENT_API
#else
#define CALVORENT_API __declspec(dllimport)
#endif
#else
#define CALVORENT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of every call. */
typedef enum calvorent_status {
  CALVORENT_OK = 0,
  CALVORENT_E_INVALID_ARGUMENT = 1, /* a null handle, an empty required value, ... */
  CALVORENT_E_BAD_URL = 2,          /* a server URL that cannot be used */
  CALVORENT_E_UNKNOWN_PRODUCT = 3,  /* the server knows no such product */
  CALVORENT_E_NO_SEATS = 4,         /* every floating seat is taken */
  CALVORENT_E_EXPIRED = 5,          /* every license of the product has expired */
  CALVORENT_E_UNAUTHORIZED = 6,     /* machine not authorized, no floating seats */
  CALVORENT_E_PROTOCOL = 7,         /* the server answered something unexpected */
  CALVORENT_E_TOO_LARGE = 8,        /* a reply over 1 MiB */
  CALVORENT_E_TIMEOUT = 9,          /* no grant within the time given */
  CALVORENT_E_UNREACHABLE = 10,     /* no server could be reached */
  CALVORENT_E_NOT_VERIFIED = 11,    /* a grant that failed verification */
  CALVORENT_E_STATE = 12,           /* the call does not fit the session's state */
  CALVORENT_E_BUFFER_TOO_SMALL = 13,/* the caller's buffer cannot hold the value */
  CALVORENT_E_INTERNAL = 14         /* out of memory or another failure inside */
} calvorent_status;

/* What a session holds. */
typedef enum calvorent_state {
  CALVORENT_STATE_IDLE = 0,     /* no lease: not checked out yet, or checked in */
  CALVORENT_STATE_PENDING = 1,  /* a checkout is under way */
  CALVORENT_STATE_GRANTED = 2,  /* a lease is held: the program may run */
  CALVORENT_STATE_LOST = 3,     /* the lease is gone or its grace ran out; the library
                                   keeps trying to get it back */
  CALVORENT_STATE_DENIED = 4    /* the checkout was refused or timed out (see the status) */
} calvorent_state;

/* What the callback reports. */
typedef enum calvorent_event {
  CALVORENT_EVENT_GRANTED = 0,        /* the checkout succeeded */
  CALVORENT_EVENT_LOST = 1,           /* the lease was lost (the status says why) */
  CALVORENT_EVENT_REGAINED = 2,       /* a lost lease is held again */
  CALVORENT_EVENT_SERVER_CHANGED = 3, /* another server of the list now holds the lease */
  CALVORENT_EVENT_DENIED = 4          /* the checkout failed for good (the status says why) */
} calvorent_event;

typedef struct calvorent_options calvorent_options;
typedef struct calvorent_session calvorent_session;

/* Runs on the library's thread; `status` is CALVORENT_OK for granted, regained and
 * server_changed, and the cause for lost and denied. */
typedef void (*calvorent_callback)(calvorent_session* session, calvorent_event event,
                                   calvorent_status status, void* user_data);

/* The text of the last failed call on this thread ("" when there is none). */
CALVORENT_API const char* calvorent_last_error(void);
/* A short fixed name for a status, state or event ("no_seats", "granted", ...). */
CALVORENT_API const char* calvorent_status_name(calvorent_status status);
CALVORENT_API const char* calvorent_state_name(calvorent_state state);
CALVORENT_API const char* calvorent_event_name(calvorent_event event);
/* The library's version, "MAJOR.MINOR.PATCH". */
CALVORENT_API const char* calvorent_version(void);

/* Options. Only a server and a product are required. */
CALVORENT_API calvorent_status calvorent_options_new(calvorent_options** out);
CALVORENT_API void calvorent_options_free(calvorent_options* options);
/* Adds a server URL (http:// or https://) to the list; servers are tried in the order
 * added, then round the list again. */
CALVORENT_API calvorent_status calvorent_options_add_server(calvorent_options* options,
                                                            const char* url);
CALVORENT_API calvorent_status calvorent_options_set_product(calvorent_options* options,
                                                             const char* product);
/* Default: the user the program runs as. */
CALVORENT_API calvorent_status calvorent_options_set_user(calvorent_options* options,
                                                          const char* user);
/* Default: this machine's ID, the same one the command-line client sends. */
CALVORENT_API calvorent_status calvorent_options_set_machine_id(calvorent_options* options,
                                                                const char* machine_id);
/* The vendor's public key (PEM), as text or from a file: every grant must then verify. */
CALVORENT_API calvorent_status calvorent_options_set_vendor_key_pem(calvorent_options* options,
                                                                    const char* pem);
CALVORENT_API calvorent_status calvorent_options_set_vendor_key_file(calvorent_options* options,
                                                                     const char* path);
/* Certificates to trust for https:// servers, in place of the system's store. */
CALVORENT_API calvorent_status calvorent_options_set_ca_file(calvorent_options* options,
                                                             const char* path);
/* Time to connect to one server (default 5000 ms) and for one request once connected
 * (default 10000 ms). */
CALVORENT_API calvorent_status calvorent_options_set_connect_timeout_ms(
    calvorent_options* options, int64_t ms);
CALVORENT_API calvorent_status calvorent_options_set_request_timeout_ms(
    calvorent_options* options, int64_t ms);
/* How long a grant outlives the last good heartbeat while no server can be reached:
 * -1 (the default) for the lease's time to live as the server sets it (2.5 heartbeat
 * intervals, or the signed grant's expiry when a vendor key is set), 0 for none, or a
 * number of milliseconds. */
CALVORENT_API calvorent_status calvorent_options_set_offline_grace_ms(calvorent_options* options,
                                                                      int64_t ms);
/* Waits between attempts while no server answers: the first wait, doubled at each
 * failure up to the largest (defaults 500 ms and 30000 ms). */
CALVORENT_API calvorent_status calvorent_options_set_retry_ms(calvorent_options* options,
                                                              int64_t first_ms, int64_t max_ms);

/* A session for the options (copied: the options may be freed at once). `callback` may
 * be null. */
CALVORENT_API calvorent_status calvorent_session_new(const calvorent_options* options,
                                                     calvorent_callback callback,
                                                     void* user_data,
                                                     calvorent_session** out);
/* Checks in when a lease is held, stops the library's thread and frees the session. */
CALVORENT_API calvorent_status calvorent_session_close(calvorent_session* session);

/* Checks out and waits at most `timeout_ms` for the grant. */
CALVORENT_API calvorent_status calvorent_checkout(calvorent_session* session, int64_t timeout_ms);
/* Starts a checkout and returns at once; the callback reports granted or denied (after
 * at most `timeout_ms`). */
CALVORENT_API calvorent_status calvorent_checkout_async(calvorent_session* session,
                                                        int64_t timeout_ms);
/* Gives the lease back; the session can check out again afterwards. */
CALVORENT_API calvorent_status calvorent_checkin(calvorent_session* session);

/* The session as it is now. */
CALVORENT_API calvorent_status calvorent_session_state(calvorent_session* session,
                                                       calvorent_state* out);
/* The status that ended the last checkout or lost the lease (CALVORENT_OK if none);
 * the call returns CALVORENT_OK and calvorent_last_error() then holds that cause's text. */
CALVORENT_API calvorent_status calvorent_session_reason(calvorent_session* session,
                                                        calvorent_status* out);
/* Until when the grant holds without another good heartbeat, in milliseconds since
 * 1970-01-01 UTC; 0 without a grant. */
CALVORENT_API calvorent_status calvorent_session_expiry_ms(calvorent_session* session,
                                                           int64_t* out);
/* Text values: copied into `buf` of `size` bytes with a terminating NUL. `needed` (may
 * be null) receives the size the value needs, NUL included; a buffer too small gives
 * CALVORENT_E_BUFFER_TOO_SMALL. Empty text when there is no lease. */
CALVORENT_API calvorent_status calvorent_session_lease_id(calvorent_session* session, char* buf,
                                                          size_t size, size_t* needed);
/* "floating" or "node_locked". */
CALVORENT_API calvorent_status calvorent_session_lease_type(calvorent_session* session,
                                                            char* buf, size_t size,
                                                            size_t* needed);
/* The URL of the server that holds the lease (or is tried now). */
CALVORENT_API calvorent_status calvorent_session_server(calvorent_session* session, char* buf,
                                                        size_t size, size_t* needed);

#ifdef __cplusplus
}
#endif

#endif /* CALVORENT_CLIENT_H */
