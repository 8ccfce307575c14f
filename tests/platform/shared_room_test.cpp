// The room the user's runs share: found only where the user alone can
// write, never through a link, never another user's or another network
// namespace's, and one lock for every process.  Each case runs in children:
// a process opens its room once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "platform/platform.h"

namespace {

const size_t room_size = 4096;
const uint64_t room_tag = 0x1234;

struct room_case {
  std::string runtime; // XDG_RUNTIME_DIR for the child
  uid_t uid;           // the child's user, when root runs the test
  bool unshare_net;    // in a network namespace of its own
  uint8_t write;       // written at the room's start when not 0
  int expect;          // the byte found there first; -1: no room
  bool counts;         // adds to the counter after it many times under the lock
};

void open_room_body(void *context) {
  const room_case *c = static_cast<const room_case *>(context);
  setenv("XDG_RUNTIME_DIR", c->runtime.c_str(), 1);
  if (c->unshare_net && !child_check(unshare(CLONE_NEWNET) == 0, "unshare failed")) return;
  if (getuid() == 0 && c->uid != 0 &&
      !child_check(setresgid(c->uid, c->uid, c->uid) == 0 && setresuid(c->uid, c->uid, c->uid) == 0,
                   "cannot become %u", (unsigned)c->uid))
    return;
  uint8_t *room = static_cast<uint8_t *>(open_shared_room(room_size, room_tag));
  if (c->expect < 0) {
    child_check(room == nullptr, "a room was given");
    return;
  }
  if (!child_check(room != nullptr, "no room")) return;
  child_check(room[0] == c->expect, "found %d, not %d", room[0], c->expect);
  if (c->write != 0) room[0] = c->write;
  if (!c->counts) return;
  for (int i = 0; i < 100000; ++i) {
    lock_shared_room();
    uint32_t count;
    memcpy(&count, room + 8, sizeof count);
    ++count;
    memcpy(room + 8, &count, sizeof count);
    unlock_shared_room();
  }
}

std::string run_case(const room_case &c) {
  room_case copy = c;
  const child_result result = run_in_child(open_room_body, &copy);
  if (result.failure[0] != '\0') return result.failure;
  return exited_cleanly(result) ? "" : "child did not exit cleanly";
}

class shared_room : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/hopscope-room-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + base + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string folder(const char *name, mode_t mode) {
    const std::string path = base + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), mode), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  // The one file in runtime/hopscope, or "".
  std::string room_file(const std::string &runtime) {
    std::string found;
    std::string command = "ls -A '" + runtime + "/hopscope' 2>/dev/null";
    FILE *listing = popen(command.c_str(), "r");
    char line[256];
    while (listing != nullptr && fgets(line, sizeof line, listing) != nullptr) {
      line[strcspn(line, "\n")] = '\0';
      found = runtime + "/hopscope/" + line;
    }
    if (listing != nullptr) pclose(listing);
    return found;
  }
  std::string base;
};

TEST_F(shared_room, runs_one_after_another_and_at_once_share_one_room_under_one_lock) {
  const std::string runtime = folder("run", 0700);
  EXPECT_EQ(run_case({runtime, 0, false, 7, 0, false}), "");
  EXPECT_EQ(run_case({runtime, 0, false, 0, 7, false}), "");
  const std::string file = room_file(runtime);
  struct stat seen;
  ASSERT_EQ(lstat(file.c_str(), &seen), 0) << file;
  EXPECT_TRUE(S_ISREG(seen.st_mode));
  EXPECT_EQ(seen.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat((runtime + "/hopscope").c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 07777, 0700u);
  // Two processes at once, each adding 100000 under the lock.
  fflush(nullptr);
  pid_t other = fork();
  if (other == 0) {
    room_case c = {runtime, 0, false, 0, 7, true};
    open_room_body(&c);
    _exit(0);
  }
  EXPECT_EQ(run_case({runtime, 0, false, 0, 7, true}), "");
  int status = 0;
  waitpid(other, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The room starts after the platform's own header, a multiple of 64
  // bytes: find the counter as the only word that holds 200000.
  uint8_t bytes[65536];
  const ssize_t got = read(fd, bytes, sizeof bytes);
  close(fd);
  bool found = false;
  for (ssize_t at = 64; at + 12 <= got && !found; at += 64) {
    uint32_t count;
    memcpy(&count, bytes + at + 8, sizeof count);
    found = bytes[at] == 7 && count == 200000;
  }
  EXPECT_TRUE(found);
}

TEST_F(shared_room, nothing_is_followed_written_or_shared_that_is_not_ours_alone) {
  // Each case names what is at the path; the room is refused and the place
  // a link points to stays empty.
  const std::string elsewhere = folder("elsewhere", 0700);
  const std::string link_folder = folder("link-folder", 0700);
  ASSERT_EQ(symlink(elsewhere.c_str(), (link_folder + "/hopscope").c_str()), 0);
  EXPECT_EQ(run_case({link_folder, 0, false, 0, -1, false}), "") << "folder is a link";

  const std::string open_runtime = folder("open-runtime", 0755);
  EXPECT_EQ(run_case({open_runtime, 0, false, 0, -1, false}), "") << "runtime open to all";

  const std::string wide = folder("wide", 0700);
  folder("wide/hopscope", 0750);
  EXPECT_EQ(run_case({wide, 0, false, 0, -1, false}), "") << "room folder open to a group";

  // Learn the file's name from a room made elsewhere, then put a link, a
  // file open to others and a file that does not parse in its place.
  const std::string model = folder("model", 0700);
  ASSERT_EQ(run_case({model, 0, false, 1, 0, false}), "");
  const std::string name = room_file(model).substr(model.size() + strlen("/hopscope/"));
  struct {
    const char *what;
    const char *content; // nullptr: a link to a file elsewhere
    mode_t mode;
  } files[] = {{"a link", nullptr, 0600},
               {"a file others may read", "", 0644},
               {"a table that does not parse", "not a room at all", 0600}};
  for (const auto &f : files) {
    const std::string runtime = folder(f.what, 0700);
    folder((std::string(f.what) + "/hopscope").c_str(), 0700);
    const std::string path = runtime + "/hopscope/" + name;
    const std::string target = elsewhere + "/target";
    if (f.content == nullptr) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else {
      FILE *file = fopen(path.c_str(), "w");
      ASSERT_NE(file, nullptr);
      fputs(f.content, file);
      fclose(file);
      ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
    }
    EXPECT_EQ(run_case({runtime, 0, false, 0, -1, false}), "") << f.what;
    struct stat seen;
    if (f.content == nullptr) {
      EXPECT_NE(lstat(target.c_str(), &seen), 0) << f.what;
    } else {
      ASSERT_EQ(stat(path.c_str(), &seen), 0);
      EXPECT_EQ((size_t)seen.st_size, strlen(f.content)) << f.what;
    }
  }
  // A room of another layout is not this one.
  FILE *other = fopen((model + "/hopscope/" + name).c_str(), "r+");
  ASSERT_NE(other, nullptr);
  fseek(other, 8, SEEK_SET);
  fputc(0x99, other);
  fclose(other);
  EXPECT_EQ(run_case({model, 0, false, 0, -1, false}), "") << "another tag";
}

TEST_F(shared_room, two_users_and_two_network_namespaces_never_share_one) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (other users, network namespaces)";
  const std::string runtime = folder("run", 0700);
  EXPECT_EQ(run_case({runtime, 0, false, 5, 0, false}), "");
  // Another network namespace: another room in the same folder.
  EXPECT_EQ(run_case({runtime, 0, true, 9, 0, false}), "");
  EXPECT_EQ(run_case({runtime, 0, false, 0, 5, false}), "");
  // Another user finds this user's folder not its own, and its own folder
  // gives it a room of its own.
  EXPECT_EQ(run_case({runtime, 65534, false, 0, -1, false}), "");
  const std::string theirs = folder("theirs", 0700);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  EXPECT_EQ(run_case({theirs, 65534, false, 3, 0, false}), "");
  EXPECT_EQ(run_case({theirs, 0, false, 0, -1, false}), "");
}

// Runs f in a child that SIGALRM ends after 20 s: "" or what went wrong.
std::string in_child(const std::function<void()> &f) {
  void (*body)(void *) = [](void *context) {
    alarm(20);
    (*static_cast<const std::function<void()> *>(context))();
  };
  const child_result result = run_in_child(body, const_cast<std::function<void()> *>(&f));
  if (result.failure[0] != '\0') return result.failure;
  if (WIFSIGNALED(result.status))
    return std::string("child ended by ") + strsignal(WTERMSIG(result.status));
  return exited_cleanly(result) ? "" : "child did not exit cleanly";
}

uint8_t *room_in(const std::string &runtime) {
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  return static_cast<uint8_t *>(open_shared_room(room_size, room_tag));
}

std::vector<std::string> listing(const std::string &folder) {
  std::vector<std::string> names;
  std::string command = "ls -A '" + folder + "' 2>/dev/null";
  FILE *list = popen(command.c_str(), "r");
  char line[256];
  while (list != nullptr && fgets(line, sizeof line, list) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    names.push_back(line);
  }
  if (list != nullptr) pclose(list);
  std::sort(names.begin(), names.end());
  return names;
}

std::string contents(const std::string &path) {
  std::string text;
  FILE *file = fopen(path.c_str(), "rb");
  char chunk[4096];
  size_t got;
  while (file != nullptr && (got = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  if (file != nullptr) fclose(file);
  return text;
}

bool write_file(const std::string &path, const std::string &text, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  return close(fd) == 0 && written && chmod(path.c_str(), mode) == 0;
}

struct identity {
  unsigned long long inode;
  unsigned long long cookie;
  std::string boot;
};

identity own_identity() {
  identity own = {0, 0, ""};
  struct stat net;
  if (stat("/proc/self/ns/net", &net) == 0) own.inode = net.st_ino;
  const int probe = socket(AF_UNIX, SOCK_DGRAM, 0);
  socklen_t length = sizeof own.cookie;
  getsockopt(probe, SOL_SOCKET, 71 /* SO_NETNS_COOKIE */, &own.cookie, &length);
  close(probe);
  own.boot = contents("/proc/sys/kernel/random/boot_id").substr(0, 36);
  return own;
}

std::string table_name(unsigned long long inode, unsigned long long cookie, const std::string &boot) {
  return "budgets-net" + std::to_string(inode) + "-" + std::to_string(cookie) + "-" + boot;
}

TEST_F(shared_room, a_namespace_made_anew_never_takes_the_table_of_one_gone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
  // The kernel hands a gone namespace's inode number to the next one made:
  // each round's namespace must find a table of its own, zero, and a table
  // named after a gone namespace's inode is gone once the inode is reused.
  const std::string runtime = folder("run", 0700);
  std::set<std::string> seen;
  for (int round = 0; round < 6; ++round) {
    // The kernel frees a namespace's number a moment after its last user.
    usleep(200000);
    EXPECT_EQ(run_case({runtime, 0, true, 9, 0, false}), "") << "round " << round;
    std::set<std::string> inodes;
    for (const std::string &name : listing(runtime + "/hopscope")) {
      seen.insert(name);
      const std::string inode = name.substr(0, name.find('-', strlen("budgets-net")));
      EXPECT_TRUE(inodes.insert(inode).second) << "two tables of " << inode;
    }
  }
  EXPECT_EQ(seen.size(), 6u);
}

TEST_F(shared_room, a_stopped_holder_of_the_lock_holds_nobody_up_for_long) {
  const std::string runtime = folder("run", 0700);
  fflush(nullptr);
  const pid_t holder = fork();
  if (holder == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    uint8_t *room = room_in(runtime);
    if (room == nullptr) _exit(3);
    lock_shared_room();
    room[0] = 7;
    raise(SIGSTOP);
    room[1] = 8;
    unlock_shared_room();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));
  // Each run waits a fraction of a second once, then goes on with a copy of
  // the room as it stood: its updates are its own.
  const int64_t start = monotonic_ns();
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(in_child([&] {
                uint8_t *room = room_in(runtime);
                if (!child_check(room != nullptr, "no room")) return;
                for (int i = 0; i < 1000; ++i) {
                  lock_shared_room();
                  room[2] = 5;
                  unlock_shared_room();
                }
                child_check(room[0] == 7, "the copy has %d, not the holder's 7", room[0]);
              }),
              "")
        << "run " << run;
  EXPECT_LT(elapsed_ns_since(start), 10 * 1000000000LL);
  kill(holder, SIGCONT);
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Shared again once the holder lets go, with nothing of the copies in it.
  EXPECT_EQ(in_child([&] {
              uint8_t *room = room_in(runtime);
              if (!child_check(room != nullptr, "no room")) return;
              lock_shared_room();
              child_check(room[0] == 7 && room[1] == 8 && room[2] == 0, "room has %d %d %d",
                          room[0], room[1], room[2]);
              unlock_shared_room();
            }),
            "");
}

TEST_F(shared_room, a_holder_kept_busy_past_the_short_wait_is_waited_for) {
  // A holder on a busy machine, off its processor for a while, is running:
  // the others wait for it and keep sharing.
  const std::string runtime = folder("run", 0700);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(nullptr);
  const pid_t holder = fork();
  if (holder == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    uint8_t *room = room_in(runtime);
    if (room == nullptr) _exit(3);
    lock_shared_room();
    if (write(ready[1], "x", 1) != 1) _exit(4);
    const int64_t until = monotonic_ns() + 500 * 1000000LL;
    while (monotonic_ns() < until) {
    }
    room[0] = 1;
    unlock_shared_room();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(in_child([&] {
              uint8_t *room = room_in(runtime);
              if (!child_check(room != nullptr, "no room")) return;
              lock_shared_room();
              child_check(room[0] == 1, "went on before the holder let go");
              room[1] = 2;
              unlock_shared_room();
            }),
            "");
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string table = contents(room_file(runtime));
  ASSERT_GT(table.size(), room_size);
  EXPECT_EQ(table[table.size() - room_size + 1], 2) << "the update went to a copy";
}

TEST_F(shared_room, a_lock_whose_holder_is_gone_for_good_is_taken_over_not_waited_for) {
  // A room copied while its lock was held names, in the copy, a holder that
  // ends without the kernel ever marking the copy's lock: as after a crash
  // of the machine, or a table restored from elsewhere.  A holder of
  // another PID namespace cannot be looked up: its lock is not taken over,
  // and the run goes on with its own copy all the same.
  const std::string first = folder("first", 0700);
  std::string table;
  EXPECT_EQ(in_child([&] {
              uint8_t *room = room_in(first);
              if (!child_check(room != nullptr, "no room")) return;
              lock_shared_room();
              room[0] = 4;
              child_check(write_file(base + "/locked", contents(room_file(first)), 0600),
                          "cannot copy");
            }),
            "");
  const std::string locked = contents(base + "/locked");
  const std::string name = room_file(first).substr(first.size() + strlen("/hopscope/"));
  ASSERT_GT(locked.size(), room_size);
  const size_t header = locked.size() - room_size;
  struct stat pids;
  ASSERT_EQ(stat("/proc/self/ns/pid", &pids), 0);
  const uint64_t own_pids = pids.st_ino;
  for (bool same_pids : {true, false}) {
    const std::string runtime = folder(same_pids ? "same" : "other", 0700);
    folder(same_pids ? "same/hopscope" : "other/hopscope", 0700);
    std::string copy = locked;
    if (!same_pids) {
      // The header's record of the taker's PID namespace, made another's.
      const size_t at = copy.find(std::string((const char *)&own_pids, sizeof own_pids));
      ASSERT_LT(at, header);
      const uint64_t other = own_pids + 1;
      copy.replace(at, sizeof other, (const char *)&other, sizeof other);
    }
    const std::string path = runtime + "/hopscope/" + name;
    ASSERT_TRUE(write_file(path, copy, 0600));
    const int64_t start = monotonic_ns();
    EXPECT_EQ(in_child([&] {
                uint8_t *room = room_in(runtime);
                if (!child_check(room != nullptr, "no room")) return;
                child_check(room[0] == 4, "found %d, not 4", room[0]);
                for (int i = 0; i < 100; ++i) {
                  lock_shared_room();
                  room[1] = (uint8_t)(i + 1);
                  unlock_shared_room();
                }
              }),
              "")
        << (same_pids ? "same PID namespace" : "another PID namespace");
    EXPECT_LT(elapsed_ns_since(start), 10 * 1000000000LL);
    // Taken over: the updates are in the shared file, not in a copy.
    EXPECT_EQ((uint8_t)contents(path)[header + 1], same_pids ? 100 : 0)
        << (same_pids ? "same PID namespace" : "another PID namespace");
  }
}

TEST_F(shared_room, a_file_cut_short_under_a_run_costs_it_the_sharing_not_its_life) {
  const std::string model = folder("model", 0700);
  ASSERT_EQ(run_case({model, 0, false, 1, 0, false}), "");
  const size_t total = contents(room_file(model)).size();
  const size_t header = total - room_size;
  for (size_t size : {(size_t)0, (size_t)8, header + 16, total - 100}) {
    const std::string runtime = folder(("cut-" + std::to_string(size)).c_str(), 0700);
    EXPECT_EQ(in_child([&] {
                uint8_t *room = room_in(runtime);
                if (!child_check(room != nullptr, "no room")) return;
                room[0] = 1;
                if (!child_check(truncate(room_file(runtime).c_str(), (off_t)size) == 0,
                                 "cannot truncate"))
                  return;
                for (int pass = 0; pass < 2; ++pass) {
                  lock_shared_room();
                  for (size_t i = 0; i < room_size; ++i) room[i] = (uint8_t)(i + pass);
                  unlock_shared_room();
                }
                child_check(room[room_size - 1] == (uint8_t)room_size, "lost a write");
              }),
              "")
        << "cut to " << size;
    // The next run finds a table again, or none; never a fault.
    EXPECT_EQ(in_child([&] {
                uint8_t *room = room_in(runtime);
                lock_shared_room();
                if (room != nullptr) memset(room, 2, room_size);
                unlock_shared_room();
              }),
              "")
        << "after a cut to " << size;
  }
}

TEST_F(shared_room, a_full_file_system_gives_no_room_and_no_fault) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace)";
  const std::string model = folder("model", 0700);
  ASSERT_EQ(run_case({model, 0, false, 1, 0, false}), "");
  const std::string model_file = room_file(model);
  const std::string name = model_file.substr(model_file.rfind('/') + 1);
  const size_t total = contents(model_file).size();
  ASSERT_GT(total, 4096u);
  const std::string tiny = folder("tiny", 0700);
  // Nothing there, and a table of the right length left sparse (by a tool,
  // or a run of an earlier build) whose holes cannot be filled.
  for (bool sparse : {false, true})
    EXPECT_EQ(in_child([&] {
                if (!child_check(unshare(CLONE_NEWNS) == 0 &&
                                     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                     mount("hopscope-test", tiny.c_str(), "tmpfs", 0,
                                           "size=4k,mode=0700") == 0,
                                 "cannot mount a tmpfs"))
                  return;
                if (sparse) {
                  mkdir((tiny + "/hopscope").c_str(), 0700);
                  const int fd = open((tiny + "/hopscope/" + name).c_str(),
                                      O_RDWR | O_CREAT | O_EXCL, 0600);
                  if (!child_check(fd >= 0 && ftruncate(fd, (off_t)total) == 0, "no sparse file"))
                    return;
                  close(fd);
                }
                uint8_t *room = room_in(tiny);
                child_check(room == nullptr, "a room on a full file system");
                lock_shared_room();
                if (room != nullptr) memset(room, 3, room_size);
                unlock_shared_room();
              }),
              "")
        << (sparse ? "sparse file" : "no file");
}

TEST_F(shared_room, the_modes_are_set_whatever_the_umask_and_a_narrowed_folder_is_mended) {
  struct {
    const char *what;
    mode_t umask_value;
    mode_t folder_before; // 0: none
  } cases[] = {{"umask 0277", 0277, 0},
               {"umask 0777", 0777, 0},
               {"umask 0", 0, 0},
               {"a folder of mode 0500", 022, 0500},
               {"a folder of mode 0300", 022, 0300}};
  for (const auto &c : cases) {
    const std::string runtime = folder(c.what, 0700);
    if (c.folder_before != 0) folder((std::string(c.what) + "/hopscope").c_str(), c.folder_before);
    EXPECT_EQ(in_child([&] {
                umask(c.umask_value);
                uint8_t *room = room_in(runtime);
                if (child_check(room != nullptr, "no room")) room[0] = 3;
              }),
              "")
        << c.what;
    EXPECT_EQ(in_child([&] {
                umask(022);
                uint8_t *room = room_in(runtime);
                if (child_check(room != nullptr, "no room the second time"))
                  child_check(room[0] == 3, "found %d, not 3", room[0]);
              }),
              "")
        << c.what;
    struct stat seen;
    ASSERT_EQ(lstat((runtime + "/hopscope").c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 07777, 0700u) << c.what;
    ASSERT_EQ(lstat(room_file(runtime).c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 07777, 0600u) << c.what;
  }
}

TEST_F(shared_room, stale_tables_of_ours_go_and_nothing_else_is_touched) {
  const identity own = own_identity();
  ASSERT_NE(own.cookie, 0u) << "no SO_NETNS_COOKIE";
  const std::string other_boot = "00000000-0000-0000-0000-000000000000";
  const std::string runtime = folder("run", 0700);
  const std::string tables = folder("run/hopscope", 0700);
  const std::string elsewhere = folder("elsewhere", 0700);
  ASSERT_TRUE(write_file(elsewhere + "/target", "kept", 0600));
  enum what_kind { table, link_to_elsewhere, of_nobody, held };
  struct {
    std::string name;
    what_kind kind;
    long age; // seconds
    bool kept;
  } cases[] = {
      {"budgets-net" + std::to_string(own.inode), table, 0, false},          // an earlier layout
      {table_name(own.inode, own.cookie + 1, own.boot), table, 0, false},   // a namespace gone
      {table_name(1, 1, other_boot), table, 0, false},                      // another boot
      {table_name(3, 3, own.boot), table, 7200, false},                     // long unused
      {table_name(2, 2, own.boot), table, 0, true},                         // maybe in use
      {table_name(4, 4, own.boot), held, 7200, true},                       // in use
      {table_name(5, 5, other_boot), link_to_elsewhere, 7200, true},
      {table_name(6, 6, other_boot) + "x", table, 7200, true},
      {"budgets-net7", link_to_elsewhere, 0, true},
      {"notes", table, 7200, true},
      {table_name(8, 8, other_boot), of_nobody, 7200, true},
  };
  std::vector<int> holds;
  std::vector<std::string> expected = {table_name(own.inode, own.cookie, own.boot)};
  for (const auto &c : cases) {
    const std::string path = tables + "/" + c.name;
    if (c.kind == of_nobody && geteuid() != 0) continue;
    if (c.kind == link_to_elsewhere) {
      ASSERT_EQ(symlink((elsewhere + "/target").c_str(), path.c_str()), 0);
    } else {
      ASSERT_TRUE(write_file(path, "table", 0600));
      if (c.kind == of_nobody) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
      if (c.kind == held) {
        holds.push_back(open(path.c_str(), O_RDONLY));
        ASSERT_EQ(flock(holds.back(), LOCK_SH), 0);
      }
    }
    const timespec when[2] = {{time(nullptr) - c.age, 0}, {time(nullptr) - c.age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0);
    if (c.kept) expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(run_case({runtime, 0, false, 0, 0, false}), "");
  EXPECT_EQ(listing(tables), expected);
  EXPECT_EQ(contents(elsewhere + "/target"), "kept");
  for (int fd : holds) close(fd);
}

} // namespace
