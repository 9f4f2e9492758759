// Sends one statement as many datagrams to the relay and measures what the relay does with
// them. Standard input is the relay's standard output: every echoed line is one datagram
// received, so the sender always knows how many it has taken from its socket.
//
//   udp_sender PORT PID COUNTER_FILE WARMUP DATAGRAMS WINDOW STATEMENT
//
// WARMUP datagrams first fill the pool, the buffers and the server's caches. Then DATAGRAMS
// are sent, either with at most WINDOW of them sent and not yet echoed (so the relay's
// receive queue never overflows and none is lost), or, with WINDOW 0, as fast as the sender
// can, counting those that the system dropped. The relay's CPU time (from /proc/PID/stat) and
// its heap allocations (the shared counter in COUNTER_FILE, written by alloc_counter.so) are
// read between the two phases and at the end. One line of key=value pairs is printed.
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
};

static int udp;
static struct sockaddr_in relay;
static const char* statement;
static size_t statement_length;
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

static void send_one(void) {
  // A full queue at the relay drops the datagram silently; the sender is not told.
  (void)sendto(udp, statement, statement_length, 0, (struct sockaddr*)&relay, sizeof relay);
}

// Sends `count` datagrams and waits for their echoes. Returns how many were lost and sets
// *seconds to the time from the first send to the last echo.
static uint64_t run(uint64_t count, uint64_t window, double* seconds) {
  const uint64_t start_echoed = echoed_total;
  uint64_t sent = 0;
  const double start = now();
  double last_echo = start;
  if (window == 0) {
    while (sent < count) {
      send_one();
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
      send_one();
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

static struct Usage usage_of(const char* pid, volatile const uint64_t* allocations) {
  struct Usage usage = {0, 0, *allocations};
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

static long peak_rss_kb(const char* pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/status", pid);
  FILE* status = fopen(path, "r");
  if (status == NULL) die(path);
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, status) != NULL) {
    if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  fclose(status);
  return kb;
}

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: udp_sender PORT PID COUNTER_FILE WARMUP DATAGRAMS WINDOW STATEMENT\n");
    return 2;
  }
  const unsigned port = (unsigned)strtoul(argv[1], NULL, 10);
  const char* pid = argv[2];
  const uint64_t warmup = strtoull(argv[4], NULL, 10);
  const uint64_t datagrams = strtoull(argv[5], NULL, 10);
  const uint64_t window = strtoull(argv[6], NULL, 10);
  statement = argv[7];
  statement_length = strlen(statement);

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
  if (run(warmup, warmup_window, &seconds) != 0) {
    fprintf(stderr, "udp_sender: datagrams lost during the warm-up\n");
    return 1;
  }
  const struct Usage before = usage_of(pid, allocations);
  const uint64_t lost = run(datagrams, window, &seconds);
  const struct Usage after = usage_of(pid, allocations);
  const uint64_t handled = datagrams - lost;

  const double tick = (double)sysconf(_SC_CLK_TCK);
  const double per_10k = handled > 0 ? 10000.0 / (double)handled : 0;
  printf("datagrams=%" PRIu64 " echoed=%" PRIu64 " lost=%" PRIu64
         " seconds=%.3f rate=%.0f cpu_user_ms_per_10k=%.0f cpu_system_ms_per_10k=%.0f"
         " allocations=%" PRIu64 " allocations_per_datagram=%.3f peak_rss_kb=%ld\n",
         datagrams, handled, lost, seconds, seconds > 0 ? (double)handled / seconds : 0,
         (double)(after.user_ticks - before.user_ticks) / tick * 1000 * per_10k,
         (double)(after.system_ticks - before.system_ticks) / tick * 1000 * per_10k,
         after.allocations - before.allocations,
         handled > 0 ? (double)(after.allocations - before.allocations) / (double)handled : 0,
         peak_rss_kb(pid));
  return 0;
}
