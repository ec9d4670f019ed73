/* The client library's own cost: how much a checkout through the library takes beyond
 * the bare HTTP exchange, and the CPU a process holding a lease spends between
 * heartbeats. Prints one JSON object.
 *   client_bench PORT PRODUCT ROUNDS IDLE-SECONDS */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "calvorent/client.h"

/* Milliseconds on the monotonic clock, so wall-clock steps during a run do not skew the timed
   intervals. */
static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* CPU time this process has used, user plus system, in milliseconds; e.g. 1 s 250000 µs user and
   500000 µs system give 1000 + 750 = 1750 ms. Only the difference across the idle sleep is used. */
static double cpu_ms(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

/* One bare HTTP/1.1 POST on a fresh connection; copies the reply into `out`. */
static int post(int port, const char* path, const char* body, char* out, size_t size) {
  /* The socket is opened before the address is filled in; a failed socket() is caught together
     with a failed connect below. */
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return -1;
  char req[1024];
  int n = snprintf(req, sizeof req,
                   "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Connection: close\r\nContent-Length: %zu\r\n\r\n%s",
                   path, strlen(body), body);
  /* Connection: close in the request lets the read loop below end when the server closes the
     socket. */
  if (write(fd, req, (size_t)n) != n) return -1;
  size_t got = 0;
  ssize_t r;
  while (got + 1 < size && (r = read(fd, out + got, size - 1 - got)) > 0) got += (size_t)r;
  out[got] = '\0';
  close(fd);
  return 0;
}

/* Ascending order for qsort: the two comparisons give -1, 0 or 1. */
static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: client_bench PORT PRODUCT ROUNDS IDLE-SECONDS\n");
    return 2;
  }
  int port = atoi(argv[1]);
  const char* product = argv[2];
  int rounds = atoi(argv[3]);
  int idle = atoi(argv[4]);
  /* One latency per round for each path, in milliseconds, sorted at the end to pick the median. */
  double* raw = calloc((size_t)rounds, sizeof(double));
  double* lib = calloc((size_t)rounds, sizeof(double));
  char url[64], body[512], reply[4096], lease[64];
  snprintf(url, sizeof url, "http://127.0.0.1:%d", port);

  /* The bare exchange: checkout then checkin, only the checkout timed. */
  for (int i = 0; i < rounds; ++i) {
    snprintf(body, sizeof body,
             "{\"product\":\"%s\",\"user\":\"bench\",\"machine_id\":\"raw-bench\",\"pid\":\"1\","
             "\"client_time\":\"2026-01-01T00:00:00Z\"}",
             product);
    double t0 = now_ms();
    /* Only the checkout exchange is timed: connect, write, and reading the whole reply. */
    if (post(port, "/v1/checkout", body, reply, sizeof reply) != 0) return 1;
    raw[i] = now_ms() - t0;
    /* The ID is found by text search; 12 is the length of the key with its quotes, colon and
       opening quote, and the next 36 characters are taken as the ID. */
    char* id = strstr(reply, "\"lease_id\":\"");
    if (!id) return 1;
    snprintf(lease, sizeof lease, "%.36s", id + 12);
    snprintf(body, sizeof body, "{\"lease_id\":\"%s\",\"pid\":\"1\"}", lease);
    /* The checkin is untimed and its result unchecked; it gives the lease back so each round
       starts without one held. */
    post(port, "/v1/checkin", body, reply, sizeof reply);
  }

  calvorent_options* opts = NULL;
  calvorent_session* s = NULL;
  calvorent_options_new(&opts);
  calvorent_options_add_server(opts, url);
  calvorent_options_set_product(opts, product);
  calvorent_options_set_machine_id(opts, "lib-bench");
  if (calvorent_session_new(opts, NULL, NULL, &s) != CALVORENT_OK) return 1;
  /* Freed at once, which the header allows since the session copies the options. */
  calvorent_options_free(opts);
  for (int i = 0; i < rounds; ++i) {
    double t0 = now_ms();
    /* Up to 10000 ms per checkout; any failure ends the run with the library's error text. */
    if (calvorent_checkout(s, 10000) != CALVORENT_OK) {
      fprintf(stderr, "checkout: %s\n", calvorent_last_error());
      return 1;
    }
    lib[i] = now_ms() - t0;
    calvorent_checkin(s);
  }

  /* Idle: hold a lease and sleep; the server's interval is longer than the wait. */
  calvorent_checkout(s, 10000);
  /* CPU and wall time are taken across the sleep, so idle_cpu_ms is what the process, including
     the library's own thread, spends while a lease is held. */
  double c0 = cpu_ms(), w0 = now_ms();
  sleep((unsigned)idle);
  double idle_cpu = cpu_ms() - c0, idle_wall = now_ms() - w0;
  calvorent_session_close(s);

  /* After sorting, index rounds / 2 is the median: with 5 rounds index 2, with 4 rounds the upper
     of the two middle values. */
  qsort(raw, (size_t)rounds, sizeof(double), cmp);
  qsort(lib, (size_t)rounds, sizeof(double), cmp);
  printf("{\"rounds\":%d,\"raw_p50_ms\":%.3f,\"library_p50_ms\":%.3f,\"added_p50_ms\":%.3f,"
         "\"idle_seconds\":%.1f,\"idle_cpu_ms\":%.3f}\n",
         rounds, raw[rounds / 2], lib[rounds / 2], lib[rounds / 2] - raw[rounds / 2],
         idle_wall / 1e3, idle_cpu);
  free(raw);
  free(lib);
  return 0;
}
