// Sends one statement as many datagrams to the relay and measures what the relay does with
// them. Standard input is the relay's standard output: every echoed line is one datagram
// received, so the sender always knows how many it has taken from its socket.
//
//   udp_sender PORT PID COUNTER_FILE WARMUP DATAGRAMS WINDOW STATEMENT [MARKER]
//
// WARMUP datagrams first fill the pool, the buffers and the server's caches. Then DATAGRAMS
// are sent, either with at most WINDOW of them sent and not yet echoed (so the relay's
// receive queue never overflows and none is lost), or, with WINDOW 0, as fast as the sender
// can, counting those that the system dropped. The relay's CPU time (from /proc/PID/stat) and
// its heap allocations (the shared counter in COUNTER_FILE, written by alloc_counter.so) are
// read between the two phases and at the end, and so are its context switches (from
// /proc/PID/status): a voluntary one is a wait, for the server, the socket or the pipe.
//
// With MARKER, one more datagram holding it follows the measured ones, in the same pacing,
// and the measured time ends at its echo instead of at the last measured datagram's: a relay
// takes the next datagram only once the statement before has run, so that span covers the
// execution of every measured statement. The marker is not counted. One line of key=value
// pairs is printed.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
  // No echo for this long: the relay has taken everything from its queue.
  quiet_ms = 2000,
  // How long the relay may take to bind its port.
  bind_wait_ms = 60000,
  // The window of the warm-up, and of a run with WINDOW 0 after the warm-up.
  warmup_window = 64,
};

struct Usage {
  uint64_t user_ticks;
  uint64_t system_ticks;
  uint64_t allocations;
  uint64_t voluntary_switches;
  uint64_t involuntary_switches;
};

static int udp;
static struct sockaddr_in relay;
static const char* statement;
static size_t statement_length;
static const char* marker;
static uint64_t echoed_total;

static void die(const char* what) {
  perror(what);
  exit(1);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Reads what the relay echoed; false when nothing came within timeout_ms (-1: wait).
static int read_echoes(int timeout_ms) {
  struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
  int polled = poll(&ready, 1, timeout_ms);
  if (polled < 0 && errno == EINTR) return 1;
  if (polled < 0) die("poll");
  if (polled == 0) return 0;
  char buffer[65536];
  ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return 1;
  if (got < 0) die("read");
  if (got == 0) {
    fprintf(stderr, "udp_sender: the relay's output ended\n");
    exit(1);
  }
  for (ssize_t i = 0; i < got; ++i) echoed_total += buffer[i] == '\n';
  return 1;
}

static void send_one(const char* text, size_t length) {
  // A full queue at the relay drops the datagram silently; the sender is not told.
  (void)sendto(udp, text, length, 0, (struct sockaddr*)&relay, sizeof relay);
}

// Sends the next of `count` datagrams: the statement, or the marker as the last one when
// `marked`.
static void send_next(uint64_t sent, uint64_t count, int marked) {
  if (marked && sent + 1 == count) {
    send_one(marker, strlen(marker));
  } else {
    send_one(statement, statement_length);
  }
}

// Sends `count` datagrams and waits for their echoes. Returns how many were lost and sets
// *seconds to the time from the first send to the last echo.
static uint64_t run(uint64_t count, uint64_t window, int marked, double* seconds) {
  const uint64_t start_echoed = echoed_total;
  uint64_t sent = 0;
  const double start = now();
  double last_echo = start;
  if (window == 0) {
    while (sent < count) {
      send_next(sent, count, marked);
      ++sent;
      const uint64_t before = echoed_total;
      // The echo pipe must not fill up, or the relay would stop at its next write.
      while (read_echoes(0)) {
      }
      if (echoed_total != before) last_echo = now();
    }
  }
  for (;;) {
    while (sent < count && sent - (echoed_total - start_echoed) < window) {
      send_next(sent, count, marked);
      ++sent;
    }
    if (echoed_total - start_echoed == count) break;
    const uint64_t before = echoed_total;
    if (!read_echoes(quiet_ms)) break;
    if (echoed_total != before) last_echo = now();
  }
  *seconds = last_echo - start;
  return count - (echoed_total - start_echoed);
}

static int port_bound(unsigned port) {
  FILE* table = fopen("/proc/net/udp", "r");
  if (table == NULL) return 0;
  char line[512];
  char wanted[32];
  snprintf(wanted, sizeof wanted, "00000000:%04X", port);
  int found = 0;
  while (!found && fgets(line, sizeof line, table) != NULL) found = strstr(line, wanted) != NULL;
  fclose(table);
  return found;
}

// Reads the "Name: value" line of /proc/PID/status that starts with `key`; -1 when absent.
static long status_value(const char* pid, const char* key) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/status", pid);
  FILE* status = fopen(path, "r");
  if (status == NULL) die(path);
  char line[256];
  const size_t key_length = strlen(key);
  long value = -1;
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, key, key_length) == 0 && line[key_length] == ':') {
      value = strtol(line + key_length + 1, NULL, 10);
      break;
    }
  }
  fclose(status);
  return value;
}

static struct Usage usage_of(const char* pid, volatile const uint64_t* allocations) {
  struct Usage usage = {0, 0, *allocations, 0, 0};
  usage.voluntary_switches = (uint64_t)status_value(pid, "voluntary_ctxt_switches");
  usage.involuntary_switches = (uint64_t)status_value(pid, "nonvoluntary_ctxt_switches");
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/stat", pid);
  FILE* stat = fopen(path, "r");
  if (stat == NULL) die(path);
  char text[1024];
  size_t length = fread(text, 1, sizeof text - 1, stat);
  fclose(stat);
  text[length] = '\0';
  // Fields after the name in parentheses: state is the 3rd, utime the 14th, stime the 15th.
  const char* field = strrchr(text, ')');
  if (field == NULL) die("stat");
  for (int i = 2; i < 14; ++i) field = strchr(field + 1, ' ');
  if (field == NULL ||
      sscanf(field, " %" SCNu64 " %" SCNu64, &usage.user_ticks, &usage.system_ticks) != 2) {
    fprintf(stderr, "udp_sender: cannot read %s\n", path);
    exit(1);
  }
  return usage;
}

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    fprintf(stderr,
            "usage: udp_sender PORT PID COUNTER_FILE WARMUP DATAGRAMS WINDOW STATEMENT [MARKER]\n");
    return 2;
  }
  const unsigned port = (unsigned)strtoul(argv[1], NULL, 10);
  const char* pid = argv[2];
  const uint64_t warmup = strtoull(argv[4], NULL, 10);
  const uint64_t datagrams = strtoull(argv[5], NULL, 10);
  const uint64_t window = strtoull(argv[6], NULL, 10);
  statement = argv[7];
  statement_length = strlen(statement);
  marker = argc == 9 ? argv[8] : NULL;
  const int marked = marker != NULL;

  int counter_fd = open(argv[3], O_RDONLY | O_CLOEXEC);
  if (counter_fd < 0) die(argv[3]);
  volatile const uint64_t* allocations =
      mmap(NULL, sizeof(uint64_t), PROT_READ, MAP_SHARED, counter_fd, 0);
  if (allocations == MAP_FAILED) die("mmap");

  udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp < 0) die("socket");
  relay.sin_family = AF_INET;
  relay.sin_port = htons((uint16_t)port);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  for (int waited = 0; !port_bound(port); waited += 10) {
    if (waited >= bind_wait_ms) {
      fprintf(stderr, "udp_sender: nothing bound UDP port %u\n", port);
      return 1;
    }
    usleep(10000);
  }

  double seconds = 0;
  if (run(warmup, warmup_window, 0, &seconds) != 0) {
    fprintf(stderr, "udp_sender: datagrams lost during the warm-up\n");
    return 1;
  }
  const struct Usage before = usage_of(pid, allocations);
  const uint64_t sent = datagrams + (uint64_t)marked;
  const uint64_t lost = run(sent, window, marked, &seconds);
  const struct Usage after = usage_of(pid, allocations);
  // A lost run is reported as it is; the marker, when it came back, was not a measured one.
  const uint64_t handled = sent - lost - (marked && lost == 0 ? 1 : 0);

  const double tick = (double)sysconf(_SC_CLK_TCK);
  const double per_datagram = handled > 0 ? 1.0 / (double)handled : 0;
  const double per_10k = 10000.0 * per_datagram;
  printf("datagrams=%" PRIu64 " echoed=%" PRIu64 " lost=%" PRIu64
         " seconds=%.3f rate=%.0f cpu_user_ms_per_10k=%.0f cpu_system_ms_per_10k=%.0f"
         " allocations=%" PRIu64
         " allocations_per_datagram=%.3f peak_rss_kb=%ld"
         " voluntary_switches_per_datagram=%.3f involuntary_switches_per_datagram=%.3f\n",
         datagrams, handled, lost, seconds, seconds > 0 ? (double)handled / seconds : 0,
         (double)(after.user_ticks - before.user_ticks) / tick * 1000 * per_10k,
         (double)(after.system_ticks - before.system_ticks) / tick * 1000 * per_10k,
         after.allocations - before.allocations,
         handled > 0 ? (double)(after.allocations - before.allocations) / (double)handled : 0,
         status_value(pid, "VmHWM"),
         (double)(after.voluntary_switches - before.voluntary_switches) * per_datagram,
         (double)(after.involuntary_switches - before.involuntary_switches) * per_datagram);
  return 0;
}
