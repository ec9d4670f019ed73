/* A licensed program in C: checks out a seat of its product, works, checks in.
 *   licensed_program_c http://license-server:8848 my-product */
#include <calvorent/client.h>

#include <stdio.h>

#ifdef _WIN32
#include <windows.h>
/* The program's work: a 100 ms sleep per call on either platform. */
#define work() Sleep(100)
#else
#include <unistd.h>
#define work() usleep(100000)
#endif

/* Runs on the library's thread. */
static void on_event(calvorent_session* s, calvorent_event e, calvorent_status st, void* user) {
  (void)s;
  (void)user;
  /* Only prints; it neither closes nor frees the session, which the header forbids from the
     callback. */
  fprintf(stderr, "license: %s (%s)\n", calvorent_event_name(e), calvorent_status_name(st));
}

int main(int argc, char** argv) {
  calvorent_options* opts = NULL;
  calvorent_session* session = NULL;
  char lease[64];
  if (argc < 3) {
    fprintf(stderr, "usage: licensed_program_c SERVER-URL PRODUCT\n");
    return 2;
  }
  /* Short-circuits at the first failing step; calvorent_last_error() then holds that step's text. */
  if (calvorent_options_new(&opts) != CALVORENT_OK ||
      calvorent_options_add_server(opts, argv[1]) != CALVORENT_OK ||
      calvorent_options_set_product(opts, argv[2]) != CALVORENT_OK ||
      calvorent_session_new(opts, on_event, NULL, &session) != CALVORENT_OK) {
    fprintf(stderr, "bad options: %s\n", calvorent_last_error());
    calvorent_options_free(opts);
    return 2;
  }
  /* The session holds its own copy of the options, so they can be freed once it exists. */
  calvorent_options_free(opts);
  calvorent_status st = calvorent_checkout(session, 10000);
  if (st != CALVORENT_OK) {
    fprintf(stderr, "no license: %s: %s\n", calvorent_status_name(st), calvorent_last_error());
    calvorent_session_close(session);
    return 1;
  }
  /* The status and needed size are not checked; 64 bytes are taken as enough for the ID. */
  calvorent_session_lease_id(session, lease, sizeof lease, NULL);
  printf("checked out lease %s\n", lease);
  for (int step = 0; step < 3; ++step) work();
  /* Closing checks the lease in; a failed checkin is reported but the program still exits 0. */
  st = calvorent_session_close(session); /* checks in */
  printf("done%s%s\n", st == CALVORENT_OK ? "" : ", checkin failed: ",
         st == CALVORENT_OK ? "" : calvorent_last_error());
  return 0;
}
