// SPDX-FileCopyrightText: The kelvaron_info authors
// SPDX-License-Identifier: MIT
/* record_disk: records what a guest writes to its disk, and builds the disks
 * a power cut could have left, on the host.
 *
 *   record_disk serve IMAGE LOG SOCKET
 *   record_disk info LOG
 *   record_disk replay IMAGE LOG OUT
 *   record_disk states LOG MAX SEED [--ignore-flush]
 *   record_disk build IMAGE LOG STATE OUT [STATE OUT...] [--ignore-flush]
 *   record_disk torn LOG BYTE
 *
 * serve is an NBD server (fixed newstyle, simple replies only) for one
 * connection on the unix socket SOCKET, exporting IMAGE, which it reads and
 * writes in place. It offers FLUSH and nothing else: any other command, a
 * flag on a READ or WRITE, or one of no bytes or past the end, is logged as
 * OTHER and answered EINVAL, so that the run can fail on it. It exits 0 at
 * the client's disconnect (or abort).
 *
 * The log: the 8 bytes "RECDISK1", then records of a 24-byte header, each
 * field little-endian,
 *   u32 kind (1 WRITE, 2 FLUSH, 3 OTHER)  u16 NBD command flags
 *   u16 NBD command type  u64 offset  u32 length  u32 zero
 * and, for a WRITE only, its LENGTH bytes of data. An OTHER record keeps the
 * request as it came; its data, if any, is not kept.
 *
 * Epoch E is the writes after the E-th FLUSH and before the next (epoch 0:
 * before the first). A crash state, one line "E BITS TORN": every write of
 * the epochs before E, and those of epoch E whose character in BITS (one per
 * write of the epoch, in issue order) is 1; BITS is "-" for an epoch of no
 * writes. TORN is "-", or "I:K": the epoch's write I (from 0, selected in
 * BITS) only in its first K 512-byte sectors, counted from its start, with
 * 1 <= K < its sectors. With --ignore-flush the whole log is one epoch, as
 * a disk that ignores FLUSH could lose any write.
 *
 * states prints each state once, an epoch's none as the all of the last
 * epoch before it with writes: first every epoch's none and all, then every
 * single omission, then single inclusions, prefixes, suffixes, 16 random
 * subsets (from SEED) and torn writes; a tier that does not fit in MAX is
 * sampled evenly over its order, which is the epochs'.
 *
 * torn prints, for each write that holds the disk's byte BYTE (a
 * superblock's, say), the states with every write of its epoch and that one
 * torn at each of its sectors: what a torn write of that block leaves. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define LOG_MAGIC "RECDISK1"
#define HEADER_SIZE 24
#define KIND_WRITE 1
#define KIND_FLUSH 2
#define KIND_OTHER 3
#define SECTOR 512

/* The NBD protocol's numbers. */
#define NBD_MAGIC 0x4e42444d41474943ULL
#define NBD_OPTS_MAGIC 0x49484156454f5054ULL
#define NBD_REP_MAGIC 0x3e889045565a9ULL
#define NBD_REQUEST_MAGIC 0x25609513U
#define NBD_SIMPLE_REPLY_MAGIC 0x67446698U
#define NBD_FLAG_FIXED_NEWSTYLE 1U
#define NBD_FLAG_NO_ZEROES 2U
#define NBD_FLAG_HAS_FLAGS 1U
#define NBD_FLAG_SEND_FLUSH 4U
#define NBD_OPT_EXPORT_NAME 1U
#define NBD_OPT_ABORT 2U
#define NBD_OPT_LIST 3U
#define NBD_OPT_INFO 6U
#define NBD_OPT_GO 7U
#define NBD_REP_ACK 1U
#define NBD_REP_SERVER 2U
#define NBD_REP_INFO 3U
#define NBD_REP_ERR_UNSUP 0x80000001U
#define NBD_REP_ERR_INVALID 0x80000003U
#define NBD_INFO_EXPORT 0U
#define NBD_INFO_BLOCK_SIZE 3U
#define NBD_CMD_READ 0U
#define NBD_CMD_WRITE 1U
#define NBD_CMD_DISC 2U
#define NBD_CMD_FLUSH 3U
#define NBD_EIO 5U
#define NBD_EINVAL 22U
/* The largest request taken, told the client as NBD_INFO_BLOCK_SIZE's
 * maximum; qemu's client sends no larger in any case. */
#define MAX_REQUEST (32U << 20)
#define MAX_OPTION 65536U

static void fail(const char *what) {
  fprintf(stderr, "record_disk: %s\n", what);
  exit(1);
}

static void fail_errno(const char *what, const char *name) {
  fprintf(stderr, "record_disk: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static void put16(unsigned char *p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
static void put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = (unsigned char)(v >> (8 * i));
}
static void put64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; i++)
    p[i] = (unsigned char)(v >> (8 * i));
}
static uint16_t get16(const unsigned char *p) {
  return (uint16_t)(p[0] | p[1] << 8);
}
static uint32_t get32(const unsigned char *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--)
    v = v << 8 | p[i];
  return v;
}
static uint64_t get64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--)
    v = v << 8 | p[i];
  return v;
}
/* NBD's own fields are big-endian. */
static void be16(unsigned char *p, uint16_t v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}
static void be32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = (unsigned char)(v >> (24 - 8 * i));
}
static void be64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; i++)
    p[i] = (unsigned char)(v >> (56 - 8 * i));
}
static uint64_t from_be(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++)
    v = v << 8 | p[i];
  return v;
}

/* Writes SIZE bytes at AT, or where the file's offset is when AT is
 * negative (a socket, the log). */
static void write_at(int fd, const void *buffer, size_t size, int64_t at,
                     const char *name) {
  const char *p = buffer;
  while (size > 0) {
    ssize_t done = at < 0 ? write(fd, p, size) : pwrite(fd, p, size, (off_t)at);
    if (done < 0 && errno == EINTR)
      continue;
    if (done < 0)
      fail_errno("cannot write", name);
    p += done;
    size -= (size_t)done;
    if (at >= 0)
      at += done;
  }
}

static void write_all(int fd, const void *buffer, size_t size,
                      const char *name) {
  write_at(fd, buffer, size, -1, name);
}

/* 1 once SIZE bytes are read, 0 at an end of file before any, -1 at an end
 * within them. */
static int read_all(int fd, void *buffer, size_t size) {
  char *p = buffer;
  size_t got = 0;
  while (got < size) {
    ssize_t done = read(fd, p + got, size - got);
    if (done < 0 && errno == EINTR)
      continue;
    if (done < 0)
      fail_errno("cannot read", "the connection");
    if (done == 0)
      return got == 0 ? 0 : -1;
    got += (size_t)done;
  }
  return 1;
}

/* ---- serve ---- */

/* The log, buffered: the run ends by the client's disconnect, not a kill. */
static struct {
  int fd;
  const char *name;
  unsigned char buffer[1 << 20];
  size_t used;
} log_out;

static void log_flush(void) {
  write_all(log_out.fd, log_out.buffer, log_out.used, log_out.name);
  log_out.used = 0;
}

static void log_append(const void *data, size_t size) {
  if (log_out.used + size > sizeof log_out.buffer)
    log_flush();
  if (size >= sizeof log_out.buffer) {
    write_all(log_out.fd, data, size, log_out.name);
    return;
  }
  memcpy(log_out.buffer + log_out.used, data, size);
  log_out.used += size;
}

static void log_record(uint32_t kind, uint16_t flags, uint16_t type,
                       uint64_t offset, uint32_t length, const void *data) {
  unsigned char header[HEADER_SIZE] = {0};
  put32(header, kind);
  put16(header + 4, flags);
  put16(header + 6, type);
  put64(header + 8, offset);
  put32(header + 16, length);
  log_append(header, sizeof header);
  if (kind == KIND_WRITE)
    log_append(data, length);
}

static void option_reply(int sock, uint32_t option, uint32_t type,
                         const void *data, uint32_t length) {
  unsigned char header[20];
  be64(header, NBD_REP_MAGIC);
  be32(header + 8, option);
  be32(header + 12, type);
  be32(header + 16, length);
  write_all(sock, header, sizeof header, "the connection");
  if (length > 0)
    write_all(sock, data, length, "the connection");
}

static void need(int sock, void *buffer, size_t size) {
  if (read_all(sock, buffer, size) != 1)
    fail("the client hung up during the handshake");
}

/* Discards SIZE bytes of the connection, for requests not taken. */
static int discard(int sock, uint64_t size) {
  unsigned char scrap[65536];
  while (size > 0) {
    size_t chunk = size < sizeof scrap ? (size_t)size : sizeof scrap;
    if (read_all(sock, scrap, chunk) != 1)
      return -1;
    size -= chunk;
  }
  return 1;
}

/* The option haggling, until the client picks the export: 1 to go on to
 * transmission, 0 when it aborts. */
static int handshake(int sock, uint64_t size) {
  unsigned char greeting[18];
  be64(greeting, NBD_MAGIC);
  be64(greeting + 8, NBD_OPTS_MAGIC);
  be16(greeting + 16, NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
  write_all(sock, greeting, sizeof greeting, "the connection");
  unsigned char word[4];
  need(sock, word, 4);
  uint32_t client_flags = (uint32_t)from_be(word, 4);
  if (client_flags & ~(NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES))
    fail("the client asked for handshake flags not offered");
  const uint16_t transmission = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH;
  static unsigned char data[MAX_OPTION];
  for (;;) {
    unsigned char header[16];
    need(sock, header, sizeof header);
    if (from_be(header, 8) != NBD_OPTS_MAGIC)
      fail("the client sent a bad option magic");
    uint32_t option = (uint32_t)from_be(header + 8, 4);
    uint32_t length = (uint32_t)from_be(header + 12, 4);
    if (length > MAX_OPTION) {
      if (discard(sock, length) != 1)
        fail("the client hung up during the handshake");
      option_reply(sock, option, NBD_REP_ERR_INVALID, NULL, 0);
      continue;
    }
    need(sock, data, length);
    if (option == NBD_OPT_EXPORT_NAME) {
      /* No reply header here: the size and flags, then transmission. */
      unsigned char reply[10 + 124] = {0};
      be64(reply, size);
      be16(reply + 8, transmission);
      size_t reply_size = client_flags & NBD_FLAG_NO_ZEROES ? 10 : sizeof reply;
      write_all(sock, reply, reply_size, "the connection");
      return 1;
    }
    if (option == NBD_OPT_ABORT) {
      /* The client may hang up without waiting for this (qemu-nbd -L
       * does): a reply it did not read is no failure. */
      unsigned char ack[20];
      be64(ack, NBD_REP_MAGIC);
      be32(ack + 8, option);
      be32(ack + 12, NBD_REP_ACK);
      be32(ack + 16, 0);
      (void)!send(sock, ack, sizeof ack, MSG_NOSIGNAL);
      return 0;
    }
    if (option == NBD_OPT_LIST) {
      /* One export, whose name is empty: its length, 0. */
      unsigned char empty[4] = {0};
      if (length != 0)
        option_reply(sock, option, NBD_REP_ERR_INVALID, NULL, 0);
      else {
        option_reply(sock, option, NBD_REP_SERVER, empty, sizeof empty);
        option_reply(sock, option, NBD_REP_ACK, NULL, 0);
      }
      continue;
    }
    if (option != NBD_OPT_INFO && option != NBD_OPT_GO) {
      /* Structured replies, meta contexts, TLS, listing and whatever else:
       * the client falls back to what it can do without them. */
      option_reply(sock, option, NBD_REP_ERR_UNSUP, NULL, 0);
      continue;
    }
    /* Any name is this export. */
    uint32_t name_length = length >= 4 ? (uint32_t)from_be(data, 4) : 0;
    uint32_t requests = 0;
    if (length >= 6 && name_length <= length - 6)
      requests = (uint32_t)from_be(data + 4 + name_length, 2);
    if (length < 6 || name_length > length - 6 ||
        length != 6 + name_length + 2 * requests) {
      option_reply(sock, option, NBD_REP_ERR_INVALID, NULL, 0);
      continue;
    }
    for (uint32_t i = 0; i < requests; i++) {
      if (from_be(data + 6 + name_length + 2 * (size_t)i, 2) !=
          NBD_INFO_BLOCK_SIZE)
        continue;
      unsigned char block[14];
      be16(block, NBD_INFO_BLOCK_SIZE);
      be32(block + 2, 1);
      be32(block + 6, 4096);
      be32(block + 10, MAX_REQUEST);
      option_reply(sock, option, NBD_REP_INFO, block, sizeof block);
      break;
    }
    unsigned char info[12];
    be16(info, NBD_INFO_EXPORT);
    be64(info + 2, size);
    be16(info + 10, transmission);
    option_reply(sock, option, NBD_REP_INFO, info, sizeof info);
    option_reply(sock, option, NBD_REP_ACK, NULL, 0);
    if (option == NBD_OPT_GO)
      return 1;
  }
}

static void simple_reply(int sock, const unsigned char *handle,
                         uint32_t error) {
  unsigned char reply[16];
  be32(reply, NBD_SIMPLE_REPLY_MAGIC);
  be32(reply + 4, error);
  memcpy(reply + 8, handle, 8);
  write_all(sock, reply, sizeof reply, "the connection");
}

/* One request at a time: read it, act, reply. 0 at the client's
 * disconnect, 1 if it hung up within a request. */
static int transmission(int sock, int image, const char *image_name,
                        uint64_t size) {
  /* The reply's header before the data read, so that one write sends both. */
  static unsigned char buffer[16 + (size_t)MAX_REQUEST];
  unsigned char *data = buffer + 16;
  for (;;) {
    unsigned char request[28];
    int got = read_all(sock, request, sizeof request);
    if (got == 0)
      return 0;
    if (got < 0)
      return 1;
    if (from_be(request, 4) != NBD_REQUEST_MAGIC)
      fail("the client sent a bad request magic");
    uint16_t flags = (uint16_t)from_be(request + 4, 2);
    uint16_t type = (uint16_t)from_be(request + 6, 2);
    const unsigned char *handle = request + 8;
    uint64_t offset = from_be(request + 16, 8);
    uint32_t length = (uint32_t)from_be(request + 24, 4);
    int in_range = offset <= size && length <= size - offset;
    int taken = flags == 0 && in_range && length <= MAX_REQUEST;
    if (type == NBD_CMD_WRITE) {
      if (!taken || length == 0) {
        if (discard(sock, length) != 1)
          return 1;
        log_record(KIND_OTHER, flags, type, offset, length, NULL);
        simple_reply(sock, handle, NBD_EINVAL);
        continue;
      }
      if (read_all(sock, data, length) != 1)
        return 1;
      write_at(image, data, length, (int64_t)offset, image_name);
      log_record(KIND_WRITE, flags, type, offset, length, data);
      simple_reply(sock, handle, 0);
    } else if (type == NBD_CMD_READ && taken && length > 0) {
      size_t got_bytes = 0;
      while (got_bytes < length) {
        ssize_t done = pread(image, data + got_bytes, length - got_bytes,
                             (off_t)(offset + got_bytes));
        if (done < 0 && errno == EINTR)
          continue;
        if (done <= 0)
          fail_errno("cannot read", image_name);
        got_bytes += (size_t)done;
      }
      be32(buffer, NBD_SIMPLE_REPLY_MAGIC);
      be32(buffer + 4, 0);
      memcpy(buffer + 8, handle, 8);
      write_all(sock, buffer, 16 + (size_t)length, "the connection");
    } else if (type == NBD_CMD_FLUSH && flags == 0 && offset == 0 &&
               length == 0) {
      log_record(KIND_FLUSH, flags, type, offset, length, NULL);
      simple_reply(sock, handle, 0);
    } else if (type == NBD_CMD_DISC) {
      return 0;
    } else {
      log_record(KIND_OTHER, flags, type, offset, length, NULL);
      simple_reply(sock, handle, NBD_EINVAL);
    }
  }
}

static int serve(const char *image_name, const char *log_name,
                 const char *path) {
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  /* Bound under a name of its own and renamed once listening, so that the
   * socket appears only when a client can connect. */
  char bound[sizeof address.sun_path];
  if (snprintf(bound, sizeof bound, "%s.new", path) >= (int)sizeof bound) {
    fprintf(stderr,
            "record_disk: the socket path %s is too long: at most %zu bytes\n",
            path, sizeof address.sun_path - 5);
    return 1;
  }
  int image = open(image_name, O_RDWR);
  if (image < 0)
    fail_errno("cannot open", image_name);
  struct stat image_stat;
  if (fstat(image, &image_stat) != 0)
    fail_errno("cannot stat", image_name);
  log_out.name = log_name;
  log_out.fd = open(log_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (log_out.fd < 0)
    fail_errno("cannot create", log_name);
  log_append(LOG_MAGIC, 8);
  log_flush();
  memcpy(address.sun_path, bound, strlen(bound) + 1);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0)
    fail_errno("cannot create a socket for", path);
  unlink(bound);
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0)
    fail_errno("cannot bind", bound);
  if (listen(listener, 1) != 0)
    fail_errno("cannot listen on", bound);
  if (rename(bound, path) != 0)
    fail_errno("cannot rename the socket to", path);
  /* A client gone shows as EPIPE, named, rather than a silent death. */
  signal(SIGPIPE, SIG_IGN);
  int sock = accept(listener, NULL, NULL);
  if (sock < 0)
    fail_errno("cannot accept on", path);
  /* One connection: nothing else may connect. */
  close(listener);
  unlink(path);
  int status = 0;
  if (handshake(sock, (uint64_t)image_stat.st_size))
    status =
        transmission(sock, image, image_name, (uint64_t)image_stat.st_size);
  log_flush();
  if (close(log_out.fd) != 0)
    fail_errno("cannot write", log_name);
  if (status != 0)
    fail("the client hung up within a request");
  return 0;
}

/* ---- the log read back ---- */

struct record {
  uint32_t kind;
  uint16_t flags, type;
  uint64_t offset;
  uint32_t length;
  const unsigned char *data;
};

struct epoch {
  size_t first; /* index of its first write in writes */
  size_t count;
};

static struct {
  const unsigned char *map;
  struct record *records;
  size_t record_count;
  struct record **writes;
  size_t write_count, flush_count, other_count;
  struct epoch *epochs;
  size_t epoch_count;
} lg;

static void *grow(void *array, size_t count, size_t size) {
  /* Doubles at each power of two. */
  if (count == 0 || (count & (count - 1)) != 0)
    return array;
  void *bigger = realloc(array, 2 * count * size);
  if (bigger == NULL)
    fail("out of memory");
  return bigger;
}

static void load_log(const char *name, int ignore_flush) {
  int fd = open(name, O_RDONLY);
  if (fd < 0)
    fail_errno("cannot open", name);
  struct stat st;
  if (fstat(fd, &st) != 0)
    fail_errno("cannot stat", name);
  size_t size = (size_t)st.st_size;
  if (size < 8)
    fail("the log is too short for its header");
  void *map = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED)
    fail_errno("cannot map", name);
  close(fd);
  lg.map = map;
  if (memcmp(lg.map, LOG_MAGIC, 8) != 0)
    fail("the log does not start with its magic");
  lg.records = malloc(sizeof *lg.records);
  lg.writes = malloc(sizeof *lg.writes);
  lg.epochs = malloc(sizeof *lg.epochs);
  if (lg.records == NULL || lg.writes == NULL || lg.epochs == NULL)
    fail("out of memory");
  lg.epochs[0] = (struct epoch){0, 0};
  lg.epoch_count = 1;
  size_t at = 8;
  while (at < size) {
    if (size - at < HEADER_SIZE)
      fail("the log ends within a record's header");
    const unsigned char *p = lg.map + at;
    struct record r = {get32(p),     get16(p + 4),  get16(p + 6),
                       get64(p + 8), get32(p + 16), NULL};
    if (get32(p + 20) != 0 || r.kind < KIND_WRITE || r.kind > KIND_OTHER)
      fail("the log holds a record of no known kind");
    at += HEADER_SIZE;
    if (r.kind == KIND_WRITE) {
      if (size - at < r.length)
        fail("the log ends within a write's data");
      if (r.length == 0 || r.offset > UINT64_MAX - r.length)
        fail("the log holds a write of no bytes or past any disk");
      r.data = lg.map + at;
      at += r.length;
    }
    lg.records = grow(lg.records, lg.record_count, sizeof *lg.records);
    lg.records[lg.record_count++] = r;
  }
  /* Pointers into records only once it no longer moves. */
  for (size_t i = 0; i < lg.record_count; i++) {
    struct record *r = &lg.records[i];
    if (r->kind == KIND_WRITE) {
      lg.writes = grow(lg.writes, lg.write_count, sizeof *lg.writes);
      lg.writes[lg.write_count++] = r;
      lg.epochs[lg.epoch_count - 1].count++;
    } else if (r->kind == KIND_FLUSH) {
      lg.flush_count++;
      if (!ignore_flush) {
        lg.epochs = grow(lg.epochs, lg.epoch_count, sizeof *lg.epochs);
        lg.epochs[lg.epoch_count++] = (struct epoch){lg.write_count, 0};
      }
    } else {
      lg.other_count++;
    }
  }
}

static size_t sectors(const struct record *w) {
  return (w->length + SECTOR - 1) / SECTOR;
}

static int info(const char *log_name) {
  load_log(log_name, 0);
  printf("writes %zu\nflushes %zu\nothers %zu\nepochs %zu\n", lg.write_count,
         lg.flush_count, lg.other_count, lg.epoch_count);
  for (size_t e = 0; e < lg.epoch_count; e++)
    printf("epoch %zu %zu\n", e, lg.epochs[e].count);
  /* What the leg fails on, named. */
  for (size_t i = 0; i < lg.record_count; i++) {
    const struct record *r = &lg.records[i];
    if (r->kind == KIND_OTHER)
      printf("other type %u flags %u offset %llu length %u\n", r->type,
             r->flags, (unsigned long long)r->offset, r->length);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

/* ---- building a disk ---- */

/* Copies SIZE bytes at AT, in the kernel where it can, else through a large
 * buffer. */
static void copy_range(int in, int out, uint64_t at, uint64_t size,
                       const char *in_name, const char *out_name) {
  while (size > 0) {
    loff_t from = (loff_t)at, to = (loff_t)at;
    ssize_t done = copy_file_range(in, &from, out, &to, (size_t)size, 0);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      break;
    at += (uint64_t)done;
    size -= (uint64_t)done;
  }
  static char buffer[8 << 20];
  while (size > 0) {
    size_t chunk = size < sizeof buffer ? (size_t)size : sizeof buffer;
    ssize_t got = pread(in, buffer, chunk, (off_t)at);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      fail_errno("cannot read", in_name);
    write_at(out, buffer, (size_t)got, (int64_t)at, out_name);
    at += (uint64_t)got;
    size -= (uint64_t)got;
  }
}

static int open_copy(const char *image_name, const char *out_name,
                     uint64_t *size) {
  int in = open(image_name, O_RDONLY);
  if (in < 0)
    fail_errno("cannot open", image_name);
  struct stat st;
  if (fstat(in, &st) != 0)
    fail_errno("cannot stat", image_name);
  *size = (uint64_t)st.st_size;
  int out = open(out_name, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (out < 0)
    fail_errno("cannot create", out_name);
  /* Only the image's data, its holes left holes: an image made by mkfs is
   * mostly holes, and the copy costs what it holds. */
  if (ftruncate(out, (off_t)*size) != 0)
    fail_errno("cannot write", out_name);
  off_t at = 0, end = (off_t)*size;
  while (at < end) {
    off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO)
      break;
    if (data < 0)
      data = at; /* no SEEK_DATA here: all of it data */
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end)
      hole = end;
    copy_range(in, out, (uint64_t)data, (uint64_t)(hole - data), image_name,
               out_name);
    at = hole;
  }
  close(in);
  return out;
}

static void apply(int out, const char *out_name, uint64_t size,
                  const struct record *w, uint32_t length) {
  if (w->offset > size || w->length > size - w->offset)
    fail("the log writes past the image's end");
  write_at(out, w->data, length, (int64_t)w->offset, out_name);
}

static void close_out(int out, const char *out_name) {
  if (close(out) != 0)
    fail_errno("cannot write", out_name);
}

static int replay(const char *image_name, const char *log_name,
                  const char *out_name) {
  load_log(log_name, 0);
  uint64_t size;
  int out = open_copy(image_name, out_name, &size);
  for (size_t i = 0; i < lg.write_count; i++)
    apply(out, out_name, size, lg.writes[i], lg.writes[i]->length);
  close_out(out, out_name);
  return 0;
}

static int parse_number(const char *text, unsigned long long *value) {
  if (*text < '0' || *text > '9')
    return 0;
  char *end;
  errno = 0;
  *value = strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

/* A state line read back: its epoch, BITS (count characters) and torn write. */
struct state_line {
  size_t epoch;
  char *bits;
  long torn;
  size_t torn_sectors;
  char *words;
};

static void parse_state_line(const char *text, struct state_line *s) {
  /* Three words, split at single spaces. */
  char *copy = strdup(text);
  if (copy == NULL)
    fail("out of memory");
  char *words[3] = {copy, NULL, NULL};
  int count = 1;
  for (char *p = copy; *p; p++)
    if (*p == ' ') {
      *p = '\0';
      if (count == 3) {
        count = 4;
        break;
      }
      words[count++] = p + 1;
    }
  unsigned long long e, index, k;
  const char *bad = NULL;
  s->bits = words[1];
  s->torn = -1;
  if (count != 3 || !parse_number(words[0], &e) || e >= lg.epoch_count) {
    bad = "its epoch";
  } else {
    const struct epoch *ep = &lg.epochs[e];
    const char *bits = words[1];
    s->epoch = (size_t)e;
    char *colon = strchr(words[2], ':');
    if (ep->count == 0
            ? strcmp(bits, "-") != 0
            : strlen(bits) != ep->count || strspn(bits, "01") != ep->count) {
      bad = "its bits";
    } else if (strcmp(words[2], "-") != 0) {
      if (colon != NULL)
        *colon = '\0';
      if (colon == NULL || !parse_number(words[2], &index) ||
          !parse_number(colon + 1, &k) || index >= ep->count ||
          bits[index] != '1' || k < 1 ||
          k >= sectors(lg.writes[ep->first + index])) {
        bad = "its torn write";
      } else {
        s->torn = (long)index;
        s->torn_sectors = (size_t)k;
      }
    }
  }
  if (bad != NULL) {
    fprintf(stderr, "record_disk: the state \"%s\" is wrong in %s\n", text,
            bad);
    exit(1);
  }
  s->words = copy;
}

static int build(const char *image_name, int pairs, char **args) {
  for (int i = 0; i < pairs; i++) {
    struct state_line s = {0};
    parse_state_line(args[2 * (size_t)i], &s);
    const char *out_name = args[2 * (size_t)i + 1];
    uint64_t size;
    int out = open_copy(image_name, out_name, &size);
    const struct epoch *ep = &lg.epochs[s.epoch];
    for (size_t w = 0; w < ep->first; w++)
      apply(out, out_name, size, lg.writes[w], lg.writes[w]->length);
    for (size_t j = 0; j < ep->count; j++) {
      const struct record *w = lg.writes[ep->first + j];
      if (s.bits[j] != '1')
        continue;
      uint32_t length = w->length;
      if ((long)j == s.torn)
        length = (uint32_t)(s.torn_sectors * SECTOR);
      apply(out, out_name, size, w, length);
    }
    close_out(out, out_name);
    free(s.words);
  }
  return 0;
}

/* ---- the crash states ---- */

enum shape { NONE, ALL, OMIT, INCLUDE, PREFIX, SUFFIX, RANDOM };

/* A state kept small, its bits made again when needed, so that a long
 * epoch's many states take no room each for their bits. */
struct state {
  size_t epoch;
  enum shape shape;
  size_t a;      /* OMIT's, INCLUDE's write; PREFIX's, SUFFIX's length */
  uint64_t seed; /* RANDOM's */
  long torn;     /* -1, or a write forced in and torn */
  size_t torn_sectors;
  uint64_t hash;
};

static uint64_t splitmix(uint64_t *x) {
  uint64_t z = (*x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

static void fill_bits(const struct state *s, char *bits) {
  size_t n = lg.epochs[s->epoch].count;
  uint64_t x = s->seed;
  for (size_t i = 0; i < n; i++) {
    int on = 0;
    switch (s->shape) {
    case NONE:
      break;
    case ALL:
      on = 1;
      break;
    case OMIT:
      on = i != s->a;
      break;
    case INCLUDE:
      on = i == s->a;
      break;
    case PREFIX:
      on = i < s->a;
      break;
    case SUFFIX:
      on = i >= n - s->a;
      break;
    case RANDOM:
      on = (int)(splitmix(&x) >> 63);
      break;
    }
    bits[i] = on ? '1' : '0';
  }
  if (s->torn >= 0)
    bits[s->torn] = '1';
  bits[n] = '\0';
}

static struct {
  struct state *all;
  size_t count;
  size_t *table; /* open addressing over all, index + 1, 0 free */
  size_t table_size;
  char *bits, *other_bits; /* scratch, an epoch's writes long */
} st;

static uint64_t state_hash(const struct state *s, const char *bits) {
  uint64_t h = 0xcbf29ce484222325ULL ^ s->epoch;
  for (const char *p = bits; *p; p++)
    h = (h ^ (unsigned char)*p) * 0x100000001b3ULL;
  h = (h ^ (uint64_t)(s->torn + 1)) * 0x100000001b3ULL;
  return (h ^ s->torn_sectors) * 0x100000001b3ULL;
}

static int same_state(const struct state *a, const struct state *b) {
  if (a->epoch != b->epoch || a->torn != b->torn ||
      a->torn_sectors != b->torn_sectors || a->hash != b->hash)
    return 0;
  fill_bits(a, st.bits);
  fill_bits(b, st.other_bits);
  return strcmp(st.bits, st.other_bits) == 0;
}

/* Adds a state unless an equal one is there: the none of an epoch is the
 * all of the one before, and its writes' states often coincide. */
static void add_state(struct state s, size_t *tier_count) {
  while (s.torn < 0 && s.epoch > 0) {
    fill_bits(&s, st.bits);
    if (strchr(st.bits, '1') != NULL)
      break;
    s = (struct state){s.epoch - 1, ALL, 0, 0, -1, 0, 0};
  }
  fill_bits(&s, st.bits);
  s.hash = state_hash(&s, st.bits);
  size_t slot = s.hash & (st.table_size - 1);
  while (st.table[slot] != 0) {
    if (same_state(&st.all[st.table[slot] - 1], &s))
      return;
    slot = (slot + 1) & (st.table_size - 1);
  }
  if ((st.count + 1) * 2 > st.table_size) {
    /* Rehash into a table twice the size. */
    free(st.table);
    st.table_size *= 2;
    st.table = calloc(st.table_size, sizeof *st.table);
    if (st.table == NULL)
      fail("out of memory");
    for (size_t i = 0; i < st.count; i++) {
      size_t at = st.all[i].hash & (st.table_size - 1);
      while (st.table[at] != 0)
        at = (at + 1) & (st.table_size - 1);
      st.table[at] = i + 1;
    }
    slot = s.hash & (st.table_size - 1);
    while (st.table[slot] != 0)
      slot = (slot + 1) & (st.table_size - 1);
  }
  st.all = grow(st.all, st.count, sizeof *st.all);
  st.all[st.count] = s;
  st.table[slot] = ++st.count;
  (*tier_count)++;
}

static void print_state(const struct state *s) {
  fill_bits(s, st.bits);
  const char *bits = lg.epochs[s->epoch].count == 0 ? "-" : st.bits;
  if (s->torn < 0)
    printf("%zu %s -\n", s->epoch, bits);
  else
    printf("%zu %s %ld:%zu\n", s->epoch, bits, s->torn, s->torn_sectors);
}

/* Prints WANT of the COUNT states from FIRST, evenly spread over them. */
static void print_spread(size_t first, size_t count, size_t want) {
  if (want > count)
    want = count;
  for (size_t j = 0; j < want; j++)
    print_state(&st.all[first + j * count / want]);
}

#define RANDOM_SUBSETS 16

static int states(const char *log_name, unsigned long long max,
                  unsigned long long seed, int ignore_flush) {
  load_log(log_name, ignore_flush);
  size_t longest = 0;
  for (size_t e = 0; e < lg.epoch_count; e++)
    if (lg.epochs[e].count > longest)
      longest = lg.epochs[e].count;
  st.bits = malloc(longest + 1);
  st.other_bits = malloc(longest + 1);
  st.all = malloc(sizeof *st.all);
  st.table_size = 1024;
  st.table = calloc(st.table_size, sizeof *st.table);
  if (st.bits == NULL || st.other_bits == NULL || st.all == NULL ||
      st.table == NULL)
    fail("out of memory");
  /* Three tiers, each whole before the next: none and all, then each single
   * omission (what finds a missing flush), then the rest. */
  size_t tiers[3] = {0, 0, 0};
  for (size_t e = 0; e < lg.epoch_count; e++) {
    add_state((struct state){e, NONE, 0, 0, -1, 0, 0}, &tiers[0]);
    if (lg.epochs[e].count > 0)
      add_state((struct state){e, ALL, 0, 0, -1, 0, 0}, &tiers[0]);
  }
  for (size_t e = 0; e < lg.epoch_count; e++)
    for (size_t i = 0; i < lg.epochs[e].count; i++)
      add_state((struct state){e, OMIT, i, 0, -1, 0, 0}, &tiers[1]);
  for (size_t e = 0; e < lg.epoch_count; e++) {
    size_t n = lg.epochs[e].count;
    for (size_t i = 0; i < n; i++)
      add_state((struct state){e, INCLUDE, i, 0, -1, 0, 0}, &tiers[2]);
    for (size_t k = 1; k < n; k++) {
      add_state((struct state){e, PREFIX, k, 0, -1, 0, 0}, &tiers[2]);
      add_state((struct state){e, SUFFIX, k, 0, -1, 0, 0}, &tiers[2]);
    }
    uint64_t x = seed ^ (e * 0xd1b54a32d192ed03ULL);
    for (int r = 0; r < RANDOM_SUBSETS && n > 1; r++)
      add_state((struct state){e, RANDOM, 0, splitmix(&x), -1, 0, 0},
                &tiers[2]);
    for (size_t i = 0; i < n; i++) {
      size_t count = sectors(lg.writes[lg.epochs[e].first + i]);
      if (count < 2)
        continue;
      /* The first sector only, half, all but the last, and one at random;
       * over the rest all written, those before it (as issued), or a random
       * subset. */
      size_t ks[4] = {1, count / 2, count - 1, 1 + splitmix(&x) % (count - 1)};
      for (int j = 0; j < 4; j++) {
        add_state((struct state){e, ALL, 0, 0, (long)i, ks[j], 0}, &tiers[2]);
        add_state((struct state){e, PREFIX, i, 0, (long)i, ks[j], 0},
                  &tiers[2]);
      }
      add_state((struct state){e, RANDOM, 0, splitmix(&x), (long)i, ks[3], 0},
                &tiers[2]);
    }
  }
  size_t left = (size_t)max, first = 0;
  for (int t = 0; t < 3; t++) {
    print_spread(first, tiers[t], left);
    left -= left < tiers[t] ? left : tiers[t];
    first += tiers[t];
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

static int torn(const char *log_name, unsigned long long byte) {
  load_log(log_name, 0);
  for (size_t e = 0; e < lg.epoch_count; e++) {
    const struct epoch *ep = &lg.epochs[e];
    for (size_t i = 0; i < ep->count; i++) {
      const struct record *w = lg.writes[ep->first + i];
      if (byte < w->offset || byte - w->offset >= w->length)
        continue;
      for (size_t k = 1; k < sectors(w); k++) {
        printf("%zu ", e);
        for (size_t j = 0; j < ep->count; j++)
          putchar('1');
        printf(" %zu:%zu\n", i, k);
      }
    }
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

static int usage(void) {
  fputs("usage: record_disk serve IMAGE LOG SOCKET\n"
        "       record_disk info LOG\n"
        "       record_disk replay IMAGE LOG OUT\n"
        "       record_disk states LOG MAX SEED [--ignore-flush]\n"
        "       record_disk build IMAGE LOG STATE OUT [STATE OUT...] "
        "[--ignore-flush]\n"
        "       record_disk torn LOG BYTE\n",
        stderr);
  return 2;
}

int main(int argc, char **argv) {
  /* --ignore-flush taken wherever it stands after the command. */
  int ignore_flush = 0, count = 0;
  char **args = argv + 2;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--ignore-flush") == 0)
      ignore_flush = 1;
    else
      argv[2 + count++] = argv[i];
  }
  if (argc < 2)
    return usage();
  const char *command = argv[1];
  int flushless =
      strcmp(command, "states") == 0 || strcmp(command, "build") == 0;
  if (ignore_flush && !flushless)
    return usage();
  if (strcmp(command, "serve") == 0 && count == 3)
    return serve(args[0], args[1], args[2]);
  if (strcmp(command, "info") == 0 && count == 1)
    return info(args[0]);
  if (strcmp(command, "replay") == 0 && count == 3)
    return replay(args[0], args[1], args[2]);
  if (strcmp(command, "states") == 0 && count == 3) {
    unsigned long long max, seed;
    if (!parse_number(args[1], &max) || !parse_number(args[2], &seed))
      return usage();
    return states(args[0], max, seed, ignore_flush);
  }
  if (strcmp(command, "torn") == 0 && count == 2) {
    unsigned long long byte;
    if (!parse_number(args[1], &byte))
      return usage();
    return torn(args[0], byte);
  }
  if (strcmp(command, "build") == 0 && count >= 4 && count % 2 == 0) {
    load_log(args[1], ignore_flush);
    return build(args[0], (count - 2) / 2, args + 2);
  }
  return usage();
}
