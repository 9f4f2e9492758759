// Puts a server at a distance on one machine: a TCP proxy on loopback that holds every chunk
// it reads for a fixed one-way delay before passing it on, in each direction, so that each
// round trip through it costs about twice the delay, as it would to a server on another host.
// (The kernel here has no netem to do that on an interface.)
//
//   delay_proxy [-d DELAY_US] [-l LISTEN_PORT] SERVER_ADDRESS SERVER_PORT
//
// DELAY_US defaults to 250; LISTEN_PORT to 0, a port the system chooses. The proxy listens on
// 127.0.0.1, prints the port it listens on as one line on stdout once it listens, and runs
// until it is killed. Each client gets its own connection to the server (IPv4).
//
// One thread, one epoll loop: every read goes straight into a chunk that is later written
// from, so bytes are copied only by the kernel. The delay is the same for every chunk, so
// the order in which chunks were read is the order in which they fall due: one queue of all
// chunks in flight, and one timerfd armed (absolute, to the nanosecond) for its head, keep
// every deadline without polling. Each direction keeps its own queue too, which preserves
// its order when the receiver is slow; a direction holding too much stops reading from its
// sender until it drains, so memory stays bounded whatever the peers do.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum {
  default_delay_us = 250,
  max_delay_us = 10 * 1000 * 1000,
  chunk_capacity = 16384,
  // A direction holding this many chunks (at most 16 MiB) stops reading until its receiver
  // takes some. Far more than a client that writes commands ahead of their replies keeps in
  // flight (about a chunk per command each way: 64 at 6,400 commands a second, 10 ms away),
  // so that the limit never holds bytes back longer than the delay.
  max_chunks_per_direction = 1024,
  max_events = 64,
};

struct Pair;

struct Chunk {
  struct Chunk* next_due;      // in the queue of all chunks in flight, by deadline
  struct Chunk* next_in_line;  // in its direction's queue
  struct Pair* pair;
  struct Direction* direction;  // NULL once its pair broke: dropped when it falls due
  uint64_t deadline_ns;
  bool due;
  bool end;  // the sender closed its side: the close is passed on, in order
  size_t length;
  size_t written;
  unsigned char data[chunk_capacity];
};

// Bytes from one socket of a pair to the other.
struct Direction {
  struct Pair* pair;
  int from;
  int to;
  struct Chunk* head;
  struct Chunk* tail;
  unsigned queued;
  bool reading;  // the sender has not closed its side
  bool closed;   // the close has been passed on
};

// What an epoll event points at.
struct Endpoint {
  enum { listener, timer, pair_socket } kind;
  struct Pair* pair;
  struct Direction* outgoing;  // what this socket sends
  struct Direction* incoming;  // what this socket receives
};

// A client and its connection to the server. A broken pair is freed only after the events
// of the current batch were handled and none of its chunks is left in the queue of all chunks.
struct Pair {
  struct Direction up;    // client to server
  struct Direction down;  // server to client
  struct Endpoint client;
  struct Endpoint upstream;
  unsigned in_flight;
  bool broken;
  struct Pair* next_broken;
};

static uint64_t delay_ns;
static int epoll_fd;
static int timer_fd;
static struct sockaddr_in server;
static struct Chunk* due_head;
static struct Chunk* due_tail;
static struct Chunk* free_chunks;
static struct Pair* broken_pairs;

static void die(const char* what) {
  perror(what);
  exit(1);
}

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static struct Chunk* take_chunk(void) {
  struct Chunk* chunk = free_chunks;
  if (chunk != NULL) {
    free_chunks = chunk->next_due;
  } else {
    chunk = malloc(sizeof *chunk);
    if (chunk == NULL) die("malloc");
  }
  memset(chunk, 0, offsetof(struct Chunk, data));
  return chunk;
}

static void give_back(struct Chunk* chunk) {
  chunk->next_due = free_chunks;
  free_chunks = chunk;
}

static void arm_timer(void) {
  struct itimerspec when = {0};
  if (due_head != NULL) {
    when.it_value.tv_sec = (time_t)(due_head->deadline_ns / 1000000000u);
    when.it_value.tv_nsec = (long)(due_head->deadline_ns % 1000000000u);
  }
  if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &when, NULL) != 0) die("timerfd_settime");
}

// Input while the socket's own direction reads and has room; output while bytes that fell
// due for it wait.
static void watch(struct Endpoint* endpoint, int fd) {
  struct epoll_event event = {.events = 0, .data.ptr = endpoint};
  const struct Direction* out = endpoint->outgoing;
  if (out->reading && out->queued < max_chunks_per_direction) event.events |= EPOLLIN;
  if (endpoint->incoming->head != NULL && endpoint->incoming->head->due) event.events |= EPOLLOUT;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event) != 0) die("epoll_ctl");
}

static void drop_queue(struct Direction* d) {
  struct Chunk* chunk = d->head;
  while (chunk != NULL) {
    struct Chunk* next = chunk->next_in_line;
    if (chunk->due) {
      give_back(chunk);
    } else {
      chunk->direction = NULL;  // still in the queue of all chunks
    }
    chunk = next;
  }
  d->head = d->tail = NULL;
}

static void break_pair(struct Pair* pair) {
  if (pair->broken) return;
  drop_queue(&pair->up);
  drop_queue(&pair->down);
  close(pair->up.from);
  close(pair->down.from);
  pair->broken = true;
  pair->next_broken = broken_pairs;
  broken_pairs = pair;
}

static void free_broken_pairs(void) {
  struct Pair** link = &broken_pairs;
  while (*link != NULL) {
    struct Pair* pair = *link;
    if (pair->in_flight == 0) {
      *link = pair->next_broken;
      free(pair);
    } else {
      link = &pair->next_broken;
    }
  }
}

// Writes what is due in a direction, in order, as far as the receiver takes it. False when
// the receiver failed.
static bool flush(struct Direction* d) {
  while (d->head != NULL && d->head->due) {
    struct Chunk* chunk = d->head;
    if (chunk->end) {
      shutdown(d->to, SHUT_WR);
      d->closed = true;
    } else {
      const ssize_t sent =
          send(d->to, chunk->data + chunk->written, chunk->length - chunk->written, MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (sent < 0) return false;
      chunk->written += (size_t)sent;
      if (chunk->written < chunk->length) break;
    }
    d->head = chunk->next_in_line;
    if (d->head == NULL) d->tail = NULL;
    --d->queued;
    give_back(chunk);
  }
  return true;
}

// Writes what is due both ways and watches for what the pair needs next.
static void settle(struct Pair* pair) {
  if (pair->broken) return;
  if (!flush(&pair->up) || !flush(&pair->down) || (pair->up.closed && pair->down.closed)) {
    break_pair(pair);
    return;
  }
  watch(&pair->client, pair->up.from);
  watch(&pair->upstream, pair->down.from);
}

// Hands every chunk whose deadline has passed to its direction, then writes them.
static void deliver_due(void) {
  const uint64_t now = now_ns();
  while (due_head != NULL && due_head->deadline_ns <= now) {
    struct Chunk* chunk = due_head;
    due_head = chunk->next_due;
    if (due_head == NULL) due_tail = NULL;
    --chunk->pair->in_flight;
    if (chunk->direction == NULL) {
      give_back(chunk);
      continue;
    }
    chunk->due = true;
    settle(chunk->pair);
  }
  arm_timer();
}

// Reads what a sender has into a new chunk and queues it for the delay.
static void receive(struct Direction* d) {
  struct Chunk* chunk = take_chunk();
  const ssize_t got = recv(d->from, chunk->data, chunk_capacity, 0);
  if (got < 0) {
    give_back(chunk);
    if (errno != EAGAIN && errno != EINTR) break_pair(d->pair);
    return;
  }
  chunk->length = (size_t)got;
  chunk->end = got == 0;
  if (chunk->end) d->reading = false;
  chunk->pair = d->pair;
  chunk->direction = d;
  chunk->deadline_ns = now_ns() + delay_ns;
  if (d->tail != NULL) d->tail->next_in_line = chunk;
  d->tail = chunk;
  if (d->head == NULL) d->head = chunk;
  ++d->queued;
  ++d->pair->in_flight;
  if (due_tail != NULL) {
    due_tail->next_due = chunk;
  } else {
    due_head = chunk;
    arm_timer();
  }
  due_tail = chunk;
  settle(d->pair);
}

static void add(int fd, struct Endpoint* endpoint) {
  struct epoll_event event = {.events = EPOLLIN, .data.ptr = endpoint};
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
}

static int connect_server(void) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Blocking, so that the pair starts connected (on loopback at once); then non-blocking.
  if (connect(fd, (const struct sockaddr*)&server, sizeof server) != 0 ||
      fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static void accept_client(int listening) {
  const int client = accept4(listening, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) return;
  const int upstream = connect_server();
  if (upstream < 0) {
    perror("delay_proxy: connecting to the server");
    close(client);
    return;
  }
  // A chunk goes out whole when it falls due, not when the kernel would rather batch it.
  const int on = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  struct Pair* pair = calloc(1, sizeof *pair);
  if (pair == NULL) die("calloc");
  pair->up = (struct Direction){.pair = pair, .from = client, .to = upstream, .reading = true};
  pair->down = (struct Direction){.pair = pair, .from = upstream, .to = client, .reading = true};
  pair->client = (struct Endpoint){pair_socket, pair, &pair->up, &pair->down};
  pair->upstream = (struct Endpoint){pair_socket, pair, &pair->down, &pair->up};
  add(client, &pair->client);
  add(upstream, &pair->upstream);
}

static void handle(const struct epoll_event* event, int listening) {
  struct Endpoint* endpoint = event->data.ptr;
  if (endpoint->kind == listener) {
    accept_client(listening);
    return;
  }
  if (endpoint->kind == timer) {
    uint64_t expirations;
    (void)!read(timer_fd, &expirations, sizeof expirations);
    return;  // deliver_due runs after every batch
  }
  struct Pair* pair = endpoint->pair;
  if (pair->broken) return;  // closed by an earlier event of this batch
  // An error, or a hang-up once nothing more is read: nothing can pass that socket any more.
  if ((event->events & EPOLLERR) || ((event->events & EPOLLHUP) && !endpoint->outgoing->reading)) {
    break_pair(pair);
    return;
  }
  if ((event->events & (EPOLLIN | EPOLLHUP)) && endpoint->outgoing->reading) {
    receive(endpoint->outgoing);
  }
  if (event->events & EPOLLOUT) settle(pair);
}

static void usage(void) {
  fprintf(stderr, "usage: delay_proxy [-d DELAY_US] [-l LISTEN_PORT] SERVER_ADDRESS SERVER_PORT\n");
  exit(2);
}

static unsigned long number(const char* text, unsigned long high) {
  char* end = NULL;
  errno = 0;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > high) usage();
  return value;
}

static int listen_on(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, (struct sockaddr*)&address, length) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, (struct sockaddr*)&address, &length) != 0) {
    die("delay_proxy: listening");
  }
  printf("%u\n", ntohs(address.sin_port));
  fflush(stdout);
  return fd;
}

int main(int argc, char** argv) {
  unsigned long delay_us = default_delay_us;
  unsigned listen_port = 0;
  int option;
  while ((option = getopt(argc, argv, "d:l:")) != -1) {
    switch (option) {
      case 'd':
        delay_us = number(optarg, max_delay_us);
        break;
      case 'l':
        listen_port = (unsigned)number(optarg, 65535);
        break;
      default:
        usage();
    }
  }
  if (argc - optind != 2) usage();
  server.sin_family = AF_INET;
  server.sin_port = htons((uint16_t)number(argv[optind + 1], 65535));
  if (server.sin_port == 0 || inet_pton(AF_INET, argv[optind], &server.sin_addr) != 1) usage();
  delay_ns = (uint64_t)delay_us * 1000u;
  // The loop sleeps only in epoll_wait, woken by the timer; no slack on top of its deadline.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epoll_fd < 0 || timer_fd < 0) die("delay_proxy: epoll or timer");
  const int listening = listen_on(listen_port);
  static struct Endpoint listener_endpoint = {listener, NULL, NULL, NULL};
  static struct Endpoint timer_endpoint = {timer, NULL, NULL, NULL};
  add(listening, &listener_endpoint);
  add(timer_fd, &timer_endpoint);

  for (;;) {
    struct epoll_event events[max_events];
    const int ready = epoll_wait(epoll_fd, events, max_events, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) die("epoll_wait");
    for (int i = 0; i < ready; ++i) handle(&events[i], listening);
    deliver_due();
    free_broken_pairs();
  }
}
