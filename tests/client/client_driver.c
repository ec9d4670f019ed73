/* A licensed program in C for the end-to-end tests: holds a lease with the options of
 * its arguments, prints every event as a line, and obeys commands on standard input
 * (see test_client_library.py for the line formats). */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "calvorent/client.h"

/* Prints each session event as "event <name> <status>" and flushes at once, so the test reading
   standard output sees the line as soon as the event happens rather than when the buffer fills. */
static void on_event(calvorent_session* s, calvorent_event e, calvorent_status st, void* user) {
  (void)s;
  (void)user;
  printf("event %s %s\n", calvorent_event_name(e), calvorent_status_name(st));
  fflush(stdout);
}

/* Every result line has one of two shapes, "<what> ok" or "<what> error <status> <message>", and
   the message is the library's last error text, read right after the call that failed. */
static void report(const char* what, calvorent_status st) {
  if (st == CALVORENT_OK) {
    printf("%s ok\n", what);
  } else {
    printf("%s error %s %s\n", what, calvorent_status_name(st), calvorent_last_error());
  }
  fflush(stdout);
}

/* Prints "state <state> <lease id> <type> <server> <expiry ms>", putting "-" in place of an empty
   lease ID or type so that the fields stay separated by single spaces and can be counted. */
static void print_state(calvorent_session* s) {
  calvorent_state state = CALVORENT_STATE_IDLE;
  char id[128], type[64], server[1024];
  int64_t expiry = 0;
  calvorent_session_state(s, &state);
  calvorent_session_lease_id(s, id, sizeof id, NULL);
  calvorent_session_lease_type(s, type, sizeof type, NULL);
  calvorent_session_server(s, server, sizeof server, NULL);
  calvorent_session_expiry_ms(s, &expiry);
  printf("state %s %s %s %s %" PRId64 "\n", calvorent_state_name(state), id[0] ? id : "-",
         type[0] ? type : "-", server, expiry);
  fflush(stdout);
}

int main(int argc, char** argv) {
  calvorent_options* opts = NULL;
  calvorent_session* session = NULL;
  /* Milliseconds each checkout may wait; --timeout-ms replaces the default 10000. */
  int64_t timeout = 10000;
  int async = 0;
  calvorent_status st = calvorent_options_new(&opts);
  /* The loop stops at the first option call that fails; that status then skips session creation
     below and is printed as the "session" error. */
  for (int i = 1; st == CALVORENT_OK && i < argc; ++i) {
    const char* a = argv[i];
    /* Every flag but --async takes the next argument as its value; a flag given last gets the
       empty string, which the numeric flags read as 0 through atoll. */
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (strcmp(a, "--async") == 0) {
      async = 1;
      continue;
    }
    ++i;
    if (strcmp(a, "--server") == 0) st = calvorent_options_add_server(opts, v);
    else if (strcmp(a, "--product") == 0) st = calvorent_options_set_product(opts, v);
    else if (strcmp(a, "--user") == 0) st = calvorent_options_set_user(opts, v);
    else if (strcmp(a, "--machine-id") == 0) st = calvorent_options_set_machine_id(opts, v);
    else if (strcmp(a, "--vendor-key-file") == 0) st = calvorent_options_set_vendor_key_file(opts, v);
    else if (strcmp(a, "--ca-file") == 0) st = calvorent_options_set_ca_file(opts, v);
    else if (strcmp(a, "--grace-ms") == 0) st = calvorent_options_set_offline_grace_ms(opts, atoll(v));
    else if (strcmp(a, "--retry-ms") == 0) st = calvorent_options_set_retry_ms(opts, atoll(v), atoll(v) * 4);
    else if (strcmp(a, "--request-timeout-ms") == 0) st = calvorent_options_set_request_timeout_ms(opts, atoll(v));
    else if (strcmp(a, "--connect-timeout-ms") == 0) st = calvorent_options_set_connect_timeout_ms(opts, atoll(v));
    else if (strcmp(a, "--timeout-ms") == 0) timeout = atoll(v);
    else {
      fprintf(stderr, "unknown argument %s\n", a);
      /* Exit codes: 2 for an unknown argument, 1 when the session cannot be made, 0 after a normal
         close. */
      return 2;
    }
  }
  if (st == CALVORENT_OK) st = calvorent_session_new(opts, on_event, NULL, &session);
  calvorent_options_free(opts);
  report("session", st);
  if (st != CALVORENT_OK) return 1;
  /* The result of the first checkout is printed but does not end the program; commands are read
     either way. */
  report("checkout", async ? calvorent_checkout_async(session, timeout)
                           : calvorent_checkout(session, timeout));

  char line[256];
  /* Lines that match no command are skipped without any output. */
  while (fgets(line, sizeof line, stdin)) {
    /* Cuts the newline so that commands compare whole; a line longer than the buffer arrives in
       pieces, and each piece is taken as its own command. */
    line[strcspn(line, "\n")] = '\0';
    if (strcmp(line, "state") == 0) {
      print_state(session);
    } else if (strcmp(line, "checkin") == 0) {
      report("checkin", calvorent_checkin(session));
    } else if (strcmp(line, "checkout") == 0) {
      report("checkout", calvorent_checkout(session, timeout));
    } else if (strncmp(line, "cycles ", 7) == 0) {
      /* "cycles N" checks out and in N times, stops at the first failure and prints one line for
         the whole run; N of zero or less, or not a number, prints "cycles ok". */
      int n = atoi(line + 7);
      calvorent_status cst = CALVORENT_OK;
      for (int k = 0; k < n && cst == CALVORENT_OK; ++k) {
        cst = calvorent_checkout(session, timeout);
        if (cst == CALVORENT_OK) cst = calvorent_checkin(session);
      }
      report("cycles", cst);
    } else if (strcmp(line, "quit") == 0) {
      break;
    }
  }
  /* End of input and "quit" both close the session, and the result of the close is printed before
     the exit with 0. */
  report("close", calvorent_session_close(session));
  return 0;
}
