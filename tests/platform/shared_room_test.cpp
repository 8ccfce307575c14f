// The room the user's runs share: found only where the user alone can
// write, never through a link, never another user's or another network
// namespace's, and one lock for every process.  Each case runs in children:
// a process opens its room once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

} // namespace
