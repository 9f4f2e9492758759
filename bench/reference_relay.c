// The yardstick for quillpost's relay loop: the same work per datagram, written the plain way
// on MariaDB Connector/C. Each datagram is received (blocking, into 8192 bytes), checked as
// strict UTF-8, echoed with a newline on line-buffered stdout, and run on the next of the
// connections in rotation: ping, query, every result read and freed, reset.
//
//   reference_relay -p UDP_PORT (-S SOCKET | -H HOST -P PORT) -u USER -d DATABASE
//                   [-n CONNECTIONS] [-z] [--tls] [--no-ping] [--no-reset]
//
// The password comes from REFERENCE_RELAY_PASSWORD, so it never shows in the process list.
// -n sets how many connections take turns (10 by default; 1 gives the tight loop of a client
// that waits for each reply on one connection), -z turns on the compressed protocol, --tls
// encrypts the connections (TLS required, the certificate not checked), and
// --no-ping with --no-reset leaves the statement alone on the connection.
//
// Like the relay, it runs until it is killed: a statement the server refuses is reported on
// stderr and the loop goes on; a connection that fails its ping or its reset is opened again.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <mysql.h>
#include <netinet/in.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
  // The relay's receive buffer: a longer datagram is cut by the system.
  datagram_capacity = 8192,
  default_connections = 10,
  max_connections = 1000,
};

struct Settings {
  unsigned udp_port;
  const char* socket_path;
  const char* host;
  unsigned port;
  const char* user;
  const char* password;
  const char* database;
  unsigned connections;
  bool compress;
  bool tls;
  bool ping;
  bool reset;
};

static void usage(void) {
  fprintf(stderr,
          "usage: reference_relay -p UDP_PORT (-S SOCKET | -H HOST -P PORT) -u USER -d DATABASE\n"
          "                       [-n CONNECTIONS] [-z] [--tls] [--no-ping] [--no-reset]\n"
          "       the password is read from REFERENCE_RELAY_PASSWORD\n");
  exit(2);
}

static unsigned number(const char* text, unsigned low, unsigned high) {
  char* end = NULL;
  errno = 0;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) usage();
  return (unsigned)value;
}

static struct Settings parse_settings(int argc, char** argv) {
  struct Settings settings = {0};
  settings.connections = default_connections;
  settings.ping = true;
  settings.reset = true;
  settings.password = getenv("REFERENCE_RELAY_PASSWORD");
  enum { no_ping = 256, no_reset, tls };
  static const struct option long_options[] = {
      {"no-ping", no_argument, NULL, no_ping},
      {"tls", no_argument, NULL, tls},
      {"no-reset", no_argument, NULL, no_reset},
      {NULL, 0, NULL, 0},
  };
  int option;
  while ((option = getopt_long(argc, argv, "p:S:H:P:u:d:n:z", long_options, NULL)) != -1) {
    switch (option) {
      case 'p':
        settings.udp_port = number(optarg, 1, 65535);
        break;
      case 'S':
        settings.socket_path = optarg;
        break;
      case 'H':
        settings.host = optarg;
        break;
      case 'P':
        settings.port = number(optarg, 1, 65535);
        break;
      case 'u':
        settings.user = optarg;
        break;
      case 'd':
        settings.database = optarg;
        break;
      case 'n':
        settings.connections = number(optarg, 1, max_connections);
        break;
      case 'z':
        settings.compress = true;
        break;
      case no_ping:
        settings.ping = false;
        break;
      case tls:
        settings.tls = true;
        break;
      case no_reset:
        settings.reset = false;
        break;
      default:
        usage();
    }
  }
  const bool one_route = (settings.socket_path != NULL) != (settings.host != NULL);
  if (optind != argc || settings.udp_port == 0 || !one_route || settings.user == NULL ||
      settings.database == NULL || (settings.host != NULL && settings.port == 0)) {
    usage();
  }
  return settings;
}

// Well-formed UTF-8 as RFC 3629 defines it: shortest form only, no surrogate halves
// (U+D800..U+DFFF), nothing above U+10FFFF. The second byte's range carries those rules.
static bool is_utf8(const unsigned char* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    const unsigned char lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t continuation;
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xE0) second_low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) second_high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) second_low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (length - i <= continuation) return false;
    if (text[i + 1] < second_low || text[i + 1] > second_high) return false;
    for (size_t k = 2; k <= continuation; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
    }
    i += continuation + 1;
  }
  return true;
}

static MYSQL* connect_server(const struct Settings* settings) {
  MYSQL* mysql = mysql_init(NULL);
  if (mysql == NULL) {
    fprintf(stderr, "reference_relay: out of memory\n");
    return NULL;
  }
  const unsigned protocol = settings->socket_path ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  if (settings->compress) mysql_optionsv(mysql, MYSQL_OPT_COMPRESS, NULL);
  if (settings->tls) {
    const my_bool enforce = 1;
    mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &enforce);
  }
  // A datagram may hold several statements; every result is read before the next command.
  const unsigned long flags = CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
  if (mysql_real_connect(mysql, settings->host, settings->user, settings->password,
                         settings->database, settings->port, settings->socket_path,
                         flags) == NULL) {
    fprintf(stderr, "reference_relay: cannot connect: %s\n", mysql_error(mysql));
    mysql_close(mysql);
    return NULL;
  }
  return mysql;
}

// Closes a connection that failed and opens another in its place; NULL when that fails too.
static MYSQL* reopen(MYSQL* broken, const struct Settings* settings) {
  fprintf(stderr, "reference_relay: connection lost: %s\n", mysql_error(broken));
  mysql_close(broken);
  return connect_server(settings);
}

// Runs one statement and reads every result it produces, row by row, as quillpost does.
static void run_statement(MYSQL* mysql, const char* text, size_t length) {
  if (mysql_real_query(mysql, text, length) != 0) {
    fprintf(stderr, "%s\n", mysql_error(mysql));
    return;
  }
  for (;;) {
    MYSQL_RES* result = mysql_use_result(mysql);
    if (result != NULL) {
      while (mysql_fetch_row(result) != NULL) {
      }
      mysql_free_result(result);
    } else if (mysql_field_count(mysql) != 0) {
      fprintf(stderr, "%s\n", mysql_error(mysql));
    }
    const int next = mysql_next_result(mysql);
    if (next > 0) fprintf(stderr, "%s\n", mysql_error(mysql));
    if (next != 0) return;
  }
}

static int bind_udp(unsigned port) {
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp < 0) return -1;
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(udp, (const struct sockaddr*)&address, sizeof address) != 0) {
    close(udp);
    return -1;
  }
  return udp;
}

int main(int argc, char** argv) {
  const struct Settings settings = parse_settings(argc, argv);
  // One write per echoed line, as the relay writes each line whole.
  setvbuf(stdout, NULL, _IOLBF, 0);

  MYSQL** pool = calloc(settings.connections, sizeof *pool);
  if (pool == NULL) return 1;
  for (unsigned i = 0; i < settings.connections; ++i) {
    pool[i] = connect_server(&settings);
    if (pool[i] == NULL) return 1;
  }
  const int udp = bind_udp(settings.udp_port);
  if (udp < 0) {
    perror("reference_relay: UDP port");
    return 1;
  }

  static char datagram[datagram_capacity];
  unsigned next = 0;
  for (;;) {
    const ssize_t received = recv(udp, datagram, sizeof datagram, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      perror("reference_relay: receive");
      return 1;
    }
    const size_t length = (size_t)received;
    if (!is_utf8((const unsigned char*)datagram, length)) {
      fprintf(stderr, "reference_relay: datagram is not UTF-8\n");
      continue;
    }
    if (fwrite(datagram, 1, length, stdout) != length || fputc('\n', stdout) == EOF) {
      perror("reference_relay: stdout");
      return 1;
    }

    MYSQL** slot = &pool[next];
    next = (next + 1) % settings.connections;
    if (*slot == NULL) *slot = connect_server(&settings);
    if (*slot == NULL) continue;
    if (settings.ping && mysql_ping(*slot) != 0) {
      *slot = reopen(*slot, &settings);
      if (*slot == NULL) continue;
    }
    run_statement(*slot, datagram, length);
    if (settings.reset && mysql_reset_connection(*slot) != 0) *slot = reopen(*slot, &settings);
  }
}
