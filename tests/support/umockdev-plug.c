/* umockdev-plug: a umockdev test bed of USB devices driven over standard
 * input, for tests that plug and unplug devices under a running program.
 *
 *   umockdev-plug [-- program [args...]]
 *
 * The helper runs with umockdev's preload library (it starts itself again
 * with LD_PRELOAD=libumockdev-preload.so.0 when that is not loaded; exit
 * status 77 when it cannot be). It creates a test bed holding the root hub
 * /sys/devices/pci0000:00/0000:00:14.0/usb1 (1d6b:0002, class 09), then starts
 * the program, when given, as the leader of a new process group with the test
 * bed in its environment (UMOCKDEV_DIR and LD_PRELOAD): the program and every
 * program it starts see the test bed's /sys through libudev and get its
 * uevents on their udev monitors. The program's standard output goes to the
 * helper's standard error, so the helper's standard output carries only its
 * answers.
 *
 * Commands, one per line; each is answered by one line, "ok ..." or
 * "error <reason>":
 *
 *   add <name> <vid> <pid> [class] [product...]
 *       Plugs in a USB device (device type usb_device) called <name> under the
 *       root hub, or under the device <parent> when written <parent>/<name>.
 *       <vid>, <pid> and <class> (default 00) are written as given to the
 *       sysfs attributes idVendor, idProduct and bDeviceClass; the rest of the
 *       line, when there is one, to "product". umockdev announces a new device
 *       with one "add" uevent. Answer: "ok <syspath> 0x<location id>", the
 *       location id being the FNV-1a 64 hash of the syspath, in lower-case
 *       hexadecimal as the devices pane writes it.
 *   add-hub <name> [vid] [pid]
 *       The same for a hub: class 09, ids 05e3:0610 unless given.
 *   add-interface <name>
 *       Adds the next interface <name>:1.<n> (device type usb_interface, class
 *       ff) of the device <name>, announced by one "add" uevent. Answer:
 *       "ok <syspath>".
 *   plug <name>
 *       Sends one more "add" uevent for the device (a real plug may give two).
 *   unplug <name>
 *       Sends "remove" uevents for the device's interfaces and the devices
 *       under it, deepest first, then for the device, and takes them all out
 *       of the test bed. Answer: "ok 0x<location id>".
 *   remove <name>
 *       Takes the device and everything under it out of the test bed without
 *       any uevent.
 *   quit
 *       Answers "ok", then ends as at the end of standard input.
 *
 * Names are sysfs names ("1-1", "1-1.2"), unique in the test bed.
 *
 * At the end of standard input, on quit and on SIGTERM, SIGINT or SIGHUP the
 * program's process group gets SIGTERM (SIGKILL 5 s later), the test bed is
 * removed and the helper exits with status 0. When the program ends by
 * itself, the helper removes the test bed and exits with the program's exit
 * status (128 + the signal when a signal ended it).
 *
 * umockdev 0.17 sends uevents without waiting: a listener that leaves more
 * than net.unix.max_dgram_qlen (10 here) of them unread makes it abort the
 * helper.
 */
#define _GNU_SOURCE

#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>
#include <umockdev.h>

extern char **environ;

#define ROOT_HUB "pci0000:00/0000:00:14.0/usb1"
#define PRELOAD "libumockdev-preload.so.0"
#define REEXEC_MARK "UMOCKDEV_PLUG_PRELOADED"
#define MAX_LINE 4096

typedef struct {
    char *name;
    char *syspath;
    int interfaces; /* interfaces added so far */
} Device;

static UMockdevTestbed *testbed;
static char *root_hub;
static GPtrArray *devices; /* of Device*, in the order added */
static pid_t child = -1;

static int preload_is_loaded(void)
{
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[1024];
    int found = 0;
    if (maps == NULL)
        return 0;
    while (!found && fgets(line, sizeof line, maps) != NULL)
        found = strstr(line, "libumockdev-preload") != NULL;
    fclose(maps);
    return found;
}

static void ensure_preload(char **argv)
{
    const char *old;
    char *value;
    if (preload_is_loaded()) {
        unsetenv(REEXEC_MARK);
        return;
    }
    if (getenv(REEXEC_MARK) != NULL) {
        fprintf(stderr, "umockdev-plug: %s could not be preloaded\n", PRELOAD);
        exit(77);
    }
    old = getenv("LD_PRELOAD");
    value = (old != NULL && *old != '\0') ? g_strdup_printf("%s:%s", PRELOAD, old) : g_strdup(PRELOAD);
    setenv("LD_PRELOAD", value, 1);
    setenv(REEXEC_MARK, "1", 1);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "umockdev-plug: cannot start again with %s: %s\n", PRELOAD, strerror(errno));
    exit(77);
}

static uint64_t location_id(const char *syspath)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char *p = (const unsigned char *)syspath; *p != '\0'; ++p) {
        hash ^= *p;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

static Device *find(const char *name)
{
    for (guint i = 0; i < devices->len; ++i) {
        Device *d = g_ptr_array_index(devices, i);
        if (strcmp(d->name, name) == 0)
            return d;
    }
    return NULL;
}

static void answer(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
static void answer(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

static Device *remember(const char *name, char *syspath)
{
    Device *d = g_new0(Device, 1);
    d->name = g_strdup(name);
    d->syspath = syspath;
    g_ptr_array_add(devices, d);
    return d;
}

/* The syspath of the parent named in "<parent>/<name>" (the root hub when
 * there is none) and the name itself; NULL after answering an error. */
static const char *parent_of(const char *given, const char **name)
{
    const char *slash = strrchr(given, '/');
    Device *parent;
    char *parent_name;
    if (slash == NULL) {
        *name = given;
        return root_hub;
    }
    *name = slash + 1;
    parent_name = g_strndup(given, (gsize)(slash - given));
    parent = find(parent_name);
    if (parent == NULL)
        answer("error no device named %s", parent_name);
    g_free(parent_name);
    return parent != NULL ? parent->syspath : NULL;
}

static void add_usb_device(const char *given, const char *vid, const char *pid, const char *cls, const char *product)
{
    const char *name;
    const char *parent = parent_of(given, &name);
    char *syspath;
    if (parent == NULL)
        return;
    if (*name == '\0' || strchr(name, ':') != NULL) {
        answer("error bad device name: %s", given);
        return;
    }
    if (find(name) != NULL) {
        answer("error a device named %s exists", name);
        return;
    }
    {
        const char *attributes[] = {"idVendor", vid, "idProduct", pid, "bDeviceClass", cls,
                                    product != NULL ? "product" : NULL, product, NULL};
        const char *properties[] = {"DEVTYPE", "usb_device", NULL};
        syspath = umockdev_testbed_add_devicev(testbed, "usb", name, parent, (gchar **)attributes, (gchar **)properties);
    }
    if (syspath == NULL) {
        answer("error umockdev could not add %s", name);
        return;
    }
    remember(name, syspath);
    answer("ok %s 0x%" PRIx64, syspath, location_id(syspath));
}

static void add_interface(const char *name)
{
    Device *d = find(name);
    char *iface_name;
    char *syspath;
    if (d == NULL) {
        answer("error no device named %s", name);
        return;
    }
    iface_name = g_strdup_printf("%s:1.%d", d->name, d->interfaces);
    {
        const char *attributes[] = {"bInterfaceNumber", "00", "bInterfaceClass", "ff", NULL};
        const char *properties[] = {"DEVTYPE", "usb_interface", NULL};
        syspath = umockdev_testbed_add_devicev(testbed, "usb", iface_name, d->syspath, (gchar **)attributes,
                                               (gchar **)properties);
    }
    if (syspath == NULL) {
        answer("error umockdev could not add %s", iface_name);
    } else {
        d->interfaces++;
        remember(iface_name, syspath);
        answer("ok %s", syspath);
    }
    g_free(iface_name);
}

static gint deepest_first(gconstpointer a, gconstpointer b)
{
    const Device *x = *(Device *const *)a;
    const Device *y = *(Device *const *)b;
    size_t lx = strlen(x->syspath), ly = strlen(y->syspath);
    return lx < ly ? 1 : lx > ly ? -1 : 0;
}

/* The device and everything under it, deepest first. */
static GPtrArray *subtree(Device *d)
{
    GPtrArray *out = g_ptr_array_new();
    size_t len = strlen(d->syspath);
    for (guint i = 0; i < devices->len; ++i) {
        Device *e = g_ptr_array_index(devices, i);
        if (e == d || (strncmp(e->syspath, d->syspath, len) == 0 && e->syspath[len] == '/'))
            g_ptr_array_add(out, e);
    }
    g_ptr_array_sort(out, deepest_first);
    return out;
}

static void take_out(GPtrArray *tree, gboolean announce)
{
    for (guint i = 0; i < tree->len; ++i) {
        Device *e = g_ptr_array_index(tree, i);
        if (announce)
            umockdev_testbed_uevent(testbed, e->syspath, "remove");
        umockdev_testbed_remove_device(testbed, e->syspath);
    }
    for (guint i = 0; i < tree->len; ++i) {
        Device *e = g_ptr_array_index(tree, i);
        g_ptr_array_remove(devices, e);
        g_free(e->name);
        g_free(e->syspath);
        g_free(e);
    }
}

static void unplug(const char *name, gboolean announce)
{
    Device *d = find(name);
    uint64_t id;
    GPtrArray *tree;
    if (d == NULL) {
        answer("error no device named %s", name);
        return;
    }
    id = location_id(d->syspath);
    tree = subtree(d);
    take_out(tree, announce);
    g_ptr_array_free(tree, TRUE);
    if (announce)
        answer("ok 0x%" PRIx64, id);
    else
        answer("ok");
}

/* Runs one command line; false for quit. */
static gboolean run_command(char *line)
{
    gchar **words = g_strsplit_set(g_strstrip(line), " \t", -1);
    gchar *w[64] = {0};
    guint n = 0;
    gboolean go_on = TRUE;
    const char *cmd;
    for (gchar **p = words; *p != NULL; ++p)
        if (**p != '\0' && n < G_N_ELEMENTS(w) - 1)
            w[n++] = *p;
    cmd = n > 0 ? w[0] : "";

    if (n == 0) {
        answer("error empty command");
    } else if (strcmp(cmd, "add") == 0) {
        if (n < 4) {
            answer("error usage: add <name> <vid> <pid> [class] [product...]");
        } else {
            char *product = n > 5 ? g_strjoinv(" ", &w[5]) : NULL;
            add_usb_device(w[1], w[2], w[3], n > 4 ? w[4] : "00", product);
            g_free(product);
        }
    } else if (strcmp(cmd, "add-hub") == 0) {
        if (n < 2 || n == 3 || n > 4)
            answer("error usage: add-hub <name> [vid pid]");
        else
            add_usb_device(w[1], n > 2 ? w[2] : "05e3", n > 3 ? w[3] : "0610", "09", "USB2.0 Hub");
    } else if (strcmp(cmd, "add-interface") == 0) {
        if (n != 2)
            answer("error usage: add-interface <name>");
        else
            add_interface(w[1]);
    } else if (strcmp(cmd, "plug") == 0) {
        Device *d = n == 2 ? find(w[1]) : NULL;
        if (n != 2) {
            answer("error usage: plug <name>");
        } else if (d == NULL) {
            answer("error no device named %s", w[1]);
        } else {
            umockdev_testbed_uevent(testbed, d->syspath, "add");
            answer("ok");
        }
    } else if (strcmp(cmd, "unplug") == 0 || strcmp(cmd, "remove") == 0) {
        if (n != 2)
            answer("error usage: %s <name>", cmd);
        else
            unplug(w[1], strcmp(cmd, "unplug") == 0);
    } else if (strcmp(cmd, "quit") == 0) {
        answer("ok");
        go_on = FALSE;
    } else {
        answer("error unknown command: %s", cmd);
    }
    g_strfreev(words);
    return go_on;
}

static void start_child(char **argv)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    sigset_t none;
    int err;
    sigemptyset(&none);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    {
        sigset_t defaults;
        sigfillset(&defaults);
        posix_spawnattr_setsigdefault(&attr, &defaults);
    }
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    err = posix_spawnp(&child, argv[0], &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        fprintf(stderr, "umockdev-plug: cannot start %s: %s\n", argv[0], strerror(err));
        child = -1;
        g_object_unref(testbed);
        exit(127);
    }
}

static int status_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

/* Ends the program's process group: SIGTERM, then SIGKILL after 5 s. */
static void stop_child(void)
{
    struct timespec pause = {0, 20 * 1000 * 1000};
    int status;
    if (child <= 0)
        return;
    kill(-child, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) {
            kill(-child, SIGKILL); /* anything the program left behind */
            child = -1;
            return;
        }
        nanosleep(&pause, NULL);
    }
    kill(-child, SIGKILL);
    waitpid(child, &status, 0);
    child = -1;
}

static void finish(int code)
{
    stop_child();
    g_object_unref(testbed);
    exit(code);
}

int main(int argc, char **argv)
{
    sigset_t handled;
    int sfd;
    char buf[MAX_LINE + 1];
    size_t used = 0;
    gboolean skipping = FALSE; /* inside a line longer than MAX_LINE */
    char **program = NULL;

    ensure_preload(argv);
    if (argc > 1) {
        if (strcmp(argv[1], "--") != 0 || argc < 3) {
            fprintf(stderr, "usage: umockdev-plug [-- program [args...]]\n");
            return 2;
        }
        program = &argv[2];
    }

    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    sigprocmask(SIG_BLOCK, &handled, NULL);
    signal(SIGPIPE, SIG_IGN);
    sfd = signalfd(-1, &handled, SFD_CLOEXEC);
    if (sfd < 0) {
        fprintf(stderr, "umockdev-plug: signalfd: %s\n", strerror(errno));
        return 1;
    }

    testbed = umockdev_testbed_new();
    devices = g_ptr_array_new();
    {
        const char *attributes[] = {"idVendor", "1d6b", "idProduct", "0002", "bDeviceClass", "09",
                                    "product", "xHCI Host Controller", NULL};
        const char *properties[] = {"DEVTYPE", "usb_device", NULL};
        root_hub = umockdev_testbed_add_devicev(testbed, "usb", ROOT_HUB, NULL, (gchar **)attributes,
                                                (gchar **)properties);
    }
    if (program != NULL)
        start_child(program);

    for (;;) {
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "umockdev-plug: poll: %s\n", strerror(errno));
            finish(1);
        }
        if (fds[1].revents & POLLIN) {
            struct signalfd_siginfo si;
            if (read(sfd, &si, sizeof si) == (ssize_t)sizeof si) {
                if (si.ssi_signo != SIGCHLD)
                    finish(0);
                if (child > 0) {
                    int status;
                    if (waitpid(child, &status, WNOHANG) == child) {
                        kill(-child, SIGKILL);
                        child = -1;
                        finish(status_code(status));
                    }
                }
                while (waitpid(-1, NULL, WNOHANG) > 0) {
                }
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = read(STDIN_FILENO, buf + used, MAX_LINE - used);
            char *start = buf;
            char *nl;
            if (got <= 0)
                finish(0);
            used += (size_t)got;
            buf[used] = '\0';
            while ((nl = memchr(start, '\n', used - (size_t)(start - buf))) != NULL) {
                *nl = '\0';
                if (skipping) {
                    skipping = FALSE;
                    answer("error line too long");
                } else if (!run_command(start)) {
                    finish(0);
                }
                start = nl + 1;
            }
            used -= (size_t)(start - buf);
            memmove(buf, start, used);
            if (used == MAX_LINE) {
                used = 0;
                skipping = TRUE;
            }
        }
    }
}
