/* Holds a file lease as an uploader's process may, for the tests of waits
 * for leases:
 *
 *   lease_holder FILE read|write UID GID
 *
 * opens FILE for reading, gives up root for UID and GID (a lease is taken
 * only by the file's owner, or with CAP_LEASE), takes a read or a write
 * lease on it (fcntl F_SETLEASE), prints "leased" and a newline on standard
 * output and keeps the lease until it is killed. A write lease conflicts with
 * every other open of the file, a read lease with an open for writing.
 *
 * An open that conflicts makes the kernel ask the holder to let go, with
 * SIGIO, and wait for it up to the lease-break-time (45 s by default). This
 * holder ignores the signal and never lets go: the hostile holder that a
 * run must not wait for beyond its own bounds. It dies with the process
 * that started it. Exit status 1, after a message on standard error, when
 * the lease cannot be taken. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 5 || (strcmp(argv[2], "read") != 0 && strcmp(argv[2], "write") != 0)) {
    fprintf(stderr, "usage: lease_holder FILE read|write UID GID\n");
    return 2;
  }
  const int type = strcmp(argv[2], "read") == 0 ? F_RDLCK : F_WRLCK;
  const uid_t uid = (uid_t)strtoul(argv[3], NULL, 10);
  const gid_t gid = (gid_t)strtoul(argv[4], NULL, 10);
  const pid_t parent = getppid();
  const int fd = open(argv[1], O_RDONLY | O_NOCTTY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  if (getuid() == 0 && (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
    perror("giving up root");
    return 1;
  }
  /* Gone with the test that started it, even one that was killed; set after
   * the change of user, which clears it. */
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return 1;
  if (signal(SIGIO, SIG_IGN) == SIG_ERR || fcntl(fd, F_SETLEASE, type) != 0) {
    perror("F_SETLEASE");
    return 1;
  }
  if (printf("leased\n") < 0 || fflush(stdout) != 0) return 1;
  for (;;) pause();
}
