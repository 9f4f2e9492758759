// What the delay proxy (bench/delay_proxy.c) really adds: round trips of a small message to
// an echo server on loopback, first directly, then through the proxy, each the median and
// the 10th and 90th percentiles of ROUNDS. The difference of the medians is the round trip
// the proxy adds: twice its delay, plus its own wake-ups and the extra hop.
//
//   ping_pong DELAY_US ROUNDS PROXY [ARGUMENT...]
//
// PROXY with its ARGUMENTs is the command that runs the proxy (its executable, or a wrapper
// such as chrt followed by it), started here with -d DELAY_US in front of the echo server.
// One line of key=value pairs is printed.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
  // About a command and its reply on the server's protocol.
  message_size = 64,
  max_rounds = 100000,
};

static void die(const char* what) {
  perror(what);
  exit(1);
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static void no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

static int listen_on_loopback(unsigned* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {.sin_family = AF_INET};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, (struct sockaddr*)&address, length) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, (struct sockaddr*)&address, &length) != 0) {
    die("echo server");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// The echo server, in a child: one connection at a time, every byte sent back.
static pid_t start_echo(unsigned* port) {
  const int listening = listen_on_loopback(port);
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child > 0) {
    close(listening);
    return child;
  }
  for (;;) {
    const int fd = accept(listening, NULL, NULL);
    if (fd < 0) continue;
    no_delay(fd);
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      if (send(fd, buffer, (size_t)got, MSG_NOSIGNAL) != got) break;
    }
    close(fd);
  }
}

// Starts the proxy in front of the echo server; returns its pid and sets *port to its port.
static pid_t start_proxy(char** command, int words, const char* delay_us, unsigned echo_port,
                         unsigned* port) {
  int output[2];
  if (pipe(output) != 0) die("pipe");
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    char echo[16];
    snprintf(echo, sizeof echo, "%u", echo_port);
    char** argv = calloc((size_t)words + 5, sizeof *argv);
    if (argv == NULL) die("calloc");
    memcpy(argv, command, (size_t)words * sizeof *argv);
    argv[words] = "-d";
    argv[words + 1] = (char*)delay_us;
    argv[words + 2] = "127.0.0.1";
    argv[words + 3] = echo;
    execvp(argv[0], argv);
    die(argv[0]);
  }
  close(output[1]);
  FILE* line = fdopen(output[0], "r");
  if (line == NULL || fscanf(line, "%u", port) != 1) {
    fprintf(stderr, "ping_pong: the proxy did not report its port\n");
    exit(1);
  }
  fclose(line);
  return child;
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

// Round trip times in microseconds, sorted.
static void measure(unsigned port, int rounds, double* times) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) die("connect");
  no_delay(fd);
  char message[message_size];
  memset(message, 'x', sizeof message);
  for (int i = 0; i < rounds; ++i) {
    const double start = now_us();
    if (send(fd, message, sizeof message, MSG_NOSIGNAL) != (ssize_t)sizeof message) die("send");
    size_t received = 0;
    while (received < sizeof message) {
      const ssize_t got = recv(fd, message + received, sizeof message - received, 0);
      if (got <= 0) die("recv");
      received += (size_t)got;
    }
    times[i] = now_us() - start;
  }
  close(fd);
  qsort(times, (size_t)rounds, sizeof *times, compare);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: ping_pong DELAY_US ROUNDS PROXY [ARGUMENT...]\n");
    return 2;
  }
  const char* delay_us = argv[1];
  const int rounds = atoi(argv[2]);
  if (rounds < 10 || rounds > max_rounds) {
    fprintf(stderr, "ping_pong: ROUNDS must be 10 to %d\n", max_rounds);
    return 2;
  }
  unsigned echo_port = 0, proxy_port = 0;
  const pid_t echo = start_echo(&echo_port);
  const pid_t proxy = start_proxy(argv + 3, argc - 3, delay_us, echo_port, &proxy_port);
  double* direct = calloc((size_t)rounds, sizeof *direct);
  double* proxied = calloc((size_t)rounds, sizeof *proxied);
  if (direct == NULL || proxied == NULL) die("calloc");
  measure(echo_port, rounds, direct);
  measure(proxy_port, rounds, proxied);
  kill(proxy, SIGTERM);
  kill(echo, SIGTERM);
  waitpid(proxy, NULL, 0);
  waitpid(echo, NULL, 0);

  const int median = rounds / 2, low = rounds / 10, high = rounds - 1 - rounds / 10;
  const double added = proxied[median] - direct[median];
  printf(
      "delay_us=%s rounds=%d direct_us=%.0f [%.0f-%.0f] proxied_us=%.0f [%.0f-%.0f]"
      " added_round_trip_us=%.0f added_one_way_us=%.0f\n",
      delay_us, rounds, direct[median], direct[low], direct[high], proxied[median], proxied[low],
      proxied[high], added, added / 2);
  return 0;
}
